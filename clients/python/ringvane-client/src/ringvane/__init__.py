"""Client of the Ringvane caller-ID server.

- :class:`Client` (blocking) and :class:`AsyncClient` (asyncio) speak the server's TCP protocol:
  every call as it arrives, adapter memory read and write, the call history, the client list and
  the administrator commands (RESET, SHUTDOWN), with the server's refusals as exceptions.
- :class:`MulticastListener` receives the server's multicast datagram of each call.
- :class:`Phonebook` gives callers' names from the user's phonebook file.

Standard library only.
"""

from ._call import Call, NumberType
from ._protocol import (AdaptorNotOpen, ClientInfo, ConnectionClosed, IndexOutOfRange,
                        InvalidParameters, NotAdministrator, ProtocolError, ReadFailed,
                        ResultError, RingvaneError, ShuttingDown, UndefinedCommand, WriteFailed)
from .aio import AsyncClient
from .client import Client
from .multicast import MulticastListener, build_datagram, parse_datagram
from .phonebook import Phonebook

__all__ = [
    "AdaptorNotOpen", "AsyncClient", "Call", "Client", "ClientInfo", "ConnectionClosed",
    "IndexOutOfRange", "InvalidParameters", "MulticastListener", "NotAdministrator",
    "NumberType", "Phonebook", "ProtocolError", "ReadFailed", "ResultError", "RingvaneError",
    "ShuttingDown", "UndefinedCommand", "WriteFailed", "build_datagram", "parse_datagram",
]
__version__ = "1.0.0"
