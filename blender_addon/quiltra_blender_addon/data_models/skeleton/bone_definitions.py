"""The marker skeleton's 62 bones: head and tail markers, parent bone, finger rotation limits.

The table is never changed at run time: `get_bone_definitions` hands out an independent copy.
Lengths are metres, limits and angle offsets degrees.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Dict, List

from .sides import SIDES

_HAND_BONE_PREFIXES = ("thumb.", "palm.", "f_index.", "f_middle.", "f_ring.", "f_pinky.")


class BoneLengths(list):
    """Per-frame lengths: a list of reals, copied whole (its items are immutable), which keeps the
    handler's stage snapshots of a long take quick."""

    def __deepcopy__(self, memo):
        return BoneLengths(self)


@dataclass
class BoneDefinition:
    head: str
    tail: str
    lengths: List[float] = field(default_factory=BoneLengths)
    median: float = 0.0
    stdev: float = 0.0
    category: str = ""
    parent_bone: str = ""
    x_rotation_limit_min: float = 0.0
    x_rotation_limit_max: float = 0.0
    z_rotation_limit_min: float = 0.0
    z_rotation_limit_max: float = 0.0
    new_head_metacarpal_ratio: float = 0.0
    angle_offset: float = 0.0


# Body bones: name stem, head, tail, parent stem. "<side>" becomes right/left, ".S" .R/.L.
_BODY_BONES = [
    ("pelvis.S", "hips_center", "<side>_hip", "pelvis"),
    ("spine", "hips_center", "trunk_center", "pelvis"),
    ("spine.001", "trunk_center", "neck_center", "spine"),
    ("neck", "neck_center", "head_center", "spine.001"),
    ("head_nose", "head_center", "nose", "neck"),
    ("shoulder.S", "neck_center", "<side>_shoulder", "spine.001"),
    ("upper_arm.S", "<side>_shoulder", "<side>_elbow", "shoulder.S"),
    ("forearm.S", "<side>_elbow", "<side>_wrist", "upper_arm.S"),
    ("hand.S", "<side>_wrist", "<side>_hand_middle", "forearm.S"),
]
_LEG_BONES = [
    ("thigh.S", "<side>_hip", "<side>_knee", "pelvis.S"),
    ("shin.S", "<side>_knee", "<side>_ankle", "thigh.S"),
    ("foot.S", "<side>_ankle", "<side>_foot_index", "shin.S"),
    ("heel.02.S", "<side>_ankle", "<side>_heel", "shin.S"),
]

