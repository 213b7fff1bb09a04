"""The mascot fit on arrays (no bpy): each vertex group is moved onto its bone's head, scaled to
its bone's length and turned onto its bone's direction.

Positions are metres, mesh and armature coordinates taken as one space. Anchor positions always
come from the mesh as it was when the fit began; a group's vertices are those of the group and of
the anchor groups of the pass (any weight). Bone information maps a bone name to its "head",
"tail" (3-vectors), "length" and "roll".
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Dict, Mapping, Optional, Tuple

import numpy as np

from ....data_models.skeleton.bone_definitions import is_hand_bone

PELVIS_GROUP = "pelvis"
PELVIS_WIDTH_ANCHORS = ("pelvis_left", "pelvis_right")
PELVIS_WIDTH_BONES = ("pelvis.L", "pelvis.R")


@dataclass
class VertexGroupMesh:
    """A mesh's vertex positions (V x 3) and its vertex groups as sorted index arrays."""
    name: str
    positions: np.ndarray
    groups: Dict[str, np.ndarray]
    original_positions: np.ndarray = field(init=False)
    _members: Dict[tuple, np.ndarray] = field(init=False, default_factory=dict, repr=False)

    def __post_init__(self):
        self.positions = np.array(self.positions, dtype=np.float64).reshape(-1, 3)
        self.original_positions = self.positions.copy()

    def required_group(self, name: str) -> np.ndarray:
        if name not in self.groups:
            raise ValueError(f"The vertex group '{name}' does not exist in the mesh "
                             f"'{self.name}'.")
        return self.groups[name]

    def anchors(self, first: Optional[str], second: Optional[str]
                ) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
        """Original positions of the first vertex of each anchor group; a vertex in both counts
        as the first anchor. None for an anchor group that is missing or empty."""
        first_members = self.groups.get(first, np.empty(0, dtype=np.int64))
        second_members = self.groups.get(second, np.empty(0, dtype=np.int64))
        second_members = np.setdiff1d(second_members, first_members, assume_unique=True)
        return (self.original_positions[first_members[0]] if first_members.size else None,
                self.original_positions[second_members[0]] if second_members.size else None)

    def members(self, *names: Optional[str]) -> np.ndarray:
        """The vertices of the named groups that exist (each vertex once)."""
        key = tuple(name for name in names if name in self.groups)
        if key not in self._members:
            present = [self.groups[name] for name in key]
            self._members[key] = (np.unique(np.concatenate(present)) if present
                                  else np.empty(0, dtype=np.int64))
        return self._members[key]


def _bone(bone_info: Mapping, group: str, bone: str, action: str) -> Optional[dict]:
    """The bone's information; None (after a line) for a hand bone the rig lacks."""
    if bone in bone_info:
        return bone_info[bone]
    if is_hand_bone(bone):
        print(f"Skipping {action} for vertex group '{group}': hand bone '{bone}' does not exist.")
        return None
    raise ValueError(f"The bone '{bone}' of vertex group '{group}' does not exist in the "
                     "armature.")


def _end_group(mesh: VertexGroupMesh, group: str) -> Optional[str]:
    end = f"{group}_end"
    if end in mesh.groups:
        return end
    print(f"The vertex group '{end}' does not exist.")
    return None


def translate_vertex_groups(target_mesh: VertexGroupMesh, vertex_groups: Mapping[str, str],
                            bone_info: Mapping) -> None:
    """Moves each group so that its origin anchor lies on its bone's head."""
    for group, bone_name in vertex_groups.items():
        target_mesh.required_group(group)
        origin_group = f"{group}_origin"
        target_mesh.required_group(origin_group)
        end_group = _end_group(target_mesh, group)
        origin, _ = target_mesh.anchors(origin_group, None)
        if origin is None:
            raise ValueError(f"The vertex group '{origin_group}' of the mesh "
                             f"'{target_mesh.name}' holds no vertex.")
        bone = _bone(bone_info, group, bone_name, "translation")
        if bone is None:
            continue
        head = np.asarray(bone["head"], dtype=np.float64)
        if np.isnan(head).any():
            print(f"Skipping translation for vertex group '{group}': invalid (NaN) bone position "
                  f"for '{bone_name}' — leaving untranslated.")
            continue
        target_mesh.positions[target_mesh.members(group, origin_group, end_group)] += (
            head - origin)


