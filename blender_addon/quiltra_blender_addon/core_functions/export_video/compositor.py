"""The main scene's compositor across Blender versions.

Before 5.0 the compositor is the scene's own node tree with a Composite node; from 5.0 it is a
compositor node group the scene points to, ending in a group output. The 5.x branch follows
Blender's 5.0 API and is not exercised by the tests, which run Blender 3.4.
"""

from __future__ import annotations

import bpy

from ...utilities.blender_version import blender_version_at_least

NODE_GROUP_COMPOSITOR_VERSION = (5, 0, 0)
COMPOSITOR_GROUP_NAME = "Compositor"


def _node_group_compositor() -> bool:
    return blender_version_at_least(NODE_GROUP_COMPOSITOR_VERSION)


def set_compositor_enabled(scene, enabled: bool) -> None:
    if not _node_group_compositor():
        scene.use_nodes = enabled
    scene.render.use_compositing = enabled


def compositor_tree(scene, create: bool = False):
    """The scene's compositor nodes, made when `create`; None when it has none."""
    if not _node_group_compositor():
        if create:
            scene.use_nodes = True
        return scene.node_tree
    tree = scene.compositing_node_group
    if tree is None and create:
        tree = bpy.data.node_groups.new(COMPOSITOR_GROUP_NAME, "CompositorNodeTree")
        scene.compositing_node_group = tree
    return tree


def new_output_node(tree):
    """The node whose first input is the final image."""
    if not _node_group_compositor():
        return tree.nodes.new("CompositorNodeComposite")
    if not any(item.item_type == "SOCKET" and item.in_out == "OUTPUT"
               for item in tree.interface.items_tree):
        tree.interface.new_socket(name="Image", in_out="OUTPUT", socket_type="NodeSocketColor")
    return tree.nodes.new("NodeGroupOutput")


def new_multiply_node(tree, color):
    """(node, first colour input, output) of a node multiplying its input by `color`."""
    if not _node_group_compositor():
        node = tree.nodes.new("CompositorNodeMixRGB")
        node.blend_type = "MULTIPLY"
        node.inputs[2].default_value = color
        return node, node.inputs[1], node.outputs[0]
    node = tree.nodes.new("ShaderNodeMix")
    node.data_type = "RGBA"
    node.blend_type = "MULTIPLY"
    node.inputs["B_Color"].default_value = color
    return node, node.inputs["A_Color"], node.outputs["Result_Color"]


def set_scale_space(node, space: str) -> None:
    """Scale nodes keep their space as a property before 5.0 and as a menu input from 5.0."""
    if hasattr(node, "space"):
        node.space = space
    else:
        node.inputs["Type"].default_value = space.replace("_", " ").title()
