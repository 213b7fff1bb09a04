"""The 23 joint angles: records for the calculation and a display form for the visuals.

Both forms are built from one table, so they always name the same markers. A vector is written
(origin marker, end marker). Reference vectors and plane axes are maps with a "type" key and the
marker names under keys that name their role (`reference_vector_origin`, `plane_axis_cross_1_end`,
...). Angles are degrees; only the output files add the zero offsets.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Tuple, Union

Vector = Tuple[str, str]

EXTENSION_FLEXION = "extension_flexion"
ABDUCTION_ADDUCTION = "abduction_adduction"
INTERNAL_EXTERNAL_ROTATION = "internal_external_rotation"

angle_text_colors = {
    EXTENSION_FLEXION: (0.882, 0.0, 1.0, 1.0),
    ABDUCTION_ADDUCTION: (0.0, 1.0, 0.871, 1.0),
    INTERNAL_EXTERNAL_ROTATION: (0.941, 1.0, 0.0, 1.0),
}

segments = ["left_arm", "right_arm", "left_leg", "right_leg", "neck", "spine"]

# The markers the base of support treats as possible ground contacts.
ground_contact_points = ["right_heel", "left_heel", "right_foot_index", "left_foot_index"]


@dataclass
class ProjectionPlaneDefinition:
    axis1: dict
    axis2: dict


@dataclass
class ProjectedVectorDefinition:
    origin: str
    end: str
    projection_plane: ProjectionPlaneDefinition


@dataclass
class RotationVectorDefinition:
    origin: str
    end: Union[str, ProjectedVectorDefinition]


@dataclass
class JointAngleDefinition:
    joint_center: str
    reference_vector: dict
    rotation_vector: RotationVectorDefinition
    zero_offset: float = 0.0


# Combination kinds: the vectors they take, in order, as (key group, number or None).
_VECTOR_GROUPS = {
    "vector": [("vector", None)],
    "crossproduct": [("cross", 1), ("cross", 2)],
    "doublecrossproduct": [("cross", 1), ("cross", 2), ("cross", 3)],
    "average": [("average", 1), ("average", 2)],
    "average_crossproduct": [("average", 1), ("average", 2), ("cross", 1)],
}
REFERENCE_VECTOR_TYPES = ("vector", "crossproduct", "doublecrossproduct", "average")
PLANE_AXIS_TYPES = tuple(_VECTOR_GROUPS)


def vector_keys(prefix: str, vector_type: str) -> List[Tuple[str, str]]:
    """(origin key, end key) of each vector a map of this type holds. prefix: "reference" for a
    reference vector, "plane_axis" for a plane axis ("plane_axis_1" in the display form)."""
    keys = []
    for group, number in _VECTOR_GROUPS[vector_type]:
        if group == "vector":
            stem = "reference_vector" if prefix == "reference" else prefix
        else:
            stem = f"{prefix}_{group}_{number}"
        keys.append((f"{stem}_origin", f"{stem}_end"))
    return keys


def _vector_map(prefix: str, vector_type: str, vectors: Tuple[Vector, ...]) -> dict:
    result = {"type": vector_type}
    for (origin_key, end_key), (origin, end) in zip(vector_keys(prefix, vector_type), vectors):
        result[origin_key], result[end_key] = origin, end
    return result


# One row: name, segment, joint centre, colour kind, zero offset, reference (type, vectors),
# rotation vector, plane axes ((type, vectors), (type, vectors)) or None for a plain rotation.
_Combination = Tuple[str, Tuple[Vector, ...]]


def _v(origin: str, end: str) -> _Combination:
    return "vector", ((origin, end),)


def _x(*vectors: Vector) -> _Combination:
    return "crossproduct", vectors


def _xx(*vectors: Vector) -> _Combination:
    return "doublecrossproduct", vectors


def _avg(*vectors: Vector) -> _Combination:
    return "average", vectors


def _avg_x(*vectors: Vector) -> _Combination:
    return "average_crossproduct", vectors


_NC, _TC, _HC, _HEAD = "neck_center", "trunk_center", "hips_center", "head_center"


def _side_rows(side: str, mirrored: bool):
    """Rows of one side; `mirrored` swaps the crossed vectors or plane axes of the right side."""
    s = side

    def pair(a, b):
        return (b, a) if mirrored else (a, b)

    shoulder, elbow, wrist = f"{s}_shoulder", f"{s}_elbow", f"{s}_wrist"
    hip, knee, ankle = f"{s}_hip", f"{s}_knee", f"{s}_ankle"
    arm, leg = f"{s}_arm", f"{s}_leg"
    return {
        "elbow": (f"{s}_elbow_extension_flexion", arm, elbow, EXTENSION_FLEXION, 0.0,
                  _v(shoulder, elbow), (elbow, wrist), None),
        "shoulder_ef": (f"{s}_shoulder_extension_flexion", arm, shoulder, EXTENSION_FLEXION, 0.0,
                        _v(_NC, _TC), (shoulder, elbow),
                        (_v(_NC, _TC), _x(*pair((_NC, _TC), (_NC, shoulder))))),
        "shoulder_aa": (f"{s}_shoulder_abduction_adduction", arm, shoulder, ABDUCTION_ADDUCTION,
                        0.0, _v(_NC, _TC), (shoulder, elbow), (_v(_NC, _TC), _v(_NC, shoulder))),
        "knee": (f"{s}_knee_extension_flexion", leg, knee, EXTENSION_FLEXION, 0.0,
                 _v(hip, knee), (knee, ankle), None),
        "hip_ef": (f"{s}_hip_extension_flexion", leg, hip, EXTENSION_FLEXION, 0.0,
                   _v(_TC, _HC), (hip, knee),
                   (_v(_TC, _HC), _x(*pair((_TC, _HC), (_HC, hip))))),
        "hip_aa": (f"{s}_hip_abduction_adduction", leg, hip, ABDUCTION_ADDUCTION, 0.0,
                   _v(_TC, _HC), (hip, knee), (_v(_TC, _HC), _v(_HC, hip))),
        "ankle_df": (f"{s}_ankle_dorsiflexion_plantarflexion", leg, ankle, EXTENSION_FLEXION, 18.0,
                     _xx((knee, ankle), (ankle, f"{s}_foot_index"), (knee, ankle)),
                     (ankle, f"{s}_foot_index"), (_v(knee, ankle), _v(knee, f"{s}_foot_index"))),
        "ankle_ie": (f"{s}_ankle_inversion_eversion", leg, ankle, ABDUCTION_ADDUCTION, 0.0,
                     _v(knee, ankle), (ankle, f"{s}_heel"),
                     pair(_x((hip, knee), (knee, ankle)), _v(knee, ankle))),
        "hand": (f"{s}_hand_extension_flexion", arm, wrist, EXTENSION_FLEXION, 0.0,
                 _v(elbow, wrist), (wrist, f"{s}_hand_middle"),
                 pair(_v(elbow, wrist), _x((elbow, wrist), (wrist, f"{s}_hand_thumb_cmc")))),
    }


def _rows():
    left, right = _side_rows("left", False), _side_rows("right", True)
    knees_to_hips = (("left_knee", "left_hip"), ("right_knee", "right_hip"))
    return [
        left["elbow"], left["shoulder_ef"], left["shoulder_aa"],
        right["elbow"], right["shoulder_ef"], right["shoulder_aa"],
        left["knee"], left["hip_ef"], left["hip_aa"],
        right["knee"], right["hip_ef"], right["hip_aa"],
        ("neck_extension_flexion", "neck", _NC, EXTENSION_FLEXION, 0.0, _v(_TC, _NC),
         (_NC, _HEAD), (_v(_TC, _NC), _x((_TC, _NC), (_NC, "right_shoulder")))),
        ("neck_lateral_flexion", "neck", _NC, ABDUCTION_ADDUCTION, 0.0, _v(_TC, _NC),
         (_NC, _HEAD), (_v(_TC, _NC), _v(_NC, "left_shoulder"))),
        ("neck_rotation", "neck", _NC, INTERNAL_EXTERNAL_ROTATION, 0.0,
         _x((_NC, _HEAD), (_NC, "right_shoulder")), (_NC, "nose"),
         (_xx((_NC, _HEAD), (_NC, "right_shoulder"), (_NC, _HEAD)),
          _x((_NC, "right_shoulder"), (_NC, _HEAD)))),
        left["ankle_df"], left["ankle_ie"], right["ankle_df"], right["ankle_ie"],
        ("spine_extension_flexion", "spine", _HC, EXTENSION_FLEXION, 0.0, _avg(*knees_to_hips),
         (_HC, _TC), (_avg(*knees_to_hips), _avg_x(*knees_to_hips, (_HC, "right_hip")))),
        ("spine_lateral_flexion", "spine", _HC, ABDUCTION_ADDUCTION, 0.0, _avg(*knees_to_hips),
         (_HC, _TC), (_v(_HC, "left_hip"), _avg(*knees_to_hips))),
        left["hand"], right["hand"],
    ]


def _definition(row) -> Tuple[str, JointAngleDefinition]:
    name, _, joint_center, _, zero_offset, reference, (origin, end), plane = row
    end_definition: Union[str, ProjectedVectorDefinition] = end
    if plane is not None:
        axis1, axis2 = (_vector_map("plane_axis", kind, vectors) for kind, vectors in plane)
        end_definition = ProjectedVectorDefinition(origin, end,
                                                   ProjectionPlaneDefinition(axis1, axis2))
    return name, JointAngleDefinition(
        joint_center=joint_center, reference_vector=_vector_map("reference", *reference),
        rotation_vector=RotationVectorDefinition(origin, end_definition),
        zero_offset=zero_offset)


def _display(row) -> Tuple[str, dict]:
    name, segment, joint_center, color_kind, _, reference, (origin, end), plane = row
    rotation_end: Union[str, dict] = end
    if plane is not None:
        rotation_end = {
            "projected_vector_origin": origin, "projected_vector_end": end,
            "projection_plane": {f"plane_axis_{n}": _vector_map(f"plane_axis_{n}", kind, vectors)
                                 for n, (kind, vectors) in enumerate(plane, start=1)}}
    color = angle_text_colors[color_kind]
    return name, {"segment": segment, "joint_center": joint_center,
                  "reference_vector": _vector_map("reference", *reference),
                  "rotation_vector": {"rotation_vector_origin": origin,
                                      "rotation_vector_end": rotation_end},
                  "angle_color": color, "text_color": color}


_ROWS = _rows()

joint_angles_definitions: Dict[str, JointAngleDefinition] = dict(map(_definition, _ROWS))
joint_angles: Dict[str, dict] = dict(map(_display, _ROWS))
JOINT_ANGLE_NAMES: List[str] = list(joint_angles_definitions)

