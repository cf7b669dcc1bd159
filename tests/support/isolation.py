"""What the Python end-to-end tests do before anything else: a network namespace of their own and
a runtime folder of their own, so that the servers they start never meet a server of this machine
or of another test run (the single-instance lock lives in the runtime folder)."""

import ctypes
import fcntl
import os
import socket
import struct


def enter_own_network_namespace():
    """A namespace with only a loopback interface: everything sent stays in it. Must run while
    the process has one thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    if libc.unshare(clone_newnet) != 0:
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(clone_newuser | clone_newnet) != 0:
            return False
        for path, text in (("/proc/self/setgroups", "deny"),
                           ("/proc/self/uid_map", "%d %d 1" % (uid, uid)),
                           ("/proc/self/gid_map", "%d %d 1" % (gid, gid))):
            try:
                with open(path, "w") as f:
                    f.write(text)
            except OSError:
                pass
    siocgifflags, siocsifflags, iff_up, iff_running = 0x8913, 0x8914, 0x1, 0x40
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, siocgifflags, req))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh22x", b"lo", flags | iff_up | iff_running))
    return True


def use_own_runtime_directory(base):
    """The runtime folder of this process and its children: `base`/runtime (made here), and no
    system service's folder is ever seen."""
    runtime = os.path.join(base, "runtime")
    os.mkdir(runtime, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = runtime
    os.environ.pop("RUNTIME_DIRECTORY", None)
    os.environ["RINGVANE_TEST_SYSTEM_RUNTIME_DIR"] = os.path.join(base, "system")
