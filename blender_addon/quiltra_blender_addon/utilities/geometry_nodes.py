"""Geometry-node trees across Blender versions: group sockets and the switch node's inputs."""

from __future__ import annotations

import bpy

from .blender_version import blender_version_at_least

# From 4.1 the switch node has one boolean and one False/True pair for its chosen type; before,
# it has static sockets for every type and only the chosen type's ones are enabled.
SINGLE_SWITCH_SOCKETS_VERSION = (4, 1, 0)
# From 4.0 a group's sockets are declared on its interface.
NODE_TREE_INTERFACE_VERSION = (4, 0, 0)


def new_group_socket(tree, in_out: str, socket_type: str, name: str) -> None:
    """`in_out` is "INPUT" or "OUTPUT"; `socket_type` such as "NodeSocketGeometry"."""
    if blender_version_at_least(NODE_TREE_INTERFACE_VERSION):
        tree.interface.new_socket(name=name, in_out=in_out, socket_type=socket_type)
    elif in_out == "INPUT":
        tree.inputs.new(socket_type, name)
    else:
        tree.outputs.new(socket_type, name)


def add_geometry_nodes_modifier(obj, name: str):
    """A geometry-nodes modifier and a new tree, both named `name`, with a "Group Input" and a
    "Group Output" node that each carry a Geometry socket (nothing linked yet)."""
    tree = bpy.data.node_groups.new(name, "GeometryNodeTree")
    new_group_socket(tree, "INPUT", "NodeSocketGeometry", "Geometry")
    new_group_socket(tree, "OUTPUT", "NodeSocketGeometry", "Geometry")
    group_input = tree.nodes.new("NodeGroupInput")
    group_input.name = "Group Input"
    group_input.location = (-600, 0)
    group_output = tree.nodes.new("NodeGroupOutput")
    group_output.name = "Group Output"
    group_output.location = (600, 0)
    modifier = obj.modifiers.new(name=name, type="NODES")
    modifier.node_group = tree
    return modifier, tree


def new_switch_node(tree, input_type: str, name: str):
    node = tree.nodes.new("GeometryNodeSwitch")
    node.name = name
    node.input_type = input_type
    return node


def switch_sockets(node):
    """(the boolean input, the False input, the True input) of a switch node."""
    if blender_version_at_least(SINGLE_SWITCH_SOCKETS_VERSION):
        return node.inputs[0], node.inputs[1], node.inputs[2]
    enabled = [socket for socket in node.inputs if socket.enabled]
    boolean = next(socket for socket in enabled if socket.type == "BOOLEAN")
    false = next(socket for socket in enabled if socket.name == "False")
    true = next(socket for socket in enabled if socket.name == "True")
    return boolean, false, true


def switch_output(node):
    return next(socket for socket in node.outputs if socket.enabled)