def scale_vertex_groups(target_mesh: VertexGroupMesh, vertex_groups: Mapping[str, str],
                        bone_info: Mapping) -> None:
    """Scales each group about its bone's head so that its two anchors lie the bone's length
    apart (the pelvis: its width anchors as far apart as both pelvis halves are long)."""
    for group, bone_name in vertex_groups.items():
        target_mesh.required_group(group)
        if group == PELVIS_GROUP:
            first, second = PELVIS_WIDTH_ANCHORS
        else:
            first, second = f"{group}_origin", f"{group}_end"
        target_mesh.required_group(first)
        first_anchor, second_anchor = target_mesh.anchors(first, second)
        if first_anchor is None or second_anchor is None:
            continue
        bone = _bone(bone_info, group, bone_name, "scaling")
        if bone is None:
            continue
        if group == PELVIS_GROUP:
            length = sum(float(_bone(bone_info, group, half, "scaling")["length"])
                         for half in PELVIS_WIDTH_BONES)
        else:
            length = float(bone["length"])
        head = np.asarray(bone["head"], dtype=np.float64)
        if math.isnan(length) or np.isnan(head).any():
            print(f"Skipping scaling for vertex group '{group}': invalid (NaN) bone data for "
                  f"'{bone_name}' — leaving unscaled.")
            continue
        distance = float(np.linalg.norm(second_anchor - first_anchor))
        if distance == 0.0:
            raise ValueError(f"The anchors '{first}' and '{second}' of the mesh "
                             f"'{target_mesh.name}' coincide: vertex group '{group}' cannot be "
                             "scaled.")
        indices = target_mesh.members(group, first, second)
        target_mesh.positions[indices] = (head + (target_mesh.positions[indices] - head)
                                          * (length / distance))


def rotation_matrix_onto(v: np.ndarray, w: np.ndarray) -> np.ndarray:
    """The rotation turning unit vector v onto unit vector w about v x w. Opposite vectors turn
    half a circle about an axis perpendicular to v."""
    axis = np.cross(v, w)
    sine = float(np.linalg.norm(axis))
    cosine = float(np.clip(np.dot(v, w), -1.0, 1.0))
    if sine < 1e-12:
        if cosine > 0.0:
            return np.eye(3)
        helper = np.array([1.0, 0.0, 0.0]) if abs(v[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
        axis = np.cross(v, helper)
        axis /= np.linalg.norm(axis)
        return 2.0 * np.outer(axis, axis) - np.eye(3)
    axis = axis / sine
    cross = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]],
                      [-axis[1], axis[0], 0.0]])
    return np.eye(3) + sine * cross + (1.0 - cosine) * (cross @ cross)


def rotate_vertex_groups(target_mesh: VertexGroupMesh, vertex_groups: Mapping[str, str],
                         bone_info: Mapping) -> None:
    """Turns each group about its bone's head so that its anchors' direction is the bone's."""
    for group, bone_name in vertex_groups.items():
        target_mesh.required_group(group)
        origin_group = f"{group}_origin"
        target_mesh.required_group(origin_group)
        end_group = _end_group(target_mesh, group)
        if end_group is None:
            continue
        origin, end = target_mesh.anchors(origin_group, end_group)
        if origin is None or end is None:
            continue
        bone = _bone(bone_info, group, bone_name, "rotation")
        if bone is None:
            continue
        head = np.asarray(bone["head"], dtype=np.float64)
        v = end - origin
        w = np.asarray(bone["tail"], dtype=np.float64) - head
        v_length, w_length = np.linalg.norm(v), np.linalg.norm(w)
        if not (v_length > 0.0 and w_length > 0.0) or np.isnan(head).any():
            print(f"Skipping rotation for vertex group '{group}': invalid bone vector "
                  f"(zero-length or NaN) for '{bone_name}' — leaving unrotated.")
            continue
        rotation = rotation_matrix_onto(v / v_length, w / w_length)
        indices = target_mesh.members(group, origin_group, end_group)
        target_mesh.positions[indices] = head + (target_mesh.positions[indices] - head) @ rotation.T


def fit_vertex_groups(target_mesh: VertexGroupMesh, vertex_groups: Mapping[str, str],
                      bone_info: Mapping) -> None:
    """The three passes over all groups, each in table order."""
    translate_vertex_groups(target_mesh, vertex_groups, bone_info)
    scale_vertex_groups(target_mesh, vertex_groups, bone_info)
    rotate_vertex_groups(target_mesh, vertex_groups, bone_info)
