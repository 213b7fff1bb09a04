"""The ground plane of the scene set-up: a plane at z = 0 large enough for the whole take."""

from __future__ import annotations

import traceback

import bpy
import numpy as np

from ..meshes.materials import create_checkerboard_material

GROUND_PLANE_NAME = "ground_plane"
MINIMUM_GROUND_PLANE_SIZE_M = 10.0
CHECKER_SQUARE_EDGE_M = 0.5
GROUND_MATERIAL_NAME = "ground_checkerboard"


def ground_plane_size(center_of_mass_fr_xyz: np.ndarray) -> float:
    """Twice the larger horizontal extent of the centre of mass, at least 10 m.

    Frames with a missing centre of mass are left out; with none left the minimum size is used.
    """
    points = np.asarray(center_of_mass_fr_xyz, dtype=np.float64).reshape(-1, 3)
    points = points[~np.isnan(points[:, :2]).any(axis=1)]
    if points.size == 0:
        return MINIMUM_GROUND_PLANE_SIZE_M
    extent = np.max(points[:, :2], axis=0) - np.min(points[:, :2], axis=0)
    return max(2.0 * float(extent.max()), MINIMUM_GROUND_PLANE_SIZE_M)


def create_ground_plane(center_of_mass_fr_xyz: np.ndarray):
    print("Creating ground plane...")
    try:
        size = ground_plane_size(center_of_mass_fr_xyz)
        bpy.ops.mesh.primitive_plane_add(size=size, location=(0.0, 0.0, 0.0))
        plane = bpy.context.active_object
        plane.name = GROUND_PLANE_NAME
        # A material of this name from an earlier load is reused as it is.
        material = create_checkerboard_material(
            name=GROUND_MATERIAL_NAME, color1=(0.02, 0.02, 0.15, 1.0),
            color2=(0.01, 0.01, 0.08, 1.0), square_scale=size / CHECKER_SQUARE_EDGE_M,
            roughness=1.0, metallic=1.0)
        if plane.data.materials:
            plane.data.materials[0] = material
        else:
            plane.data.materials.append(material)
        print(f"Created ground plane: {size:.2f} m across, "
              f"{size / CHECKER_SQUARE_EDGE_M:.1f} checker squares of "
              f"{CHECKER_SQUARE_EDGE_M * 100:.0f} cm across")
        return plane
    except Exception as e:
        print(f"Failed to create ground plane: {e}")
        traceback.print_exc()
        raise
