"""Writes a handler's data into the recording's "saved_data" folder (existing files overwritten).

Layout: _QUILTRA_DATA_README.md; info/ (handler snapshot as .npz + .json, trajectory_names.json,
metadata.json); npy/ (one array per component plus all_frame_name_xyz); csv/ (one table per
component); all_trajectories.csv. Arrays are frame x marker x xyz in metres.
"""

from __future__ import annotations

import dataclasses
import json
from pathlib import Path, PurePath
from typing import Any, List, Union

import numpy as np

from .handler_snapshot import write_handler_snapshot

SAVED_DATA_FOLDER_NAME = "saved_data"
README_FILE_NAME = "_QUILTRA_DATA_README.md"
TRAJECTORY_NAMES_FILE_NAME = "trajectory_names.json"
METADATA_FILE_NAME = "metadata.json"
ALL_TRAJECTORIES_CSV_NAME = "all_trajectories.csv"

_MAIN_COMPONENTS = ("body", "right_hand", "left_hand", "face")


def trajectory_csv_header(names: List[str]) -> str:
    """Triples "<name>_x, <name>_y, <name>_z," joined without a separator (ends with a comma)."""
    return "".join(f"{name}_x, {name}_y, {name}_z," for name in names)


def write_trajectory_csv(path: Path, header: str, frame_values: np.ndarray) -> None:
    """One line per frame; values in the shortest form that reads back exactly, NaN as "nan"."""
    rows = np.asarray(frame_values, dtype=np.float64).reshape(frame_values.shape[0], -1)
    with open(path, "w", encoding="utf-8", newline="\n") as file:
        file.write(f"# {header}\n")
        for row in rows.tolist():
            file.write(",".join(map(repr, row)))
            file.write("\n")


def _plain_value(value: Any) -> Any:
    """Arrays to nested lists, paths to text, records to maps of their fields."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, PurePath):
        return str(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {field.name: getattr(value, field.name) for field in dataclasses.fields(value)}
    return value


def convert_metadata_in_place(metadata: dict) -> dict:
    """Top-level values and, for maps, their values one level down become plain values."""
    for key, value in list(metadata.items()):
        value = _plain_value(value)
        if isinstance(value, dict):
            for inner_key, inner_value in list(value.items()):
                value[inner_key] = _plain_value(inner_value)
        metadata[key] = value
    return metadata


def _json_default(value: Any) -> Any:
    # Deeper values the in-place conversion leaves alone are written in their plain form.
    if isinstance(value, np.generic):
        return value.item()
    plain = _plain_value(value)
    if plain is value:
        raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")
    return plain


def _readme_text(component_names: List[str]) -> str:
    component_files = "\n".join(f"- `{name}_trajectories.csv`" for name in component_names)
    array_files = "\n".join(f"- `{name}_frame_name_xyz.npy`" for name in component_names)
    return f"""# Quiltra Data

This folder holds the data extracted from the recording, after the add-on's processing stages.

## info/{TRAJECTORY_NAMES_FILE_NAME}

A map with the keys "body", "right_hand", "left_hand" and "face", each a list of marker names, and
"other", a map of each further component's name to its list of marker names. The order of each
list is the order of the markers in the arrays and of the columns in the CSV tables.

## info/quiltra_data_handler.npz and info/quiltra_data_handler.json

A snapshot of the whole data handler: the current data, the metadata and every processing stage.
It holds everything in the other files. The JSON file holds names, metadata and flags; each array
is stored in the .npz archive under the key that the JSON entry `{{"__ndarray__": key}}` names.
Neither file runs code when loaded (load the archive with `numpy.load(path, allow_pickle=False)`).

## info/{METADATA_FILE_NAME}

The metadata of the recording (paths, ground alignment, bone data, body dimensions).

## npy/

{array_files}
- `all_frame_name_xyz.npy`: every marker of every component.

Every array is frame x name index x xyz, in metres, with x = 0, y = 1, z = 2. A marker's index is
its position in its list in `info/{TRAJECTORY_NAMES_FILE_NAME}`; for example "nose" is index 0 of
the "body" list.

## csv/

{component_files}

