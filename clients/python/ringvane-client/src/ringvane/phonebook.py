"""The phonebook: names for callers' numbers, from the CSV file that vanectl and the server
read (~/.config/ringvane/phonebook.csv, or under $XDG_CONFIG_HOME)."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

from ._call import Call, NumberType

MAX_FILE_BYTES = 8 * 1024 * 1024
MAX_ENTRIES = 100000
MAX_NUMBER_DIGITS = 20
MAX_NAME_BYTES = 255

# Full-width digits and hyphens, the ideographic space and the long-vowel mark (which an input
# method often puts for a hyphen) count as their ASCII forms.
_WIDE = {chr(0xFF10 + d): str(d) for d in range(10)}
_WIDE.update({"\uFF0D": "-", "\u2212": "-", "\u30FC": "-", "\u3000": " "})


def default_path() -> str | None:
    """$XDG_CONFIG_HOME/ringvane/phonebook.csv, else ~/.config/ringvane/phonebook.csv; None when
    neither variable names an absolute folder."""
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "ringvane", "phonebook.csv")
    home = os.environ.get("HOME", "")
    if home.startswith("/"):
        return os.path.join(home, ".config", "ringvane", "phonebook.csv")
    return None


def normalize_number(text: str) -> str | None:
    """The digits of a number as the book matches them (hyphens and blanks left out); None when
    anything else is left or there are no digits, or too many."""
    digits = []
    for ch in text:
        ch = _WIDE.get(ch, ch)
        if ch in "- \t":
            continue
        if not ("0" <= ch <= "9"):
            return None
        digits.append(ch)
    if not 1 <= len(digits) <= MAX_NUMBER_DIGITS:
        return None
    return "".join(digits)


def _fields(line: str) -> list[str] | None:
    """The comma-separated fields of a line; a field in double quotes may hold commas, and two
    quotes stand for one. None for an unterminated quote or text after a closing one."""
    out: list[str] = []
    i, n = 0, len(line)
    while True:
        while i < n and line[i] in " \t":
            i += 1
        if i < n and line[i] == '"':
            i += 1
            value = []
            while True:
                if i >= n:
                    return None
                if line[i] == '"':
                    if i + 1 < n and line[i + 1] == '"':
                        value.append('"')
                        i += 2
                        continue
                    i += 1
                    break
                value.append(line[i])
                i += 1
            while i < n and line[i] in " \t":
                i += 1
            if i < n and line[i] != ",":
                return None
            out.append("".join(value))
        else:
            end = line.find(",", i)
            end = n if end < 0 else end
            out.append(line[i:end].strip(" \t"))
            i = end
        if i >= n:
            return out
        i += 1  # the comma


@dataclass(frozen=True)
class Problem:
    line: int  # from 1
    reason: str


@dataclass
class Phonebook:
    """Numbers and their names. Built with :meth:`parse` or :meth:`load`; bad lines are kept in
    ``problems`` with their line numbers and skipped."""

    names: dict[str, str] = field(default_factory=dict)
    problems: list[Problem] = field(default_factory=list)

    @classmethod
    def parse(cls, text: str) -> Phonebook:
        book = cls()
        header_seen = False
        for number_line, line in enumerate(text.lstrip("\ufeff").splitlines(), 1):
            stripped = line.strip(" \t\r")
            if not stripped or stripped.startswith("#"):
                continue
            fields = _fields(line.rstrip("\r"))
            if fields is None or len(fields) < 2 or any(f for f in fields[2:]):
                book.problems.append(Problem(number_line, "not a number,name line"))
                continue
            number, name = fields[0], fields[1]
            if not header_seen and not any(_WIDE.get(c, c).isdigit() for c in number):
                header_seen = True
                continue
            header_seen = True
            key = normalize_number(number)
            if key is None:
                book.problems.append(Problem(number_line, "the number is not a phone number"))
                continue
            if not name or len(name.encode("utf-8")) > MAX_NAME_BYTES or any(
                    ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in name):
                book.problems.append(Problem(number_line, "the name is empty, too long or holds "
                                                          "control characters"))
                continue
            if key in book.names:
                book.problems.append(Problem(number_line, "the number is listed already"))
                continue
            if len(book.names) >= MAX_ENTRIES:
                book.problems.append(Problem(number_line, "too many numbers"))
                continue
            book.names[key] = name
        return book

    @classmethod
    def load(cls, path: str | None = None) -> Phonebook:
        """The book of ``path`` (default: the user's); an empty book when there is no file.
        The file may be UTF-8 or, from an older system, CP932."""
        path = path or default_path()
        if path is None or not os.path.exists(path):
            return cls()
        with open(path, "rb") as f:
            raw = f.read(MAX_FILE_BYTES + 1)
        if len(raw) > MAX_FILE_BYTES:
            raise ValueError("%s: larger than %d bytes" % (path, MAX_FILE_BYTES))
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = raw.decode("cp932", errors="replace")
        return cls.parse(text)

    def name(self, number: str) -> str | None:
        """The name listed for a number (hyphens and blanks do not matter), or None."""
        key = normalize_number(number)
        return None if key is None else self.names.get(key)

    def name_for(self, call: Call) -> str | None:
        """The caller's name; None also for calls that brought no number."""
        return self.name(call.number) if call.num_type == NumberType.NUMBER else None

    def __len__(self) -> int:
        return len(self.names)
