"""The centre-of-mass sphere: hangs under the centre-of-mass empty and follows it."""

from __future__ import annotations

import bpy

from .materials import create_checkerboard_material

CENTER_OF_MASS_MESH_NAME = "center_of_mass_mesh"
CENTER_OF_MASS_MATERIAL_NAME = "center_of_mass_material"
CENTER_OF_MASS_SPHERE_RADIUS = 0.05


def create_center_of_mass_mesh(parent_object, center_of_mass_empty):
    """`parent_object` (the data parent) is not used: the sphere's parent is the empty itself."""
    bpy.ops.mesh.primitive_uv_sphere_add(radius=CENTER_OF_MASS_SPHERE_RADIUS,
                                         enter_editmode=False, align="WORLD",
                                         location=(0.0, 0.0, 0.0), scale=(1.0, 1.0, 1.0))
    sphere = bpy.context.active_object
    sphere.name = CENTER_OF_MASS_MESH_NAME
    sphere.parent = center_of_mass_empty
    copy_location = sphere.constraints.new(type="COPY_LOCATION")
    copy_location.target = center_of_mass_empty
    material = create_checkerboard_material(CENTER_OF_MASS_MATERIAL_NAME,
                                            color1=(0.0, 0.5, 1.0, 1.0),
                                            color2=(1.0, 0.0, 1.0, 1.0), square_scale=2,
                                            roughness=0.5, metallic=0.0)
    sphere.data.materials.append(material)
    sphere.active_material_index = len(sphere.data.materials) - 1
    return sphere
