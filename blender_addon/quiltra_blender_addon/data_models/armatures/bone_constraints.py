"""The bone-constraint table: for every rig bone, the constraint stack that makes it follow the
keyframed marker empties.

Targets are marker names; limits are degrees. The table itself never changes: callers take their
own copy with `get_bone_constraint_definitions`, whose targets the rig step may overwrite.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from enum import Enum
from typing import Dict, List

from .pose_definitions import QUILTRA_APOSE, QUILTRA_TPOSE


class ConstraintType(Enum):
    COPY_LOCATION = "COPY_LOCATION"
    LOCKED_TRACK = "LOCKED_TRACK"
    DAMPED_TRACK = "DAMPED_TRACK"
    LIMIT_ROTATION = "LIMIT_ROTATION"


class TrackAxis(Enum):
    TRACK_X = "TRACK_X"
    TRACK_NEGATIVE_X = "TRACK_NEGATIVE_X"
    TRACK_Y = "TRACK_Y"
    TRACK_NEGATIVE_Y = "TRACK_NEGATIVE_Y"
    TRACK_Z = "TRACK_Z"
    TRACK_NEGATIVE_Z = "TRACK_NEGATIVE_Z"


class LockAxis(Enum):
    LOCK_X = "LOCK_X"
    LOCK_Y = "LOCK_Y"
    LOCK_Z = "LOCK_Z"


class OwnerSpace(Enum):
    LOCAL = "LOCAL"
    WORLD = "WORLD"


@dataclass
class Constraint:
    type: ConstraintType = field(init=False)


@dataclass
class CopyLocationConstraint(Constraint):
    target: str
    type: ConstraintType = field(default=ConstraintType.COPY_LOCATION, init=False)


@dataclass
class LockedTrackConstraint(Constraint):
    target: str
    track_axis: Dict[str, TrackAxis]  # pose id -> axis
    lock_axis: Dict[str, LockAxis]  # pose id -> axis
    influence: float = 1.0
    type: ConstraintType = field(default=ConstraintType.LOCKED_TRACK, init=False)


@dataclass
class DampedTrackConstraint(Constraint):
    target: str
    track_axis: TrackAxis = TrackAxis.TRACK_Y
    type: ConstraintType = field(default=ConstraintType.DAMPED_TRACK, init=False)


@dataclass
class LimitRotationConstraint(Constraint):
    use_limit_x: bool
    min_x: float
    max_x: float
    use_limit_y: bool
    min_y: float
    max_y: float
    use_limit_z: bool
    min_z: float
    max_z: float
    owner_space: OwnerSpace
    type: ConstraintType = field(default=ConstraintType.LIMIT_ROTATION, init=False)


def _copy(target: str) -> CopyLocationConstraint:
    return CopyLocationConstraint(target=target)


def _damped(target: str) -> DampedTrackConstraint:
    return DampedTrackConstraint(target=target, track_axis=TrackAxis.TRACK_Y)


def _locked(target: str, track: TrackAxis, lock: LockAxis) -> LockedTrackConstraint:
    """The same axes for both rest poses."""
    return LockedTrackConstraint(target=target,
                                 track_axis={QUILTRA_TPOSE: track, QUILTRA_APOSE: track},
                                 lock_axis={QUILTRA_TPOSE: lock, QUILTRA_APOSE: lock},
                                 influence=1.0)


def _limit(x, y, z) -> LimitRotationConstraint:
    """All three axes limited in local space; (min, max) pairs in degrees."""
    return LimitRotationConstraint(use_limit_x=True, min_x=x[0], max_x=x[1],
                                   use_limit_y=True, min_y=y[0], max_y=y[1],
                                   use_limit_z=True, min_z=z[0], max_z=z[1],
                                   owner_space=OwnerSpace.LOCAL)


def _mirrored(limits):
    """The left side's limits: y and z mirrored, x kept."""
    (x, y, z) = limits
    return x, (-y[1], -y[0]), (-z[1], -z[0])


# Right-side limits of the sided body bones; the left side mirrors them.
_RIGHT_LIMITS = {
    "upper_arm": ((-135, 90), (-98, 180), (-97, 91)),
    "forearm": ((-90, 79), (0, 146), (0, 0)),
    "hand": ((-45, 45), (-36, 25), (-86, 90)),
    "thigh": ((-155, 45), (-105, 85), (-88, 17)),
    "shin": ((0, 150), (0, 0), (0, 0)),
    "foot": ((-31, 63), (-26, 26), (-15, 74)),
}

