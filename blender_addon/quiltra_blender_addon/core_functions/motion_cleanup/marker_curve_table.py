"""The marker curve table of the motion clean-up: the location keys of one recording's marker
empties, read in bulk and written back only after every computation has succeeded."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Tuple

import numpy as np

from ...utilities.object_hierarchy import descendants
from ..empties.fcurves import (get_fcurves_from_object_action, refresh_animation,
                               write_keyframe_points)
from ..setup_scene.parent_empties import EMPTIES_PARENT_NAME
from .marker_table import key_columns



def _location_curves(empty):
    """The x, y, z location curves of an empty, or None when any of them is missing."""
    curves = get_fcurves_from_object_action(empty)
    if not curves:
        return None
    by_index = {curve.array_index: curve for curve in curves if curve.data_path == "location"}
    if any(index not in by_index for index in range(3)):
        return None
    return [by_index[index] for index in range(3)]


def _read_keys(curve) -> np.ndarray:
    """2 x K: key frames and values."""
    co = np.empty(2 * len(curve.keyframe_points), dtype=np.float32)
    curve.keyframe_points.foreach_get("co", co)
    return co.reshape(-1, 2).T


@dataclass
class MarkerCurveTable:
    """Marker-empty name -> 3 x K location array (row 0 x, 1 y, 2 z; column k the k-th key)."""

    markers: Dict[str, np.ndarray] = field(default_factory=dict)
    empties: Dict[str, object] = field(default_factory=dict)
    # Per marker: its three curves and each curve's own key frames.
    _curves: Dict[str, List[Tuple[object, np.ndarray]]] = field(default_factory=dict)

    @classmethod
    def from_data_parent(cls, data_parent_empty) -> "MarkerCurveTable":
        table = cls()
        for holder in descendants(data_parent_empty):
            if holder.type != "EMPTY" or EMPTIES_PARENT_NAME not in holder.name:
                continue
            for empty in holder.children:
                curves = _location_curves(empty) if empty.type == "EMPTY" else None
                if curves is None:
                    continue
                keys = [_read_keys(curve) for curve in curves]
                if len({k.shape[1] for k in keys}) != 1:
                    raise ValueError(f"The location curves of `{empty.name}` hold different "
                                     "numbers of keys")
                table.markers[empty.name] = np.stack([k[1] for k in keys]).astype(np.float64)
                table.empties[empty.name] = empty
                table._curves[empty.name] = [(curve, k[0]) for curve, k in zip(curves, keys)]
        return table

    def columns(self, start_frame: int, end_frame: int) -> Tuple[int, int]:
        """First and last column keyed inside the scene range (the x curves' key frames)."""
        if not self._curves:
            return 0, -1
        frames = next(iter(self._curves.values()))[0][1]
        return key_columns(frames, start_frame, end_frame)

    def write_back(self) -> None:
        """Every marker's keys, each at its own frame, values as 32-bit reals."""
        for name, curves in self._curves.items():
            for axis, (curve, frames) in enumerate(curves):
                co = np.empty(2 * frames.size, dtype=np.float32)
                co[0::2] = frames
                co[1::2] = self.markers[name][axis]
                write_keyframe_points(curve, {"co": co})
        refresh_animation()

    def key_frames(self, name: str) -> np.ndarray:
        """The frames of a marker's x keys."""
        return self._curves[name][0][1]
