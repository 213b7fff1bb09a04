"""One processed recording's markers in metres, read from its "output_data" arrays (millimetres)."""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

import numpy as np

from ...utilities.input_files import DamagedInputError
from ...utilities.toml_reader import read_toml_file
from .quiltra_data_stats import QuiltraDataStats
from .trajectory_names import (NUMBER_OF_MEDIAPIPE_BODY_MARKERS,
                               NUMBER_OF_MEDIAPIPE_HAND_MARKERS, MediapipeTrajectoryNames)

OUTPUT_DATA_FOLDER_NAME = "output_data"
MILLIMETRES_PER_METRE = 1000
CALIBRATION_FILE_KIND = "calibration file"
_ARRAY_FILE_KIND = "array file"


def _shape_text(shape) -> str:
    return str(tuple(int(n) for n in shape))


@dataclass
class QuiltraComponentData:
    """One named block of markers: frames x markers x 3, or frames x 3 for a single marker."""

    name: str
    data: np.ndarray
    data_source: str
    trajectory_names: List[str]
    data_dimensions: Optional[List[str]] = None
    error: Optional[np.ndarray] = None
    error_type: str = "mean_reprojection_error"

    def __post_init__(self):
        if not isinstance(self.data, np.ndarray):
            self.data = np.asarray(self.data)
        mismatch = (f"\nWARNING - - Data frame shape {_shape_text(self.data.shape)} does not match "
                    f"trajectory names length {len(self.trajectory_names)}\n")
        if self.data.ndim == 3:
            self.data_dimensions = ["frame", "marker", "xyz"]
            if self.data.shape[1] != len(self.trajectory_names):
                print(mismatch)
        elif self.data.ndim == 2:
            self.data_dimensions = ["frame", "xyz"]
            if len(self.trajectory_names) != 1:
                raise ValueError(mismatch)


def get_hand_file_with_fallback(folder: Union[str, Path], filename: str,
                                legacy_filename: str) -> Path:
    filepath = Path(folder) / filename
    legacy_filepath = Path(folder) / legacy_filename
    if filepath.exists():
        return filepath
    if legacy_filepath.exists():
        return legacy_filepath
    raise FileNotFoundError(f"Neither {filepath} nor {legacy_filepath} exist")


def _find_calibration_toml(recording_folder: Path) -> Optional[Path]:
    # The folder's own listing order decides between several matches.
    with os.scandir(recording_folder) as entries:
        for entry in entries:
            if entry.name.endswith("calibration.toml") and entry.is_file():
                return Path(entry.path)
    return None


@dataclass
class QuiltraDataPaths:
    """The input files of one recording, as full path texts.

    The segment centres of mass are never read: when that file is missing its path is None and the
    load goes on. A missing calibration file is None as well (ground-plane flag false).
    """

    body_npy: str
    right_hand_npy: str
    left_hand_npy: str
    face_npy: str
    center_of_mass_npy: str
    segment_centers_of_mass_npy: Optional[str]
    calibration_toml: Optional[str]

    _OPTIONAL_FIELDS = ("segment_centers_of_mass_npy", "calibration_toml")

    def __post_init__(self):
        for item in dataclasses.fields(self):
            path = getattr(self, item.name)
            if path is None and item.name in self._OPTIONAL_FIELDS:
                continue
            if path is None or not Path(path).exists():
                print(f"Path {path} does not exist")
                raise FileNotFoundError(f"Path {path} does not exist")

    @classmethod
    def from_recording_folder(cls, path: Union[str, Path]) -> "QuiltraDataPaths":
        recording_folder = Path(path)
        output_data = recording_folder / OUTPUT_DATA_FOLDER_NAME
        right_hand = get_hand_file_with_fallback(output_data, "mediapipe_right_hand_3d_xyz.npy",
                                                 "mediapipe_right_hand_right_hand.npy")
        left_hand = get_hand_file_with_fallback(output_data, "mediapipe_left_hand_3d_xyz.npy",
                                                "mediapipe_left_hand_left_hand.npy")
        calibration = _find_calibration_toml(recording_folder)
        segment_com = output_data / "mediapipe_body_segment_center_of_mass.npy"
        return cls(
            body_npy=str(output_data / "mediapipe_body_3d_xyz.npy"),
            right_hand_npy=str(right_hand),
            left_hand_npy=str(left_hand),
            face_npy=str(output_data / "mediapipe_face_3d_xyz.npy"),
            center_of_mass_npy=str(output_data / "mediapipe_body_total_body_center_of_mass.npy"),
            segment_centers_of_mass_npy=str(segment_com) if segment_com.exists() else None,
            calibration_toml=str(calibration) if calibration is not None else None,
        )

    def as_dict(self) -> Dict[str, Optional[str]]:
        return {item.name: getattr(self, item.name) for item in dataclasses.fields(self)}