# Hand bone stem -> tracked hand point, in table order.
_HAND_TARGETS = {"thumb.carpal": "thumb_cmc", "thumb.01": "thumb_mcp", "thumb.02": "thumb_ip",
                 "thumb.03": "thumb_tip"}
for _palm, _finger, _point in (("palm.01", "f_index", "index_finger"),
                               ("palm.02", "f_middle", "middle_finger"),
                               ("palm.03", "f_ring", "ring_finger"),
                               ("palm.04", "f_pinky", "pinky")):
    _HAND_TARGETS[_palm] = f"{_point}_mcp"
    _HAND_TARGETS.update({f"{_finger}.01": f"{_point}_pip", f"{_finger}.02": f"{_point}_dip",
                          f"{_finger}.03": f"{_point}_tip"})


def _sided_body(side: str) -> Dict[str, List[Constraint]]:
    suffix = side[0].upper()
    limits = {stem: (value if side == "right" else _mirrored(value))
              for stem, value in _RIGHT_LIMITS.items()}
    return {
        f"shoulder.{suffix}": [_copy("neck_center"), _damped(f"{side}_shoulder")],
        f"upper_arm.{suffix}": [_damped(f"{side}_elbow"), _limit(*limits["upper_arm"])],
        f"forearm.{suffix}": [_damped(f"{side}_wrist"), _limit(*limits["forearm"])],
        f"hand.{suffix}": [_damped(f"{side}_hand_middle"),
                           _locked(f"{side}_hand_thumb_cmc", TrackAxis.TRACK_Z, LockAxis.LOCK_Y),
                           _limit(*limits["hand"])],
        f"thigh.{suffix}": [_copy(f"{side}_hip"), _damped(f"{side}_knee"),
                            _limit(*limits["thigh"])],
        f"shin.{suffix}": [_damped(f"{side}_ankle"), _limit(*limits["shin"])],
        f"foot.{suffix}": [_damped(f"{side}_foot_index"), _limit(*limits["foot"])],
        f"heel.02.{suffix}": [_damped(f"{side}_heel")],
    }


def _interleaved(right: Dict[str, list], left: Dict[str, list], stems) -> Dict[str, list]:
    table = {}
    for stem in stems:
        table[f"{stem}.R"] = right[f"{stem}.R"]
        table[f"{stem}.L"] = left[f"{stem}.L"]
    return table


def _build_table() -> Dict[str, List[Constraint]]:
    table: Dict[str, List[Constraint]] = {
        "pelvis": [_copy("hips_center"),
                   _locked("right_hip", TrackAxis.TRACK_NEGATIVE_X, LockAxis.LOCK_Z),
                   _locked("right_hip", TrackAxis.TRACK_NEGATIVE_X, LockAxis.LOCK_Y),
                   _locked("trunk_center", TrackAxis.TRACK_Z, LockAxis.LOCK_X)],
        "pelvis.R": [_damped("right_hip")],
        "pelvis.L": [_damped("left_hip")],
        "spine": [_copy("hips_center"), _damped("trunk_center"),
                  _limit((-45, 68), (-45, 45), (-30, 30))],
        "spine.001": [_damped("neck_center"),
                      _locked("right_shoulder", TrackAxis.TRACK_NEGATIVE_X, LockAxis.LOCK_Y),
                      _limit((-45, 22), (-45, 45), (-30, 30))],
        "neck": [_damped("head_center"), _locked("nose", TrackAxis.TRACK_Z, LockAxis.LOCK_Y),
                 _limit((-37, 22), (-45, 45), (-30, 30))],
        "face": [_damped("nose")],
    }
    right, left = _sided_body("right"), _sided_body("left")
    table.update(_interleaved(right, left, ("shoulder", "upper_arm", "forearm", "hand")))
    table.update(_interleaved(right, left, ("thigh", "shin", "foot", "heel.02")))
    for side in ("right", "left"):
        suffix = side[0].upper()
        for stem, point in _HAND_TARGETS.items():
            table[f"{stem}.{suffix}"] = [_damped(f"{side}_hand_{point}")]
    return table


_BONE_CONSTRAINT_DEFINITIONS: Dict[str, List[Constraint]] = _build_table()


def get_bone_constraint_definitions() -> Dict[str, List[Constraint]]:
    """A new deep copy on every call."""
    return copy.deepcopy(_BONE_CONSTRAINT_DEFINITIONS)
