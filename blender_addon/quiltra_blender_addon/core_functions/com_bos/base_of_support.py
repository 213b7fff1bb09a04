"""The base of support: the convex hull of discs under the foot markers near the ground, keyed
per frame together with the centre-of-mass projection's in/out/neutral state."""

from __future__ import annotations

import bpy
import numpy as np

from ...data_models.joint_angles.joint_angle_definitions import ground_contact_points
from ...utilities.blender_version import SLOTTED_ACTIONS_VERSION, blender_version_at_least
from ...utilities.geometry_nodes import (
    add_geometry_nodes_modifier, new_switch_node, switch_output, switch_sockets)
from ..empties.fcurves import add_keyed_curve, new_curve_owner
from ...utilities.object_hierarchy import descendants
from ..meshes.primitives import new_mesh_object, plane
from ...utilities.selection import deselect_all
from .com_vertical_projection import (
    BOS_VISIBLE_SWITCH, IN_OUT_BOS_SWITCH, geometry_nodes_name)
from .hull_geometry import convex_hull, is_point_inside_polygon

BASE_OF_SUPPORT_MESH_NAME = "base_of_support"
BASE_OF_SUPPORT_HEIGHT = 0.002  # just above the ground plane
MESH_CIRCLE_PREFIX = "Mesh Circle_"
SET_POSITION_PREFIX = "Set Position_"
SWITCH_PREFIX = "Switch_"


def add_base_of_support(data_parent_empty, z_threshold: float, point_of_contact_radius: float,
                        color, com_vertical_projection) -> None:
    """`z_threshold` in metres, `point_of_contact_radius` in centimetres, `color` RGBA."""
    deselect_all()
    base_of_support = new_mesh_object(BASE_OF_SUPPORT_MESH_NAME, plane(),
                                      parent=data_parent_empty,
                                      location=(0.0, 0.0, BASE_OF_SUPPORT_HEIGHT))
    material = bpy.data.materials.get(base_of_support.name)
    if material is None:
        material = bpy.data.materials.new(name=base_of_support.name)
    material.diffuse_color = tuple(color)
    base_of_support.data.materials.append(material)

    points_of_contact = [obj for obj in descendants(data_parent_empty)
                         if any(name in obj.name for name in ground_contact_points)]
    create_base_of_support_geometry_nodes(data_parent_empty, base_of_support,
                                          point_of_contact_radius, points_of_contact)
    animate_base_of_support(data_parent_empty, ground_contact_points, base_of_support,
                            z_threshold, com_vertical_projection)


def create_base_of_support_geometry_nodes(data_parent_empty, base_of_support_mesh,
                                          point_of_contact_radius: float, points_of_contact):
    deselect_all()
    base_of_support_mesh.select_set(True)
    bpy.context.view_layer.objects.active = base_of_support_mesh
    _, tree = add_geometry_nodes_modifier(base_of_support_mesh,
                                          geometry_nodes_name(base_of_support_mesh))
    nodes, links = tree.nodes, tree.links
    join = nodes.new("GeometryNodeJoinGeometry")
    join.location = (0, 0)
    hull = nodes.new("GeometryNodeConvexHull")
    hull.location = (200, 0)
    material_input = nodes.new("GeometryNodeInputMaterial")
    material_input.name = material_input.label = "Material"
    material_input.material = base_of_support_mesh.data.materials[0]
    material_input.location = (200, -150)
    set_material = nodes.new("GeometryNodeSetMaterial")
    set_material.location = (400, 0)
    links.new(join.outputs[0], hull.inputs[0])
    links.new(hull.outputs[0], set_material.inputs["Geometry"])
    links.new(material_input.outputs[0], set_material.inputs["Material"])
    links.new(set_material.outputs[0], nodes["Group Output"].inputs[0])

    for row, point in enumerate(points_of_contact):
        y = -200 * row
        circle = nodes.new("GeometryNodeMeshCircle")
        circle.name = MESH_CIRCLE_PREFIX + point.name
        circle.inputs["Radius"].default_value = point_of_contact_radius / 100  # cm -> m
        circle.location = (-600, y)
        set_position = nodes.new("GeometryNodeSetPosition")
        set_position.name = SET_POSITION_PREFIX + point.name
        set_position.location = (-400, y)
        switch = new_switch_node(tree, "GEOMETRY", SWITCH_PREFIX + point.name)
        switch.location = (-200, y)
        switch_sockets(switch)[0].default_value = False
        links.new(circle.outputs[0], set_position.inputs["Geometry"])
        links.new(set_position.outputs[0], switch_sockets(switch)[2])
        links.new(switch_output(switch), join.inputs[0])
    return tree


