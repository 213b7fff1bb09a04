"""Ground alignment: the feet's centre at a quiet frame becomes the origin, +z up, left along +x.

The frame is one in which every foot marker moves, but as little as possible. A degenerate or
missing foot at that frame fails one of the frame checks before any data changes.
"""

from __future__ import annotations

import warnings
from typing import Mapping

import numpy as np

from ...utilities.vector_maths import unit

FOOT_REFERENCE_MARKERS = ("right_heel", "left_heel", "right_foot_index", "left_foot_index")

# Speeds at or below this are taken as standing still (10 x the spacing of reals at 1.0).
_STILL_SPEED = 10 * np.finfo(np.float64).eps


def _speeds(trajectory: np.ndarray) -> np.ndarray:
    """Frame-to-frame displacement; NaN at frame 0."""
    speeds = np.full(trajectory.shape[0], np.nan)
    speeds[1:] = np.linalg.norm(np.diff(trajectory, axis=0), axis=-1)
    return speeds


def estimate_good_frame(trajectories_with_error: Mapping[str, np.ndarray],
                        velocity_threshold: float = 0.1) -> int:
    """The frame in which every moving trajectory moves above its own low percentile of speed,
    with the lowest mean speed; ties go to the earliest frame."""
    speeds = np.array([_speeds(np.asarray(t)) for t in trajectories_with_error.values()])
    good = None
    for trajectory_speeds in speeds:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # an all-NaN trajectory
            threshold = np.nanpercentile(trajectory_speeds, velocity_threshold * 100)
        qualifying = (trajectory_speeds > threshold) & (trajectory_speeds > _STILL_SPEED)
        if not qualifying.any():
            continue
        good = qualifying if good is None else good & qualifying
    if good is None:
        raise ValueError("No good frames found! Please check your data.")
    if not good.any():
        raise ValueError("No frame in which every moving trajectory moves! Please check your "
                         "data.")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mean_speeds = np.nanmean(speeds, axis=0)
    candidates = np.flatnonzero(good)
    return int(candidates[np.argmin(mean_speeds[candidates])])


def _check(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def inertial_frame_rotation(center: np.ndarray, toes: np.ndarray, left_foot: np.ndarray
                            ) -> np.ndarray:
    """Rows x, y, z: z normal to the feet's plane, x toward the subject's left."""
    toward_right = center - left_foot
    toward_toes = toes - center
    z_hat = unit(np.cross(toward_right, toward_toes))
    y_hat = unit(np.cross(toward_right, z_hat))
    x_hat = unit(np.cross(y_hat, z_hat))
    rotation = np.array([x_hat, y_hat, z_hat])
    with np.errstate(invalid="ignore"):
        determinant = np.linalg.det(rotation)
    checks = [
        (np.linalg.norm(x_hat), 1.0, "x_hat is not normalized"),
        (np.linalg.norm(y_hat), 1.0, "y_hat is not normalized"),
        (np.linalg.norm(z_hat), 1.0, "z_hat is not normalized"),
        (np.dot(z_hat, y_hat), 0.0, "z_hat is not orthogonal to y_hat"),
        (np.dot(z_hat, x_hat), 0.0, "z_hat is not orthogonal to x_hat"),
        (np.dot(y_hat, x_hat), 0.0, "y_hat is not orthogonal to x_hat"),
        (np.cross(x_hat, y_hat), z_hat, "Vectors do not follow right-hand rule"),
        (rotation @ x_hat, [1, 0, 0], "x_hat is not rotated to [1, 0, 0]"),
        (rotation @ y_hat, [0, 1, 0], "y_hat is not rotated to [0, 1, 0]"),
        (rotation @ z_hat, [0, 0, 1], "z_hat is not rotated to [0, 0, 1]"),
        (determinant, 1.0, "rotation matrix is not a rotation matrix"),
    ]
    for value, expected, message in checks:
        _check(np.allclose(value, expected, rtol=1e-5, atol=1e-8), message)
    return rotation


def put_skeleton_on_ground(handler) -> None:
    feet = handler.get_trajectories(list(FOOT_REFERENCE_MARKERS))
    good_frame = estimate_good_frame(feet)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a missing point at the good frame
        center = np.nanmean([feet[name][good_frame] for name in FOOT_REFERENCE_MARKERS], axis=0)
        toes = np.nanmean([feet["left_foot_index"][good_frame],
                           feet["right_foot_index"][good_frame]], axis=0)
        left_foot = np.nanmean([feet["left_heel"][good_frame],
                                feet["left_foot_index"][good_frame]], axis=0)
    rotation = inertial_frame_rotation(center, toes, left_foot)

    handler.translate(-center)
    handler.mark_processing_stage("translated_to_origin",
                                  metadata={"original_origin_reference": center.tolist()})
    handler.rotate(rotation)
    handler.mark_processing_stage("rotated_to_inertial_reference_frame",
                                  metadata={"rotation_matrix": rotation.tolist()})
    print("Finished putting quiltra data in inertial reference frame.")
    print(" quiltra_data(after):")
    print(handler)
