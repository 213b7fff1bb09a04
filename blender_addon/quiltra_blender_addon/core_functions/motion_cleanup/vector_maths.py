"""Row-wise vector maths for the motion clean-up (no bpy): arrays of shape (..., 3)."""

from __future__ import annotations

import numpy as np

from ...utilities.vector_maths import ZERO_SQUARED_LENGTH, dot, unit

# |cos| this close to 1 counts as parallel (same or opposite direction).
PARALLEL_TOLERANCE = 1e-12


def rotate_about_axis(v: np.ndarray, axis_unit: np.ndarray, angle: np.ndarray) -> np.ndarray:
    """v rotated by `angle` radians (right-hand rule) about unit axes (Rodrigues' formula); a zero
    axis leaves v unchanged."""
    angle = np.asarray(angle, dtype=np.float64)[..., None]
    cos, sin = np.cos(angle), np.sin(angle)
    return (v * cos + np.cross(axis_unit, v) * sin
            + axis_unit * dot(axis_unit, v)[..., None] * (1.0 - cos)
            + v * (1.0 - cos) * (dot(axis_unit, axis_unit)[..., None] == 0.0))


def rotation_matrices(axis_unit: np.ndarray, angle: np.ndarray) -> np.ndarray:
    """(..., 3, 3) rotations by `angle` radians about unit axes; a zero axis gives the identity."""
    axis_unit = np.asarray(axis_unit, dtype=np.float64)
    identity = np.broadcast_to(np.eye(3), axis_unit.shape[:-1] + (3, 3))
    # Column j is the rotated j-th basis vector.
    return np.stack([rotate_about_axis(identity[..., :, j], axis_unit, angle)
                     for j in range(3)], axis=-1)


def _perpendicular_unit(a: np.ndarray) -> np.ndarray:
    """A unit vector perpendicular to each a (a zero a gives x)."""
    along_x = np.abs(unit(a)[..., 0]) > 0.9
    helper = np.where(along_x[..., None], [0.0, 1.0, 0.0], [1.0, 0.0, 0.0])
    perpendicular = unit(np.cross(a, helper))
    return np.where((dot(a, a) > ZERO_SQUARED_LENGTH)[..., None], perpendicular, [1.0, 0.0, 0.0])


def apply_shortest_rotation(a: np.ndarray, b: np.ndarray, v: np.ndarray) -> np.ndarray:
    """v turned by the shortest rotation that takes direction a onto direction b.

    None where a has zero length or a and b point the same way; a half turn about an axis
    perpendicular to a where they point in opposite directions or b has zero length.
    """
    a_unit, b_unit = unit(a), unit(b)
    cos = dot(a_unit, b_unit)
    a_zero = dot(a, a) <= ZERO_SQUARED_LENGTH
    b_zero = dot(b, b) <= ZERO_SQUARED_LENGTH
    half_turn = (~a_zero) & (b_zero | (cos <= -1.0 + PARALLEL_TOLERANCE))
    same = a_zero | ((~b_zero) & (cos >= 1.0 - PARALLEL_TOLERANCE))
    axis = unit(np.cross(a_unit, b_unit))
    turned = rotate_about_axis(v, axis, np.arccos(np.clip(cos, -1.0, 1.0)))
    n = _perpendicular_unit(a)
    flipped = 2.0 * n * dot(n, v)[..., None] - v
    return np.where(same[..., None], v, np.where(half_turn[..., None], flipped, turned))
