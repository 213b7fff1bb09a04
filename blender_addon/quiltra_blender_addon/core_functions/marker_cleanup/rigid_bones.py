"""Rigid bones: every bone keeps its median length in every frame where it was measured.

Each bone's correction is computed from the input positions and added, frame by frame, to its tail
marker and the whole subtree below it, so a parent's correction moves both ends of a child bone
alike. Nothing is written back to the handler before every correction succeeded.
"""

from __future__ import annotations

from typing import Dict, List

import numpy as np

from ...data_models.skeleton.bone_definitions import get_bone_definitions
from ...data_models.skeleton.mediapipe_hierarchy import get_mediapipe_hierarchy
from .bone_statistics import (calculate_body_dimensions, calculate_bone_length_statistics,
                              log_bone_statistics, trajectory_named)


def marker_and_descendants(name: str, hierarchy: dict) -> List[str]:
    subtree, pending = [], [name]
    while pending:
        marker = pending.pop()
        subtree.append(marker)
        pending.extend(reversed(hierarchy.get(marker, {}).get("children", [])))
    return subtree


def translate_trajectory_and_its_children(name: str, delta: np.ndarray,
                                          trajectories: Dict[str, np.ndarray],
                                          hierarchy: dict) -> None:
    """Adds delta (frames x 3) to the marker and every descendant; all or none of them."""
    try:
        subtree = [trajectory_named(trajectories, marker)
                   for marker in marker_and_descendants(name, hierarchy)]
        for trajectory in subtree:
            trajectory += delta
    except Exception as e:
        print(f"Error while adjusting trajectory `{name}` and its children:")
        print(" error:")
        print(f" {e}")
        print(e)
        raise ValueError(f"Error while adjusting trajectory and its children: {e}") from e


def enforce_rigid_bodies(handler):
    print('Enforce "Rigid Bodies Assumption" by altering bone lengths to ensure they are the '
          'same length on each frame...')
    original = handler.trajectories
    updated = {name: np.array(trajectory, dtype=np.float64)
               for name, trajectory in original.items()}
    hierarchy = get_mediapipe_hierarchy()
    bones = calculate_bone_length_statistics(original, get_bone_definitions())
    log_bone_statistics(bones, type="original")

    for bone in bones.values():
        raw = np.asarray(bone.lengths, dtype=np.float64)
        measured = ~np.isnan(raw) & (raw != 0)
        if not measured.any():
            continue
        head = trajectory_named(original, bone.head)[measured]
        tail = trajectory_named(original, bone.tail)[measured]
        delta = np.zeros((raw.shape[0], 3))
        delta[measured] = ((tail - head) / raw[measured, np.newaxis]
                           * (bone.median - raw[measured])[:, np.newaxis])
        translate_trajectory_and_its_children(bone.tail, delta, updated, hierarchy)
    print("Bone lengths enforced successfully!")

    calculate_bone_length_statistics(updated, bones)
    log_bone_statistics(bones, type="updated")
    print("Updating quiltra data handler with the new trajectories...")
    for name, trajectory in updated.items():
        handler.set_trajectory(name, trajectory)
    handler.mark_processing_stage("enforced_rigid_bones", metadata={
        "bone_data": bones, "body_dimensions": calculate_body_dimensions(bones),
        "skeleton_hierarchy": get_mediapipe_hierarchy()})
    return handler
