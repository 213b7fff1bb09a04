"""Joint angles of every frame, written as "joint_angles.csv" and its twin "joint_angles.npy".

Every vector operation works on one frame (an index) or on all frames at once (`ALL_FRAMES`):
positions are (..., 3) arrays. An angle is degrees, signed by its plane's normal when its rotation
vector is projected. A missing marker gives NaN without a message; a zero-length reference or
rotation vector leaves the cell NaN and prints one line for that angle and frame.
"""

from __future__ import annotations

from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ...data_models.joint_angles.joint_angle_definitions import (
    PLANE_AXIS_TYPES, REFERENCE_VECTOR_TYPES, JointAngleDefinition, ProjectedVectorDefinition,
    RotationVectorDefinition, vector_keys)
from ...utilities.vector_maths import dot, unit

ALL_FRAMES = slice(None)
Frame = Union[int, slice]

ZERO_LENGTH_MESSAGE = "the angle is undefined: its reference or rotation vector has zero length"


class JointAngleCalculator:
    def __init__(self, marker_names: Sequence[str], marker_frame_xyz: np.ndarray):
        self.marker_frame_xyz = np.asarray(marker_frame_xyz, dtype=np.float64)
        # A name given twice maps to its last column.
        self.marker_columns = {name: column for column, name in enumerate(marker_names)}

    def get_marker_position(self, frame: Frame, marker_name: str) -> np.ndarray:
        if marker_name not in self.marker_columns:
            raise ValueError(f"Marker {marker_name} not found.")
        return self.marker_frame_xyz[frame, self.marker_columns[marker_name]]

    @staticmethod
    def create_vector(origin_pos: np.ndarray, end_pos: np.ndarray) -> np.ndarray:
        return end_pos - origin_pos

    def definition_vectors(self, frame: Frame, definition: dict, prefix: str) -> List[np.ndarray]:
        return [self.create_vector(self.get_marker_position(frame, definition[origin_key]),
                                   self.get_marker_position(frame, definition[end_key]))
                for origin_key, end_key in vector_keys(prefix, definition["type"])]

    def calculate_reference_vector(self, frame: Frame, definition: dict) -> np.ndarray:
        vec_type = definition["type"]
        if vec_type not in REFERENCE_VECTOR_TYPES:
            raise ValueError(f"Invalid reference vector type: {vec_type}")
        vectors = self.definition_vectors(frame, definition, "reference")
        if vec_type == "vector":
            return vectors[0]
        if vec_type == "average":
            return (vectors[0] + vectors[1]) / 2
        result = np.cross(vectors[0], vectors[1])
        return np.cross(result, vectors[2]) if vec_type == "doublecrossproduct" else result

    def calculate_plane_axis(self, frame: Frame, axis_def: dict) -> np.ndarray:
        """A unit vector (zero when a marker it needs is missing or it degenerates)."""
        axis_type = axis_def["type"]
        if axis_type not in PLANE_AXIS_TYPES:
            raise ValueError(f"Unsupported axis type: {axis_type}")
        vectors = [unit(v) for v in self.definition_vectors(frame, axis_def, "plane_axis")]
        if axis_type == "vector":
            return vectors[0]
        if axis_type == "crossproduct":
            return unit(np.cross(vectors[0], vectors[1]))
        if axis_type == "doublecrossproduct":
            return unit(np.cross(np.cross(vectors[0], vectors[1]), vectors[2]))
        average = unit((vectors[0] + vectors[1]) / 2)
        return average if axis_type == "average" else unit(np.cross(average, vectors[2]))

    def calculate_projected_vector(self, frame: Frame, projection_def: ProjectedVectorDefinition
                                   ) -> Tuple[np.ndarray, np.ndarray]:
        """(projected end point, unit plane normal); a zero normal leaves the end as it is."""
        plane = projection_def.projection_plane
        normal = unit(np.cross(self.calculate_plane_axis(frame, plane.axis1),
                               self.calculate_plane_axis(frame, plane.axis2)))
        origin = self.get_marker_position(frame, projection_def.origin)
        vector = self.create_vector(origin, self.get_marker_position(frame, projection_def.end))
        in_plane = vector - normal * dot(vector, normal)[..., np.newaxis]
        return origin + in_plane, normal

    def calculate_rotation_vector(self, frame: Frame, rotation_def: RotationVectorDefinition
                                  ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
        origin = self.get_marker_position(frame, rotation_def.origin)
        if isinstance(rotation_def.end, ProjectedVectorDefinition):
            end, normal = self.calculate_projected_vector(frame, rotation_def.end)
            return self.create_vector(origin, end), normal
        return self.create_vector(origin, self.get_marker_position(frame, rotation_def.end)), None

    def calculate_signed_angles(self, frame: Frame, angle_def: JointAngleDefinition
                                ) -> Tuple[np.ndarray, np.ndarray]:
        """(angle + zero offset in degrees, undefined flags) of one frame or of every frame."""
        reference = self.calculate_reference_vector(frame, angle_def.reference_vector)
        rotation, normal = self.calculate_rotation_vector(frame, angle_def.rotation_vector)
        lengths = (np.linalg.norm(reference, axis=-1) * np.linalg.norm(rotation, axis=-1))
        undefined = lengths == 0
        with np.errstate(invalid="ignore", divide="ignore"):
            cosine = np.clip(dot(reference, rotation) / lengths, -1.0, 1.0)
        angle = np.degrees(np.arccos(cosine))
        if normal is not None:
            angle = np.where(dot(np.cross(reference, rotation), normal) < 0, -angle, angle)
        return angle + angle_def.zero_offset, undefined

    def calculate_joint_angle(self, frame: int, angle_def: JointAngleDefinition) -> float:
        angle, undefined = self.calculate_signed_angles(frame, angle_def)
        if undefined:
            raise ValueError(ZERO_LENGTH_MESSAGE)
        return float(angle)


def joint_angle_markers(handler) -> Tuple[List[str], np.ndarray]:
    """The names and positions the angles are measured on: body, right hand, left hand."""
    names = handler.body_names + handler.right_hand_names + handler.left_hand_names
    positions = np.concatenate([handler.body_frame_name_xyz, handler.right_hand_frame_name_xyz,
                                handler.left_hand_frame_name_xyz], axis=1)
    return names, positions


def calculate_joint_angles(output_path: Union[str, Path], marker_names: Sequence[str],
                           marker_frame_xyz: np.ndarray,
                           joint_angles_definitions: Dict[str, JointAngleDefinition]) -> None:
    """Writes the CSV (names line, then "%.8f" values, "nan" where missing) and the .npy twin."""
    print("Calculating joint angles...")
    calculator = JointAngleCalculator(marker_names, marker_frame_xyz)
    frames = calculator.marker_frame_xyz.shape[0]
    angles = np.full((frames, len(joint_angles_definitions)), np.nan)
    errors = []  # (frame, column, line), printed in frame order like a frame-by-frame pass
    for column, (name, definition) in enumerate(joint_angles_definitions.items()):
        try:
            values, undefined = calculator.calculate_signed_angles(ALL_FRAMES, definition)
        except Exception as e:
            errors += [(frame, column, f"Error calculating {name} for frame {frame}: {e}")
                       for frame in range(frames)]
            continue
        errors += [(frame, column, f"Error calculating {name} for frame {frame}: "
                                   f"{ZERO_LENGTH_MESSAGE}") for frame in np.flatnonzero(undefined)]
        angles[:, column] = np.where(undefined, np.nan, values)
    for _, _, line in sorted(errors):
        print(line)

    output_path = Path(output_path)
    np.savetxt(output_path, angles, fmt="%.8f", delimiter=",", newline="\n",
               header=",".join(joint_angles_definitions), comments="")
    np.save(output_path.with_suffix(".npy"), angles.astype("<f8"))
    print(f"Saved joint angles to {output_path} and {output_path.with_suffix('.npy')}")