def animate_base_of_support(data_parent_empty, ground_contact_point_names, base_of_support,
                            z_threshold: float, com_vertical_projection) -> None:
    """Keys every frame of the scene's range, its end frame included: per contact marker its
    disc's switch (on below `z_threshold`) and, while on, its offset; on the projection whose
    switches say neutral (no contact), in or out of the hull of the discs."""
    all_descendants = list(descendants(data_parent_empty))
    contacts = []
    for name in ground_contact_point_names:
        match = next((obj for obj in all_descendants if name in obj.name), None)
        if match is not None:
            contacts.append(match)
    bos_tree = base_of_support.modifiers[geometry_nodes_name(base_of_support)].node_group
    projection_tree = com_vertical_projection.modifiers[
        geometry_nodes_name(com_vertical_projection)].node_group
    contact_switches = [switch_sockets(bos_tree.nodes[SWITCH_PREFIX + obj.name])[0]
                        for obj in contacts]
    contact_offsets = [bos_tree.nodes[SET_POSITION_PREFIX + obj.name].inputs["Offset"]
                       for obj in contacts]
    in_out_switch = switch_sockets(projection_tree.nodes[IN_OUT_BOS_SWITCH])[0]
    visible_switch = switch_sockets(projection_tree.nodes[BOS_VISIBLE_SWITCH])[0]

    scene = bpy.context.scene
    remembered_frame = scene.frame_current
    frames = np.arange(scene.frame_start, scene.frame_end + 1)
    down = np.zeros((len(frames), len(contacts)), dtype=bool)
    offsets = np.zeros((len(frames), len(contacts), 3))
    in_bos = np.zeros(len(frames), dtype=bool)
    bos_visible = np.zeros(len(frames), dtype=bool)
    inside = bool(in_out_switch.default_value)
    for row, frame in enumerate(frames):
        scene.frame_set(int(frame))
        for column, obj in enumerate(contacts):
            x, y, z = obj.matrix_world.translation
            down[row, column] = z < z_threshold
            contact_switches[column].default_value = bool(down[row, column])
            if down[row, column]:
                offsets[row, column, :2] = (x, y)
                contact_offsets[column].default_value = (x, y, 0.0)
        bos_visible[row] = down[row].any()
        if bos_visible[row]:
            hull_xy = _evaluated_vertices_xy(base_of_support)
            if len(hull_xy) < 3:
                inside = False  # contact without an area to stand on
            else:
                inside = is_point_inside_polygon(
                    com_vertical_projection.matrix_world.translation[:2], convex_hull(hull_xy))
        in_bos[row] = inside
    scene.frame_current = remembered_frame

    bos_owner = _curve_owner(bos_tree)
    for column in range(len(contacts)):
        _write_keys(bos_owner, contact_switches[column], 0, frames, down[:, column])
        keyed = down[:, column]
        if keyed.any():
            for index in range(3):
                _write_keys(bos_owner, contact_offsets[column], index, frames[keyed],
                            offsets[keyed, column, index])
    projection_owner = _curve_owner(projection_tree)
    _write_keys(projection_owner, in_out_switch, 0, frames, in_bos)
    _write_keys(projection_owner, visible_switch, 0, frames, bos_visible)


def _evaluated_vertices_xy(obj) -> np.ndarray:
    """(x, y) of the evaluated mesh's vertices, in the object's own coordinates."""
    evaluated = obj.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = evaluated.to_mesh()
    try:
        coordinates = np.empty(3 * len(mesh.vertices))
        mesh.vertices.foreach_get("co", coordinates)
    finally:
        evaluated.to_mesh_clear()
    return coordinates.reshape(-1, 3)[:, :2]


def _curve_owner(tree):
    """Where the tree's animation curves go: its action, or from 4.4 its slot's channel bag."""
    if tree.animation_data is None or tree.animation_data.action is None:
        tree.animation_data_create()
        action = bpy.data.actions.new(f"{tree.name}Action")
        tree.animation_data.action = action
        return new_curve_owner(action, tree, tree.name, id_type="NODETREE")
    action = tree.animation_data.action
    if not blender_version_at_least(SLOTTED_ACTIONS_VERSION):
        return action
    from bpy_extras import anim_utils

    return anim_utils.action_get_channelbag_for_slot(action, tree.animation_data.action_slot)


def _write_keys(owner, socket, index: int, frames: np.ndarray, values: np.ndarray) -> None:
    """Keys the socket's default value at `frames`, replacing keys on those frames and keeping
    the curve's keys on other frames."""
    data_path = socket.path_from_id("default_value")
    frames = np.asarray(frames, dtype=float)
    values = np.asarray(values, dtype=float)
    existing = owner.fcurves.find(data_path, index=index)
    if existing is not None:
        keys = np.empty(2 * len(existing.keyframe_points), dtype=np.float32)
        existing.keyframe_points.foreach_get("co", keys)
        keys = keys.reshape(-1, 2)
        kept = keys[~np.isin(keys[:, 0], frames)]
        owner.fcurves.remove(existing)
        order = np.argsort(np.concatenate([kept[:, 0], frames]), kind="stable")
        frames = np.concatenate([kept[:, 0], frames])[order]
        values = np.concatenate([kept[:, 1], values])[order]
    add_keyed_curve(owner, data_path, index, frames, values)
