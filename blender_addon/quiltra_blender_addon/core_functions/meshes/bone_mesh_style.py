"""Colour and squish of a bone mesh, chosen by the name of the bone's head marker (no bpy).

Body limbs are red (right) and blue (left), the centre line dark green; hand bones (head markers
named "<side>_hand_...") magenta and cyan. Limb meshes are narrowed to 80 % along local X.
"""

from __future__ import annotations

from typing import Tuple

LIMB_SQUISH = (0.8, 1, 1)
CENTRE_LINE_SQUISH = (1.0, 1.0, 1.0)


def get_bone_mesh_color_and_squish(parent_empty_name: str) -> Tuple[str, tuple]:
    if "hand" not in parent_empty_name:
        if "right" in parent_empty_name:
            return "#FF0000", LIMB_SQUISH
        if "left" in parent_empty_name:
            return "#0000FF", LIMB_SQUISH
        return "#002500", CENTRE_LINE_SQUISH
    if "right" in parent_empty_name:
        return "#FF00FF", LIMB_SQUISH
    if "left" in parent_empty_name:
        return "#00FFFF", LIMB_SQUISH
    raise ValueError("All hand bones must have 'right' or 'left' in their name, not "
                     f"{parent_empty_name}")
