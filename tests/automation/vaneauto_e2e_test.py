"""End to end: the real vanesvc with a simulated adapter (vanectl simulate), vanecom.so registered
by axenroll in a temporary store, and the receivers driven through the Python controller.

Run as: vaneauto_e2e_test.py <bin-dir> <controller-dir>. Everything runs in a network namespace of
the test's own (when the system grants one) and on 127.0.0.1 only; every process started is
ended by its id.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN_DIR = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.abspath(sys.argv[2]))
del sys.argv[1:3]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from isolation import enter_own_network_namespace, use_own_runtime_directory  # noqa: E402

GROUP = "239.255.82.88"
BOUND = 15.0  # generous bound for anything awaited, in seconds


IN_OWN_NAMESPACE = enter_own_network_namespace()

STORE_DIR = tempfile.mkdtemp(prefix="ringvane-automation-")
use_own_runtime_directory(STORE_DIR)
os.environ["RINGVANE_AUTOMATION_STORE"] = os.path.join(STORE_DIR, "automation.store")
os.environ["VANEAUTO_LIBRARY"] = os.path.join(BIN_DIR, "libvaneauto.so")
import vaneauto  # noqa: E402  (after the store is chosen: the runtime reads it once)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_i2(port):
    """A port as the interfaces carry it: 16-bit signed, so ports above 32767 are negative."""
    return port - 65536 if port > 32767 else port


def pump_until(predicate, bound=BOUND):
    deadline = time.monotonic() + bound
    while not predicate():
        if time.monotonic() > deadline:
            return False
        vaneauto.pump(100)
    return True


class Recorder:
    """A sink that keeps every event it receives, in order."""

    def __init__(self):
        self.events = []

    def OnPhoneDetect(self, data, *sender):
        self.events.append(("OnPhoneDetect", {m: getattr(data, m) for m in data.members()})
                           + tuple(sender))

    def OnClose(self):
        self.events.append(("OnClose",))

    def OnError(self, msg):
        self.events.append(("OnError", msg))

    def named(self, name):
        return [e for e in self.events if e[0] == name]


class Chain:
    """A program directory with the server, the simulator and the libraries; the server and
    the simulator running."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ringvane-automation-e2e-")
        for name in ("vanesvc", "vanectl", "axenroll", "vanecom.so", "libvaneauto.so",
                     "vanefilt.so"):
            src = os.path.join(BIN_DIR, name)
            if os.path.exists(src):
                try:
                    os.link(src, os.path.join(self.dir, name))
                except OSError:
                    shutil.copy2(src, os.path.join(self.dir, name))
        self.sim_port = free_port()
        self.tcp_port = free_port()
        self.mcast_port = free_port(socket.SOCK_DGRAM)
        ini = ("[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n"
               "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n"
               "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:%d\r\n"
               "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
               "bindPort=%d\r\nkeepAliveTimeout=90\r\nmaxClients=20\r\nclientFilter=\r\n"
               "adminFilter=\r\n"
               "[Dispatch.Multicast]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
               "bindPort=0\r\nmcastAddr=%s\r\nmcastPort=%d\r\nttl=0\r\n"
               % (self.sim_port, self.tcp_port, GROUP, self.mcast_port))
        with open(os.path.join(self.dir, "vanesrv.ini"), "w", newline="") as f:
            f.write(ini)
        self.sim_out = open(os.path.join(self.dir, "simulator.out"), "w+")
        self.simulator = subprocess.Popen(
            [os.path.join(self.dir, "vanectl"), "simulate", "--listen",
             "127.0.0.1:%d" % self.sim_port, "--stdin"],
            stdin=subprocess.PIPE, stdout=self.sim_out, stderr=subprocess.STDOUT, text=True)
        self.server = None
        self.server_out = None
        self.start_server()

    def start_server(self):
        if self.server_out:
            self.server_out.close()
        self.server_out = open(os.path.join(self.dir, "server.out"), "w+")
        self.server = subprocess.Popen([os.path.join(self.dir, "vanesvc")],
                                       stdout=self.server_out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline and self.server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.tcp_port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the server does not listen: " + self.server_log())

    def server_log(self):
        self.server_out.seek(0)
        return self.server_out.read()

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(BOUND)

    def call(self, number):
        self.simulator.stdin.write(number + "\n")
        self.simulator.stdin.flush()

    def axenroll(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run([os.path.join(self.dir, "axenroll")] + list(args), cwd=self.dir,
                              env=env, capture_output=True, text=True, timeout=BOUND)

    def wait_adapter_open(self, receiver):
        """Until the server's adapter has connected to the simulator (a memory read
        succeeds); calls placed before that reach no one."""
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            if receiver.ReadMemory(0, 1)[0]:
                return
            time.sleep(0.1)
        raise AssertionError("the adapter does not open: " + self.server_log())

    def close(self):
        self.simulator.stdin.close()
        for proc in (self.server, self.simulator):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(BOUND)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.sim_out.close()
        self.server_out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ReceiversEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chain = Chain()
        run = cls.chain.axenroll("vanecom.so")
        assert run.returncode == 0, run.stderr
        assert run.stdout == "vanecom.so を登録しました。\n", run.stdout

    @classmethod
    def tearDownClass(cls):
        cls.chain.close()

    def open_tcp_receiver(self, sink=None):
        receiver = vaneauto.create("NumberReceiver.TcpReceiver")
        receiver.ServerPort = as_i2(self.chain.tcp_port)
        connection = vaneauto.connect(receiver, sink) if sink else None
        self.assertTrue(receiver.Open())
        self.assertTrue(receiver.Active)
        self.addCleanup(receiver.release)
        if connection:
            self.addCleanup(connection.disconnect)
        return receiver

    def test_library_registers_its_own_absolute_path(self):
        with open(os.environ["RINGVANE_AUTOMATION_STORE"]) as f:
            store = f.read()
        self.assertIn("\t\t" + os.path.join(self.chain.dir, "vanecom.so") + "\n", store)
        self.assertIn("InprocServer32\tThreadingModel\tApartment\n", store)
        self.assertIn("NumberReceiver.TcpReceiver/CLSID\t\t{D7825478-E6CB-4D19-8BA2-5D699DC184B4}",
                      store)

    def test_call_arrives_as_OnPhoneDetect_with_the_nine_values(self):
        sink = Recorder()
        receiver = self.open_tcp_receiver(sink)
        self.chain.wait_adapter_open(receiver)
        before = time.localtime()
        self.chain.call("0312345678")
        self.assertTrue(pump_until(lambda: sink.named("OnPhoneDetect")), self.chain.server_log())
        after = time.localtime()
        values = sink.named("OnPhoneDetect")[0][1]
        self.assertEqual(list(values), ["AdaptorIndex", "Year", "Month", "Day", "DayOfWeek",
                                        "Hour", "Minute", "NumType", "Number"])
        self.assertEqual(values["AdaptorIndex"], 0)
        self.assertEqual(values["NumType"], 0)
        self.assertEqual(values["Number"], "0312345678")
        self.assertIn((values["Year"], values["Month"], values["Day"], values["Hour"],
                       values["Minute"]),
                      {(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min)
                       for t in (before, after)})
        self.assertEqual(sink.named("OnError"), [])

    def test_memory_read_write_and_read2(self):
        receiver = self.open_tcp_receiver()
        self.chain.wait_adapter_open(receiver)
        ok, data = receiver.ReadMemory(0, 1)
        self.assertTrue(ok)
        self.assertEqual(data.type_name, "INumberData")
        self.assertEqual(receiver.LastError, 0)
        self.assertEqual(receiver.ReadMemory2(0, 1).type_name, "INumberData")
        self.assertTrue(receiver.WriteMemory(0, "0120333444"))
        # A failure of the server: an adaptor index it does not have.
        self.assertEqual(receiver.ReadMemory(7, 1), (False, None))
        self.assertEqual(receiver.LastError, 2)
        with self.assertRaises(vaneauto.AutomationError) as raised:
            receiver.ReadMemory2(7, 1)
        self.assertEqual(raised.exception.description, "メモリリードできません。")
        self.assertFalse(receiver.WriteMemory(7, "1"))
        self.assertEqual(receiver.LastError, 2)

    def test_failures_show_in_LastError_and_the_next_call_resets_it(self):
        receiver = vaneauto.create("NumberReceiver.TcpReceiver")
        receiver.ServerAddr = "no-such-host.invalid"
        self.assertFalse(receiver.Open())
        self.assertEqual(receiver.LastError, 105)
        self.assertFalse(receiver.Active)
        with self.assertRaises(vaneauto.AutomationError) as raised:
            receiver.ReadMemory2(0, 1)
        self.assertEqual(raised.exception.status, vaneauto.DISP_E_EXCEPTION)
        self.assertEqual(raised.exception.description, "オープンしていません。")
        self.assertEqual(receiver.LastError, 100)
        receiver.ServerAddr = "127.0.0.1"
        self.assertEqual(receiver.LastError, 0)
        receiver.ServerPort = as_i2(self.chain.tcp_port)
        receiver.Active = True
        self.assertTrue(receiver.Active)
        receiver.ServerPort = 1234  # while open: refused, the setter itself succeeds
        self.assertEqual(receiver.LastError, 101)
        self.assertEqual(receiver.ServerPort, as_i2(self.chain.tcp_port))
        receiver.Close()
        self.assertEqual(receiver.LastError, 0)
        self.assertFalse(receiver.Active)
        receiver.release()

    def test_multicast_receiver_OnPhoneDetect_with_the_sender(self):
        sink = Recorder()
        receiver = vaneauto.create("NumberReceiver.MulticastReceiver")
        self.addCleanup(receiver.release)
        receiver.BindAddr = "127.0.0.1"
        receiver.MCastAddr = GROUP
        receiver.BindPort = as_i2(self.chain.mcast_port)
        silent = vaneauto.create("NumberReceiver.MulticastReceiver")  # no sink
        self.addCleanup(silent.release)
        silent.BindAddr = "127.0.0.1"
        silent.MCastAddr = GROUP
        silent.BindPort = as_i2(self.chain.mcast_port)
        connection = vaneauto.connect(receiver, sink)
        self.addCleanup(connection.disconnect)
        self.assertTrue(receiver.Open(), receiver.LastError)
        self.assertTrue(silent.Open(), silent.LastError)
        tcp = self.open_tcp_receiver()
        self.chain.wait_adapter_open(tcp)
        self.chain.call("09011112222")
        self.assertTrue(pump_until(lambda: sink.named("OnPhoneDetect")), self.chain.server_log())
        event = sink.named("OnPhoneDetect")[0]
        self.assertEqual(event[1]["Number"], "09011112222")
        self.assertEqual(event[2], "127.0.0.1")
        self.assertIsInstance(event[3], int)
        self.assertNotEqual(event[3], 0)
        self.assertEqual(len(sink.named("OnPhoneDetect")), 1)


class ServerEndAndUnregistering(unittest.TestCase):
    def test_OnClose_once_when_the_server_ends_then_unregister(self):
        chain = Chain()
        self.addCleanup(chain.close)
        self.assertEqual(chain.axenroll("/s", "vanecom.so").returncode, 0)
        sink, closed_by_client = Recorder(), Recorder()
        receiver = vaneauto.create("NumberReceiver.TcpReceiver")
        receiver.ServerPort = as_i2(chain.tcp_port)
        other = vaneauto.create("NumberReceiver.TcpReceiver")
        other.ServerPort = as_i2(chain.tcp_port)
        connections = [vaneauto.connect(receiver, sink), vaneauto.connect(other, closed_by_client)]
        self.assertTrue(receiver.Open())
        self.assertTrue(other.Open())
        other.Close()  # closed by the client: no OnClose
        chain.stop_server()
        self.assertTrue(pump_until(lambda: sink.named("OnClose")))
        vaneauto.pump(200)  # anything more would arrive with the same pump
        self.assertEqual(sink.named("OnClose"), [("OnClose",)])
        self.assertEqual(closed_by_client.events, [])
        self.assertFalse(receiver.Active)
        for c in connections:
            c.disconnect()
        receiver.release()
        other.release()

        run = chain.axenroll("/u", "vanecom.so")
        self.assertEqual((run.returncode, run.stdout), (0, "vanecom.so の登録を解除しました。\n"))
        with self.assertRaises(vaneauto.AutomationError) as raised:
            vaneauto.create("NumberReceiver.TcpReceiver")
        self.assertEqual(raised.exception.description, "class not registered")


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(STORE_DIR, ignore_errors=True)
