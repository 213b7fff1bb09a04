"""Vector maths shared by the add-on's numeric code (no bpy): arrays of shape (..., 3)."""

from __future__ import annotations

import math

import numpy as np

# Squared lengths at or below this count as zero vectors.
ZERO_SQUARED_LENGTH = 1e-35


def dot(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.einsum("...i,...i->...", a, b)


def unit(v: np.ndarray) -> np.ndarray:
    """v divided by its length, or the zero vector where its squared length is not above 1e-35
    or is not a number."""
    v = np.asarray(v, dtype=np.float64)
    squared = dot(v, v)
    nonzero = squared > ZERO_SQUARED_LENGTH
    safe = np.where(nonzero, squared, 1.0)
    return np.where(nonzero[..., None], v / np.sqrt(safe)[..., None], 0.0)


def euler_xyz_matrix(rotation) -> np.ndarray:
    """Blender's XYZ Euler rotation (radians): about x first, then y, then z."""
    x, y, z = rotation
    cx, sx, cy, sy, cz, sz = math.cos(x), math.sin(x), math.cos(y), math.sin(y), math.cos(z), \
        math.sin(z)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def distance_from_line(points, line_start, line_end) -> np.ndarray:
    """Each point's distance from the line through line_start and line_end (its distance from
    line_start where the two coincide)."""
    offset = np.asarray(points, dtype=np.float64) - line_start
    direction = unit(np.asarray(line_end, dtype=np.float64) - line_start)
    across = offset - dot(offset, direction)[..., None] * direction
    return np.sqrt(dot(across, across))
