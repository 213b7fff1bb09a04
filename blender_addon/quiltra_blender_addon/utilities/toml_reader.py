"""TOML reading across the Python versions Blender ships (tomllib from 3.11)."""

from __future__ import annotations

from pathlib import Path
from typing import Union


def read_toml_file(path: Union[str, Path]) -> dict:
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
