"""The call record: the nine values a caller-ID adapter reports for a call."""

from __future__ import annotations

import datetime
import enum
from dataclasses import dataclass


class NumberType(enum.IntEnum):
    """The kind of the number of a call, as its code travels."""

    NUMBER = 0        # a caller number was delivered
    WITHHELD = 1      # the caller withheld the number ("P")
    OUT_OF_AREA = 2   # from outside the service area ("O")
    PUBLIC_PHONE = 3  # from a public telephone ("C")
    NO_NUMBER = 4     # no number ("S")
    ERROR = 5         # the adapter could not read the number

    @property
    def word(self) -> str:
        """The English word that MQTT messages and vanectl --exec use: "number", "withheld" …"""
        return _KIND_WORDS[self]

    @property
    def japanese(self) -> str:
        """What vanectl shows in place of a number: 非通知, 表示圏外, 公衆電話 …"""
        return _KIND_JAPANESE[self]


_KIND_WORDS = {
    NumberType.NUMBER: "number",
    NumberType.WITHHELD: "withheld",
    NumberType.OUT_OF_AREA: "out_of_area",
    NumberType.PUBLIC_PHONE: "public_phone",
    NumberType.NO_NUMBER: "no_number",
    NumberType.ERROR: "error",
}
_KIND_JAPANESE = {
    NumberType.NUMBER: "番号通知",
    NumberType.WITHHELD: "非通知",
    NumberType.OUT_OF_AREA: "表示圏外",
    NumberType.PUBLIC_PHONE: "公衆電話",
    NumberType.NO_NUMBER: "電話番号なし",
    NumberType.ERROR: "エラー",
}


@dataclass(frozen=True)
class Call:
    """One call, or one entry of an adapter's call-history memory.

    A value the adapter could not read is -1. ``num_type`` is a NumberType when the code is
    a known one, else the plain integer the server sent.
    """

    adaptor_index: int
    year: int
    month: int
    day: int
    day_of_week: int
    hour: int
    minute: int
    num_type: NumberType | int
    number: str

    @property
    def kind(self) -> str:
        """The kind's English word ("error" for an unknown code)."""
        return self.num_type.word if isinstance(self.num_type, NumberType) else "error"

    @property
    def has_number(self) -> bool:
        return self.num_type == NumberType.NUMBER

    @property
    def is_empty_memory_entry(self) -> bool:
        """A memory entry that holds nothing: the adapter answers it with month, day, hour and
        minute all 99."""
        return self.month == 99 and self.day == 99 and self.hour == 99 and self.minute == 99

    def time(self, tz: datetime.tzinfo | None = None) -> datetime.datetime | None:
        """The call's local time (the adapter's clock has no seconds and no zone: ``tz``, or the
        machine's zone when None); None when the date or time is not a valid one."""
        try:
            local = datetime.datetime(self.year, self.month, self.day, self.hour, self.minute)
        except ValueError:
            return None
        return local.replace(tzinfo=tz) if tz is not None else local.astimezone()

    def shown_number(self) -> str:
        """The number, or the Japanese word of its kind when the call brought none."""
        if self.has_number:
            return self.number
        if isinstance(self.num_type, NumberType):
            return self.num_type.japanese
        return "???"


def number_type(code: int) -> NumberType | int:
    try:
        return NumberType(code)
    except ValueError:
        return code
