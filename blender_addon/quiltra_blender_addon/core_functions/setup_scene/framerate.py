"""Blender's frame rate as a whole-number fps and a divisor (no bpy)."""

from __future__ import annotations

from typing import Tuple


def fps_and_base(framerate: float) -> Tuple[int, float]:
    """fps = the rate rounded half-to-even, at least 1; fps / fps_base equals the rate."""
    fps = max(1, int(round(framerate)))
    return fps, fps / framerate
