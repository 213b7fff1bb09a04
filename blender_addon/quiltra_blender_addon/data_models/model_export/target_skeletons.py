"""Target skeletons of the model export (no bpy): bone names and rest poses of MetaHuman and
DAZ Genesis 8.1.

`bone_naming_mapping`: target -> rig bone -> the target's bone name.
`rest_pose_type_rotations`: target -> rig bone -> `PoseElement` (Euler angles about X, Y, Z in
XYZ order, and roll, in radians); a bone's rest direction is the rotation applied to +Z.

Hand rows not listed below follow rules of this add-on: a listed right row without a listed left
row is mirrored to the left (Y, Z and roll negated); then on each side thumb.02 and thumb.03
continue thumb.01 (the thumb's metacarpal in this rig), each finger bone without its own row
continues its metacarpal (palm) bone, and palm.02 to palm.04 take palm.01's row fanned about Z by
the spread of the rig's own rest pose (palm.01 17°, palm.02 5.5°, palm.03 -7.3°, palm.04 -19°,
mirrored on the left).
"""

from __future__ import annotations

import math
from typing import Dict, Iterable

from ..armatures.armature_definitions import armature_quiltra
from ..armatures.pose_definitions import PoseElement
from ..skeleton.sides import SIDES

METAHUMAN = "metahuman"
DAZ_G8_1 = "daz_g8.1"
DEFAULT = "default"
TARGETS = (METAHUMAN, DAZ_G8_1)
TARGET_LABELS = {DEFAULT: "Default", METAHUMAN: "Metahuman", DAZ_G8_1: "DAZ G8.1"}

_FINGERS = (("f_index", "index"), ("f_middle", "middle"), ("f_ring", "ring"),
            ("f_pinky", "pinky"))
_PALMS = ("palm.01", "palm.02", "palm.03", "palm.04")


def _metahuman_names() -> Dict[str, str]:
    names = {"pelvis": "pelvis", "spine": "spine_01", "spine.001": "spine_04", "neck": "neck_01",
             "face": "head"}
    sided = {"pelvis": "pelvis", "hand": "hand", "thigh": "thigh", "shin": "calf", "foot": "foot",
             "heel.02": "heel", "shoulder": "clavicle", "upper_arm": "upperarm",
             "forearm": "lowerarm", "thumb.carpal": "thumb_metacarpal"}
    for palm, (_, finger) in zip(_PALMS, _FINGERS):
        sided[palm] = f"{finger}_mcarpal"
    for n in (1, 2, 3):
        sided[f"thumb.0{n}"] = f"thumb_0{n}"
        for rig_finger, finger in _FINGERS:
            sided[f"{rig_finger}.0{n}"] = f"{finger}_0{n}"
    for stem, target in sided.items():
        for side in SIDES:
            names[f"{stem}.{side.suffix}"] = f"{target}_{side.letter}"
    return names


def _daz_names() -> Dict[str, str]:
    names = {"pelvis": "hip", "spine": "abdomenLower", "spine.001": "chestLower",
             "neck": "neckUpper", "face": "head"}
    sided = {"forearm": "ForearmBend", "forearm_twist": "ForearmTwist", "hand": "Hand",
             "thigh": "ThighBend", "shin": "Shin", "shoulder": "Collar", "upper_arm": "ShldrBend",
             "foot": "Foot"}
    for n in (1, 2, 3, 4):
        sided[f"palm.0{n}"] = f"Carpal{n}"
    for n in (1, 2, 3):
        sided[f"thumb.0{n}"] = f"Thumb{n}"
        for rig_finger, finger in (("f_index", "Index"), ("f_middle", "Mid"),
                                   ("f_ring", "Ring"), ("f_pinky", "Pinky")):
            sided[f"{rig_finger}.0{n}"] = f"{finger}{n}"
    for stem, target in sided.items():
        for side in SIDES:
            names[f"{stem}.{side.suffix}"] = f"{side.letter}{target}"
    return names


bone_naming_mapping: Dict[str, Dict[str, str]] = {
    METAHUMAN: _metahuman_names(),
    DAZ_G8_1: _daz_names(),
}



def carried_naming(bone_names: Iterable[str]) -> str:
    """The target whose own names the bones carry (an export without the restore keeps them), or
    DEFAULT for the rig's own names: the target with the most of its names among the bones, when
    none of the rig's names those replace is left."""
    names = set(bone_names)
    best, best_count = DEFAULT, 0
    for target in TARGETS:
        renamed = {own: name for own, name in bone_naming_mapping[target].items() if own != name}
        count = len(names & set(renamed.values()))
        if count > best_count and not names & set(renamed):
            best, best_count = target, count
    return best


def names_back(target: str) -> Dict[str, str]:
    """The target's name -> the rig's own name (empty for DEFAULT)."""
    return {name: own for own, name in bone_naming_mapping.get(target, {}).items()}


