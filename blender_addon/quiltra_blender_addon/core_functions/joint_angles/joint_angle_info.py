"""Per-frame joint angles, their vectors and the orientations of their arcs and texts (no bpy).

Markers are a map name -> (x keys, y keys, z keys) in metres; key index j is frame j. Angles are
degrees, signed by the rotation plane's normal. The definitions are the display form
`joint_angles`. A frame on which an angle is undefined (a zero-length reference or rotation vector,
or a position that is not a number) keeps the previous frame's value and vectors (zero before the
first defined frame); a frame whose plane normal is zero keeps the previous orientation.
"""

from __future__ import annotations

import math
from typing import Dict, List, Mapping, Sequence, Tuple

import numpy as np

from ...data_models.joint_angles.joint_angle_definitions import PLANE_AXIS_TYPES, joint_angles
from ...utilities.vector_maths import dot, unit
from ..calculate_joint_angles.calculate_joint_angles import ALL_FRAMES, JointAngleCalculator

Markers = Mapping[str, Sequence[Sequence[float]]]

# Euler XYZ rotations (radians) of a text per fixed orientation.
_FIXED_TEXT_ROTATIONS = {
    "global_x": (math.pi / 2, 0.0, 0.0),
    "global_y": (math.pi / 2, 0.0, math.pi / 2),
    "global_z": (0.0, 0.0, 0.0),
    "global_-x": (math.pi / 2, 0.0, math.pi),
    "global_-y": (math.pi / 2, 0.0, -math.pi / 2),
    "global_-z": (math.pi, 0.0, 0.0),
}
ROTATION_PLANE_NORMAL = "rotation_plane_normal"

# Below this sine of the angle between them, a reference and a rotation vector are parallel.
_PARALLEL_SINE = 1e-9


def get_marker_position(markers: Markers, marker_name: str, frame) -> np.ndarray:
    """(x, y, z) of the marker at that key index (or every key, for `ALL_FRAMES`)."""
    if marker_name not in markers:
        raise ValueError(f"Marker {marker_name} not found.")
    return np.asarray(markers[marker_name], dtype=np.float64).T[frame]


def _norm(a: np.ndarray) -> np.ndarray:
    return np.sqrt(dot(a, a))


def hold_previous(values: np.ndarray, valid: np.ndarray) -> np.ndarray:
    """Each invalid row takes the last valid row before it; rows before the first valid are 0."""
    source = np.where(valid, np.arange(len(valid)), -1)
    np.maximum.accumulate(source, out=source)
    held = values[np.maximum(source, 0)]
    held[source < 0] = 0.0
    return held


def _calculator(markers: Markers, frames: int) -> JointAngleCalculator:
    """All markers as one frames x markers x 3 array; a marker with fewer keys is NaN after them."""
    names = list(markers)
    positions = np.full((frames, len(names), 3), np.nan)
    for column, name in enumerate(names):
        keys = np.asarray(markers[name], dtype=np.float64).T[:frames]
        positions[:len(keys), column] = keys
    return JointAngleCalculator(names, positions)


def _plane_axis(calculator: JointAngleCalculator, axis_def: dict, number: int) -> np.ndarray:
    """Axis 1 combines the raw vectors, axis 2 their unit vectors; averages stay unscaled."""
    axis_type = axis_def["type"]
    if axis_type not in PLANE_AXIS_TYPES or (number == 1 and axis_type == "average_crossproduct"):
        raise ValueError(f"Unsupported axis{number} type")
    vectors = calculator.definition_vectors(ALL_FRAMES, axis_def, f"plane_axis_{number}")
    if number == 2:
        vectors = [unit(v) for v in vectors]
    if axis_type == "vector":
        return unit(vectors[0])
    if axis_type == "crossproduct":
        return unit(np.cross(vectors[0], vectors[1]))
    if axis_type == "doublecrossproduct":
        return unit(np.cross(np.cross(vectors[0], vectors[1]), vectors[2]))
    average = (vectors[0] + vectors[1]) / 2
    return average if axis_type == "average" else unit(np.cross(average, vectors[2]))


