"""The centre-of-mass sphere: hangs under the centre-of-mass empty and follows it."""

from __future__ import annotations

from .materials import create_checkerboard_material
from .primitives import new_mesh_object, uv_sphere

CENTER_OF_MASS_MESH_NAME = "center_of_mass_mesh"
CENTER_OF_MASS_MATERIAL_NAME = "center_of_mass_material"
CENTER_OF_MASS_SPHERE_RADIUS = 0.05


def create_center_of_mass_mesh(parent_object, center_of_mass_empty):
    """`parent_object` (the data parent) is not used: the sphere's parent is the empty itself."""
    # The UV sphere primitive's geometry, in a new object (so that a second load's sphere
    # gets the suffix instead of taking the name from the first).
    sphere = new_mesh_object(CENTER_OF_MASS_MESH_NAME, uv_sphere(CENTER_OF_MASS_SPHERE_RADIUS),
                             parent=center_of_mass_empty)
    copy_location = sphere.constraints.new(type="COPY_LOCATION")
    copy_location.target = center_of_mass_empty
    material = create_checkerboard_material(CENTER_OF_MASS_MATERIAL_NAME,
                                            color1=(0.0, 0.5, 1.0, 1.0),
                                            color2=(1.0, 0.0, 1.0, 1.0), square_scale=2,
                                            roughness=0.5, metallic=0.0)
    sphere.data.materials.append(material)
    sphere.active_material_index = len(sphere.data.materials) - 1
    return sphere
