"""The server's TCP line protocol, for both the blocking and the asyncio client: command lines,
the messages (responses and events) cut out of the received bytes, and the result codes."""

from __future__ import annotations

from dataclasses import dataclass, field

from ._call import Call, number_type

DEFAULT_PORT = 9876
# A message larger than this is not one of the server's: the connection is given up.
MAX_MESSAGE_BYTES = 1 << 20
MAX_LINE_BYTES = 64 * 1024


class RingvaneError(Exception):
    """Anything that went wrong talking to the server."""


class ConnectionClosed(RingvaneError):
    """The server closed the connection (or it broke)."""


class ProtocolError(RingvaneError):
    """The server sent something that is not a message of the protocol."""


class ResultError(RingvaneError):
    """The server refused a command: ``code`` is its result code, ``command`` the echo."""

    code: int = 0
    meaning = "failure"

    def __init__(self, code: int, command: str) -> None:
        super().__init__("%s: result %d: %s" % (command, code, self.meaning))
        self.code = code
        self.command = command


class ShuttingDown(ResultError):
    meaning = "the server is shutting down"


class UndefinedCommand(ResultError):
    meaning = "undefined command"


class NotAdministrator(ResultError):
    meaning = "no administrator rights"


class InvalidParameters(ResultError):
    meaning = "invalid parameters"


class IndexOutOfRange(ResultError):
    meaning = "adaptor index out of range"


class AdaptorNotOpen(ResultError):
    meaning = "the adaptor is not open"


class ReadFailed(ResultError):
    meaning = "the adaptor failed to read the memory entry"


class WriteFailed(ResultError):
    meaning = "the adaptor failed to write the memory"


_RESULT_ERRORS: dict[int, type[ResultError]] = {
    -99: ShuttingDown,
    -2: UndefinedCommand,
    -1: NotAdministrator,
    1: InvalidParameters,
    2: IndexOutOfRange,
    3: AdaptorNotOpen,
    4: ReadFailed,
    5: WriteFailed,
}


def result_error(code: int, command: str) -> ResultError:
    return _RESULT_ERRORS.get(code, ResultError)(code, command)


@dataclass
class Message:
    """One message of the server: its headers by name, then its data lines."""

    headers: dict[str, str] = field(default_factory=dict)
    data: list[str] = field(default_factory=list)

    @property
    def is_event(self) -> bool:
        return "Event" in self.headers

    @property
    def result_code(self) -> int:
        """0 for "Succeeded", else the code after "Failed"."""
        result = self.headers.get("Result", "")
        if result == "Succeeded":
            return 0
        word, _, code = result.partition(" ")
        try:
            if word == "Failed":
                return int(code)
        except ValueError:
            pass
        raise ProtocolError("bad Result header: %r" % result)


def decode_text(raw: bytes) -> str:
    """Texts travel in 8 bits: UTF-8 where they are, else the old Japanese code page."""
    for encoding in ("utf-8", "cp932"):
        try:
            return raw.decode(encoding)
        except UnicodeDecodeError:
            continue
    return raw.decode("latin-1")


def parse_call(line: str) -> Call:
    """The data line of a call: eight decimal numbers and the number in double quotes (quotes
    inside it are not doubled), separated by commas."""
    parts = line.split(",", 8)
    if len(parts) != 9 or len(parts[8]) < 2 or parts[8][0] != '"' or parts[8][-1] != '"':
        raise ProtocolError("bad call record: %r" % line)
    try:
        v = [int(p) for p in parts[:8]]
    except ValueError:
        raise ProtocolError("bad call record: %r" % line) from None
    return Call(v[0], v[1], v[2], v[3], v[4], v[5], v[6], number_type(v[7]), parts[8][1:-1])


def quote_item(text: str) -> str:
    """An item of a command's parameters in double quotes, a quote inside written twice."""
    return '"' + text.replace('"', '""') + '"'


def command_line(word: str, *params: int | str) -> bytes:
    items = [quote_item(p) if isinstance(p, str) else str(int(p)) for p in params]
    text = word + (" " + ",".join(items) if items else "")
    if "\r" in text or "\n" in text:
        raise ValueError("a command holds no line end")
    return text.encode("utf-8") + b"\r\n"


class MessageReader:
    """Cuts the server's bytes into messages. Lines end at CR LF (a lone CR or LF is taken as
    one too); a message is its header lines up to an empty line, its data lines up to the next
    empty line, and one more empty line."""

    def __init__(self) -> None:
        self._pending = b""
        self._lines: list[str] = []
        self._size = 0

    def feed(self, chunk: bytes) -> list[Message]:
        self._pending += chunk
        while True:
            cut = min((i for i in (self._pending.find(b"\r"), self._pending.find(b"\n")) if i >= 0),
                      default=-1)
            if cut < 0:
                break
            end = cut + 1
            if self._pending[cut:cut + 2] == b"\r\n":
                end = cut + 2
            elif self._pending[cut:cut + 1] == b"\r" and end == len(self._pending):
                break  # the LF of this CR may still come
            self._lines.append(decode_text(self._pending[:cut]))
            self._size += end
            self._pending = self._pending[end:]
        if len(self._pending) > MAX_LINE_BYTES or self._size > MAX_MESSAGE_BYTES:
            raise ProtocolError("the server sent a line or message beyond every bound")
        return self._take()

    def _take(self) -> list[Message]:
        out: list[Message] = []
        while True:
            try:
                headers_end = self._lines.index("")
                data_end = self._lines.index("", headers_end + 1)
            except ValueError:
                return out
            if data_end + 1 >= len(self._lines):
                return out
            if self._lines[data_end + 1] != "":
                raise ProtocolError("a message does not end with an empty line")
            message = Message()
            for line in self._lines[:headers_end]:
                name, sep, value = line.partition(": ")
                if not sep:
                    raise ProtocolError("bad header line: %r" % line)
                message.headers.setdefault(name, value)
            message.data = self._lines[headers_end + 1:data_end]
            del self._lines[:data_end + 2]
            self._size = sum(len(x) + 2 for x in self._lines)
            out.append(message)


@dataclass(frozen=True)
class ClientInfo:
    """One connected client of the server, as CLLIST lists it."""

    address: str
    port: int


def parse_client(line: str) -> ClientInfo:
    address, _, rest = line.rpartition(" (")
    try:
        return ClientInfo(address, int(rest.rstrip(")")))
    except ValueError:
        raise ProtocolError("bad client line: %r" % line) from None


def check_response(message: Message, word: str) -> Message:
    """The response to the command ``word``: raises the result's exception when it failed."""
    echo = message.headers.get("Command")
    if echo is None:
        raise ProtocolError("a response without a Command header")
    if echo.split(" ", 1)[0].upper() != word:
        raise ProtocolError("the response to %s echoes %r" % (word, echo))
    code = message.result_code
    if code != 0:
        raise result_error(code, echo)
    return message