def _angle_vectors(calculator: JointAngleCalculator, definition: dict
                   ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """(angles in degrees, reference vectors, rotation vectors, plane normals) of every frame."""
    reference = calculator.calculate_reference_vector(ALL_FRAMES, definition["reference_vector"])
    rotation_def = definition["rotation_vector"]
    origin = calculator.get_marker_position(ALL_FRAMES, rotation_def["rotation_vector_origin"])
    end_def = rotation_def["rotation_vector_end"]
    normal = None
    if isinstance(end_def, str):
        end = calculator.get_marker_position(ALL_FRAMES, end_def)
    else:
        plane = end_def["projection_plane"]
        normal = unit(np.cross(_plane_axis(calculator, plane["plane_axis_1"], 1),
                               _plane_axis(calculator, plane["plane_axis_2"], 2)))
        projected_origin = calculator.get_marker_position(ALL_FRAMES,
                                                          end_def["projected_vector_origin"])
        vector = calculator.get_marker_position(ALL_FRAMES,
                                                end_def["projected_vector_end"]) - projected_origin
        end = projected_origin + vector - normal * dot(vector, normal)[..., np.newaxis]
    rotation = end - origin
    crossed = np.cross(reference, rotation)
    lengths = _norm(reference) * _norm(rotation)
    # Parallel vectors give no plane: rounding noise must not turn into an orientation.
    parallel = ~(_norm(crossed) > _PARALLEL_SINE * lengths)
    own_plane = np.where(parallel[..., np.newaxis], 0.0, crossed)
    # Without a plane, or where its axes degenerate (a marker on another), the angle is unsigned
    # and shown in the plane of the two vectors.
    normal = own_plane if normal is None else np.where(
        (_norm(normal) > 0)[..., np.newaxis], normal, own_plane)
    with np.errstate(invalid="ignore", divide="ignore"):
        angle = np.degrees(np.arccos(np.clip(dot(reference, rotation) / lengths, -1.0, 1.0)))
    angle = np.where(dot(crossed, normal) < 0, -angle, angle)
    return angle, reference, rotation, normal


def calculate_joint_angle_info(joint_angle_list: Sequence[str], markers: Markers
                               ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Four arrays: angles (frames x angles, degrees), then reference vectors, rotation vectors
    and rotation-plane normals (frames x angles x 3). Frames: the keys of the first angle's
    joint-centre marker. Prints one line per angle that is undefined on some frames."""
    first_center = joint_angles[joint_angle_list[0]]["joint_center"]
    frames = len(get_marker_position(markers, first_center, ALL_FRAMES))
    calculator = _calculator(markers, frames)
    angles = np.zeros((frames, len(joint_angle_list)))
    vectors = np.zeros((3, frames, len(joint_angle_list), 3))
    for column, name in enumerate(joint_angle_list):
        angle, reference, rotation, normal = _angle_vectors(calculator, joint_angles[name])
        defined = np.isfinite(angle) & (_norm(reference) * _norm(rotation) > 0)
        undefined = frames - int(defined.sum())
        if undefined:
            print(f"Joint angle {name} is undefined on {undefined} of {frames} frames (a zero-"
                  "length reference or rotation vector): they keep the previous frame's value")
        angles[:, column] = hold_previous(angle, defined)
        for index, vector in enumerate((reference, rotation, normal)):
            vectors[index, :, column] = hold_previous(vector, defined)
    return angles, vectors[0], vectors[1], vectors[2]


def matrix_to_euler_xyz(matrices: np.ndarray) -> np.ndarray:
    """Euler XYZ angles (radians, R = Rz Ry Rx) of (..., 3, 3) rotation matrices."""
    m = np.asarray(matrices, dtype=np.float64)
    cos_y = np.hypot(m[..., 0, 0], m[..., 1, 0])
    regular = cos_y > 16 * np.finfo(np.float64).eps
    x = np.where(regular, np.arctan2(m[..., 2, 1], m[..., 2, 2]),
                 np.arctan2(-m[..., 1, 2], m[..., 1, 1]))
    y = np.arctan2(-m[..., 2, 0], cos_y)
    z = np.where(regular, np.arctan2(m[..., 1, 0], m[..., 0, 0]), 0.0)
    return np.stack([x, y, z], axis=-1)


def arc_rotations(reference_vectors: np.ndarray, rotation_plane_normals: np.ndarray
                  ) -> np.ndarray:
    """frames x 3 Euler XYZ: local x along the reference direction, local z along the normal.
    A frame without such axes (zero normal, reference along the normal) keeps the previous one."""
    z = unit(rotation_plane_normals)
    x0 = unit(reference_vectors)
    x = unit(x0 - z * dot(x0, z)[..., np.newaxis])
    y = unit(np.cross(z, x))
    defined = (_norm(z) > 0) & (_norm(x) > 0)
    return hold_previous(matrix_to_euler_xyz(np.stack([x, y, z], axis=-1)), defined)


def text_rotations(rotation_plane_normals: np.ndarray, angle_text_orientation: str) -> np.ndarray:
    """frames x 3 Euler XYZ of a text; facing the plane normal turns it about z with the body."""
    frames = len(rotation_plane_normals)
    if angle_text_orientation == ROTATION_PLANE_NORMAL:
        normal = rotation_plane_normals
        turn = np.arctan2(normal[:, 0], -normal[:, 1])
        rotations = np.zeros((frames, 3))
        rotations[:, 0] = math.pi / 2
        rotations[:, 2] = turn
        return hold_previous(rotations, _norm(normal) > 0)
    if angle_text_orientation not in _FIXED_TEXT_ROTATIONS:
        raise ValueError(f"Invalid angle text orientation: {angle_text_orientation}")
    return np.tile(_FIXED_TEXT_ROTATIONS[angle_text_orientation], (frames, 1))


def text_angle_values(degrees: np.ndarray) -> np.ndarray:
    """Degrees at one decimal; a half goes to the even decimal."""
    return np.round(np.asarray(degrees, dtype=np.float64), 1)


def joint_centers(joint_angle_list: Sequence[str]) -> List[str]:
    return [joint_angles[name]["joint_center"] for name in joint_angle_list]


def angle_colors(joint_angle_list: Sequence[str]) -> Dict[str, Tuple[tuple, tuple]]:
    """angle name -> (arc colour, text colour) of the table."""
    return {name: (tuple(joint_angles[name]["angle_color"]),
                   tuple(joint_angles[name]["text_color"])) for name in joint_angle_list}
