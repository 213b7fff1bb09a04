"""Rest-pose tables: the direction and roll of every rig bone in a T-pose and in an A-pose.

Angles are stored in radians. A bone's direction is its Euler rotation (XYZ order: X, then Y,
then Z) applied to +Z. Plain data, never changed at run time.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Dict, Tuple

from .armature_definitions import armature_quiltra

QUILTRA_TPOSE = "quiltra_tpose"
QUILTRA_APOSE = "quiltra_apose"


@dataclass(frozen=True)
class PoseElement:
    rotation: Tuple[float, float, float]  # radians
    roll: float = 0.0  # radians


_FINGERS = [f"{finger}.0{joint}" for finger in ("f_index", "f_middle", "f_ring", "f_pinky")
            for joint in (1, 2, 3)]

# Unsided and right-side rows in degrees: bones -> (T-pose rotation, T roll, A-pose rotation,
# A roll). A stem stands for its .R bone and its .L bone, which negates the Y and Z angles and
# the roll of the .R bone.
_UNSIDED_ROWS = [
    (["pelvis"], (-90, 0, 0), 0, (-90, 0, 0), 0),
    (["spine", "spine.001", "neck"], (0, 0, 0), 0, (0, 0, 0), 0),
    (["face"], (110, 0, 0), 0, (110, 0, 0), 0),
]
_SIDED_ROWS = [
    (["pelvis"], (0, -90, 0), 0, (0, -90, 0), 0),
    (["shoulder"], (0, -90, 0), 0, (0, -90, 0), 0),
    (["upper_arm"], (0, -90, 0), -90, (0, -135, 0), -135),
    (["forearm"], (0, -90, 1), -90, (0, -135, 1), -135),
    (["hand"], (0, -90, 0), -90, (0, -135, 0), 0),
    (["thumb.carpal", "thumb.01", "thumb.02", "thumb.03"], (0, -90, 45), 0, (0, -135, 45), 0),
    (["palm.01"], (0, -90, 17), 0, (0, -135, 17), 0),
    (["palm.02"], (0, -90, 5.5), 0, (0, -135, 5.5), 0),
    (["palm.03"], (0, -90, -7.3), 0, (0, -135, -7.3), 0),
    (["palm.04"], (0, -90, -19), 0, (0, -135, -19), 0),
    (_FINGERS, (0, -90, 0), 0, (0, -135, 0), 0),
]
# Leg rows, identical on both sides.
_LEG_ROWS = {"thigh": (1, 180, 0), "shin": (-1, 180, 0), "foot": (113, 0, 0),
             "heel.02": (195, 0, 0)}


def _element(rotation_degrees, roll_degrees, mirrored: bool = False) -> PoseElement:
    x, y, z = (math.radians(angle) for angle in rotation_degrees)
    roll = math.radians(roll_degrees)
    if mirrored:
        y, z, roll = -y, -z, -roll
    return PoseElement(rotation=(x, y, z), roll=roll)


def _build_pose(a_pose: bool) -> Dict[str, PoseElement]:
    elements = {}
    for sided, rows in ((False, _UNSIDED_ROWS), (True, _SIDED_ROWS)):
        for stems, t_rotation, t_roll, a_rotation, a_roll in rows:
            rotation, roll = (a_rotation, a_roll) if a_pose else (t_rotation, t_roll)
            for stem in stems:
                if not sided:
                    elements[stem] = _element(rotation, roll)
                    continue
                elements[f"{stem}.R"] = _element(rotation, roll)
                elements[f"{stem}.L"] = _element(rotation, roll, mirrored=True)
    for stem, rotation in _LEG_ROWS.items():
        for side in ("R", "L"):
            elements[f"{stem}.{side}"] = _element(rotation, 0)
    # In the armature's order.
    return {name: elements[name] for name in armature_quiltra}


quiltra_tpose: Dict[str, PoseElement] = _build_pose(a_pose=False)
quiltra_apose: Dict[str, PoseElement] = _build_pose(a_pose=True)


class PoseType:
    """The pose tables; a receiver compares the table it got with these members."""
    QUILTRA_TPOSE = quiltra_tpose
    QUILTRA_APOSE = quiltra_apose


def pose_id(pose_definition) -> str:
    if pose_definition == PoseType.QUILTRA_TPOSE:
        return QUILTRA_TPOSE
    if pose_definition == PoseType.QUILTRA_APOSE:
        return QUILTRA_APOSE
    raise ValueError("Invalid pose name")
