"""The server's multicast datagram: one 40-byte UDP datagram per call to a group (226.0.0.1:9876
by default), so that any number of listeners learn of calls without connecting."""

from __future__ import annotations

import asyncio
import socket
import struct
from collections.abc import AsyncIterator, Iterator
from types import TracebackType
from typing import cast

from ._call import Call, number_type
from ._protocol import decode_text

DEFAULT_GROUP = "226.0.0.1"
DEFAULT_PORT = 9876
DATAGRAM_SIZE = 40
_LAYOUT = struct.Struct("<6siHBBBBBB21sB")


def _to_signed(value: int, bits: int) -> int:
    # A value the sender could not read (-1) travels as all ones; every other value is small.
    return -1 if value == (1 << bits) - 1 else value


def parse_datagram(data: bytes) -> Call | None:
    """The call of a datagram, or None when it is not one: exactly 40 bytes beginning with
    "NUMBER", the last byte the sum of the others modulo 256. Integers are little-endian; the
    number is at most 20 bytes, zero-filled."""
    if len(data) != DATAGRAM_SIZE or data[:6] != b"NUMBER" or sum(data[:39]) % 256 != data[39]:
        return None
    _, adaptor, year, month, day, dow, hour, minute, kind, number, _ = _LAYOUT.unpack(data)
    return Call(adaptor, _to_signed(year, 16), _to_signed(month, 8), _to_signed(day, 8),
                _to_signed(dow, 8), _to_signed(hour, 8), _to_signed(minute, 8), number_type(kind),
                decode_text(number.split(b"\0", 1)[0]))


def build_datagram(call: Call) -> bytes:
    """The datagram the server sends for ``call`` (for tests and relays of one's own)."""
    raw = call.number.encode("utf-8")[:20]
    body = _LAYOUT.pack(b"NUMBER", call.adaptor_index, call.year & 0xFFFF, call.month & 0xFF,
                        call.day & 0xFF, call.day_of_week & 0xFF, call.hour & 0xFF,
                        call.minute & 0xFF, int(call.num_type) & 0xFF, raw, 0)
    return body[:39] + bytes([sum(body[:39]) % 256])


class MulticastListener:
    """A member of the server's group::

        with ringvane.MulticastListener() as group:
            for call, sender in group:
                print(call.number, "from", sender)

    ``interface`` is the local address of the interface to join on ("" lets the system choose).
    Datagrams that are not calls are skipped. The socket is non-blocking for :meth:`acalls`.
    """

    def __init__(self, group: str = DEFAULT_GROUP, port: int = DEFAULT_PORT, *,
                 interface: str = "") -> None:
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._sock.bind((group, port))
            membership = socket.inet_aton(group) + socket.inet_aton(interface or "0.0.0.0")
            self._sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        except OSError:
            self._sock.close()
            raise

    def __enter__(self) -> MulticastListener:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        self._sock.close()

    def receive(self, timeout: float | None = None) -> tuple[Call, tuple[str, int]]:
        """The next call and its sender's address; TimeoutError after ``timeout`` seconds."""
        self._sock.settimeout(timeout)
        while True:
            data, sender = self._sock.recvfrom(64)
            call = parse_datagram(data)
            if call is not None:
                return call, sender

    def __iter__(self) -> Iterator[tuple[Call, tuple[str, int]]]:
        while True:
            yield self.receive()

    async def acalls(self) -> AsyncIterator[tuple[Call, tuple[str, int]]]:
        """The calls as an async iterator."""
        self._sock.setblocking(False)
        loop = asyncio.get_running_loop()
        while True:
            received = await loop.sock_recvfrom(self._sock, 64)
            data, sender = cast(tuple[bytes, tuple[str, int]], received)
            call = parse_datagram(data)
            if call is not None:
                yield call, sender
