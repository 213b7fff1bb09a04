"""The mascot mesh: appended from the add-on's asset file, fitted part by part to the rig's rest
pose and bound to the rig by bone-named vertex groups.

Vertex positions are read and written in bulk; the fit itself runs on arrays
(vertex_group_fit). Failures (an unreadable asset, a missing group or anchor, a missing body
bone) end the stage with an error naming the file, group or bone.
"""

from __future__ import annotations

from pathlib import Path
from typing import Dict, Mapping

import bpy
import numpy as np

from ....data_models.mascot.mascot_tables import get_tamsel_vertex_groups
from ....data_models.skeleton.bone_definitions import is_hand_bone
from ....utilities.package_root import PACKAGE_ROOT_PATH
from ....utilities.selection import deselect_all, to_object_mode
from ...motion_cleanup.marker_table import find_marker
from .vertex_group_fit import VertexGroupMesh, fit_vertex_groups

TAMSEL_MESH_NAME = "tamsel_mesh"
TAMSEL_FULL_MESH_PATH = PACKAGE_ROOT_PATH / "assets" / "tamsel_full_mesh_20k_faces.blend"


def attach_tamsel_mesh_to_rig(rig, body_dimensions=None):
    """The mascot-mesh stage; the body dimensions are not used by the vertex-group fit."""
    if bpy.context.selected_objects:
        to_object_mode()
    return attach_tamsel_by_vertex_group(TAMSEL_FULL_MESH_PATH, rig, get_tamsel_vertex_groups())


def attach_tamsel_by_vertex_group(tamsel_mesh_path, rig, vertex_groups: Mapping[str, str]):
    path = Path(tamsel_mesh_path)
    if not path.is_file():
        raise FileNotFoundError(f"The mascot mesh file {path} does not exist.")
    try:
        with bpy.data.libraries.load(str(path), link=False) as (data_from, data_to):
            if TAMSEL_MESH_NAME in data_from.objects:
                data_to.objects = [TAMSEL_MESH_NAME]
    except Exception as e:
        raise OSError(f"The mascot mesh file {path} cannot be read: {e}") from e
    # The object just appended, never one found by name: an earlier mascot whose rig was
    # deleted is unparented too and may sort first.
    mascot = next((obj for obj in data_to.objects if obj is not None), None)
    if mascot is None:
        raise ValueError(f"The mascot mesh file {path} holds no object '{TAMSEL_MESH_NAME}'.")
    if mascot.name not in bpy.context.collection.objects:
        bpy.context.collection.objects.link(mascot)
    align_and_parent_vertex_groups_to_armature(rig, mascot, vertex_groups)
    return mascot


def get_bone_info(armature) -> Dict[str, dict]:
    """Head, tail (armature coordinates), length and roll of every edit bone."""
    bpy.context.view_layer.objects.active = armature
    bpy.ops.object.mode_set(mode="EDIT")
    try:
        return {bone.name: {"head": np.array(bone.head, dtype=np.float64),
                            "tail": np.array(bone.tail, dtype=np.float64),
                            "length": float(bone.length), "roll": float(bone.roll)}
                for bone in armature.data.edit_bones}
    finally:
        bpy.ops.object.mode_set(mode="OBJECT")


def read_vertex_group_mesh(mesh_object) -> VertexGroupMesh:
    """Positions in one bulk read; each group's members (any weight) in one scan of the vertices."""
    mesh = mesh_object.data
    positions = np.empty(3 * len(mesh.vertices), dtype=np.float64)
    mesh.vertices.foreach_get("co", positions)
    pairs = np.array([(element.group, index) for index, vertex in enumerate(mesh.vertices)
                      for element in vertex.groups], dtype=np.int64).reshape(-1, 2)
    pairs = pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]
    bounds = np.searchsorted(pairs[:, 0], np.arange(len(mesh_object.vertex_groups) + 1))
    groups = {group.name: pairs[bounds[group.index]:bounds[group.index + 1], 1]
              for group in mesh_object.vertex_groups}
    return VertexGroupMesh(mesh_object.name, positions, groups)


def write_vertex_positions(mesh_object, positions: np.ndarray) -> None:
    mesh = mesh_object.data
    mesh.vertices.foreach_set("co", np.ascontiguousarray(positions, dtype=np.float64).ravel())
    mesh.update()


def align_and_parent_vertex_groups_to_armature(armature, mesh_object,
                                               vertex_groups: Mapping[str, str],
                                               keep_modifiers: bool = False) -> None:
    """Fits the mesh's groups to the armature's rest bones, then binds it to the armature.

    A mesh just appended drops every modifier first (an earlier binding with them). With
    `keep_modifiers` (the export fitting the mascot to a changed rest pose and back) the user's
    modifiers stay as they are and an Armature modifier already on this armature binds again."""
    to_object_mode()
    deselect_all()
    bone_info = get_bone_info(armature)
    deselect_all()
    if not keep_modifiers:
        for modifier in list(mesh_object.modifiers):
            mesh_object.modifiers.remove(modifier)
    target = read_vertex_group_mesh(mesh_object)
    fit_vertex_groups(target, vertex_groups, bone_info)
    write_vertex_positions(mesh_object, target.positions)
    deselect_all()
    bind_to_armature(mesh_object, armature)


def bind_to_armature(mesh_object, armature) -> None:
    """What Blender's armature parenting with bone-named groups does, through the data, so that
    hidden objects are bound too (the parenting command skips them): an empty group for each
    deforming bone the mesh has none for, an Armature modifier on the armature (the one already
    there, else a new one), and the armature as parent with the mesh staying where it is."""
    for bone in armature.data.bones:
        if bone.use_deform and bone.name not in mesh_object.vertex_groups:
            mesh_object.vertex_groups.new(name=bone.name)
    if armature_modifier(mesh_object, armature) is None:
        modifier = mesh_object.modifiers.new(name="Armature", type="ARMATURE")
        modifier.object = armature
    mesh_object.parent = armature
    mesh_object.parent_type = "OBJECT"
    mesh_object.matrix_parent_inverse = armature.matrix_world.inverted()


def armature_modifier(mesh_object, armature):
    """The mesh's first Armature modifier deforming it by the armature, or None."""
    return next((modifier for modifier in mesh_object.modifiers
                 if modifier.type == "ARMATURE" and modifier.object == armature), None)


def _marker_object(markers_list, marker: str):
    """The marker's own empty (also with a ".001" suffix) before any whose name merely contains
    it: "right_hand_middle" is part of "right_hand_middle_finger_mcp"."""
    by_name = {obj.name: obj for obj in markers_list}
    name = find_marker(by_name, marker) or next((name for name in by_name if marker in name),
                                                None)
    return None if name is None else by_name[name]


def align_markers_to_armature(markers_list, markers_reference: Mapping[str, Mapping[str, str]],
                              bone_info: Mapping) -> None:
    """Puts each listed marker's object on its bone's head or tail."""
    for marker, row in markers_reference.items():
        bone_name = row["bone"]
        if bone_name not in bone_info:
            if is_hand_bone(bone_name):
                print(f"Skipping marker '{marker}': hand bone '{bone_name}' does not exist.")
                continue
            raise ValueError(f"The bone '{bone_name}' of marker '{marker}' does not exist in the "
                             "armature.")
        marker_object = _marker_object(markers_list, marker)
        if marker_object is None:
            raise ValueError(f"No marker object named '{marker}'.")
        marker_object.location = tuple(bone_info[bone_name][row["at"]])
