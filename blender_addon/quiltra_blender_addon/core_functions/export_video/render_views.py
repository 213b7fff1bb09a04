"""Where each render camera stands so the whole take fits its frame (no bpy).

A view's camera stands on one side of the origin at distance D and looks back at it. D is the
smallest distance at which every corner of the markers' bounding box lies inside the view's field
of view narrowed by its margin, measured along that view's own horizontal, vertical and depth
axes.
"""

from __future__ import annotations

import math
from typing import Tuple

import numpy as np

from ...utilities.vector_maths import euler_xyz_matrix
from .export_profiles import LENS_FOVS

# Empties that are no markers: they would stretch the bounds.
BOUNDS_EXCLUDED_EMPTIES = ("quiltra_origin_axes", "world_origin", "center_of_mass_data_parent",
                           "head")

# view: (unit direction from the origin to the camera, rotation as Euler XYZ in degrees).
VIEW_PLACEMENTS = {
    "Front": ((0.0, -1.0, 0.0), (90.0, 0.0, 0.0)),
    "Left": ((1.0, 0.0, 0.0), (90.0, 0.0, 90.0)),
    "Right": ((-1.0, 0.0, 0.0), (90.0, 0.0, -90.0)),
    "Back": ((0.0, 1.0, 0.0), (90.0, 0.0, 180.0)),
    "Top": ((0.0, 0.0, 1.0), (0.0, 0.0, 0.0)),
}


def marker_bounds(positions: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Lowest and highest x, y, z of positions (... x 3, metres) and of the origin."""
    points = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
    lowest, highest = np.zeros(3), np.zeros(3)
    for axis in range(3):
        values = points[:, axis][np.isfinite(points[:, axis])]
        if len(values):
            lowest[axis] = min(0.0, values.min())
            highest[axis] = max(0.0, values.max())
    return lowest, highest


def view_half_angle_tangents(resolution_x: int, resolution_y: int,
                             view_margin: float) -> Tuple[float, float]:
    """Tangents of the horizontal and vertical half fields of view, narrowed by the margin.

    The 50 mm lens's wide field spans the frame's longer side (Blender's automatic sensor fit);
    the shorter side's follows from the aspect ratio.
    """
    wide = math.tan(math.radians(LENS_FOVS["50mm"]["horizontal_fov"]) / 2.0)
    longer = max(resolution_x, resolution_y)
    half_x = math.atan(wide * resolution_x / longer)
    half_y = math.atan(wide * resolution_y / longer)
    keep = 1.0 - view_margin
    return math.tan(half_x * keep), math.tan(half_y * keep)


def camera_placement(view: str, lowest, highest, camera: dict):
    """(location, rotation in degrees) of the view's camera for the bounds; `camera` holds the
    view's `resolution_x`, `resolution_y` and `view_margin`."""
    if view not in VIEW_PLACEMENTS:
        raise ValueError(f"Unknown view '{view}': views are {', '.join(VIEW_PLACEMENTS)}")
    direction, rotation = VIEW_PLACEMENTS[view]
    direction = np.array(direction)
    lowest, highest = np.asarray(lowest, dtype=float), np.asarray(highest, dtype=float)
    # Side views stand at the bounds' mid-height, the top view above the origin.
    centre = np.zeros(3)
    if view != "Top":
        centre[2] = highest[2] - (highest[2] - lowest[2]) / 2.0
    axes = euler_xyz_matrix(np.radians(rotation))
    right, up = axes[:, 0], axes[:, 1]
    tan_x, tan_y = view_half_angle_tangents(camera["resolution_x"], camera["resolution_y"],
                                            camera["view_margin"])
    corners = np.array(np.meshgrid(*zip(lowest, highest), indexing="ij")).reshape(3, -1).T
    relative = corners - centre
    # A corner at depth D - r.direction fits when |r.right| <= tan_x * depth, and so for up.
    needed = np.maximum(np.abs(relative @ right) / tan_x, np.abs(relative @ up) / tan_y)
    distance = float(np.max(needed + relative @ direction))
    return tuple(centre + distance * direction), rotation
