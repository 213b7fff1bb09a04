"""The add-on's run configuration: seven sections of plain values with defaults.

A run is configured by a JSON map of section name -> map of some of that section's keys. Keys a
section does not know are dropped with one printed line; values are taken as given (no type check).
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, List, Optional


@dataclass
class AdjustEmpties:
    vertical_align_reference: str = "left_knee"
    vertical_align_angle_offset: float = 0.0
    ground_align_reference: str = "left_foot_index"
    vertical_align_position_offset: float = 0.0
    correct_fingers_empties: bool = True
    add_hand_middle_empty: bool = True


@dataclass
class ReduceBoneLengthDispersion:
    interval_variable: str = "median"
    interval_factor: float = 0.0


@dataclass
class ReduceShakiness:
    # Replaced by the measured frame rate when the recording's timestamps give one.
    recording_fps: float = 30.0


@dataclass
class AddRig:
    bone_length_method: str = "median_length"
    keep_symmetry: bool = False
    add_fingers_constraints: bool = True
    use_limit_rotation: bool = False
    rest_pose: str = "tpose"  # "tpose" or "apose"


@dataclass
class AddBodyMesh:
    body_mesh_mode: str = "custom"


@dataclass
class Export3DModel:
    # An empty list skips the model export.
    formats: List[str] = field(default_factory=lambda: ["fbx", "bvh"])


@dataclass
class MotionCleanup:
    apply_foot_locking: bool = False
    limit_hand_markers_range_of_motion: bool = False


@dataclass
class Config:
    adjust_empties: AdjustEmpties = field(default_factory=AdjustEmpties)
    reduce_bone_length_dispersion: ReduceBoneLengthDispersion = field(
        default_factory=ReduceBoneLengthDispersion)
    reduce_shakiness: ReduceShakiness = field(default_factory=ReduceShakiness)
    add_rig: AddRig = field(default_factory=AddRig)
    add_body_mesh: AddBodyMesh = field(default_factory=AddBodyMesh)
    export_3d_model: Export3DModel = field(default_factory=Export3DModel)
    motion_cleanup: MotionCleanup = field(default_factory=MotionCleanup)


def load_default_parameters_config() -> Config:
    return Config()


def _build_section(record_type: type, values: dict) -> Any:
    known = {f.name for f in dataclasses.fields(record_type)}
    unknown = sorted(str(key) for key in values if key not in known)
    if unknown:
        print(f"Ignoring unknown {record_type.__name__} option(s): {unknown}")
    return record_type(**{key: value for key, value in values.items() if key in known})


def load_parameters_config_from_dict(data: Optional[dict]) -> Config:
    """Builds a Config from a partial map; absent sections and keys keep their defaults.

    A `data` that is not a map raises TypeError. A section value that is not a map is kept as it
    is, so the first stage that reads that section fails.
    """
    if not data:
        return load_default_parameters_config()
    if not isinstance(data, dict):
        raise TypeError(f"Configuration must be a map of sections, got {type(data).__name__}")
    sections = {}
    for section in dataclasses.fields(Config):
        value = data.get(section.name, {})
        if isinstance(value, dict):
            sections[section.name] = _build_section(section.default_factory, value)
        else:
            sections[section.name] = value
    return Config(**sections)