One row per frame. The header line starts with "#" and names the columns "[name]_x", "[name]_y",
"[name]_z" for each marker in order. `{ALL_TRAJECTORIES_CSV_NAME}` in this folder holds every marker
of every component in one table.
"""


class QuiltraDataSaver:
    def __init__(self, handler):
        self._handler = handler

    def save(self, recording_path: Union[str, Path]) -> None:
        try:
            save_path = Path(recording_path) / SAVED_DATA_FOLDER_NAME
            save_path.mkdir(parents=True, exist_ok=True)
            print(f"Saving quiltra data to {save_path}")
            self._save_data_readme(save_path)
            self._save_info(save_path)
            self._save_npy(save_path)
            self._save_csv(save_path)
            print(f"Saved quiltra data to {save_path}")
        except Exception as e:
            print(f"Failed to save data to disk: {e}")
            print(e)
            raise

    def _component_names(self) -> List[str]:
        return list(_MAIN_COMPONENTS) + list(self._handler.quiltra_data.other.keys())

    def _component_arrays(self):
        handler = self._handler
        arrays = [(name, getattr(handler, f"{name}_frame_name_xyz")) for name in _MAIN_COMPONENTS]
        arrays += [(name, c.data) for name, c in handler.quiltra_data.other.items()]
        return arrays

    def _save_data_readme(self, save_path: Path) -> None:
        print(f"Saving data readme to {save_path}")
        (save_path / README_FILE_NAME).write_text(_readme_text(self._component_names()),
                                                  encoding="utf-8")

    def _save_info(self, save_path: Path) -> None:
        info_path = save_path / "info"
        info_path.mkdir(parents=True, exist_ok=True)
        npz_path, json_path = write_handler_snapshot(self._handler, info_path)
        print(f"Saved quiltra data handler to {npz_path} and {json_path}")
        self._save_trajectory_names(info_path)
        self.save_metadata(info_path)

    def _save_trajectory_names(self, info_path: Path) -> None:
        trajectory_names_path = info_path / TRAJECTORY_NAMES_FILE_NAME
        try:
            handler = self._handler
            names = {name: handler.get_trajectory_names(name) for name in _MAIN_COMPONENTS}
            names["other"] = {name: c.trajectory_names
                              for name, c in handler.quiltra_data.other.items()}
            trajectory_names_path.write_text(json.dumps(names, indent=4), encoding="utf-8")
            print(f"Saved trajectory names to {trajectory_names_path}")
        except Exception as e:
            print(f"Failed to save trajectory names: {e}")
            print(e)
            raise

    def save_metadata(self, info_path: Path) -> None:
        metadata_path = Path(info_path) / METADATA_FILE_NAME
        metadata = self._handler.quiltra_data.metadata
        if metadata is None:
            metadata = self._handler.quiltra_data.metadata = {}
        convert_metadata_in_place(metadata)
        metadata_path.write_text(json.dumps(metadata, indent=4, default=_json_default),
                                 encoding="utf-8")
        print(f"Saved metadata to {metadata_path}")

    def _save_npy(self, save_path: Path) -> None:
        npy_path = save_path / "npy"
        npy_path.mkdir(parents=True, exist_ok=True)
        print(f"Saving npy files to {npy_path}")
        arrays = [(f"{name}_frame_name_xyz", data) for name, data in self._component_arrays()]
        arrays.append(("all_frame_name_xyz", self._handler.all_frame_name_xyz))
        for array_name, data in arrays:
            file_path = npy_path / f"{array_name}.npy"
            np.save(file_path, data)
            print(f"Saved {array_name} to {file_path}")

    def _save_csv(self, save_path: Path) -> None:
        csv_path = save_path / "csv"
        csv_path.mkdir(parents=True, exist_ok=True)
        print(f"Saving csv files to {csv_path}")
        headers = []
        for name, data in self._component_arrays():
            header = trajectory_csv_header(self._handler.get_trajectory_names(name))
            headers.append(header)
            file_path = csv_path / f"{name}_trajectories.csv"
            write_trajectory_csv(file_path, header, data)
            print(f"Saved {name}_frame_name_xyz to {file_path}")
        all_path = save_path / ALL_TRAJECTORIES_CSV_NAME
        write_trajectory_csv(all_path, "".join(headers), self._handler.all_frame_name_xyz)
        print(f"Saved all_frame_name_xyz to {all_path}")
