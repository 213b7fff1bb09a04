"""Marker hierarchy: parent marker -> {"children": [...]}; a marker that is no key has no children.

Every bone's head marker is the direct parent of its tail marker. The hand model's wrist hangs
under the body's wrist, so an arm correction carries the whole hand along.
`get_mediapipe_hierarchy` hands out an independent copy.
"""

from __future__ import annotations

import copy
from typing import Dict, List

_FINGER_CHAINS = (
    ("thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip"),
    ("index_finger_mcp", "index_finger_pip", "index_finger_dip", "index_finger_tip"),
    ("middle_finger_mcp", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip"),
    ("ring_finger_mcp", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip"),
    ("pinky_mcp", "pinky_pip", "pinky_dip", "pinky_tip"),
)

# The order of the keys (it decides the order in which bone meshes are made).
_KEY_ORDER = (
    "hips_center trunk_center neck_center head_center right_hip right_knee right_ankle left_hip "
    "left_knee left_ankle right_shoulder right_elbow right_wrist right_hand_wrist "
    "right_hand_thumb_cmc left_shoulder left_elbow left_wrist left_hand_wrist "
    "right_hand_thumb_mcp right_hand_thumb_ip right_hand_index_finger_mcp "
    "right_hand_index_finger_pip right_hand_index_finger_dip left_hand_thumb_cmc "
    "right_hand_middle_finger_mcp right_hand_middle_finger_pip right_hand_middle_finger_dip "
    "right_hand_ring_finger_mcp right_hand_ring_finger_pip left_hand_thumb_mcp "
    "right_hand_ring_finger_dip left_hand_thumb_ip right_hand_pinky_mcp "
    "left_hand_index_finger_mcp right_hand_pinky_pip right_hand_pinky_dip "
    "left_hand_index_finger_pip left_hand_index_finger_dip left_hand_middle_finger_mcp "
    "left_hand_middle_finger_pip left_hand_middle_finger_dip left_hand_ring_finger_mcp "
    "left_hand_ring_finger_pip left_hand_ring_finger_dip left_hand_pinky_mcp "
    "left_hand_pinky_pip left_hand_pinky_dip"
).split()


def _children() -> Dict[str, List[str]]:
    children = {
        "hips_center": ["right_hip", "left_hip", "trunk_center"],
        "trunk_center": ["neck_center"],
        "neck_center": ["right_shoulder", "left_shoulder", "head_center"],
        "head_center": ["nose", "mouth_right", "mouth_left", "right_eye", "right_eye_inner",
                        "right_eye_outer", "left_eye", "left_eye_inner", "left_eye_outer",
                        "right_ear", "left_ear"],
    }
    for side in ("right", "left"):
        hand = f"{side}_hand_"
        children.update({
            f"{side}_hip": [f"{side}_knee"],
            f"{side}_knee": [f"{side}_ankle"],
            f"{side}_ankle": [f"{side}_foot_index", f"{side}_heel"],
            f"{side}_shoulder": [f"{side}_elbow"],
            f"{side}_elbow": [f"{side}_wrist"],
            f"{side}_wrist": [f"{side}_thumb", f"{side}_index", f"{side}_pinky",
                              f"{side}_hand_middle", f"{side}_hand_wrist"],
            f"{side}_hand_wrist": [hand + chain[0] for chain in _FINGER_CHAINS],
        })
        for chain in _FINGER_CHAINS:
            for joint, next_joint in zip(chain, chain[1:]):
                children[hand + joint] = [hand + next_joint]
    return children


def _build_hierarchy() -> Dict[str, Dict[str, List[str]]]:
    children = _children()
    assert sorted(children) == sorted(_KEY_ORDER)
    return {name: {"children": children[name]} for name in _KEY_ORDER}


_MEDIAPIPE_HIERARCHY = _build_hierarchy()


def get_mediapipe_hierarchy() -> Dict[str, Dict[str, List[str]]]:
    return copy.deepcopy(_MEDIAPIPE_HIERARCHY)
