"""The recording's frame rate, from the median frame duration of its timestamps table.

Absent (None) is a result, not a failure: the caller picks its fallback.
"""

from __future__ import annotations

import csv
import statistics
from pathlib import Path
from typing import Optional, Tuple, Union

from ...utilities.input_files import DamagedInputError, not_utf8

_TIMESTAMP_GLOBS = (
    "synchronized_videos/timestamps/*_timestamps.csv",
    "synchronized_videos/timestamps/**/*timestamps.csv",
)
_DURATION_COLUMN_HINT = "frame_duration"
_MIN_SAMPLES = 10
_PLAUSIBLE_FPS = (1.0, 1000.0)
_TABLE_KIND = "timestamps table"


def _find_timestamp_csv(recording_path: Union[str, Path]) -> Optional[Path]:
    root = Path(recording_path)
    for pattern in _TIMESTAMP_GLOBS:
        for candidate in sorted(root.glob(pattern), key=str):
            if candidate.is_file() and candidate.stat().st_size > 0:
                return candidate
    return None


def _median_frame_duration_ms(csv_path: Union[str, Path]) -> Optional[float]:
    """A table that cannot be decoded fails naming the file."""
    try:
        return _read_median_frame_duration_ms(csv_path)
    except UnicodeDecodeError as e:
        raise DamagedInputError(_TABLE_KIND, csv_path, not_utf8(e)) from e
    except csv.Error as e:
        raise DamagedInputError(_TABLE_KIND, csv_path, f"is not a CSV table: {e}") from e


def _read_median_frame_duration_ms(csv_path: Union[str, Path]) -> Optional[float]:
    with open(csv_path, newline="", encoding="utf-8") as file:
        reader = csv.reader(file)
        header = next(reader, None)
        if not header:
            return None
        column = next((i for i, name in enumerate(header) if _DURATION_COLUMN_HINT in name), None)
        if column is None:
            return None
        durations = []
        for row in reader:
            try:
                value = float(row[column])
            except (IndexError, ValueError):
                continue
            if value > 0:  # NaN compares false and is dropped
                durations.append(value)
    if len(durations) < _MIN_SAMPLES:
        return None
    return statistics.median(durations)


def recording_framerate(recording_path: Union[str, Path]) -> Tuple[Optional[float], str]:
    """The rate, or None, and the line that says where it came from or why there is none."""
    csv_path = _find_timestamp_csv(recording_path)
    if csv_path is None:
        return None, f"No timestamps CSV found under {recording_path}; cannot determine framerate"
    median = _median_frame_duration_ms(csv_path)
    if median is None or not median > 0:
        return None, f"Could not read usable frame durations from {csv_path}"
    framerate = 1000.0 / median
    if not _PLAUSIBLE_FPS[0] <= framerate <= _PLAUSIBLE_FPS[1]:
        return None, f"Derived implausible framerate {framerate:.2f} fps from {csv_path}; ignoring"
    return framerate, f"Derived recording framerate: {framerate:.3f} fps (from {csv_path.name})"


def get_recording_framerate(recording_path: Union[str, Path]) -> Optional[float]:
    framerate, line = recording_framerate(recording_path)
    print(line)
    return framerate
