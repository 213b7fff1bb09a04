"""The body's two sides, as each naming scheme writes them (no bpy)."""

from __future__ import annotations

from typing import NamedTuple


class Side(NamedTuple):
    word: str  # marker names: right_wrist
    suffix: str  # the rig's bone names: hand.R
    title: str  # Mixamo's bone names: RightHand
    letter: str  # short lower-case bone names: r_hand


RIGHT = Side("right", "R", "Right", "r")
LEFT = Side("left", "L", "Left", "l")
SIDES = (RIGHT, LEFT)
