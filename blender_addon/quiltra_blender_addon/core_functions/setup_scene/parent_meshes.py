"""Gathers visual-aid objects under one hidden group parent of a recording's data parent."""

from __future__ import annotations

from typing import Mapping

import bpy

from ...utilities.selection import deselect_all
from ..motion_cleanup.marker_table import base_marker_name


def _group_parent(data_parent_empty, parent: str):
    """The data parent's child named `parent` (Blender may have suffixed it), else a new ARROWS
    empty at the origin. Looking among the children keeps each recording's own group parent."""
    for child in data_parent_empty.children:
        if base_marker_name(child.name) == parent:
            return child
    group = bpy.data.objects.new(parent, None)
    group.empty_display_type = "ARROWS"
    bpy.context.collection.objects.link(group)
    return group


def parent_meshes(data_parent_empty, parent: str, meshes: Mapping[str, object]) -> None:
    """Every object of `meshes` becomes a child of the group parent, staying where it is; the
    group parent hangs under the data parent, hidden."""
    deselect_all()
    group = _group_parent(data_parent_empty, parent)
    inverse = group.matrix_world.inverted()
    for obj in meshes.values():
        obj.parent = group
        obj.matrix_parent_inverse = inverse
    group.parent = data_parent_empty
    group.hide_set(True)
    deselect_all()
