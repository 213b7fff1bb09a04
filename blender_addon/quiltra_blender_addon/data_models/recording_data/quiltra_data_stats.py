"""Per-axis statistics of a recording's four marker components, for diagnostics."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np

_AXES = ("x", "y", "z")


def calculate_stats(data: np.ndarray) -> dict:
    """Statistics over all frames and markers of each axis, missing values skipped."""
    data = np.asarray(data, dtype=float)
    if data.size == 0:
        nan = float("nan")
        return {"shape": nan,
                "mean": {axis: nan for axis in _AXES},
                "std_dev": {axis: nan for axis in _AXES},
                "range": {axis: {"min": nan, "max": nan} for axis in _AXES}}
    # One contiguous row per axis: reductions along rows are several times quicker.
    axes = np.ascontiguousarray(data.reshape(-1, data.shape[-1]).T)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", category=RuntimeWarning)  # all-NaN axes give NaN
        mean = np.nanmean(axes, axis=1)
        std = np.nanstd(axes, axis=1)
        low = np.nanmin(axes, axis=1)
        high = np.nanmax(axes, axis=1)
    return {"shape": list(data.shape),
            "mean": {axis: float(mean[i]) for i, axis in enumerate(_AXES)},
            "std_dev": {axis: float(std[i]) for i, axis in enumerate(_AXES)},
            "range": {axis: {"min": float(low[i]), "max": float(high[i])}
                      for i, axis in enumerate(_AXES)}}


def _format_listing(value: Any, indent: int) -> list:
    pad = " " * indent
    lines = []
    for key, item in value.items():
        if isinstance(item, dict):
            lines.append(f"{pad}{key}:")
            lines.extend(_format_listing(item, indent + 4))
        elif isinstance(item, float):
            lines.append(f"{pad}{key}: {item:.3f}")
        else:
            lines.append(f"{pad}{key}: {item}")
    return lines


@dataclass
class QuiltraDataStats:
    body_stats: dict
    right_hand_stats: dict
    left_hand_stats: dict
    face_stats: dict

    @classmethod
    def from_quiltra_data(cls, data) -> "QuiltraDataStats":
        return cls(body_stats=calculate_stats(data.body.data),
                   right_hand_stats=calculate_stats(data.hands["right"].data),
                   left_hand_stats=calculate_stats(data.hands["left"].data),
                   face_stats=calculate_stats(data.face.data))

    def __str__(self) -> str:
        return "\n".join(_format_listing({
            "body_stats": self.body_stats,
            "right_hand_stats": self.right_hand_stats,
            "left_hand_stats": self.left_hand_stats,
            "face_stats": self.face_stats,
        }, 0))
