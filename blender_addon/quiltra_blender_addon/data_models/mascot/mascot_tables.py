"""Tables of the mascot mesh (no bpy).

`_TAMSEL_VERTEX_GROUPS`: mesh vertex group -> the rig bone it is fitted to (always the group's own
name). `_EMPTY_MARKERS`: marker -> the rig bone it sits on at rest and at which end ("head" or
"tail"); it holds every marker a bone constraint aims at. Callers take independent copies through the getters.
"""

from __future__ import annotations

import copy
from typing import Dict

from ..skeleton.sides import SIDES

_GROUP_ORDER = (
    "face pelvis spine spine.001 neck upper_arm.L upper_arm.R forearm.L forearm.R shin.R shin.L "
    "thigh.R thigh.L foot.R foot.L heel.02.R heel.02.L"
).split()
_HAND_GROUP_STEMS = (
    "thumb.01 thumb.02 thumb.03 f_index.01 f_index.02 f_index.03 f_middle.01 f_middle.02 "
    "f_middle.03 f_ring.01 f_ring.02 f_ring.03 f_pinky.01 f_pinky.02 f_pinky.03 palm.01 palm.02 "
    "palm.03 palm.04"
).split()

_TAMSEL_VERTEX_GROUPS: Dict[str, str] = {
    name: name for name in _GROUP_ORDER
    + [f"{stem}.{side}" for stem in _HAND_GROUP_STEMS for side in ("R", "L")]}

_DIGITS = (("thumb", "thumb", ("cmc", "mcp", "ip")),
           ("index_finger", "f_index", ("mcp", "pip", "dip")),
           ("middle_finger", "f_middle", ("mcp", "pip", "dip")),
           ("ring_finger", "f_ring", ("mcp", "pip", "dip")),
           ("pinky", "f_pinky", ("mcp", "pip", "dip")))


def _empty_markers() -> Dict[str, Dict[str, str]]:
    rows = [("hips_center", "pelvis", "head"), ("trunk_center", "spine.001", "head"),
            ("neck_center", "neck", "head"), ("head_center", "face", "head"),
            ("nose", "face", "tail")]

    def both_sides(marker: str, bone: str, at: str):
        return [(marker.format(side=side), f"{bone}.{suffix}", at) for side, suffix, *_ in SIDES]

    rows += both_sides("{side}_shoulder", "upper_arm", "head")
    rows += both_sides("{side}_elbow", "forearm", "head")
    rows += both_sides("{side}_wrist", "hand", "head")
    rows += both_sides("{side}_hand_wrist", "hand", "head")
    # The hand's damped track aims at the hand middle: off the bone's tail it would turn the
    # whole hand at the rest frame.
    rows += both_sides("{side}_hand_middle", "hand", "tail")
    for level in range(3):
        for marker_stem, bone_stem, joints in _DIGITS:
            rows += both_sides(f"{{side}}_hand_{marker_stem}_{joints[level]}",
                               f"{bone_stem}.0{level + 1}", "head")
    for marker_stem, bone_stem, _ in _DIGITS:
        rows += both_sides(f"{{side}}_hand_{marker_stem}_tip", f"{bone_stem}.03", "tail")
    rows += both_sides("{side}_hip", "thigh", "head")
    rows += both_sides("{side}_knee", "shin", "head")
    rows += both_sides("{side}_ankle", "foot", "head")
    rows += both_sides("{side}_foot_index", "foot", "tail")
    rows += both_sides("{side}_heel", "heel.02", "tail")
    return {marker: {"bone": bone, "at": at} for marker, bone, at in rows}


_EMPTY_MARKERS = _empty_markers()


def get_tamsel_vertex_groups() -> Dict[str, str]:
    return dict(_TAMSEL_VERTEX_GROUPS)


def get_empty_markers() -> Dict[str, Dict[str, str]]:
    return copy.deepcopy(_EMPTY_MARKERS)
