"""Access to one recording's markers by name, rigid transforms, stage snapshots and metadata.

Positions are metres. Every change to the data can be recorded as a named stage snapshot (a deep
copy that later changes never reach).
"""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

from ..data_models.recording_data.quiltra_data import QuiltraComponentData, QuiltraData
from ..data_models.recording_data.virtual_trajectories import (
    calculate_virtual_trajectories as compute_virtual_trajectories)
from .handler_snapshot import read_handler_snapshot
from .quiltra_data_saver import QuiltraDataSaver
from .quiltra_data_transformer import QuiltraDataTransformer

_MAIN_COMPONENTS = ("body", "right_hand", "left_hand", "face")
_READABLE_NAMES = {"body": "body", "right_hand": "right hand", "left_hand": "left hand",
                   "face": "face"}


class QuiltraDataHandler:
    def __init__(self, quiltra_data: QuiltraData):
        self.quiltra_data = quiltra_data
        self._intermediate_stages: Optional[Dict[str, QuiltraData]] = None
        self._transformer = QuiltraDataTransformer(self)
        self._saver = QuiltraDataSaver(self)
        self.mark_processing_stage("original_from_file")

    @classmethod
    def from_recording_path(cls, recording_path: Union[str, Path]) -> "QuiltraDataHandler":
        return cls(QuiltraData.from_recording_path(recording_path))

    @classmethod
    def from_snapshot(cls, info_folder: Union[str, Path]) -> "QuiltraDataHandler":
        """The handler a saved-data snapshot holds: its current data and stages as written."""
        current, stages = read_handler_snapshot(info_folder)
        handler = cls(current)
        handler._intermediate_stages = stages
        return handler

    def __str__(self) -> str:
        return str(self.quiltra_data)

    # Components -------------------------------------------------------------------------------

    def _component(self, name: str) -> QuiltraComponentData:
        data = self.quiltra_data
        return {"body": data.body, "right_hand": data.hands["right"],
                "left_hand": data.hands["left"], "face": data.face}[name]

    def selected_components(self, component_name: Optional[str]
                            ) -> Iterator[Tuple[str, QuiltraComponentData]]:
        """None: every component; a main component's name: that one; "other": every other one."""
        if component_name is None or component_name in _MAIN_COMPONENTS:
            for name in _MAIN_COMPONENTS:
                if component_name in (None, name):
                    yield name, self._component(name)
        if component_name in (None, "other"):
            yield from self.quiltra_data.other.items()
        elif component_name not in _MAIN_COMPONENTS:
            raise ValueError(f"Component {component_name} not found.")

    def replace_component_data(self, name: str, data: np.ndarray) -> None:
        if name in _MAIN_COMPONENTS:
            setattr(self, f"{name}_frame_name_xyz", data)
        else:
            self.quiltra_data.other[name].data = data

    def _set_main_data(self, name: str, data: np.ndarray) -> None:
        component = self._component(name)
        new = np.asarray(data)
        if new.shape != component.data.shape:
            readable = _READABLE_NAMES[name]
            raise ValueError(f"Shape of new {readable} data ({new.shape}) does not match shape of "
                             f"old {readable} data ({component.data.shape}).")
        component.data = new

    @property
    def metadata(self):
        return self.quiltra_data.metadata

    @property
    def body_frame_name_xyz(self) -> np.ndarray:
        return self.quiltra_data.body.data

    @body_frame_name_xyz.setter
    def body_frame_name_xyz(self, data):
        self._set_main_data("body", data)

    @property
    def right_hand_frame_name_xyz(self) -> np.ndarray:
        return self.quiltra_data.hands["right"].data

    @right_hand_frame_name_xyz.setter
    def right_hand_frame_name_xyz(self, data):
        self._set_main_data("right_hand", data)

    @property
    def left_hand_frame_name_xyz(self) -> np.ndarray:
        return self.quiltra_data.hands["left"].data

    @left_hand_frame_name_xyz.setter
    def left_hand_frame_name_xyz(self, data):
        self._set_main_data("left_hand", data)

    @property
    def face_frame_name_xyz(self) -> np.ndarray:
        return self.quiltra_data.face.data

    @face_frame_name_xyz.setter
    def face_frame_name_xyz(self, data):
        self._set_main_data("face", data)

    @property
    def body_names(self) -> List[str]:
        return self.quiltra_data.body.trajectory_names

    @property
    def right_hand_names(self) -> List[str]:
        return self.quiltra_data.hands["right"].trajectory_names

    @property
    def left_hand_names(self) -> List[str]:
        return self.quiltra_data.hands["left"].trajectory_names

    @property
    def face_names(self) -> List[str]:
        return self.quiltra_data.face.trajectory_names

    @staticmethod
    def _named_markers(component: QuiltraComponentData) -> Dict[str, np.ndarray]:
        # Names beyond the array's last marker have no data and are left out.
        data = component.data
        return {name: data[:, index, :]
                for index, name in enumerate(component.trajectory_names[:data.shape[1]])}

    @property
    def body_trajectories(self) -> Dict[str, np.ndarray]:
        return self._named_markers(self.quiltra_data.body)

    @property
    def right_hand_trajectories(self) -> Dict[str, np.ndarray]:
        return self._named_markers(self.quiltra_data.hands["right"])

    @property
    def left_hand_trajectories(self) -> Dict[str, np.ndarray]:
        return self._named_markers(self.quiltra_data.hands["left"])

    @property
    def face_trajectories(self) -> Dict[str, np.ndarray]:
        return self._named_markers(self.quiltra_data.face)

    @property
    def other_trajectories(self) -> Dict[str, np.ndarray]:
        return {name: component.data for name, component in self.quiltra_data.other.items()}

    @property
    def trajectories(self) -> Dict[str, np.ndarray]:
        merged = {}
        for part in (self.body_trajectories, self.right_hand_trajectories,
                     self.left_hand_trajectories, self.face_trajectories,
                     self.other_trajectories):
            merged.update(part)
        return merged

    @property
    def center_of_mass_trajectory(self) -> np.ndarray:
        return self.quiltra_data.other["center_of_mass"].data

    @property
    def number_of_frames(self) -> int:
        counts = {name: self._component(name).data.shape[0] for name in _MAIN_COMPONENTS}
        other_counts = [component.data.shape[0] for component in self.quiltra_data.other.values()]
        body_frames = counts["body"]
        if any(n != body_frames for n in list(counts.values()) + other_counts):
            frame_counts = dict(counts, other=other_counts)
            raise ValueError(f"Number of frames do not match: {frame_counts}")
        return body_frames

    @property
    def number_of_body_trajectories(self) -> int:
        return self.body_frame_name_xyz.shape[1]

    @property
    def number_of_right_hand_trajectories(self) -> int:
        return self.right_hand_frame_name_xyz.shape[1]

    @property
    def number_of_left_hand_trajectories(self) -> int:
        return self.left_hand_frame_name_xyz.shape[1]

    @property
    def number_of_face_trajectories(self) -> int:
        return self.face_frame_name_xyz.shape[1]

    @property
    def number_of_other_trajectories(self) -> int:
        return sum(component.data.shape[1] if component.data.ndim == 3 else 1
                   for component in self.quiltra_data.other.values())

    @property
    def number_of_trajectories(self) -> int:
        return (self.number_of_body_trajectories + self.number_of_right_hand_trajectories
                + self.number_of_left_hand_trajectories + self.number_of_face_trajectories
                + self.number_of_other_trajectories)

    @property
    def all_frame_name_xyz(self) -> np.ndarray:
        for component in self.quiltra_data.other.values():
            if component.data.ndim == 2:
                component.data = component.data[:, np.newaxis, :]
                component.data_dimensions = ["frame", "marker", "xyz"]
        parts = [self._component(name).data for name in _MAIN_COMPONENTS]
        parts += [component.data for component in self.quiltra_data.other.values()]
        combined = np.concatenate(parts, axis=1)
        frames = self.number_of_frames
        if combined.shape[0] != frames:
            raise ValueError(f"Number of frames ({frames}) does not match number of frames in "
                             f"all_frame_name_xyz ({combined.shape[0]}).")
        if combined.shape[1] != self.number_of_trajectories:
            raise ValueError(f"Number of trajectories ({self.number_of_trajectories}) does not "
                             f"match number of trajectories in all_frame_name_xyz "
                             f"({combined.shape[1]}).")
        if combined.shape[2] != 3:
            raise ValueError(f"all_frame_name_xyz should have 3 dimensions. Got "
                             f"{combined.shape[2]} instead.")
        return combined

    # Trajectories by name ---------------------------------------------------------------------

    def _components_holding(self, name: str) -> List[Tuple[QuiltraComponentData, Optional[int]]]:
        """(component, marker index) pairs; the index is None for a two-axis other component."""
        found = []
        for component_name in _MAIN_COMPONENTS:
            component = self._component(component_name)
            names = component.trajectory_names[:component.data.shape[1]]
            if name in names:
                found.append((component, names.index(name)))
        for component in self.quiltra_data.other.values():
            if name in component.trajectory_names:
                if component.data.ndim == 2:
                    found.append((component, None))
                else:
                    names = component.trajectory_names[:component.data.shape[1]]
                    if name in names:
                        found.append((component, names.index(name)))
        return found

    def get_trajectory(self, name: str) -> np.ndarray:
        found = self._components_holding(name)
        if not found:
            raise ValueError(f"Trajectory {name} not found.")
        if len(found) > 1:
            raise ValueError(f"Trajectory {name} found in multiple components. Specify component "
                             "(body, right_hand, left_hand, face, other) to resolve ambiguity.")
        component, index = found[0]
        return component.data if index is None else component.data[:, index, :]

    def get_trajectories(self, trajectory_names: List[str]) -> Dict[str, np.ndarray]:
        return {name: self.get_trajectory(name) for name in trajectory_names}

    def set_trajectory(self, name: str, data) -> None:
        data = np.squeeze(np.asarray(data))
        frames = self.number_of_frames
        if frames == 1 and data.shape == (3,):
            data = data[np.newaxis, :]  # squeezing took the frame axis of a one-frame recording
        if data.ndim != 2:
            raise ValueError(f"Data should have 2 dimensions. Got {data.shape} instead.")
        if data.shape[0] != frames:
            raise ValueError(f"Number of frames ({data.shape[0]}) does not match number of frames "
                             f"in existing data ({frames}).")
        if data.shape[1] != 3:
            raise ValueError(f"Trajectory data should have 3 dimensions. Got {data.shape[1]} "
                             "instead.")
        try:
            for component, index in self._components_holding(name):
                if index is None:
                    component.data = data
                else:
                    component.data[:, index, :] = data
        except Exception as e:
            print(f"Error while setting trajectory `{name}`:\n error:\n {e}")
            print(e)
            raise RuntimeError(f"Error while setting trajectory: {e}") from e

    def add_trajectory(self, trajectory, trajectory_name: str, component_type: str,
                       source: Optional[str] = None, group_name: Optional[str] = None) -> None:
        """Appends one marker; `source` is accepted and not used."""
        trajectory = np.asarray(trajectory)
        frames = self.number_of_frames
        if trajectory.shape[0] != frames:
            raise ValueError(f"Number of frames ({trajectory.shape[0]}) does not match number of "
                             f"frames in existing data ({frames}).")
        if trajectory.ndim == 2:
            trajectory = trajectory[:, np.newaxis, :]
        if trajectory.shape[-1] != 3:
            raise ValueError(f"Trajectory data should have 3 dimensions. Got {trajectory.shape[-1]}"
                             " instead.")
        if component_type in _MAIN_COMPONENTS:
            targets = [self._component(component_type)]
        elif component_type == "other":
            targets = [c for c in self.quiltra_data.other.values() if c.name == group_name]
        else:
            raise ValueError(f"Component type {component_type} not recognized.")
        for component in targets:
            data = component.data if component.data.ndim == 3 else component.data[:, np.newaxis, :]
            component.data = np.concatenate([data, trajectory], axis=1)
            # Names beyond the array's last marker have no data: the new marker takes the name
            # of the column it fills.
            component.trajectory_names = (component.trajectory_names[:data.shape[1]]
                                          + [trajectory_name])

    def add_trajectories(self, trajectories: Dict[str, np.ndarray], component_type: str) -> None:
        for name, trajectory in trajectories.items():
            self.add_trajectory(trajectory, name, component_type)

    def get_trajectory_names(self, component_name: str) -> List[str]:
        if component_name in _MAIN_COMPONENTS:
            return self._component(component_name).trajectory_names
        if component_name == "other":
            return [name for component in self.quiltra_data.other.values()
                    for name in component.trajectory_names]
        if component_name in self.quiltra_data.other:
            return self.quiltra_data.other[component_name].trajectory_names
        raise ValueError(f"Component {component_name} not found.")

    # Transforms -------------------------------------------------------------------------------

    def rotate(self, rotation, component_name: Optional[str] = None) -> None:
        self._transformer.apply_rotation(rotation, component_name)

    def translate(self, translation, component_name: Optional[str] = None) -> None:
        """One vector moves every frame; a list of per-frame vectors moves each frame."""
        try:
            vectors = np.asarray(translation, dtype=np.float64)
        except (TypeError, ValueError):
            return
        if vectors.ndim == 1:
            self._transformer.apply_translation(vectors, component_name)
        elif vectors.ndim == 2:
            self._transformer.apply_translations(vectors, component_name)

    # Stages and metadata ----------------------------------------------------------------------

    def mark_processing_stage(self, name: str, metadata: Optional[dict] = None,
                              overwrite: bool = True) -> None:
        print(f"Marking processing stage {name}")
        if self._intermediate_stages is None:
            self._intermediate_stages = {}
        self.add_metadata(metadata if metadata is not None else {})
        if name in self._intermediate_stages and not overwrite:
            raise ValueError(f"Processing stage {name} already exists. Set overwrite=True to "
                             "overwrite.")
        self._intermediate_stages[name] = copy.deepcopy(self.quiltra_data)

    @property
    def intermediate_stages(self) -> Dict[str, QuiltraData]:
        return self._intermediate_stages or {}

    def add_metadata(self, metadata: Optional[dict]) -> None:
        metadata = metadata if metadata is not None else {}
        if self.quiltra_data.metadata is None:
            self.quiltra_data.metadata = {}
        print(f"Adding metadata {list(metadata.keys())}")
        self.quiltra_data.metadata.update(metadata)

    def get_body_dimensions(self) -> dict:
        if self.quiltra_data.metadata is None:
            self.quiltra_data.metadata = {}
        if "body_dimensions" not in self.quiltra_data.metadata:
            raise ValueError("Body dimensions not found in metadata - please run "
                             "`enforce_rigid_bones()`/`estimate_body_dimensions()` first.")
        return self.quiltra_data.metadata["body_dimensions"]

    def calculate_virtual_trajectories(self) -> None:
        print("Calculating virtual trajectories")
        try:
            virtual = compute_virtual_trajectories(self.body_frame_name_xyz, self.body_names)
            self.add_trajectories(virtual, component_type="body")
            self.mark_processing_stage("added_virtual_trajectories")
        except Exception as e:
            print(f"Failed to calculate virtual trajectories: {e}")
            print(e)
            raise
