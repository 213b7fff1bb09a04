"""Name look-up and hierarchy moves on the marker table (no bpy).

The table maps a marker-empty name to its 3 x K location array (row 0 x, 1 y, 2 z; column k the
k-th key). A second recording in one file carries Blender's ".001"-style suffix on every name, so
markers are found by their name without that suffix.
"""

from __future__ import annotations

import re
from typing import Dict, Iterable, List, Optional, Tuple

import numpy as np

_DUPLICATE_SUFFIX = re.compile(r"\.\d{3}$")

Markers = Dict[str, np.ndarray]


def base_marker_name(name: str) -> str:
    return _DUPLICATE_SUFFIX.sub("", name)


def find_marker(markers: Iterable[str], name: str) -> Optional[str]:
    """The first table marker that is `name`, possibly with a duplicate suffix; None if none."""
    for candidate in markers:
        if candidate == name or base_marker_name(candidate) == name:
            return candidate
    return None


def require_marker(markers: Iterable[str], name: str) -> str:
    found = find_marker(markers, name)
    if found is None:
        raise KeyError(f"Marker `{name}` has no keyframed empty under the data parent")
    return found


def resolve_hierarchy(markers: Markers, hierarchy: dict) -> Dict[str, List[str]]:
    """Table marker -> its children as table markers. A parent without an empty is left out; a
    child without one, under a parent that has one, is an error (a move would leave it behind)."""
    resolved = {}
    for parent, entry in hierarchy.items():
        table_parent = find_marker(markers, parent)
        if table_parent is not None:
            resolved[table_parent] = [require_marker(markers, child)
                                      for child in entry["children"]]
    return resolved


def descendants(children_of: Dict[str, List[str]], marker: str) -> List[str]:
    """The marker and every marker below it, depth first."""
    found, stack = [], [marker]
    while stack:
        current = stack.pop()
        found.append(current)
        stack.extend(reversed(children_of.get(current, [])))
    return found


def translate_marker(children_of: Dict[str, List[str]], markers: Markers, marker_name: str,
                     delta: np.ndarray, frame) -> None:
    """Adds delta (3, or frames x 3) at column(s) `frame` to the marker and all its descendants."""
    delta = np.asarray(delta, dtype=np.float64)
    for name in descendants(children_of, marker_name):
        markers[name][:, frame] += delta.T


def key_columns(frames: np.ndarray, start_frame: int, end_frame: int) -> Tuple[int, int]:
    """First and last column whose key lies in the scene range start_frame .. end_frame
    (both included); (0, -1) when none does."""
    inside = np.flatnonzero((frames >= start_frame) & (frames <= end_frame))
    if inside.size == 0:
        return 0, -1
    return int(inside[0]), int(inside[-1])
