"""The visibility toggles: which scene objects of a recording each one hides or shows. No bpy."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional, Tuple


@dataclass(frozen=True)
class VisibilityElement:
    toggle: str  # the toggle's property name
    label: str
    default: bool
    pattern: str  # regular expression searched anywhere in an object's name
    object_type: str
    toggle_children_not_parent: bool  # hide or show every descendant of a match, not the match
    # Groups refreshed through their parent empty: the parent's name as plain text and the
    # object type of the members that count.
    group_member_type: Optional[str] = None

    def matches(self, name: str) -> bool:
        return re.search(self.pattern, name) is not None


ViewPanelPropNamesElements: Tuple[VisibilityElement, ...] = (
    VisibilityElement("show_armature", "Armature", True, r"_rig(\.\d+)?$", "ARMATURE", False),
    VisibilityElement("show_tamsel_mesh", "Tamsel Mesh", True, "tamsel_mesh", "MESH", False),
    VisibilityElement("show_tracked_points", "Tracked Points", True, "empties_parent", "EMPTY",
                      True, group_member_type="EMPTY"),
    VisibilityElement("show_rigid_bodies", "Rigid Bodies", True, "rigid_body_meshes_parent",
                      "EMPTY", True, group_member_type="MESH"),
    VisibilityElement("show_center_of_mass", "Center of Mass", True, "center_of_mass", "MESH",
                      True),
    VisibilityElement("show_videos", "Capture Videos", True, "videos_parent", "EMPTY", True,
                      group_member_type="MESH"),
    VisibilityElement("show_com_vertical_projection", "COM Vertical Projection", False,
                      "com_vertical_projection", "MESH", False),
    VisibilityElement("show_base_of_support", "Base of Support", False, "base_of_support",
                      "MESH", False),
    VisibilityElement("show_joint_angles", "Joint Angles", False, "joint_angles_parent", "EMPTY",
                      True),
)
