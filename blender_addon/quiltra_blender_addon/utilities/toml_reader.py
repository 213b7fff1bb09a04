"""TOML reading across the Python versions Blender ships (tomllib from 3.11)."""

from __future__ import annotations

from pathlib import Path
from typing import Union

from .input_files import DamagedInputError, not_utf8


def _parse(path: Union[str, Path]) -> dict:
    try:
        import tomllib
    except ModuleNotFoundError:  # Python before 3.11 (Blender 3.0 to 3.6)
        try:
            import tomli as tomllib
        except ModuleNotFoundError:
            import toml

            with open(path, encoding="utf-8") as file:
                return toml.load(file)
    with open(path, "rb") as file:
        return tomllib.load(file)


def read_toml_file(path: Union[str, Path], kind: str = "file") -> dict:
    """A damaged file fails with a DamagedInputError naming it as "the {kind}"."""
    try:
        return _parse(path)
    except UnicodeDecodeError as e:
        raise DamagedInputError(kind, path, not_utf8(e)) from e
    except ValueError as e:  # every reader's decoding error is one
        raise DamagedInputError(kind, path, f"is not valid TOML: {e}") from e
