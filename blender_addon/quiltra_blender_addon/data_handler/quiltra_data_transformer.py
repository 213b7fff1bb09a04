"""Rigid rotation and translation of a handler's components (positions in metres)."""

from __future__ import annotations

from typing import Optional

import numpy as np


class QuiltraDataTransformer:
    def __init__(self, handler):
        self._handler = handler

    def apply_rotation(self, rotation_matrix, component_name: Optional[str]) -> None:
        """Every position p becomes R·p; builds new double arrays, NaN stays NaN."""
        rotation = np.asarray(rotation_matrix, dtype=np.float64)
        if rotation.shape != (3, 3):
            raise ValueError(f"Rotation matrix must be a 3x3 matrix. Got {rotation.shape} instead.")
        print(f"Applying rotation matrix {rotation_matrix}")
        for name, component in self._handler.selected_components(component_name):
            # Row vectors times R^T equal R applied to each column vector.
            self._handler.replace_component_data(name, component.data @ rotation.T)

    def apply_translation(self, vector, component_name: Optional[str],
                          frame_number: Optional[int] = None) -> None:
        """Adds the vector in place to every marker of every frame, or of one frame."""
        translation = np.asarray(vector, dtype=np.float64)
        if translation.shape != (3,):
            raise ValueError(f"Vector must be a 3D vector. Got {translation.shape} instead.")
        for name, component in self._handler.selected_components(component_name):
            data = component.data
            if data.ndim not in (2, 3):
                raise ValueError(f"Component {name} data must have 2 or 3 dimensions. "
                                 f"Got {data.ndim} instead.")
            if frame_number is None:
                data += translation
            else:
                data[frame_number] += translation

    def apply_translations(self, vectors, component_name: Optional[str]) -> None:
        frames = self._handler.number_of_frames
        if len(vectors) != frames:
            raise ValueError(f"Number of vectors ({len(vectors)}) does not match number of frames "
                             f"({frames}).")
        for frame_number, vector in enumerate(vectors):
            self.apply_translation(vector, component_name, frame_number=frame_number)
