"""The marker hierarchy: each parent marker with its ordered children; other markers are leaves.

A correction of a marker carries all its descendants along (the hand model's wrist hangs under the
body's wrist, so an arm correction moves the whole hand).
"""

from __future__ import annotations

import copy
from typing import Dict, List

_FACE_POINTS = ["nose", "mouth_right", "mouth_left", "right_eye", "right_eye_inner",
                "right_eye_outer", "left_eye", "left_eye_inner", "left_eye_outer", "right_ear",
                "left_ear"]
_FINGER_CHAINS = [["thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip"],
                  ["index_finger_mcp", "index_finger_pip", "index_finger_dip", "index_finger_tip"],
                  ["middle_finger_mcp", "middle_finger_pip", "middle_finger_dip",
                   "middle_finger_tip"],
                  ["ring_finger_mcp", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip"],
                  ["pinky_mcp", "pinky_pip", "pinky_dip", "pinky_tip"]]


def _children_of() -> Dict[str, List[str]]:
    children = {"hips_center": ["right_hip", "left_hip", "trunk_center"],
                "trunk_center": ["neck_center"],
                "neck_center": ["right_shoulder", "left_shoulder", "head_center"],
                "head_center": list(_FACE_POINTS)}
    for side in ("right", "left"):
        children[f"{side}_hip"] = [f"{side}_knee"]
        children[f"{side}_knee"] = [f"{side}_ankle"]
        children[f"{side}_ankle"] = [f"{side}_foot_index", f"{side}_heel"]
        children[f"{side}_shoulder"] = [f"{side}_elbow"]
        children[f"{side}_elbow"] = [f"{side}_wrist"]
        children[f"{side}_wrist"] = [f"{side}_{name}" for name in
                                     ("thumb", "index", "pinky", "hand_middle", "hand_wrist")]
        children[f"{side}_hand_wrist"] = [f"{side}_hand_{chain[0]}" for chain in _FINGER_CHAINS]
        for chain in _FINGER_CHAINS:
            for joint, next_joint in zip(chain, chain[1:]):
                children[f"{side}_hand_{joint}"] = [f"{side}_hand_{next_joint}"]
    return children


_KEY_ORDER = [
    "hips_center", "trunk_center", "neck_center", "head_center", "right_hip", "right_knee",
    "right_ankle", "left_hip", "left_knee", "left_ankle", "right_shoulder", "right_elbow",
    "right_wrist", "right_hand_wrist", "right_hand_thumb_cmc", "left_shoulder", "left_elbow",
    "left_wrist", "left_hand_wrist", "right_hand_thumb_mcp", "right_hand_thumb_ip",
    "right_hand_index_finger_mcp", "right_hand_index_finger_pip", "right_hand_index_finger_dip",
    "left_hand_thumb_cmc", "right_hand_middle_finger_mcp", "right_hand_middle_finger_pip",
    "right_hand_middle_finger_dip", "right_hand_ring_finger_mcp", "right_hand_ring_finger_pip",
    "left_hand_thumb_mcp", "right_hand_ring_finger_dip", "left_hand_thumb_ip",
    "right_hand_pinky_mcp", "left_hand_index_finger_mcp", "right_hand_pinky_pip",
    "right_hand_pinky_dip", "left_hand_index_finger_pip", "left_hand_index_finger_dip",
    "left_hand_middle_finger_mcp", "left_hand_middle_finger_pip", "left_hand_middle_finger_dip",
    "left_hand_ring_finger_mcp", "left_hand_ring_finger_pip", "left_hand_ring_finger_dip",
    "left_hand_pinky_mcp", "left_hand_pinky_pip", "left_hand_pinky_dip",
]

_MEDIAPIPE_HIERARCHY: Dict[str, Dict[str, List[str]]] = {
    key: {"children": children} for key, children in
    ((key, _children_of()[key]) for key in _KEY_ORDER)}


def get_mediapipe_hierarchy() -> Dict[str, Dict[str, List[str]]]:
    """An independent copy: parent marker -> {"children": [...]}."""
    return copy.deepcopy(_MEDIAPIPE_HIERARCHY)
