"""The marker skeleton's bones: head and tail markers, parent bone, category and rotation limits.

Rows are ordered so that every parent bone comes before its children. Limits are degrees.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Dict, List

HAND_BONE_PREFIXES = ("thumb.", "palm.", "f_index.", "f_middle.", "f_ring.", "f_pinky.")


@dataclass
class BoneDefinition:
    head: str
    tail: str
    lengths: List[float] = field(default_factory=list)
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


# bone (".S" = both sides), head, tail, parent bone; "<s>" stands for "right"/"left".
_BODY_BONES_UPPER = [
    ("pelvis.S", "hips_center", "<s>_hip", "pelvis"),
    ("spine", "hips_center", "trunk_center", "pelvis"),
    ("spine.001", "trunk_center", "neck_center", "spine"),
    ("neck", "neck_center", "head_center", "spine.001"),
    ("head_nose", "head_center", "nose", "neck"),
    ("shoulder.S", "neck_center", "<s>_shoulder", "spine.001"),
    ("upper_arm.S", "<s>_shoulder", "<s>_elbow", "shoulder.S"),
    ("forearm.S", "<s>_elbow", "<s>_wrist", "upper_arm.S"),
    ("hand.S", "<s>_wrist", "<s>_hand_middle", "forearm.S"),
]
_BODY_BONES_LOWER = [
    ("thigh.S", "<s>_hip", "<s>_knee", "pelvis.S"),
    ("shin.S", "<s>_knee", "<s>_ankle", "thigh.S"),
    ("foot.S", "<s>_ankle", "<s>_foot_index", "shin.S"),
    ("heel.02.S", "<s>_ankle", "<s>_heel", "shin.S"),
]

# Right hand: bone, head, tail (after "<s>_hand_"), parent, category, x limits, z limits,
# metacarpal head ratio and angle offset.
_RIGHT_HAND_BONES = [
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

_SIDES = (("R", "right"), ("L", "left"))
# The one left-hand row whose x limits are not the right row's mirror.
_LEFT_X_LIMIT_EXCEPTIONS = {"palm.02": (-20.0, 20.0)}


def _body_rows(rows) -> Dict[str, BoneDefinition]:
    bones = {}
    for name, head, tail, parent in rows:
        sides = _SIDES if name.endswith(".S") else ((None, None),)
        for letter, side in sides:
            def sided(text):
                text = text.replace("<s>", side) if side else text
                return text[:-1] + letter if text.endswith(".S") else text
            bones[sided(name)] = BoneDefinition(head=sided(head), tail=sided(tail),
                                                parent_bone=sided(parent))
    return bones


def _hand_rows() -> Dict[str, BoneDefinition]:
    bones = {}
    for name, head, tail, parent, category, x_limits, z_limits, ratio, offset in _RIGHT_HAND_BONES:
        for letter, side in _SIDES:
            if side == "right":
                x_min, x_max = x_limits
            else:
                x_min, x_max = _LEFT_X_LIMIT_EXCEPTIONS.get(name, (-x_limits[1], -x_limits[0]))
            bones[f"{name}.{letter}"] = BoneDefinition(
                head=f"{side}_hand_{head}", tail=f"{side}_hand_{tail}", category=category,
                parent_bone=f"{parent}.{letter}",
                x_rotation_limit_min=float(x_min), x_rotation_limit_max=float(x_max),
                z_rotation_limit_min=float(z_limits[0]), z_rotation_limit_max=float(z_limits[1]),
                new_head_metacarpal_ratio=ratio, angle_offset=offset)
    return bones


_BONE_DEFINITIONS: Dict[str, BoneDefinition] = {
    **_body_rows(_BODY_BONES_UPPER), **_hand_rows(), **_body_rows(_BODY_BONES_LOWER)}


def get_bone_definitions() -> Dict[str, BoneDefinition]:
    """An independent copy of the table: callers fill and edit their own."""
    return copy.deepcopy(_BONE_DEFINITIONS)


def is_hand_bone(bone_name: str) -> bool:
    return bone_name.startswith(HAND_BONE_PREFIXES)
