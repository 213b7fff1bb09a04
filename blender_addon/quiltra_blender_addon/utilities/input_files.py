"""The error of an input file that is there but cannot be used: its message names the file and
why, in one line."""

from __future__ import annotations

from pathlib import Path
from typing import Union


class DamagedInputError(ValueError):
    def __init__(self, kind: str, path: Union[str, Path], cause: str) -> None:
        super().__init__(f"The {kind} {path} {cause}")


def not_utf8(error: UnicodeDecodeError) -> str:
    """The cause of a decoding error, for a DamagedInputError."""
    return (f"is not UTF-8 text (byte 0x{error.object[error.start]:02x} at position "
            f"{error.start})")
