"""Mesh objects made from BMesh primitives, without operator calls."""

from __future__ import annotations

import bmesh
import bpy


def new_mesh_object(name: str, build_geometry, parent=None, location=(0.0, 0.0, 0.0)):
    """An object named `name` (Blender suffixes a taken name) whose mesh `build_geometry(bmesh)`
    fills, linked to the active collection, parented directly to `parent` when given."""
    mesh = bpy.data.meshes.new(name)
    geometry = bmesh.new()
    try:
        build_geometry(geometry)
        geometry.to_mesh(mesh)
    finally:
        geometry.free()
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.collection.objects.link(obj)
    obj.location = location
    if parent is not None:
        obj.parent = parent
    return obj


def uv_sphere(radius: float):
    """Geometry of Blender's UV sphere primitive: 32 segments, 16 rings."""
    return lambda geometry: bmesh.ops.create_uvsphere(geometry, u_segments=32, v_segments=16,
                                                      radius=radius)


def plane(size: float = 2.0):
    """Geometry of Blender's plane primitive: one square face `size` across, at the origin."""
    return lambda geometry: bmesh.ops.create_grid(geometry, x_segments=1, y_segments=1,
                                                  size=size / 2)
