"""How the range-of-motion gauge shows each angle on its dial.

Vectors are 2-D directions in the dial's plane (x to the right, y upward); a proximal segment of
None draws no segment. A positive direction turns the angle counter-clockwise. The five rotation
rows have no column in the joint-angle files and are offered by no list.
"""

from __future__ import annotations

_SAGITTAL = "Sagittal Plane"
_FRONTAL = "Frontal Plane"
_TRANSVERSE = "Transverse Plane"

_DOWN, _UP, _LEFT, _RIGHT = (0, -1), (0, 1), (-1, 0), (1, 0)

# name: (reference vector, proximal segment vector, plane, direction)
_ROWS = {
    "left_elbow_extension_flexion": (_DOWN, _UP, _SAGITTAL, -1),
    "left_shoulder_extension_flexion": (_DOWN, None, _SAGITTAL, -1),
    "left_shoulder_abduction_adduction": (_DOWN, _LEFT, _FRONTAL, 1),
    "left_shoulder_rotation": (_RIGHT, _UP, _TRANSVERSE, 1),
    "right_elbow_extension_flexion": (_DOWN, _UP, _SAGITTAL, 1),
    "right_shoulder_extension_flexion": (_DOWN, None, _SAGITTAL, 1),
    "right_shoulder_abduction_adduction": (_DOWN, _RIGHT, _FRONTAL, -1),
    "right_shoulder_rotation": (_RIGHT, _RIGHT, _TRANSVERSE, 1),
    "left_knee_extension_flexion": (_DOWN, _UP, _SAGITTAL, 1),
    "left_hip_extension_flexion": (_DOWN, None, _SAGITTAL, -1),
    "left_hip_abduction_adduction": (_DOWN, _LEFT, _FRONTAL, 1),
    "left_hip_rotation": (_RIGHT, _UP, _TRANSVERSE, 1),
    "right_knee_extension_flexion": (_DOWN, _UP, _SAGITTAL, -1),
    "right_hip_extension_flexion": (_DOWN, None, _SAGITTAL, 1),
    "right_hip_abduction_adduction": (_DOWN, _RIGHT, _FRONTAL, -1),
    "right_hip_rotation": (_RIGHT, _UP, _TRANSVERSE, 1),
    "neck_extension_flexion": (_UP, _DOWN, _SAGITTAL, 1),
    "neck_lateral_flexion": (_UP, _DOWN, _FRONTAL, -1),
    "neck_rotation": (_DOWN, None, _TRANSVERSE, -1),
    "left_ankle_dorsiflexion_plantarflexion": (_LEFT, _UP, _SAGITTAL, -1),
    "left_ankle_inversion_eversion": (_DOWN, _UP, _FRONTAL, -1),
    "right_ankle_dorsiflexion_plantarflexion": (_RIGHT, _UP, _SAGITTAL, 1),
    "right_ankle_inversion_eversion": (_DOWN, _UP, _FRONTAL, 1),
    "spine_extension_flexion": (_UP, _DOWN, _SAGITTAL, 1),
    "spine_lateral_flexion": (_UP, _DOWN, _FRONTAL, 1),
    "spine_rotation": (_RIGHT, _UP, _TRANSVERSE, 1),
    "left_hand_extension_flexion": (_LEFT, _RIGHT, _SAGITTAL, 1),
    "right_hand_extension_flexion": (_RIGHT, _LEFT, _SAGITTAL, -1),
}

rom_gauge_angle_definitions = {
    name: {"reference_vector": reference, "proximal_segment_vector": proximal,
           "rotation_plane_name": plane, "rotation_direction": direction}
    for name, (reference, proximal, plane, direction) in _ROWS.items()
}

# A name without a row is shown with these.
DEFAULT_ROM_GAUGE_ANGLE_DEFINITION = {
    "reference_vector": _RIGHT, "proximal_segment_vector": None,
    "rotation_plane_name": "Unknown Plane", "rotation_direction": 1,
}
