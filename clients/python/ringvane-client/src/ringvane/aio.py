"""The asyncio client: one connection to the server, its calls as an async iterator and its
commands as coroutines, usable from any number of tasks of one event loop."""

from __future__ import annotations

import asyncio
import collections
from collections.abc import AsyncIterator
from types import TracebackType

from ._call import Call
from ._protocol import (DEFAULT_PORT, ClientInfo, ConnectionClosed, Message, MessageReader,
                        ProtocolError, RingvaneError, check_response, command_line, parse_call,
                        parse_client)
from .client import KEEP_ALIVE_SECONDS


class AsyncClient:
    """A connection to a Ringvane server for asyncio::

        async with await ringvane.AsyncClient.connect("127.0.0.1") as server:
            async for call in server.calls():
                print(call.number)

    A task of its own reads the connection: calls are queued for :meth:`calls` (also while a
    command waits for its answer), answers go to the command that waits for them. Commands
    from several tasks are sent one at a time. A refused command raises the ResultError of its
    result code; the end of the connection raises ConnectionClosed in whatever waits.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, *,
                 timeout: float = 30.0, keep_alive: float = KEEP_ALIVE_SECONDS) -> None:
        self.timeout = timeout
        self.keep_alive = keep_alive
        self._reader = reader
        self._writer = writer
        self._calls: asyncio.Queue[Call | None] = asyncio.Queue()
        self._answers: collections.deque[asyncio.Future[Message]] = collections.deque()
        self._lock = asyncio.Lock()
        self._closed: RingvaneError | None = None
        self._activity = asyncio.Event()
        self._tasks = [asyncio.create_task(self._read()), asyncio.create_task(self._keep_alive())]

    @classmethod
    async def connect(cls, host: str = "127.0.0.1", port: int = DEFAULT_PORT, *,
                      timeout: float = 30.0,
                      keep_alive: float = KEEP_ALIVE_SECONDS) -> AsyncClient:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        return cls(reader, writer, timeout=timeout, keep_alive=keep_alive)

    async def __aenter__(self) -> AsyncClient:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, value: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    async def close(self) -> None:
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        self._end(ConnectionClosed("the client closed the connection"))
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except OSError:
            pass

    # ---- events

    async def calls(self) -> AsyncIterator[Call]:
        """Every call as it arrives, until the connection ends (ConnectionClosed)."""
        while True:
            yield await self.next_call()

    def __aiter__(self) -> AsyncIterator[Call]:
        return self.calls()

    async def next_call(self) -> Call:
        call = await self._calls.get()
        if call is None:
            self._calls.put_nowait(None)  # for every other waiter
            assert self._closed is not None
            raise self._closed
        return call

    # ---- commands

    async def nop(self) -> None:
        await self._command("NOP")

    async def read_memory(self, adaptor: int, entry: int) -> Call:
        response = await self._command("READ", adaptor, entry)
        if len(response.data) != 1:
            raise ProtocolError("READ answered with %d data lines" % len(response.data))
        return parse_call(response.data[0])

    async def history(self, adaptor: int = 0, count: int = 10) -> list[Call]:
        out = []
        for entry in range(1, count + 1):
            call = await self.read_memory(adaptor, entry)
            if call.is_empty_memory_entry:
                break
            out.append(call)
        return out

    async def write_memory(self, adaptor: int, text: str) -> None:
        await self._command("WRITE", adaptor, text)

    async def clients(self) -> list[ClientInfo]:
        return [parse_client(line) for line in (await self._command("CLLIST")).data]

    async def reset(self) -> None:
        await self._command("RESET")

    async def shutdown(self) -> None:
        await self._command("SHUTDOWN")

    async def quit(self) -> None:
        await self._command("QUIT")

    # ---- the connection

    async def _command(self, word: str, *params: int | str) -> Message:
        line = command_line(word, *params)
        async with self._lock:
            if self._closed is not None:
                raise self._closed
            answer: asyncio.Future[Message] = asyncio.get_running_loop().create_future()
            self._answers.append(answer)
            try:
                self._writer.write(line)
                await self._writer.drain()
            except OSError as e:
                self._end(ConnectionClosed("the connection broke: %s" % e))
            self._activity.set()
            try:
                message = await asyncio.wait_for(asyncio.shield(answer), self.timeout)
            except asyncio.TimeoutError:
                raise TimeoutError("no answer to %s within %g s" % (word, self.timeout)) from None
        return check_response(message, word)

    async def _read(self) -> None:
        parser = MessageReader()
        try:
            while True:
                chunk = await self._reader.read(65536)
                if not chunk:
                    raise ConnectionClosed("the server closed the connection")
                for message in parser.feed(chunk):
                    if message.is_event:
                        if message.headers.get("Event") == "OnPhoneDetect" and message.data:
                            self._calls.put_nowait(parse_call(message.data[0]))
                    elif self._answers:
                        answer = self._answers.popleft()
                        if not answer.done():
                            answer.set_result(message)
        except RingvaneError as e:
            self._end(e)
        except OSError as e:
            self._end(ConnectionClosed("the connection broke: %s" % e))

    async def _keep_alive(self) -> None:
        while self._closed is None:
            self._activity.clear()
            try:
                await asyncio.wait_for(self._activity.wait(), self.keep_alive)
            except asyncio.TimeoutError:
                try:
                    await self.nop()
                except RingvaneError:
                    return

    def _end(self, error: RingvaneError) -> None:
        if self._closed is not None:
            return
        self._closed = error
        while self._answers:
            answer = self._answers.popleft()
            if not answer.done():
                answer.set_exception(error)
        self._calls.put_nowait(None)
