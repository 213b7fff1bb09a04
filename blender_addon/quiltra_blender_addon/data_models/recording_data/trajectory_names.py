"""Marker name tables of the MediaPipe result files and the virtual-marker table."""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import List

NUMBER_OF_MEDIAPIPE_BODY_MARKERS = 37
NUMBER_OF_MEDIAPIPE_HAND_MARKERS = 21
NUMBER_OF_MEDIAPIPE_FACE_MARKERS_TESSELLATED = 478
NUMBER_OF_MEDIAPIPE_FACE_MARKERS_CONTOUR = 136
NUMBER_OF_MEDIAPIPE_FACE_MARKERS = NUMBER_OF_MEDIAPIPE_FACE_MARKERS_TESSELLATED

QUILTRA_DATA_COMPONENT_TYPES = ("body", "right_hand", "left_hand", "face", "other")

# The 33 pose landmarks followed by the four centres the skeleton stage appends.
MEDIAPIPE_BODY_NAMES = [
    "nose", "left_eye_inner", "left_eye", "left_eye_outer", "right_eye_inner", "right_eye",
    "right_eye_outer", "left_ear", "right_ear", "mouth_left", "mouth_right", "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_pinky",
    "right_pinky", "left_index", "right_index", "left_thumb", "right_thumb", "left_hip",
    "right_hip",
    "left_knee", "right_knee", "left_ankle", "right_ankle", "left_heel", "right_heel",
    "left_foot_index", "right_foot_index", "head_center", "neck_center", "trunk_center",
    "hips_center",
]

MEDIAPIPE_HAND_BASE_NAMES = [
    "wrist", "thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip", "index_finger_mcp",
    "index_finger_pip", "index_finger_dip", "index_finger_tip", "middle_finger_mcp",
    "middle_finger_pip", "middle_finger_dip", "middle_finger_tip", "ring_finger_mcp",
    "ring_finger_pip", "ring_finger_dip", "ring_finger_tip", "pinky_mcp", "pinky_pip", "pinky_dip",
    "pinky_tip",
]

_NAMED_FACE_MARKERS = [
    "face_right_eye", "face_left_eye", "nose_tip", "mouth_center", "right_ear_tragion",
    "left_ear_tragion",
]

_MEDIAPIPE_VIRTUAL_TRAJECTORY_DEFINITIONS = {
    "head_center": {"marker_names": ["left_ear", "right_ear"], "marker_weights": [0.5, 0.5]},
    "neck_center": {"marker_names": ["left_shoulder", "right_shoulder"],
                    "marker_weights": [0.5, 0.5]},
    "trunk_center": {"marker_names": ["left_shoulder", "right_shoulder", "left_hip", "right_hip"],
                     "marker_weights": [0.25, 0.25, 0.25, 0.25]},
    "hips_center": {"marker_names": ["left_hip", "right_hip"], "marker_weights": [0.5, 0.5]},
    "right_hand_middle": {"marker_names": ["right_index", "right_pinky"],
                          "marker_weights": [0.5, 0.5]},
    "left_hand_middle": {"marker_names": ["left_index", "left_pinky"],
                         "marker_weights": [0.5, 0.5]},
}


def get_media_pipe_virtual_trajectory_definition() -> dict:
    return copy.deepcopy(_MEDIAPIPE_VIRTUAL_TRAJECTORY_DEFINITIONS)


def face_marker_names(count: int) -> List[str]:
    return [_NAMED_FACE_MARKERS[i] if i < len(_NAMED_FACE_MARKERS) else f"face_{i}"
            for i in range(count)]


@dataclass
class HumanTrajectoryNames:
    body: List[str] = field(default_factory=list)
    face: List[str] = field(default_factory=list)
    right_hand: List[str] = field(default_factory=list)
    left_hand: List[str] = field(default_factory=list)


@dataclass
class MediapipeTrajectoryNames(HumanTrajectoryNames):
    """Fills the four lists from the fixed tables; lists passed in are ignored."""

    num_face_markers: int = NUMBER_OF_MEDIAPIPE_FACE_MARKERS

    def __post_init__(self):
        self.body = list(MEDIAPIPE_BODY_NAMES)
        self.right_hand = [f"right_hand_{name}" for name in MEDIAPIPE_HAND_BASE_NAMES]
        self.left_hand = [f"left_hand_{name}" for name in MEDIAPIPE_HAND_BASE_NAMES]
        self.face = face_marker_names(self.num_face_markers)
        self._validate()

    def _validate(self):
        if len(self.body) != NUMBER_OF_MEDIAPIPE_BODY_MARKERS:
            raise ValueError(f"Number of mediapipe body markers {len(self.body)} does not match "
                             f"expected {NUMBER_OF_MEDIAPIPE_BODY_MARKERS}")
        if len(self.face) not in (NUMBER_OF_MEDIAPIPE_FACE_MARKERS_TESSELLATED,
                                  NUMBER_OF_MEDIAPIPE_FACE_MARKERS_CONTOUR):
            print(f"WARNING - unexpected number of mediapipe face markers: {len(self.face)} "
                  f"(known values: {NUMBER_OF_MEDIAPIPE_FACE_MARKERS_TESSELLATED} tessellated, "
                  f"{NUMBER_OF_MEDIAPIPE_FACE_MARKERS_CONTOUR} contour) — proceeding anyway.")
        for side, names in (("right", self.right_hand), ("left", self.left_hand)):
            if len(names) != NUMBER_OF_MEDIAPIPE_HAND_MARKERS:
                raise ValueError(f"Number of mediapipe {side} hand markers {len(names)} does not "
                                 f"match expected {NUMBER_OF_MEDIAPIPE_HAND_MARKERS}")
