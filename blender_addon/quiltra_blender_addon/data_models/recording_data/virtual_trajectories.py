"""Virtual markers: weighted sums of body markers (frames x 3, metres)."""

from __future__ import annotations

from typing import Dict, List, Sequence

import numpy as np

from .trajectory_names import get_media_pipe_virtual_trajectory_definition


def validate_marker_definitions(definitions: dict) -> None:
    for virtual_marker_name, definition in definitions.items():
        names = definition["marker_names"]
        weights = definition["marker_weights"]
        if len(names) != len(weights):
            raise ValueError("marker_names and marker_weights must be the same length for "
                             f"virtual marker {virtual_marker_name}")
        if sum(weights) != 1:
            raise ValueError(
                f"marker_weights must sum to 1 for virtual marker {virtual_marker_name}")


def calculate_virtual_trajectory(all_trajectories: np.ndarray, all_names: Sequence[str],
                                 component_names: Sequence[str],
                                 weights: Sequence[float]) -> np.ndarray:
    """Sum of weighted markers, accumulated in 32-bit floats; a NaN input gives a NaN coordinate."""
    try:
        trajectory = np.zeros((all_trajectories.shape[0], 3), dtype=np.float32)
        for name, weight in zip(component_names, weights):
            if name not in all_names:
                raise ValueError(f"Trajectory {name} not found in trajectory names list")
            trajectory += all_trajectories[:, list(all_names).index(name), :] * weight
        return trajectory
    except Exception as e:
        print(f"Error calculating virtual marker trajectory: {e}")
        print(e)
        raise


def calculate_virtual_trajectories(body_frame_name_xyz: np.ndarray,
                                   body_names: List[str]) -> Dict[str, np.ndarray]:
    """The virtual markers whose names are not yet body markers, in table order."""
    print("Creating virtual markers...")
    definitions = get_media_pipe_virtual_trajectory_definition()
    validate_marker_definitions(definitions)
    frames = body_frame_name_xyz.shape[0]
    result = {}
    for name, definition in definitions.items():
        trajectory = calculate_virtual_trajectory(body_frame_name_xyz, body_names,
                                                  definition["marker_names"],
                                                  definition["marker_weights"])
        if name in body_names:
            continue
        if trajectory.shape != (frames, 3):
            raise ValueError(f"Virtual marker {name} has shape {trajectory.shape} but should have "
                             f"shape ({frames}, 3)")
        result[name] = trajectory
    return result
