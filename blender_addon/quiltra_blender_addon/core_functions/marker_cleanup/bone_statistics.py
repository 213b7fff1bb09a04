"""Per-frame bone lengths with their median and spread, the printed table and body dimensions.

Lengths are metres (the table prints centimetres); a length is NaN in frames where either marker
is missing.
"""

from __future__ import annotations

import math
from typing import Dict, Mapping

import numpy as np

from ...data_models.skeleton.bone_definitions import BoneDefinition, BoneLengths


def trajectory_named(trajectories: Mapping[str, np.ndarray], name: str) -> np.ndarray:
    """A marker's frames x 3 positions; the handler's not-found error when the data lacks it."""
    try:
        return trajectories[name]
    except KeyError:
        raise ValueError(f"Trajectory {name} not found.") from None


def bone_lengths(trajectories: Mapping[str, np.ndarray], bone: BoneDefinition) -> np.ndarray:
    head = trajectory_named(trajectories, bone.head)
    tail = trajectory_named(trajectories, bone.tail)
    return np.linalg.norm(np.asarray(tail) - np.asarray(head), axis=-1)


def calculate_bone_length_statistics(trajectories: Mapping[str, np.ndarray],
                                     bone_definitions: Dict[str, BoneDefinition]
                                     ) -> Dict[str, BoneDefinition]:
    """Fills every bone's lengths, median and sample standard deviation in place."""
    print("Calculating bone length statistics...")
    for bone in bone_definitions.values():
        bone.lengths = BoneLengths()
    all_lengths = {name: bone_lengths(trajectories, bone)
                   for name, bone in bone_definitions.items()}
    print("Bone lengths calculated successfully!")
    print(f" bones: {list(bone_definitions)}")
    for name, bone in bone_definitions.items():
        lengths = all_lengths[name]
        bone.lengths = BoneLengths(lengths.tolist())
        measured = lengths[~np.isnan(lengths)]
        if measured.size == 0:
            bone.median, bone.stdev = math.nan, math.nan
        elif measured.size == 1:
            bone.median, bone.stdev = float(measured[0]), 0.0
        else:
            bone.median = float(np.median(measured))
            bone.stdev = float(np.std(measured, ddof=1))
    print("Bone length statistics calculated successfully!")
    return bone_definitions


def _table_number(value: float, decimals: int) -> str:
    return "nan" if math.isnan(value) else str(round(value, decimals))


def log_bone_statistics(bones: Dict[str, BoneDefinition], type: str) -> None:
    lines = [f"[{type}] Bone Length Statistics:",
             f"{'BONE':<15} {'MEDIAN (cm)':>12} {'STDEV (cm)':>12} {'CV (%)':>12}"]
    for name, bone in bones.items():
        median, stdev = float(bone.median), float(bone.stdev)
        if median == 0:
            cv = "N/A"
        else:
            cv = _table_number(stdev / median * 100 if not math.isnan(median) else math.nan, 4)
        lines.append(f"{name:<15} {_table_number(median * 100, 7):>12} "
                     f"{_table_number(stdev * 100, 7):>12} {cv:>12}")
    print("\n".join(lines))


def calculate_body_dimensions(bones_info: Mapping[str, BoneDefinition]) -> Dict[str, float]:
    """Height, wingspan and mean foot length (metres) from bone medians."""
    def median(name: str) -> float:
        return float(bones_info[name].median)

    legs = [(median(f"shin.{s}") + median(f"thigh.{s}")) * 1.079 for s in ("R", "L")]
    mean_leg = (legs[0] + legs[1]) / 2
    total_height = (mean_leg + median("spine") + median("spine.001") + median("neck")) * 1.064
    arms = [sum(median(f"{bone}.{s}") for bone in ("f_middle.03", "f_middle.02", "f_middle.01",
                                                   "palm.02", "forearm", "upper_arm", "shoulder"))
            for s in ("L", "R")]
    feet = [median(f"foot.{s}") + 0.7 * median(f"heel.02.{s}") for s in ("R", "L")]
    return {"total_height": total_height, "total_wingspan": arms[0] + arms[1],
            "mean_foot_length": (feet[0] + feet[1]) / 2}
