"""The one data handler of a Blender process (Blender runs the add-on on one thread: no lock)."""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Union

from .quiltra_data_handler import QuiltraDataHandler

_QUILTRA_DATA_HANDLER: Optional[QuiltraDataHandler] = None

_TEST_RECORDING_NAMES = ("quiltra_test_data", "quiltra_sample_data")


def get_or_create_quiltra_data_handler(recording_path: Union[str, Path]) -> QuiltraDataHandler:
    """The kept handler, whatever recording it holds; else a new one from the path."""
    if _QUILTRA_DATA_HANDLER is None:
        return create_quiltra_data_handler(recording_path)
    return _QUILTRA_DATA_HANDLER


def create_quiltra_data_handler(recording_path: Union[str, Path]) -> QuiltraDataHandler:
    global _QUILTRA_DATA_HANDLER
    _QUILTRA_DATA_HANDLER = QuiltraDataHandler.from_recording_path(recording_path)
    return _QUILTRA_DATA_HANDLER


def load_quiltra_data(recording_path: Union[str, Path]) -> QuiltraDataHandler:
    print(f"Loading quiltra_data from {recording_path}....")
    try:
        handler = create_quiltra_data_handler(recording_path)
        print(f"Loaded quiltra_data from {recording_path} successfully: \n{handler}")
        handler.mark_processing_stage("original_from_file")
        return handler
    except Exception as e:
        print(f"Failed to load quiltra quiltra_data: {e}")
        print(e)
        raise


def get_test_recording_path() -> str:
    """The first sample recording found under the home folder, else ""."""
    recordings = Path.home() / "quiltra_data" / "recordings"
    for name in _TEST_RECORDING_NAMES:
        if (recordings / name).exists():
            return str(recordings / name)
    return ""
