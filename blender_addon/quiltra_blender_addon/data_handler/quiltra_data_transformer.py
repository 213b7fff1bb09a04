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
            frames = component.data if frame_number is None else component.data[frame_number]
            _add_per_frame(name, component.data.ndim, frames, translation)

    def apply_translations(self, vectors, component_name: Optional[str]) -> None:
        """Frame i moves by vector i, in place, in one pass per component."""
        frames = self._handler.number_of_frames
        if len(vectors) != frames:
            raise ValueError(f"Number of vectors ({len(vectors)}) does not match number of frames "
                             f"({frames}).")
        translations = np.asarray(vectors, dtype=np.float64)
        if translations.shape != (frames, 3):
            raise ValueError(f"Vector must be a 3D vector. Got {translations.shape[1:]} instead.")
        for name, component in self._handler.selected_components(component_name):
            _add_per_frame(name, component.data.ndim, component.data, translations)


def _add_per_frame(name: str, ndim: int, frames: np.ndarray, translation: np.ndarray) -> None:
    """Adds one vector, or one vector per frame (frames x 3), to every marker of the frames."""
    if ndim not in (2, 3):
        raise ValueError(f"Component {name} data must have 2 or 3 dimensions. Got {ndim} instead.")
    if ndim == 3 and translation.ndim == 2:
        translation = translation[:, np.newaxis, :]
    frames += translation
