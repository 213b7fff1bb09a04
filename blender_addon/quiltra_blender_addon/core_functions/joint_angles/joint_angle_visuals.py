"""Joint-angle arcs and texts of a loaded recording, baked into keys, drivers and node trees.

For each angle A: a filled arc "angle#A" at the joint centre, opening from the reference direction
by the signed angle of the frame inside the rotation plane, and a text "angletext#A" showing the
degrees. Both follow the joint-centre empty by a Copy Location constraint and hang under the
hidden "joint_angles_parent". Lengths given here are centimetres; angles are computed from the
keyed marker empties before any object is made, so a failing calculation adds nothing.
"""

from __future__ import annotations

from typing import Dict, Optional, Sequence

import bpy
import bmesh
import numpy as np

from ..empties.fcurves import add_keyed_curve, new_curve_owner
from ...utilities.selection import deselect_all
from ..motion_cleanup.marker_curve_table import MarkerCurveTable
from ..motion_cleanup.marker_table import base_marker_name
from ..setup_scene.parent_meshes import parent_meshes
from .angle_node_trees import (build_arc_tree, build_text_tree, drive_socket_from_property,
                               new_geometry_nodes_tree)
from .joint_angle_info import (angle_colors, arc_rotations, calculate_joint_angle_info,
                               joint_centers, text_angle_values, text_rotations)

JOINT_ANGLES_PARENT_NAME = "joint_angles_parent"
ARC = "angle"
TEXT = "angletext"
ARC_PRIMITIVE_RADIUS = 0.05  # metres; the node tree replaces this geometry
ARC_PRIMITIVE_VERTICES = 32
ARC_ANGLE_PROPERTY = "arc_angle"  # radians
TEXT_VALUE_PROPERTY = "angle_value"  # degrees

DEFAULT_ANGLE_MESH_COLOR = (0.694, 0.082, 0.095, 1.0)
DEFAULT_ANGLE_TEXT_COLOR = (1.0, 0.365, 0.048, 1.0)


def add_joint_angles(data_parent_empty, joint_angle_list: Sequence[str],
                     angle_radius: float = 10.0, overwrite_colors: bool = False,
                     angle_mesh_color=DEFAULT_ANGLE_MESH_COLOR,
                     angle_text_color=DEFAULT_ANGLE_TEXT_COLOR, angle_text_size: float = 5.0,
                     angle_text_orientation: str = "rotation_plane_normal",
                     angle_text_local_x_offset: float = 3.0,
                     angle_text_local_y_offset: float = 0.0) -> None:
    deselect_all()
    table = MarkerCurveTable.from_data_parent(data_parent_empty)
    # A second recording's empties carry Blender's ".001" suffix: each marker goes by its name
    # without it, and the visuals follow the scoped recording's own empties.
    names = {}
    for name in table.markers:
        names.setdefault(base_marker_name(name), name)
    markers = {base: table.markers[name] for base, name in names.items()}
    angle_values, reference_vectors, _, rotation_plane_normals = calculate_joint_angle_info(
        joint_angle_list, markers)
    centers = joint_centers(joint_angle_list)
    frames = table.key_frames(names[centers[0]])
    center_empties = {center: table.empties[names[center]] for center in centers}

    arcs = add_angle_meshes(joint_angle_list, centers, ARC, center_empties)
    texts = add_angle_meshes(joint_angle_list, centers, TEXT, center_empties)
    parent_meshes(data_parent_empty, JOINT_ANGLES_PARENT_NAME, arcs)
    parent_meshes(data_parent_empty, JOINT_ANGLES_PARENT_NAME, texts)
    create_angle_geometry_nodes(arcs, ARC, angle_radius=angle_radius,
                                overwrite_colors=overwrite_colors,
                                angle_mesh_color=angle_mesh_color,
                                angle_text_color=angle_text_color)
    create_angle_geometry_nodes(texts, TEXT, overwrite_colors=overwrite_colors,
                                angle_mesh_color=angle_mesh_color,
                                angle_text_color=angle_text_color,
                                angle_text_size=angle_text_size,
                                angle_text_local_x_offset=angle_text_local_x_offset,
                                angle_text_local_y_offset=angle_text_local_y_offset)
    animate_angle_meshes(angle_values, reference_vectors, rotation_plane_normals, arcs, texts,
                         angle_text_orientation, frames=frames)


def _arc_mesh(name: str):
    mesh = bpy.data.meshes.new(name)
    shape = bmesh.new()
    bmesh.ops.create_circle(shape, cap_ends=True, cap_tris=False,
                            segments=ARC_PRIMITIVE_VERTICES, radius=ARC_PRIMITIVE_RADIUS)
    shape.to_mesh(mesh)
    shape.free()
    return mesh


