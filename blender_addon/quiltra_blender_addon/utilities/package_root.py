"""The add-on's own folder; its "assets" folder holds the files the add-on loads."""

from pathlib import Path

PACKAGE_ROOT_PATH = Path(__file__).resolve().parents[1]
