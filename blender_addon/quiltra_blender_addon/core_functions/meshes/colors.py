"""Colours for the add-on's materials: "#RRGGBB" texts or three channels 0..1 (no bpy)."""

from __future__ import annotations

from typing import Sequence, Tuple, Union

import numpy as np

Color = Union[str, Sequence[float]]


def color_channels(color: Color) -> Tuple[float, float, float]:
    """The three channels of a "#" hex text or of a list, tuple or array of 3 or 4 channels."""
    if isinstance(color, str) and color.startswith("#"):
        return tuple(int(color[start:start + 2], 16) / 255 for start in (1, 3, 5))
    if isinstance(color, (list, tuple, np.ndarray)) and len(color) in (3, 4):
        return tuple(float(channel) for channel in color[:3])
    raise ValueError("Color must be a hex string or a list/tuple/array of length 3 or 4, "
                     f"not {color}")
