"""The Python client against the real server (vanesvc) and a simulated adapter (vanectl
simulate --stdin): calls through the blocking and the asyncio client and the multicast group,
memory, history, the client list, refusals as exceptions, RESET and SHUTDOWN; the phonebook and
the datagram without a server.

Run as: ringvane_client_test.py <bin-dir> <package-src-dir>. Everything runs in a network
namespace of the test's own (when the system grants one) and on 127.0.0.1 only; every process
started is ended by its id.
"""

import asyncio
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN_DIR = os.path.abspath(sys.argv[1])
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.abspath(sys.argv[2]))
del sys.argv[1:3]

import ringvane  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from isolation import enter_own_network_namespace, use_own_runtime_directory  # noqa: E402

GROUP = "239.255.82.92"
BOUND = 15.0  # generous bound for anything awaited, in seconds


enter_own_network_namespace()

RUNTIME_BASE = tempfile.mkdtemp(prefix="ringvane-pyclient-runtime-")
atexit.register(shutil.rmtree, RUNTIME_BASE, True)
use_own_runtime_directory(RUNTIME_BASE)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what):
    deadline = time.monotonic() + BOUND
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


class Chain:
    """A program directory with the server; the simulator and the server running."""

    def __init__(self, keep_alive_timeout=90, admin_filter=""):
        self.dir = tempfile.mkdtemp(prefix="ringvane-pyclient-")
        for name in ("vanesvc", "vanectl", "vanefilt.so"):
            src = os.path.join(BIN_DIR, name)
            try:
                os.link(src, os.path.join(self.dir, name))
            except OSError:
                shutil.copy2(src, os.path.join(self.dir, name))
        sim_port = free_port()
        self.port = free_port()
        self.mcast_port = free_port(socket.SOCK_DGRAM)
        ini = ("[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n"
               "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n"
               "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:%d\r\n"
               "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
               "bindPort=%d\r\nkeepAliveTimeout=%d\r\nmaxClients=20\r\nclientFilter=\r\n"
               "adminFilter=%s\r\n"
               "[Dispatch.Multicast]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
               "bindPort=0\r\nmcastAddr=%s\r\nmcastPort=%d\r\nttl=0\r\n"
               % (sim_port, self.port, keep_alive_timeout, admin_filter, GROUP,
                  self.mcast_port))
        with open(os.path.join(self.dir, "vanesrv.ini"), "w", newline="") as f:
            f.write(ini)
        self.sim_out = open(os.path.join(self.dir, "simulator.out"), "w+")
        self.simulator = subprocess.Popen(
            [os.path.join(self.dir, "vanectl"), "simulate", "--listen",
             "127.0.0.1:%d" % sim_port, "--stdin"],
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
        self.wait_ready()

    def wait_ready(self):
        """Until the server listens and its adapter is open (also after a RESET)."""
        def listening():
            if self.server.poll() is not None:
                raise AssertionError("the server ended: " + self.log(self.server_out))
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                return False
        wait_until(listening, "the server to listen")
        # Calls placed before the server's adapter has connected to the simulator reach no
        # one: a memory read succeeds once it has.
        with ringvane.Client("127.0.0.1", self.port) as c:
            def adapter_open():
                try:
                    c.read_memory(0, 1)
                    return True
                except ringvane.AdaptorNotOpen:
                    return False
            wait_until(adapter_open, "the adapter to open")

    @staticmethod
    def log(f):
        f.flush()
        f.seek(0)
        return f.read()

    def call(self, number):
        self.simulator.stdin.write(number + "\n")
        self.simulator.stdin.flush()

    def wait_clients(self, n):
        """Until the server has taken in n connections (the asking one is one more)."""
        with ringvane.Client("127.0.0.1", self.port) as c:
            wait_until(lambda: len(c.clients()) == n + 1, "%d clients" % n)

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


class AgainstTheServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chain = Chain()

    @classmethod
    def tearDownClass(cls):
        cls.chain.close()

    def test_blocking_client_calls_memory_history_and_refusals(self):
        chain = self.chain
        with ringvane.Client("127.0.0.1", chain.port) as server:
            chain.wait_clients(1)
            chain.call("0312345678")
            chain.call("P")
            call = server.next_call(BOUND)
            self.assertEqual((call.adaptor_index, call.num_type, call.number, call.kind),
                             (0, ringvane.NumberType.NUMBER, "0312345678", "number"))
            self.assertIsNotNone(call.time())
            # A call that arrives while a command waits for its answer is kept for later.
            chain.call("03-9876-5432")
            self.assertFalse(server.read_memory(0, 1).is_empty_memory_entry)
            withheld = server.next_call(BOUND)
            self.assertEqual((withheld.num_type, withheld.shown_number()),
                             (ringvane.NumberType.WITHHELD, "非通知"))
            self.assertEqual(server.next_call(BOUND).number, "0398765432")

            history = server.history(0, 5)
            self.assertEqual([c.number for c in history[:3]], ["0398765432", "P", "0312345678"])
            self.assertTrue(server.read_memory(0, 99).is_empty_memory_entry)

            server.write_memory(0, 'say "hi", 0120')
            wait_until(lambda: 'say "hi", 0120' in chain.log(chain.sim_out), "the write")

            clients = server.clients()
            self.assertTrue(clients and all(c.address == "127.0.0.1" for c in clients))
            self.assertIsInstance(clients[0].port, int)

            for command, error, code in (
                    (lambda: server.read_memory(1, 1), ringvane.IndexOutOfRange, 2),
                    (lambda: server.write_memory(7, "x"), ringvane.IndexOutOfRange, 2),
                    (lambda: server.read_memory(0, -1), ringvane.InvalidParameters, 1)):
                with self.assertRaises(error) as caught:
                    command()
                self.assertEqual(caught.exception.code, code)
                self.assertIsInstance(caught.exception, ringvane.ResultError)
            # The connection goes on after a refusal.
            server.nop()
            with self.assertRaises(TimeoutError):
                server.next_call(0.05)

    def test_async_client_calls_beside_commands_of_another_task(self):
        chain = self.chain

        async def scenario():
            async with await ringvane.AsyncClient.connect("127.0.0.1", chain.port) as server:
                chain.wait_clients(1)
                received = []

                async def listen():
                    async for call in server:
                        received.append(call)
                        if len(received) == 2:
                            return

                listener = asyncio.create_task(listen())
                chain.call("0120333444")
                # Commands and the listening task share the connection.
                entries = await asyncio.gather(*(server.read_memory(0, n) for n in (1, 2, 3)))
                self.assertEqual(len(entries), 3)
                chain.call("C")
                await asyncio.wait_for(listener, BOUND)
                self.assertEqual([c.number for c in received], ["0120333444", "C"])
                self.assertEqual(received[1].kind, "public_phone")
                self.assertEqual((await server.history(0, 1))[0].number, "C")
                with self.assertRaises(ringvane.IndexOutOfRange):
                    await server.read_memory(5, 1)
                self.assertGreaterEqual(len(await server.clients()), 1)

        asyncio.run(scenario())

    def test_multicast_listener_receives_the_servers_datagram(self):
        chain = self.chain
        with ringvane.MulticastListener(GROUP, chain.mcast_port, interface="127.0.0.1") as group:
            chain.call("0312345678")
            call, sender = group.receive(BOUND)
            self.assertEqual(call.number, "0312345678")
            self.assertEqual(sender[0], "127.0.0.1")

            async def one():
                chain.call("O")
                async for c, _ in group.acalls():
                    return c
            call = asyncio.run(asyncio.wait_for(one(), BOUND))
            self.assertEqual(call.kind, "out_of_area")


class Administration(unittest.TestCase):
    """RESET and SHUTDOWN end connections: a server of their own."""

    def test_reset_closes_the_connection_and_shutdown_stops_the_server(self):
        chain = Chain()
        try:
            with ringvane.Client("127.0.0.1", chain.port) as listener, \
                    ringvane.Client("127.0.0.1", chain.port) as admin:
                admin.reset()
                with self.assertRaises(ringvane.ConnectionClosed):
                    listener.next_call(BOUND)
            # The server restarts in place.
            chain.wait_ready()

            async def closed_while_listening():
                async with await ringvane.AsyncClient.connect("127.0.0.1", chain.port) as c:
                    with ringvane.Client("127.0.0.1", chain.port) as admin:
                        admin.reset()
                    with self.assertRaises(ringvane.ConnectionClosed):
                        async for _ in c:
                            pass
                    with self.assertRaises(ringvane.ConnectionClosed):
                        await c.nop()
            asyncio.run(closed_while_listening())
            chain.wait_ready()
            with ringvane.Client("127.0.0.1", chain.port) as admin:
                admin.shutdown()
            self.assertEqual(chain.server.wait(BOUND), 0)
        finally:
            chain.close()


class NotAnAdministrator(unittest.TestCase):
    def test_administrator_commands_are_refused_with_their_code(self):
        # An allow list that names no host: nobody is an administrator.
        chain = Chain(admin_filter="allow")
        try:
            with ringvane.Client("127.0.0.1", chain.port) as server:
                for command in (server.clients, server.reset, server.shutdown):
                    with self.subTest(command.__name__):
                        with self.assertRaises(ringvane.NotAdministrator) as caught:
                            command()
                        self.assertEqual(caught.exception.code, -1)
                server.nop()  # still connected, and the server still runs
            self.assertIsNone(chain.server.poll())
        finally:
            chain.close()


class KeepAlive(unittest.TestCase):
    """A server that closes a connection after one quiet second: the clients that only listen
    keep theirs by sending NOP."""

    def test_listening_clients_keep_their_connection(self):
        chain = Chain(keep_alive_timeout=1)
        try:
            with ringvane.Client("127.0.0.1", chain.port, keep_alive=0.3) as server:
                with self.assertRaises(TimeoutError):
                    server.next_call(1.6)
                chain.call("0312345678")
                self.assertEqual(server.next_call(BOUND).number, "0312345678")

            async def listen():
                async with await ringvane.AsyncClient.connect(
                        "127.0.0.1", chain.port, keep_alive=0.3) as server:
                    with self.assertRaises(asyncio.TimeoutError):
                        await asyncio.wait_for(server.next_call(), 1.6)
                    chain.call("P")
                    self.assertEqual((await asyncio.wait_for(server.next_call(), BOUND)).number,
                                     "P")
            asyncio.run(listen())
        finally:
            chain.close()


class WithoutAServer(unittest.TestCase):
    def test_datagram_round_trip_and_refusals(self):
        call = ringvane.Call(2, 2026, 12, 18, 5, 10, 41, ringvane.NumberType.NUMBER, "0312345678")
        good = ringvane.build_datagram(call)
        self.assertEqual(len(good), 40)
        self.assertEqual(ringvane.parse_datagram(good), call)
        unknown = ringvane.Call(0, -1, -1, -1, 0, -1, -1, ringvane.NumberType.ERROR, "")
        self.assertEqual(ringvane.parse_datagram(ringvane.build_datagram(unknown)), unknown)
        bad_sum = bytearray(good)
        bad_sum[20] ^= 1
        for name, data in (("short", good[:39]), ("long", good + b"\0"),
                           ("letters", b"NUMBEX" + good[6:]), ("checksum", bytes(bad_sum))):
            with self.subTest(name):
                self.assertIsNone(ringvane.parse_datagram(data))

    def test_phonebook_rules(self):
        book = ringvane.Phonebook.parse(
            "\ufeffnumber,name\n"
            "# a comment\n"
            "03-1234-5678,山田太郎\n"
            '"0120 333 444","Support, 24h"\n'
            "０９０ー１２３４ー５６７８,携帯\n"
            "not a number,x\n"
            "0312345678,twice\n"
            '0399999999,"open\n'
            "0311112222,\n")
        self.assertEqual(book.name("0312345678"), "山田太郎")
        self.assertEqual(book.name("0120-333-444"), "Support, 24h")
        self.assertEqual(book.name("09012345678"), "携帯")
        self.assertIsNone(book.name("0399999999"))
        self.assertEqual(len(book), 3)
        self.assertEqual([p.line for p in book.problems], [6, 7, 8, 9])
        withheld = ringvane.Call(0, 2026, 1, 1, 0, 0, 0, ringvane.NumberType.WITHHELD, "P")
        self.assertIsNone(book.name_for(withheld))

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "phonebook.csv")
            with open(path, "wb") as f:
                f.write("0312345678,鈴木\r\n".encode("cp932"))
            self.assertEqual(ringvane.Phonebook.load(path).name("03 1234 5678"), "鈴木")
            os.environ["XDG_CONFIG_HOME"] = d
            self.assertEqual(len(ringvane.Phonebook.load()), 0)  # no file: no names

    def test_message_reader_cuts_messages_from_any_chunks(self):
        from ringvane._protocol import MessageReader
        text = (b"Date: Wed, 16 Dec 2026 07:05:09 GMT\r\nServer: Ringvane/1.00\r\n"
                b"Event: OnPhoneDetect\r\nResult: Succeeded\r\n\r\n"
                b'0,2026,12,16,3,16,5,0,"03,12"\r\n\r\n\r\n'
                b"Date: Wed, 16 Dec 2026 07:05:09 GMT\r\nServer: Ringvane/1.00\r\n"
                b"Command: NOP\r\nResult: Failed -99\r\n\r\n\r\n\r\n")
        for size in (1, 2, 7, len(text)):
            with self.subTest(size=size):
                reader = MessageReader()
                messages = []
                for at in range(0, len(text), size):
                    messages += reader.feed(text[at:at + size])
                self.assertEqual(len(messages), 2)
                self.assertEqual(messages[0].data, ['0,2026,12,16,3,16,5,0,"03,12"'])
                self.assertEqual(messages[1].result_code, -99)
        from ringvane._protocol import parse_call
        self.assertEqual(parse_call('0,2026,12,16,3,16,5,0,"03,12"').number, "03,12")
        self.assertEqual(parse_call('0,2026,12,16,3,16,5,9,"x"').num_type, 9)


if __name__ == "__main__":
    unittest.main(verbosity=2)
