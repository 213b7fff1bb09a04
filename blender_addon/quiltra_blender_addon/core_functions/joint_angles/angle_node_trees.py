"""Geometry-node trees of the joint-angle arcs and texts, and the drivers that feed them.

Lengths arrive in centimetres and are set in metres. Each object's modifier and its tree are both
named "Geometry Nodes_" followed by the object's name.
"""

from __future__ import annotations

import bpy

from ...utilities.blender_version import blender_version_at_least

# Node-group sockets moved from `inputs`/`outputs` to `interface` in Blender 4.0.
_TREE_INTERFACE_VERSION = (4, 0, 0)
ARC_RESOLUTION = 32


def new_geometry_nodes_tree(obj):
    """A new geometry-nodes modifier with a new tree whose output is the object's geometry."""
    name = f"Geometry Nodes_{obj.name}"
    modifier = obj.modifiers.new(name, "NODES")
    tree = bpy.data.node_groups.new(name, "GeometryNodeTree")
    if blender_version_at_least(_TREE_INTERFACE_VERSION):
        tree.interface.new_socket(name="Geometry", in_out="OUTPUT",
                                  socket_type="NodeSocketGeometry")
    else:
        tree.outputs.new("NodeSocketGeometry", "Geometry")
    modifier.node_group = tree
    return tree


def _chain(tree, links) -> None:
    """links: (node, output socket, next node, its input socket) in the order of the flow."""
    for source, output, target, input_ in links:
        tree.links.new(source.outputs[output], target.inputs[input_])


def _material_setter(tree, material):
    material_node = tree.nodes.new("GeometryNodeInputMaterial")
    material_node.name = "Material"
    material_node.material = material
    setter = tree.nodes.new("GeometryNodeSetMaterial")
    tree.links.new(material_node.outputs["Material"], setter.inputs["Material"])
    return setter


def _group_output(tree):
    output = tree.nodes.new("NodeGroupOutput")
    output.name = "Group Output"
    return output


def build_arc_tree(tree, material, angle_radius_cm: float):
    """Arc -> fill curve -> set material -> output; returns the arc node."""
    arc = tree.nodes.new("GeometryNodeCurveArc")
    arc.name = "Arc"
    arc.inputs["Resolution"].default_value = ARC_RESOLUTION
    arc.inputs["Radius"].default_value = angle_radius_cm / 100
    arc.inputs["Connect Center"].default_value = True
    fill = tree.nodes.new("GeometryNodeFillCurve")
    setter = _material_setter(tree, material)
    _chain(tree, [(arc, "Curve", fill, "Curve"), (fill, "Mesh", setter, "Geometry"),
                  (setter, "Geometry", _group_output(tree), 0)])
    return arc


def build_text_tree(tree, material, text_size_cm: float, local_x_offset_cm: float,
                    local_y_offset_cm: float):
    """Value to string -> string to curves -> fill -> set material -> transform -> output;
    returns the value-to-string node."""
    to_string = tree.nodes.new("FunctionNodeValueToString")
    to_string.name = "Value to String"
    to_curves = tree.nodes.new("GeometryNodeStringToCurves")
    to_curves.inputs["Size"].default_value = text_size_cm / 100
    fill = tree.nodes.new("GeometryNodeFillCurve")
    fill.mute = False
    setter = _material_setter(tree, material)
    transform = tree.nodes.new("GeometryNodeTransform")
    transform.inputs["Translation"].default_value = (local_x_offset_cm / 100,
                                                     local_y_offset_cm / 100, 0.0)
    _chain(tree, [(to_string, "String", to_curves, "String"),
                  (to_curves, "Curve Instances", fill, "Curve"),
                  (fill, "Mesh", setter, "Geometry"), (setter, "Geometry", transform, "Geometry"),
                  (transform, "Geometry", _group_output(tree), 0)])
    return to_string


def drive_socket_from_property(socket, obj, property_name: str, variable_name: str) -> None:
    """The socket's value follows the object's custom property (an AVERAGE of one variable)."""
    driver = socket.driver_add("default_value").driver
    driver.type = "AVERAGE"
    variable = driver.variables.new()
    variable.name = variable_name
    variable.type = "SINGLE_PROP"
    target = variable.targets[0]
    target.id_type = "OBJECT"
    target.id = obj
    target.data_path = f'["{property_name}"]'
