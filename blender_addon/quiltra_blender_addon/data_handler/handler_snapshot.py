"""Snapshot of a whole data handler (current data, metadata, every stage) as .npz + JSON.

Neither file runs code when read: arrays go into "<name>.npz" (read back with allow_pickle=False),
everything else into "<name>.json", where each array is a {"__ndarray__": key} reference.
"""

from __future__ import annotations

import dataclasses
import enum
import json
from pathlib import Path, PurePath
from typing import Any, Dict, Tuple, Union

import numpy as np

from ..data_models.recording_data.quiltra_data import QuiltraComponentData, QuiltraData

SNAPSHOT_NAME = "quiltra_data_handler"
_FORMAT = "quiltra_data_handler"
_FORMAT_VERSION = 1
_ARRAY_KEY = "__ndarray__"
_TUPLE_KEY = "__tuple__"


class _ArrayStore:
    def __init__(self):
        self.arrays: Dict[str, np.ndarray] = {}

    def add(self, array: np.ndarray) -> dict:
        key = f"a{len(self.arrays)}"
        self.arrays[key] = np.ascontiguousarray(array)
        return {_ARRAY_KEY: key}


def _encode(value: Any, store: _ArrayStore) -> Any:
    if isinstance(value, np.ndarray):
        if value.dtype.hasobject:
            return [_encode(item, store) for item in value.tolist()]
        return store.add(value)
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {str(key): _encode(item, store) for key, item in value.items()}
    if isinstance(value, tuple):
        return {_TUPLE_KEY: [_encode(item, store) for item in value]}
    if isinstance(value, list):
        return [_encode(item, store) for item in value]
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {field.name: _encode(getattr(value, field.name), store)
                for field in dataclasses.fields(value)}
    if isinstance(value, PurePath):
        return str(value)
    if isinstance(value, enum.Enum):
        return _encode(value.value, store)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)


def _decode(value: Any, arrays) -> Any:
    if isinstance(value, dict):
        if set(value) == {_ARRAY_KEY}:
            return arrays[value[_ARRAY_KEY]]
        if set(value) == {_TUPLE_KEY}:
            return tuple(_decode(item, arrays) for item in value[_TUPLE_KEY])
        return {key: _decode(item, arrays) for key, item in value.items()}
    if isinstance(value, list):
        return [_decode(item, arrays) for item in value]
    return value


def _encode_component(component, store: _ArrayStore) -> dict:
    return {field.name: _encode(getattr(component, field.name), store)
            for field in dataclasses.fields(component)}


def _encode_data(data, store: _ArrayStore) -> dict:
    return {
        "body": _encode_component(data.body, store),
        "hands": {side: _encode_component(c, store) for side, c in data.hands.items()},
        "face": _encode_component(data.face, store),
        "metadata": _encode(data.metadata, store),
        "groundplane_calibration": bool(data.groundplane_calibration),
        "other": {name: _encode_component(c, store) for name, c in data.other.items()},
    }


def _decode_data(record: dict, arrays) -> QuiltraData:
    def component(fields: dict) -> QuiltraComponentData:
        return QuiltraComponentData(**_decode(fields, arrays))

    return QuiltraData(body=component(record["body"]),
                       hands={side: component(c) for side, c in record["hands"].items()},
                       face=component(record["face"]),
                       metadata=_decode(record["metadata"], arrays),
                       groundplane_calibration=record["groundplane_calibration"],
                       other={name: component(c) for name, c in record["other"].items()})


def snapshot_paths(info_folder: Union[str, Path]) -> Tuple[Path, Path]:
    folder = Path(info_folder)
    return folder / f"{SNAPSHOT_NAME}.npz", folder / f"{SNAPSHOT_NAME}.json"


def write_handler_snapshot(handler, info_folder: Union[str, Path]) -> Tuple[Path, Path]:
    npz_path, json_path = snapshot_paths(info_folder)
    store = _ArrayStore()
    document = {
        "format": _FORMAT,
        "version": _FORMAT_VERSION,
        "current": _encode_data(handler.quiltra_data, store),
        "stages": {name: _encode_data(data, store)
                   for name, data in handler.intermediate_stages.items()},
    }
    np.savez(npz_path, **store.arrays)
    json_path.write_text(json.dumps(document, indent=1), encoding="utf-8")
    return npz_path, json_path


def read_handler_snapshot(info_folder: Union[str, Path]
                          ) -> Tuple[QuiltraData, Dict[str, QuiltraData]]:
    """The snapshot's current data and its stages by name, exactly as written."""
    npz_path, json_path = snapshot_paths(info_folder)
    document = json.loads(json_path.read_text(encoding="utf-8"))
    if document.get("format") != _FORMAT or document.get("version") != _FORMAT_VERSION:
        raise ValueError(f"{json_path} is not a data handler snapshot this add-on can read")
    with np.load(npz_path, allow_pickle=False) as archive:
        arrays = {key: archive[key] for key in archive.files}
    return (_decode_data(document["current"], arrays),
            {name: _decode_data(record, arrays) for name, record in document["stages"].items()})
