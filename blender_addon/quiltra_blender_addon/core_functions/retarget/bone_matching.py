"""Pairs a bone name with one of a target rig's bone names (no bpy)."""

from __future__ import annotations

import re
from typing import Sequence

from ...data_models.armatures.retarget_tables import COMMON_BONE_NAMES

_UNDERSCORE_BEFORE_CAPITAL = re.compile(r"_(?=[A-Z])")


def find_matching_bone_in_target_list(bone_name: str, target_list: Sequence[str]) -> str:
    """The target name that means the same bone, or "" when no rule finds one.

    Rules, first hit wins: the name itself; the first target name (in target order) sharing a row
    of `COMMON_BONE_NAMES` with it, rows in table order; a case-insensitive equal; the name with
    "Source_" dropped and "_L" read as "_Left"; the name without underscores before capitals.
    """
    if bone_name in target_list:
        return bone_name
    for row in COMMON_BONE_NAMES:
        if bone_name in row:
            for target in target_list:
                if target in row:
                    return target
    lowered = bone_name.lower()
    for target in target_list:
        if target.lower() == lowered:
            return target
    renamed = bone_name.replace("Source_", "").replace("_L", "_Left")
    if renamed in target_list:
        return renamed
    joined = _UNDERSCORE_BEFORE_CAPITAL.sub("", bone_name)
    if joined in target_list:
        return joined
    return ""
