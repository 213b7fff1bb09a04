"""The centre-of-mass vertical projection: a small sphere on the ground below the centre of
mass whose material says whether it lies over the base of support."""

from __future__ import annotations

from enum import Enum

import bpy

from ...utilities.geometry_nodes import (
    add_geometry_nodes_modifier, new_switch_node, switch_output, switch_sockets)
from ...utilities.selection import deselect_all
from ..meshes.primitives import new_mesh_object, uv_sphere

COM_PROJECTION_MESH_NAME = "com_vertical_projection"
CENTER_OF_MASS_NAME = "center_of_mass"
PROJECTION_SPHERE_SCALE = 0.025
IN_OUT_BOS_SWITCH = "In-Out BOS Switch"
BOS_VISIBLE_SWITCH = "BOS Visible Switch"


class COMVerticalProjectionMaterial(Enum):
    """The projection's material slots, in order; each material is the object's name followed
    by the suffix."""
    NEUTRAL = "_Neutral"
    IN_BOS = "_In_BOS"
    OUT_BOS = "_Out_BOS"


def geometry_nodes_name(obj) -> str:
    return f"Geometry Nodes_{obj.name}"


def add_com_vertical_projection(data_parent_empty, neutral_color, in_bos_color, out_bos_color):
    """The new projection, or None when the data parent already has one."""
    deselect_all()
    if any(COM_PROJECTION_MESH_NAME in child.name for child in data_parent_empty.children):
        print("COM Vertical Projection already exists, returning...")
        return None
    projection = new_mesh_object(COM_PROJECTION_MESH_NAME, uv_sphere(1.0),
                                 parent=data_parent_empty)
    projection.scale = (PROJECTION_SPHERE_SCALE,) * 3
    constraint = projection.constraints.new(type="COPY_LOCATION")
    targets = [child for child in data_parent_empty.children
               if CENTER_OF_MASS_NAME in child.name and "mesh" not in child.name]
    if targets:
        constraint.target = targets[-1]
    constraint.use_z = False  # follows in x and y, stays on the ground
    create_com_vertical_projection_materials(projection, neutral_color, in_bos_color,
                                             out_bos_color)
    return projection


def create_com_vertical_projection_materials(com_projection_mesh, neutral_color, in_bos_color,
                                             out_bos_color):
    colors = {COMVerticalProjectionMaterial.NEUTRAL: neutral_color,
              COMVerticalProjectionMaterial.IN_BOS: in_bos_color,
              COMVerticalProjectionMaterial.OUT_BOS: out_bos_color}
    materials = {}
    for kind, color in colors.items():
        material = bpy.data.materials.new(name=com_projection_mesh.name + kind.value)
        material.use_nodes = True
        material.node_tree.nodes["Principled BSDF"].inputs[0].default_value = tuple(color)
        material.diffuse_color = tuple(color)
        com_projection_mesh.data.materials.append(material)
        materials[kind] = material

    _, tree = add_geometry_nodes_modifier(com_projection_mesh,
                                          geometry_nodes_name(com_projection_mesh))
    nodes, links = tree.nodes, tree.links
    material_nodes = {}
    for row, (kind, label) in enumerate(((COMVerticalProjectionMaterial.NEUTRAL, "Neutral"),
                                         (COMVerticalProjectionMaterial.IN_BOS, "In BOS"),
                                         (COMVerticalProjectionMaterial.OUT_BOS, "Out BOS"))):
        node = nodes.new("GeometryNodeInputMaterial")
        node.name = node.label = f"Material {label}"
        node.material = materials[kind]
        node.location = (-400, -150 - 120 * row)
        material_nodes[kind] = node

    in_out = new_switch_node(tree, "MATERIAL", IN_OUT_BOS_SWITCH)
    in_out.location = (-150, -250)
    _, out_input, in_input = switch_sockets(in_out)
    links.new(material_nodes[COMVerticalProjectionMaterial.OUT_BOS].outputs[0], out_input)
    links.new(material_nodes[COMVerticalProjectionMaterial.IN_BOS].outputs[0], in_input)

    visible = new_switch_node(tree, "MATERIAL", BOS_VISIBLE_SWITCH)
    visible.location = (100, -150)
    _, neutral_input, bos_input = switch_sockets(visible)
    links.new(material_nodes[COMVerticalProjectionMaterial.NEUTRAL].outputs[0], neutral_input)
    links.new(switch_output(in_out), bos_input)

    set_material = nodes.new("GeometryNodeSetMaterial")
    set_material.location = (350, 0)
    links.new(nodes["Group Input"].outputs[0], set_material.inputs["Geometry"])
    links.new(switch_output(visible), set_material.inputs["Material"])
    links.new(set_material.outputs[0], nodes["Group Output"].inputs[0])