# Listed rows in degrees: bone -> ((X, Y, Z), roll).
_METAHUMAN_ROWS = {
    "pelvis": ((-90.0, 0.0, 0.0), 0.0),
    "pelvis.R": ((0.0, -90.0, 0.0), 0.0), "pelvis.L": ((0.0, 90.0, 0.0), 0.0),
    "spine": ((6.0, 0.0, 0.0), 0.0), "spine.001": ((-9.86, 0.0, 0.0), 0.0),
    "neck": ((11.49, 0.0, 0.0), 0.0), "face": ((110.0, 0.0, 0.0), 0.0),
    "shoulder.R": ((0.0, -90.0, 0.0), 0.0), "shoulder.L": ((0.0, 90.0, 0.0), 0.0),
    "upper_arm.R": ((-2.68, -144.75, 8.42), 130.0),
    "upper_arm.L": ((-2.68, 144.75, -8.42), -130.64),
    "forearm.R": ((131.94, -28.65, -59.60), 136.0),
    "forearm.L": ((131.94, 28.65, 59.60), -134.03),
    "hand.R": ((134.37, -30.27, -65.48), -135.97), "hand.L": ((134.37, 30.27, 65.49), 135.97),
    "thigh.R": ((1.0, -176.63, 4.11), 101.0), "thigh.L": ((1.0, 176.63, -4.11), -101.0),
    "shin.R": ((-175.12, -2.65, 56.98), 101.0), "shin.L": ((-175.12, 2.65, -56.98), -101.0),
    "foot.R": ((106.89, -8.19, -11.03), 90.0), "foot.L": ((107.87, 8.94, 12.25), -90.0),
    "heel.02.R": ((195.0, 0.0, 0.0), 0.0), "heel.02.L": ((195.0, 0.0, 0.0), 0.0),
    "thumb.carpal.R": ((95.45, 28.19, 30.88), 118.0),
    "thumb.01.R": ((111.22, 2.78, 4.07), 63.14), "thumb.01.L": ((111.22, -2.78, -4.07), -63.14),
    "palm.01.R": ((116.29, -20.51, -32.46), -142.96),
    "palm.01.L": ((116.29, 20.51, 32.46), 142.96),
    "f_index.01.R": ((139.39, -10.79, -28.65), 172.88),
}
_DAZ_ROWS = {
    "pelvis": ((-21.55, 0.0, 0.0), 0.0), "spine": ((8.33, 0.0, 0.0), 0.0),
    "spine.001": ((-34.21, 0.0, 0.0), 0.0), "neck": ((0.0, 0.0, 0.0), 0.0),
    "face": ((50.73, 0.0, 0.0), 0.0),
    "shoulder.R": ((31.12, -91.84, -35.20), -95.55), "shoulder.L": ((31.12, 91.84, 35.20), -84.45),
    "upper_arm.R": ((-0.50, -138.13, 1.29), -137.27),
    "upper_arm.L": ((-0.50, 138.13, -1.29), -42.73),
    "forearm.R": ((-22.25, -136.54, 52.52), -134.17),
    "forearm.L": ((-22.25, 136.54, -52.52), 134.17),
    "hand.R": ((-14.43, -121.35, 25.40), -133.39), "hand.L": ((-14.43, 121.35, -25.40), 133.39),
    "thigh.R": ((2.23, -172.08, -31.40), 27.08), "thigh.L": ((2.23, 172.08, 31.40), -27.08),
    "shin.R": ((3.90, -171.67, -50.13), 0.73), "shin.L": ((3.90, 171.67, 50.13), -0.73),
    "foot.R": ((110.62, -16.77, -24.04), 75.07), "foot.L": ((110.62, 16.77, 24.04), -75.07),
    "thumb.carpal.R": ((133.72, -13.07, -30.02), 0.0),
    "thumb.01.R": ((123.24, -14.43, -26.38), -139.65),
    "thumb.01.L": ((123.24, 14.45, 26.41), -40.35),
    "palm.01.R": ((-19.69, -139.69, 50.60), -140.70),
    "palm.01.L": ((-19.69, 139.70, -50.61), -39.30),
    "f_index.01.R": ((-10.71, -140.97, 29.64), -141.72),
}
# The rig's own rest-pose palm spread about Z (degrees, right side).
_PALM_SPREAD = {"palm.01": 17.0, "palm.02": 5.5, "palm.03": -7.3, "palm.04": -19.0}
# Bones without a row in the DAZ rest pose.
_DAZ_WITHOUT_ROW = ("pelvis.R", "pelvis.L", "heel.02.R", "heel.02.L")


def _complete_hand_rows(rows: Dict[str, tuple]) -> Dict[str, tuple]:
    """Listed right rows mirrored to unlisted left rows, then each side's hand from its own
    palm.01 and thumb.01 rows."""
    rows = dict(rows)
    for name in list(rows):
        if name.endswith(".R"):
            (x, y, z), roll = rows[name]
            rows.setdefault(name[:-2] + ".L", ((x, -y, -z), -roll))
    for side, sign in (("R", 1.0), ("L", -1.0)):
        (x, y, z), roll = rows[f"palm.01.{side}"]
        for palm in _PALMS[1:]:
            spread = sign * (_PALM_SPREAD[palm] - _PALM_SPREAD["palm.01"])
            rows.setdefault(f"{palm}.{side}", ((x, y, z + spread), roll))
        for n in (2, 3):
            rows.setdefault(f"thumb.0{n}.{side}", rows[f"thumb.01.{side}"])
        for palm, (finger, _) in zip(_PALMS, _FINGERS):
            for n in (1, 2, 3):
                rows.setdefault(f"{finger}.0{n}.{side}", rows[f"{palm}.{side}"])
    return rows


def _elements(rows: Dict[str, tuple], without=()) -> Dict[str, PoseElement]:
    rows = _complete_hand_rows(rows)
    return {name: PoseElement(rotation=tuple(math.radians(angle) for angle in rows[name][0]),
                              roll=math.radians(rows[name][1]))
            for name in armature_quiltra if name not in without}


rest_pose_type_rotations: Dict[str, Dict[str, PoseElement]] = {
    METAHUMAN: _elements(_METAHUMAN_ROWS),
    DAZ_G8_1: _elements(_DAZ_ROWS, without=_DAZ_WITHOUT_ROW),
}


def daz_spine_001_length(spine_length: float, spine_001_length: float) -> float:
    """The third side of the triangle whose sides spine and spine + spine.001 enclose 18°."""
    a, ab = spine_length, spine_length + spine_001_length
    return math.sqrt(a * a + ab * ab - 2.0 * a * ab * math.cos(math.radians(18.0)))