def read_groundplane_flag(calibration_toml: Optional[str]) -> bool:
    """True when the calibration says the ground plane was applied (older files: legacy key)."""
    if calibration_toml is None:
        return False
    metadata = read_toml_file(calibration_toml, CALIBRATION_FILE_KIND).get("metadata", {})
    if "groundplane_applied" in metadata:
        return bool(metadata["groundplane_applied"])
    return bool(metadata.get("groundplane_calibration", False))


_NPY_MAGIC = b"\x93NUMPY"


def _load_array(path: str) -> np.ndarray:
    """A damaged array, or one without frames, fails naming the file."""
    # Without the .npy header the reader takes the file for pickled data and says only that.
    try:
        with open(path, "rb") as file:
            start = file.read(len(_NPY_MAGIC))
    except OSError as e:
        raise DamagedInputError(_ARRAY_FILE_KIND, path, f"cannot be read: {e}") from e
    if not start:
        raise DamagedInputError(_ARRAY_FILE_KIND, path, "is empty (0 bytes)")
    if start != _NPY_MAGIC:
        raise DamagedInputError(_ARRAY_FILE_KIND, path, "is not a .npy array (no .npy header)")
    try:
        array = np.load(path, allow_pickle=False)
    except (OSError, ValueError, EOFError) as e:
        raise DamagedInputError(_ARRAY_FILE_KIND, path,
                                f"cannot be read as a .npy array: {e}") from e
    if array.ndim == 0 or array.shape[0] == 0:
        raise DamagedInputError(_ARRAY_FILE_KIND, path, f"holds no frames (shape {array.shape})")
    return array


# Markers per frame of the body, right hand, left hand and face arrays (None: any count), then
# the centre-of-mass array's one point.
_MARKER_COUNTS = ((NUMBER_OF_MEDIAPIPE_BODY_MARKERS, "body"),
                  (NUMBER_OF_MEDIAPIPE_HAND_MARKERS, "hand"),
                  (NUMBER_OF_MEDIAPIPE_HAND_MARKERS, "hand"), (None, "face"))


def _check_shapes(paths, arrays) -> None:
    """Arrays the names cannot address, or of other frames than the body's, fail naming the
    file: later steps would fail without saying which file is wrong."""
    for path, array, (count, what) in zip(paths, arrays, _MARKER_COUNTS):
        if array.ndim != 3 or array.shape[2] != 3:
            raise DamagedInputError(_ARRAY_FILE_KIND, path, "is not frames x markers x 3 "
                                    f"(shape {_shape_text(array.shape)})")
        if count is not None and array.shape[1] != count:
            raise DamagedInputError(_ARRAY_FILE_KIND, path,
                                    f"holds {array.shape[1]} markers where a {what} has {count} "
                                    f"(shape {_shape_text(array.shape)})")
    center_of_mass = arrays[-1]
    if center_of_mass.shape[1:] not in ((3,), (1, 3)):
        raise DamagedInputError(_ARRAY_FILE_KIND, paths[-1], "is not frames x 3 or frames x 1 "
                                f"x 3 (shape {_shape_text(center_of_mass.shape)})")
    frames = arrays[0].shape[0]
    for path, array in zip(paths[1:], arrays[1:]):
        if array.shape[0] != frames:
            raise DamagedInputError(_ARRAY_FILE_KIND, path,
                                    f"holds {array.shape[0]} frames where the body array "
                                    f"{paths[0]} holds {frames}")