def add_angle_meshes(joint_angle_list: Sequence[str], points: Sequence[str], mesh_type: str,
                     center_empties: Optional[Dict[str, object]] = None) -> Dict[str, object]:
    """angle name -> new arc ("angle") or text ("angletext") object at the origin, following
    its joint centre's empty (from `center_empties`, else the object of that name); in list
    order."""
    if mesh_type not in (ARC, TEXT):
        raise ValueError(f"Invalid angle mesh type: {mesh_type}")
    objects = {}
    for name, center in zip(joint_angle_list, points):
        object_name = f"{mesh_type}#{name}"
        if mesh_type == ARC:
            obj = bpy.data.objects.new(object_name, _arc_mesh(object_name))
        else:
            obj = bpy.data.objects.new(object_name, bpy.data.curves.new(object_name, "FONT"))
            obj.rotation_euler = (np.pi / 2, 0.0, 0.0)
        bpy.context.collection.objects.link(obj)
        constraint = obj.constraints.new("COPY_LOCATION")
        constraint.target = (center_empties[center] if center_empties is not None
                             else bpy.data.objects.get(center))
        objects[name] = obj
    return objects


def _material(name: str, color) -> bpy.types.Material:
    """Found by name or made; its viewport colour is set on every call."""
    material = bpy.data.materials.get(name) or bpy.data.materials.new(name)
    material.diffuse_color = tuple(color)
    return material


def create_angle_geometry_nodes(meshes: Dict[str, object], mesh_type: str,
                                angle_radius: float = 10, overwrite_colors: bool = False,
                                angle_mesh_color=DEFAULT_ANGLE_MESH_COLOR,
                                angle_text_color=DEFAULT_ANGLE_TEXT_COLOR,
                                angle_text_size: float = 5.0,
                                angle_text_local_x_offset: float = 3.0,
                                angle_text_local_y_offset: float = 0.0) -> None:
    colors = angle_colors(list(meshes))
    for name, obj in meshes.items():
        arc_color, text_color = colors[name]
        tree = new_geometry_nodes_tree(obj)
        if mesh_type == ARC:
            material = _material(f"angle_{name}",
                                 angle_mesh_color if overwrite_colors else arc_color)
            build_arc_tree(tree, material, angle_radius)
        else:
            material = _material(f"angletext_{name}",
                                 angle_text_color if overwrite_colors else text_color)
            build_text_tree(tree, material, angle_text_size, angle_text_local_x_offset,
                            angle_text_local_y_offset)


def _new_action(obj):
    """A new action "<object>_Action" assigned to the object; returns where its curves go."""
    action = bpy.data.actions.new(f"{obj.name}_Action")
    obj.animation_data_create()
    obj.animation_data.action = action
    return new_curve_owner(action, obj, obj.name)


def _tree_of(obj):
    """The tree of the object's last geometry-nodes modifier (Blender cuts long names)."""
    return [m for m in obj.modifiers if m.type == "NODES"][-1].node_group


def animate_angle_meshes(angle_values: np.ndarray, reference_vectors: np.ndarray,
                         rotation_plane_normals: np.ndarray, angle_meshes: Dict[str, object],
                         angleText_meshes: Dict[str, object], angle_text_orientation: str,
                         frames: Optional[np.ndarray] = None) -> None:
    """Keys every frame of each curve in one write: the arc's rotation and "arc_angle"
    (radians), the text's "angle_value" (degrees at one decimal) and rotation. Frames: the
    marker keys' frames, 0 .. N - 1 by default."""
    if frames is None:
        frames = np.arange(len(angle_values))
    frames = np.asarray(frames, dtype=np.float32)
    for column, (name, arc) in enumerate(angle_meshes.items()):
        owner = _new_action(arc)
        rotations = arc_rotations(reference_vectors[:, column], rotation_plane_normals[:, column])
        for axis in range(3):
            add_keyed_curve(owner, "rotation_euler", axis, frames, rotations[:, axis])
        if ARC_ANGLE_PROPERTY not in arc:
            arc[ARC_ANGLE_PROPERTY] = 0.0
        drive_socket_from_property(_tree_of(arc).nodes["Arc"].inputs["Sweep Angle"], arc,
                                   ARC_ANGLE_PROPERTY, "arc_val")
        add_keyed_curve(owner, f'["{ARC_ANGLE_PROPERTY}"]', 0, frames,
                        np.radians(angle_values[:, column]))

        text = angleText_meshes[name]
        if TEXT_VALUE_PROPERTY not in text:
            text[TEXT_VALUE_PROPERTY] = 0.0
        drive_socket_from_property(_tree_of(text).nodes["Value to String"].inputs["Value"],
                                   text, TEXT_VALUE_PROPERTY, "angle_val")
        owner = _new_action(text)
        add_keyed_curve(owner, f'["{TEXT_VALUE_PROPERTY}"]', 0, frames,
                        text_angle_values(angle_values[:, column]))
        rotations = text_rotations(rotation_plane_normals[:, column], angle_text_orientation)
        for axis in range(3):
            add_keyed_curve(owner, "rotation_euler", axis, frames, rotations[:, axis])
