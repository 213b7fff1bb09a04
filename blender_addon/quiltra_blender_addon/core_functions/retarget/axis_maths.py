"""Axis conventions of rigs and the roll that lines a target bone's x axis up with its source's
(no bpy). Vectors are in armature space; angles are radians."""

from __future__ import annotations

from typing import Sequence, Tuple

import numpy as np

AXIS_CONVENTIONS = ("x", "y", "z", "-x", "-y", "-z")


def _component_and_sign(convention: str) -> Tuple[int, float]:
    if convention not in AXIS_CONVENTIONS:
        raise ValueError(f"Invalid axis convention: {convention}")
    return "xyz".index(convention[-1]), -1.0 if convention.startswith("-") else 1.0


def adjust_axis(vector: Sequence[float], conventions: Sequence[str]) -> np.ndarray:
    """The vector re-expressed in a convention: component c is the named component of the
    vector, negated for the minus forms (conventions for x, y and z in that order)."""
    vector = np.asarray(vector, dtype=np.float64)
    adjusted = np.empty(3)
    for axis, convention in enumerate(conventions):
        component, sign = _component_and_sign(convention)
        adjusted[axis] = sign * vector[component]
    return adjusted


def roll_alignment_angle(source_x: Sequence[float], target_x: Sequence[float],
                         target_y: Sequence[float]) -> float:
    """The unsigned angle from the target's x axis to the source's, negative when their cross
    product points against the target's y axis."""
    source_x, target_x = np.asarray(source_x, float), np.asarray(target_x, float)
    lengths = np.linalg.norm(source_x) * np.linalg.norm(target_x)
    if lengths == 0:
        return 0.0
    angle = float(np.arccos(np.clip(np.dot(source_x, target_x) / lengths, -1.0, 1.0)))
    if np.dot(np.cross(target_x, source_x), target_y) < 0:
        angle = -angle
    return angle