def _in_metres(array: np.ndarray, scale: float) -> np.ndarray:
    """Double precision; a value that is not finite (inf, -inf) is missing, like NaN."""
    metres = array.astype(np.float64) / scale
    metres[~np.isfinite(metres)] = np.nan
    return metres


@dataclass
class QuiltraData:
    body: QuiltraComponentData
    hands: Dict[str, QuiltraComponentData]
    face: QuiltraComponentData
    metadata: Optional[Dict[str, Any]]
    groundplane_calibration: bool = False
    other: Dict[str, QuiltraComponentData] = field(default_factory=dict)

    @classmethod
    def from_recording_path(cls, recording_path: Union[str, Path]) -> "QuiltraData":
        data_paths = QuiltraDataPaths.from_recording_folder(recording_path)
        metadata = {"recording_path": recording_path, "data_paths": data_paths.as_dict()}
        fields_text = ", ".join(f"{name}={value!r}" for name, value in data_paths.as_dict().items())
        print(f"Loading data from paths QuiltraDataPaths({fields_text})")
        return cls.from_data_paths(data_paths, scale=MILLIMETRES_PER_METRE, metadata=metadata)

    @classmethod
    def from_data_paths(cls, data_paths: QuiltraDataPaths, scale: float = MILLIMETRES_PER_METRE,
                        metadata: Optional[dict] = None) -> "QuiltraData":
        groundplane_calibration = read_groundplane_flag(data_paths.calibration_toml)
        paths = (data_paths.body_npy, data_paths.right_hand_npy, data_paths.left_hand_npy,
                 data_paths.face_npy, data_paths.center_of_mass_npy)
        arrays = [_load_array(path) for path in paths]
        _check_shapes(paths, arrays)
        body, right_hand, left_hand, face, center_of_mass = (
            _in_metres(array, scale) for array in arrays)
        center_of_mass_component = QuiltraComponentData(
            name="center_of_mass", data=center_of_mass, data_source="quiltra",
            trajectory_names=["center_of_mass"])
        return cls.from_data(body, right_hand, left_hand, face,
                             groundplane_calibration=groundplane_calibration,
                             other={"center_of_mass": center_of_mass_component},
                             metadata=metadata if metadata is not None else {})

    @classmethod
    def from_data(cls, body_frame_name_xyz, right_hand_frame_name_xyz, left_hand_frame_name_xyz,
                  face_frame_name_xyz, data_source: str = "mediapipe",
                  error_type: str = "mean_reprojection_error",
                  groundplane_calibration: bool = False,
                  other: Optional[Dict[str, QuiltraComponentData]] = None,
                  metadata: Optional[dict] = None) -> "QuiltraData":
        if data_source != "mediapipe":
            raise NotImplementedError(
                f"Data source `{data_source}` not recognized - create the equivalent of "
                "`MediapipeTrajectoryNames` for this data source")
        face_frame_name_xyz = np.asarray(face_frame_name_xyz)
        num_face_markers = face_frame_name_xyz.shape[1] if face_frame_name_xyz.ndim == 3 else 0
        names = MediapipeTrajectoryNames(num_face_markers=num_face_markers)

        def component(name, data, trajectory_names):
            return QuiltraComponentData(name=name, data=data, data_source=data_source,
                                        trajectory_names=trajectory_names, error_type=error_type)

        return cls(
            body=component("body", body_frame_name_xyz, names.body),
            hands={"right": component("right_hand", right_hand_frame_name_xyz, names.right_hand),
                   "left": component("left_hand", left_hand_frame_name_xyz, names.left_hand)},
            face=component("face", face_frame_name_xyz, names.face),
            metadata=metadata if metadata is not None else {},
            groundplane_calibration=groundplane_calibration,
            other=dict(other) if other else {},
        )

    def __str__(self) -> str:
        return str(QuiltraDataStats.from_quiltra_data(self))