# Right-hand bones (markers "<side>_hand_" + name): name stem, head, tail, parent stem, category,
# x limits, z limits, metacarpal ratio, angle offset. The left hand mirrors the x limits.
_HAND_BONES = [
    ("thumb.carpal", "wrist", "thumb_cmc", "hand", "palm", (-180, 180), (40, 80), 0.0, 0.0),
    ("thumb.01", "thumb_cmc", "thumb_mcp", "thumb.carpal", "palm", (-50, 50), (-60, 30), 0.0, 0.0),
    ("thumb.02", "thumb_mcp", "thumb_ip", "thumb.01", "proximal_phalanx", (-20, 40), (-50, 50),
     0.0, 0.0),
    ("thumb.03", "thumb_ip", "thumb_tip", "thumb.02", "distal_phalanx", (-10, 90), (-10, 10),
     0.0, 0.0),
    ("palm.01", "wrist", "index_finger_mcp", "hand", "palm", (-180, 180), (12, 18), 0.22, 15.0),
    ("f_index.01", "index_finger_mcp", "index_finger_pip", "palm.01", "proximal_phalanx",
     (-30, 90), (-10, 10), 0.0, 0.0),
    ("f_index.02", "index_finger_pip", "index_finger_dip", "f_index.01", "intermediate_phalanx",
     (0, 90), (-2, 2), 0.0, 0.0),
    ("f_index.03", "index_finger_dip", "index_finger_tip", "f_index.02", "distal_phalanx",
     (0, 60), (-1, 1), 0.0, 0.0),
    ("palm.02", "wrist", "middle_finger_mcp", "hand", "palm", (-180, 180), (-1, 1), 0.0, 0.0),
    ("f_middle.01", "middle_finger_mcp", "middle_finger_pip", "palm.02", "proximal_phalanx",
     (-30, 90), (-10, 10), 0.0, 0.0),
    ("f_middle.02", "middle_finger_pip", "middle_finger_dip", "f_middle.01",
     "intermediate_phalanx", (0, 90), (-2, 2), 0.0, 0.0),
    ("f_middle.03", "middle_finger_dip", "middle_finger_tip", "f_middle.02", "distal_phalanx",
     (0, 60), (-1, 1), 0.0, 0.0),
    ("palm.03", "wrist", "ring_finger_mcp", "hand", "palm", (-180, 180), (-18, -12), 0.24, 15.0),
    ("f_ring.01", "ring_finger_mcp", "ring_finger_pip", "palm.03", "proximal_phalanx",
     (-30, 90), (-10, 10), 0.0, 0.0),
    ("f_ring.02", "ring_finger_pip", "ring_finger_dip", "f_ring.01", "intermediate_phalanx",
     (0, 90), (-2, 2), 0.0, 0.0),
    ("f_ring.03", "ring_finger_dip", "ring_finger_tip", "f_ring.02", "distal_phalanx",
     (0, 60), (-1, 1), 0.0, 0.0),
    ("palm.04", "wrist", "pinky_mcp", "hand", "palm", (-180, 180), (-30, -20), 0.3, 25.0),
    ("f_pinky.01", "pinky_mcp", "pinky_pip", "palm.04", "proximal_phalanx", (-30, 90), (-10, 10),
     0.0, 0.0),
    ("f_pinky.02", "pinky_pip", "pinky_dip", "f_pinky.01", "intermediate_phalanx", (0, 90),
     (-2, 2), 0.0, 0.0),
    ("f_pinky.03", "pinky_dip", "pinky_tip", "f_pinky.02", "distal_phalanx", (0, 60), (-1, 1),
     0.0, 0.0),
]

# The one left-hand row that does not mirror its right-hand x limits.
_LEFT_X_LIMIT_EXCEPTIONS = {"palm.02.L": (-20.0, 20.0)}



def _sided(stem: str, suffix: str) -> str:
    return stem[:-2] + f".{suffix}" if stem.endswith(".S") else stem


def _body_rows(rows) -> Dict[str, BoneDefinition]:
    bones = {}
    for stem, head, tail, parent in rows:
        for side, suffix, *_ in (SIDES if stem.endswith(".S") else SIDES[:1]):
            bones[_sided(stem, suffix)] = BoneDefinition(
                head=head.replace("<side>", side), tail=tail.replace("<side>", side),
                parent_bone=_sided(parent, suffix) if parent.endswith(".S") else parent)
    return bones


def _hand_rows() -> Dict[str, BoneDefinition]:
    bones = {}
    for stem, head, tail, parent, category, x_limits, z_limits, ratio, offset in _HAND_BONES:
        for side, suffix, *_ in SIDES:
            name = f"{stem}.{suffix}"
            x_min, x_max = x_limits if side == "right" else (-x_limits[1], -x_limits[0])
            x_min, x_max = _LEFT_X_LIMIT_EXCEPTIONS.get(name, (x_min, x_max))
            bones[name] = BoneDefinition(
                head=f"{side}_hand_{head}", tail=f"{side}_hand_{tail}", category=category,
                parent_bone=f"{parent}.{suffix}",
                x_rotation_limit_min=float(x_min), x_rotation_limit_max=float(x_max),
                z_rotation_limit_min=float(z_limits[0]), z_rotation_limit_max=float(z_limits[1]),
                new_head_metacarpal_ratio=ratio, angle_offset=offset)
    return bones


def _build_table() -> Dict[str, BoneDefinition]:
    table = _body_rows(_BODY_BONES)
    table.update(_hand_rows())
    table.update(_body_rows(_LEG_BONES))
    return table


_BONE_DEFINITIONS: Dict[str, BoneDefinition] = _build_table()


def get_bone_definitions() -> Dict[str, BoneDefinition]:
    return copy.deepcopy(_BONE_DEFINITIONS)


def is_hand_bone(bone_name: str) -> bool:
    return bone_name.startswith(_HAND_BONE_PREFIXES)
