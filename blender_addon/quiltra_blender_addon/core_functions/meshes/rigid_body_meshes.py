"""Rigid-body bone meshes: one prism-and-sphere mesh per measured bone, held on its two marker
empties by constraints (its base on the head marker, its axis towards the tail marker).

Sizes are metres. A mesh is built for a bone of length L as a prism L long of radius 0.035 L
along local +Z from the origin, joined with a sphere of radius 0.075 L at the origin, narrowed
along local X by the head marker's squish. The geometry is made in one BMesh per mesh (the
cone and ico-sphere primitives' own geometry), not by operator calls per bone.
"""

from __future__ import annotations

import math
from typing import Mapping

import bmesh
import bpy
import numpy as np
from mathutils import Matrix

from ...data_models.skeleton.mediapipe_hierarchy import get_mediapipe_hierarchy
from ...utilities.selection import deselect_all
from .bone_mesh_style import get_bone_mesh_color_and_squish
from .materials import create_material
from .primitives import new_mesh_object

CONE_VERTICES = 8
CONE_RADIUS = 0.035
CONE_DEPTH = 1.0
JOINT_SPHERE_SUBDIVISIONS = 2
JOINT_SPHERE_RADIUS = 0.075


def _new_mesh_object(name: str, build_geometry, color):
    """An object at the origin in the active collection; its one material is "<name>_material"."""
    obj = new_mesh_object(name, build_geometry)
    obj.data.materials.append(create_material(name=f"{name}_material", color=color))
    return obj


def _cone_geometry(geometry) -> None:
    # TRIFAN caps (a centre vertex on each); the bottom cap's centre is the origin.
    bmesh.ops.create_cone(geometry, cap_ends=True, cap_tris=True, segments=CONE_VERTICES,
                          radius1=CONE_RADIUS, radius2=CONE_RADIUS, depth=CONE_DEPTH,
                          matrix=Matrix.Translation((0.0, 0.0, CONE_DEPTH / 2)))


def _joint_sphere_geometry(geometry) -> None:
    bmesh.ops.create_icosphere(geometry, subdivisions=JOINT_SPHERE_SUBDIVISIONS,
                               radius=JOINT_SPHERE_RADIUS)


def make_cone_mesh(name: str, color):
    return _new_mesh_object(name, _cone_geometry, color)


def make_joint_sphere_mesh(name: str, color):
    return _new_mesh_object(name, _joint_sphere_geometry, color)


def make_bone_mesh(name: str, joint_color, cone_color, axis_visible: bool, squish_scale,
                   length: float):
    """The joined, scaled mesh object at the origin, without constraints: the prism's mesh with
    the sphere's geometry and material joined into it."""
    prism = make_cone_mesh(f"{name}_cone_mesh", cone_color)
    sphere = make_joint_sphere_mesh(f"{name}_joint_sphere_mesh", joint_color)
    _join_into(prism, sphere)
    mesh = prism.data
    mesh.name = name
    # A new object, not a rename: renaming onto a taken name would take the name from the
    # object that holds it, while a new object gets the next free suffix.
    bpy.data.objects.remove(prism, do_unlink=True)
    bone_mesh = bpy.data.objects.new(name, mesh)
    bpy.context.collection.objects.link(bone_mesh)
    bone_mesh.show_axis = axis_visible
    _scale_vertices(mesh, np.asarray(squish_scale, dtype=np.float64) * length)
    return bone_mesh


def _join_into(target, other) -> None:
    """Appends `other`'s geometry and materials to `target` and removes `other` (both at the
    origin, unscaled)."""
    target_mesh, other_mesh = target.data, other.data
    faces_before = len(target_mesh.polygons)
    material_offset = len(target_mesh.materials)
    geometry = bmesh.new()
    try:
        geometry.from_mesh(target_mesh)
        geometry.from_mesh(other_mesh)
        geometry.to_mesh(target_mesh)
    finally:
        geometry.free()
    for material in other_mesh.materials:
        target_mesh.materials.append(material)
    indices = np.zeros(len(target_mesh.polygons), dtype=np.int32)
    target_mesh.polygons.foreach_get("material_index", indices)
    indices[faces_before:] += material_offset
    target_mesh.polygons.foreach_set("material_index", indices)
    bpy.data.objects.remove(other, do_unlink=True)
    bpy.data.meshes.remove(other_mesh)


def _scale_vertices(mesh, scale: np.ndarray) -> None:
    coordinates = np.empty(3 * len(mesh.vertices), dtype=np.float64)
    mesh.vertices.foreach_get("co", coordinates)
    mesh.vertices.foreach_set("co", (coordinates.reshape(-1, 3) * scale).ravel())
    mesh.update()


def _flat_empties(empties: Mapping) -> dict:
    flat = dict(empties["body"])
    for side in ("right", "left"):
        flat.update(empties["hands"][side])
    flat.update(empties["other"]["center_of_mass"])
    return flat


def _bone_field(record, name: str):
    return record[name] if isinstance(record, Mapping) else getattr(record, name)


def put_rigid_body_meshes_on_empties(empties, bone_data, parent_empty) -> None:
    """One mesh per bone of `bone_data` that links a hierarchy parent marker to its child.

    A bone without a measured length (NaN median) gets no mesh and one printed line.
    """
    markers = _flat_empties(empties)
    for parent_marker, entry in get_mediapipe_hierarchy().items():
        color, squish = get_bone_mesh_color_and_squish(parent_marker)
        for child_marker in entry["children"]:
            bone_name = next((name for name, record in bone_data.items()
                              if _bone_field(record, "head") == parent_marker
                              and _bone_field(record, "tail") == child_marker), None)
            if bone_name is None:
                continue
            median = float(_bone_field(bone_data[bone_name], "median"))
            if not math.isfinite(median):
                print(f"Skipped bone mesh for {bone_name}: no measured length from "
                      f"{parent_marker} to {child_marker}")
                continue
            print(f"Created bone mesh for {parent_marker}: Segment length to {child_marker} "
                  f"is {median:.3f}m")
            mesh = make_bone_mesh(f"{parent_marker}_bone_mesh", joint_color=color,
                                  cone_color=color, axis_visible=False, squish_scale=squish,
                                  length=median)
            copy_location = mesh.constraints.new(type="COPY_LOCATION")
            copy_location.target = markers[parent_marker]
            damped_track = mesh.constraints.new(type="DAMPED_TRACK")
            damped_track.target = markers[child_marker]
            damped_track.track_axis = "TRACK_Z"
            mesh.parent = parent_empty


def create_rigid_body_meshes(rig, parent_object, bone_data, empties):
    """Builds every bone mesh under `parent_object`; returns the rig untouched."""
    try:
        if not empties:
            print("Must provide empties for custom body mesh")
            raise ValueError("Must provide empties for custom body mesh")
        put_rigid_body_meshes_on_empties(empties, bone_data, parent_object)
        deselect_all()
        print("Body mesh added successfully.")
        return rig
    except Exception as e:
        print(f"Failed to attach mesh to rig: {type(e).__name__}: {e}")
        print(e)
        raise
