"""The blocking client: one connection to the server, used from one thread."""

from __future__ import annotations

import collections
import socket
import time
from collections.abc import Iterator
from types import TracebackType

from ._call import Call
from ._protocol import (DEFAULT_PORT, ClientInfo, ConnectionClosed, Message, MessageReader,
                        ProtocolError, check_response, command_line, parse_call, parse_client)

# The server closes a connection over which nothing arrives for its keepAliveTimeout (90 s by
# default); a client that only listens sends NOP well within that.
KEEP_ALIVE_SECONDS = 30.0


class Client:
    """A connection to a Ringvane server::

        with ringvane.Client("127.0.0.1") as server:
            print(server.read_memory(0, 1))
            for call in server.calls():
                print(call.number)

    Calls that arrive while a command waits for its answer are kept, in order, for
    :meth:`calls`. A command the server refuses raises the ResultError of its result code
    (IndexOutOfRange, AdaptorNotOpen, NotAdministrator …); a closed connection raises
    ConnectionClosed. Not for use from several threads at once.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT, *,
                 timeout: float = 30.0, keep_alive: float = KEEP_ALIVE_SECONDS) -> None:
        self.timeout = timeout
        self.keep_alive = keep_alive
        self._sock = socket.create_connection((host, port), timeout)
        self._reader = MessageReader()
        self._messages: collections.deque[Message] = collections.deque()
        self._calls: collections.deque[Call] = collections.deque()
        self._last_sent = time.monotonic()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        self._sock.close()

    # ---- events

    def calls(self) -> Iterator[Call]:
        """Every call as it arrives, for as long as the connection lasts (then ConnectionClosed
        ends the iteration with the exception)."""
        while True:
            yield self.next_call()

    __iter__ = calls

    def next_call(self, timeout: float | None = None) -> Call:
        """The next call; waits at most ``timeout`` seconds (None: for ever), then raises
        TimeoutError. Keeps the connection alive meanwhile."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._calls:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                raise TimeoutError("no call within %g s" % (timeout or 0))
            wait = self.keep_alive - (now - self._last_sent)
            if wait <= 0:
                self.nop()
                continue
            self._receive(wait if deadline is None else min(wait, deadline - now))
        return self._calls.popleft()

    # ---- commands

    def nop(self) -> None:
        self._command("NOP")

    def read_memory(self, adaptor: int, entry: int) -> Call:
        """Entry ``entry`` (1 = the newest) of adapter ``adaptor``'s call-history memory; an
        entry that holds nothing has ``is_empty_memory_entry`` set."""
        response = self._command("READ", adaptor, entry)
        if len(response.data) != 1:
            raise ProtocolError("READ answered with %d data lines" % len(response.data))
        return parse_call(response.data[0])

    def history(self, adaptor: int = 0, count: int = 10) -> list[Call]:
        """Memory entries 1..count, newest first, up to the first empty one."""
        out = []
        for entry in range(1, count + 1):
            call = self.read_memory(adaptor, entry)
            if call.is_empty_memory_entry:
                break
            out.append(call)
        return out

    def write_memory(self, adaptor: int, text: str) -> None:
        self._command("WRITE", adaptor, text)

    def clients(self) -> list[ClientInfo]:
        """The connected clients, in the order they connected (administrator command)."""
        return [parse_client(line) for line in self._command("CLLIST").data]

    def reset(self) -> None:
        """Restarts the server (administrator command); it closes this connection too."""
        self._command("RESET")

    def shutdown(self) -> None:
        """Stops the server (administrator command)."""
        self._command("SHUTDOWN")

    def quit(self) -> None:
        """Asks the server to close the connection."""
        self._command("QUIT")

    # ---- the connection

    def _command(self, word: str, *params: int | str) -> Message:
        self._send(command_line(word, *params))
        deadline = time.monotonic() + self.timeout
        while True:
            while self._messages:
                message = self._messages.popleft()
                if not message.is_event:
                    return check_response(message, word)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer to %s within %g s" % (word, self.timeout))
            self._receive(left)

    def _send(self, line: bytes) -> None:
        try:
            self._sock.sendall(line)
        except OSError as e:
            raise ConnectionClosed("the connection broke: %s" % e) from e
        self._last_sent = time.monotonic()

    def _receive(self, wait: float) -> None:
        """Reads what arrives within ``wait`` seconds; calls go to their queue, responses to
        theirs."""
        self._sock.settimeout(max(wait, 0.001))
        try:
            chunk = self._sock.recv(65536)
        except socket.timeout:
            return
        except OSError as e:
            raise ConnectionClosed("the connection broke: %s" % e) from e
        if not chunk:
            raise ConnectionClosed("the server closed the connection")
        for message in self._reader.feed(chunk):
            if message.is_event:
                if message.headers.get("Event") == "OnPhoneDetect" and message.data:
                    self._calls.append(parse_call(message.data[0]))
            else:
                self._messages.append(message)
