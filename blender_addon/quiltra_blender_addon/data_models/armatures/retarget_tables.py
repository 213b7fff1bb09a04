"""Bone names that mean the same bone across rig naming conventions, and the anatomical rotation
ranges of the add-on's rig (no bpy).

`COMMON_BONE_NAMES`: one row per bone; the add-on's rig name first (the head row lists its "face"
fourth), then the Mixamo name, the same with "mixamorig:" and a short lower-case name.
`BONE_ROTATION_LIMITS`: rig bone -> [minimum, maximum] degrees about its local x, y and z axes.
"""

from __future__ import annotations

from typing import Dict, List, Tuple

from ..skeleton.sides import SIDES

_BODY_ROWS = [
    ["pelvis", "Hips", "mixamorig:Hips"],
    ["spine", "Spine", "mixamorig:Spine", "spine1"],
    ["spine.001", "Spine1", "mixamorig:Spine1", "spine3"],
    ["neck", "Neck", "mixamorig:Neck", "neck1"],
    ["head", "Head", "mixamorig:Head", "face", "head"],
    ["shoulder.R", "r_shoulder"],
    ["shoulder.L", "l_shoulder"],
]

# Rig stem, Mixamo stem, short stem of the limb bones that carry a side.
_LIMB_BONES = [("upper_arm", "Arm", "upperarm"), ("forearm", "ForeArm", "forearm"),
               ("hand", "Hand", "hand"), ("thigh", "UpLeg", "thigh"), ("shin", "Leg", "shin"),
               ("foot", "Foot", "foot")]


_FINGERS = [("thumb", "thumb"), ("index", "index"), ("middle", "mid"), ("ring", "ring"),
            ("pinky", "pinky")]


def _limb_rows() -> List[List[str]]:
    rows = []
    for rig_stem, mixamo_stem, short_stem in _LIMB_BONES:
        for _, suffix, side, letter in SIDES:
            mixamo = f"{side}{mixamo_stem}"
            rows.append([f"{rig_stem}.{suffix}", mixamo, f"mixamorig:{mixamo}",
                         f"{letter}_{short_stem}"])
    return rows


def _finger_rows() -> List[List[str]]:
    rows = []
    for _, suffix, side, letter in SIDES:
        for finger, short in _FINGERS:
            for k in (1, 2, 3):
                own = f"thumb.0{k}.{suffix}" if finger == "thumb" else f"f_{finger}.0{k}.{suffix}"
                mixamo = f"{side}Hand{finger.capitalize()}{k}"
                rows.append([own, mixamo, f"mixamorig:{mixamo}", f"{letter}_{short}{k}"])
    return rows


COMMON_BONE_NAMES: List[List[str]] = _BODY_ROWS + _limb_rows() + _finger_rows()

Limits = Tuple[List[float], List[float], List[float]]

# Per bone stem: x, y, z ranges of the right side and of the left side.
_LIMB_LIMITS: List[Tuple[str, Limits, Limits]] = [
    ("upper_arm", ([-60, 180], [-150, 150], [-70, 130]), ([-60, 180], [-150, 150], [-130, 70])),
    ("forearm", ([0, 150], [-150, 150], [0, 0]), ([0, 150], [-150, 150], [0, 0])),
]
_PALM = ([-5, 5], [-1, 1], [-5, 5])
_FINGER_BASE_RIGHT = {"index": [-20, 25], "middle": [-20, 25], "ring": [-25, 20],
                      "pinky": [-25, 20]}
_FINGER_MIDDLE = ([-120, 0], [-1, 1], [0, 0])
_FINGER_TIP = ([-80, 0], [-1, 1], [0, 0])
_LEG_LIMITS: List[Tuple[str, Limits, Limits]] = [
    ("thigh", ([-120, 30], [-45, 60], [-20, 20]), ([-120, 30], [-60, 45], [-20, 20])),
    ("shin", ([0, 140], [0, 0], [0, 0]), ([0, 140], [0, 0], [0, 0])),
    ("foot", ([-20, 55], [-15, 30], [-10, 20]), ([-20, 55], [-30, 15], [-20, 10])),
]


def _mirrored(limits: List[float]) -> List[float]:
    return [-limits[1], -limits[0]]


def _side_limits(suffix: str) -> Dict[str, List[List[float]]]:
    right = suffix == "R"
    table = {}
    for stem, right_limits, left_limits in _LIMB_LIMITS:
        table[f"{stem}.{suffix}"] = right_limits if right else left_limits
    for number, finger in enumerate(("index", "middle", "ring", "pinky"), start=1):
        table[f"palm.0{number}.{suffix}"] = _PALM
        base_z = _FINGER_BASE_RIGHT[finger]
        table[f"f_{finger}.01.{suffix}"] = ([-80, 30], [-1, 1],
                                            base_z if right else _mirrored(base_z))
        table[f"f_{finger}.02.{suffix}"] = _FINGER_MIDDLE
        table[f"f_{finger}.03.{suffix}"] = _FINGER_TIP
    for stem, right_limits, left_limits in _LEG_LIMITS:
        table[f"{stem}.{suffix}"] = right_limits if right else left_limits
    # Fresh lists per bone: callers may change one row without touching another.
    return {bone: [list(axis) for axis in limits] for bone, limits in table.items()}


BONE_ROTATION_LIMITS: Dict[str, List[List[float]]] = {**_side_limits("R"), **_side_limits("L")}
