"""What a failed Load Data takes back, so the scene is as the user left it: every data-block the
run made, the frame range, current frame and rate, the selection and the active object, and the
recordings list and scope of the scene's settings.

The scope and the visibility toggles are put back as stored values: setting them through their
properties would run their update actions, which hide or show objects of the old scope.
"""

from __future__ import annotations

from contextlib import contextmanager
from dataclasses import dataclass
from typing import Dict, Optional

from ...utilities.data_blocks import new_data_blocks_removed_on_failure
from ...utilities.selection import Selection
from ..properties.visibility_elements import ViewPanelPropNamesElements

_TOGGLES = tuple(element.toggle for element in ViewPanelPropNamesElements)


def _stored(group, names) -> Dict[str, Optional[object]]:
    return {name: group.get(name) for name in names}


def _put_back(group, stored: Dict[str, Optional[object]]) -> None:
    for name, value in stored.items():
        if value is not None:
            group[name] = value
        elif name in group.keys():
            del group[name]  # it was never set: back to its default


@dataclass
class _SceneSettings:
    frames: tuple
    selection: Selection
    loaded_count: Optional[int]  # None: the add-on's settings are not on this scene
    scope: Dict[str, Optional[object]]
    toggles: Dict[str, Optional[object]]

    @classmethod
    def record(cls, scene) -> "_SceneSettings":
        frames = (scene.frame_start, scene.frame_end, scene.frame_current, scene.render.fps,
                  scene.render.fps_base)
        selection = Selection()
        properties = getattr(scene, "quiltra_properties", None)
        ui = getattr(scene, "quiltra_ui_properties", None)
        if properties is None or ui is None:
            return cls(frames, selection, None, {}, {})
        return cls(frames, selection, len(properties.data_parent_collection),
                   _stored(properties, ("scope_data_parent",)), _stored(ui, _TOGGLES))

    def restore(self, scene) -> None:
        frame_start, frame_end, frame_current, fps, fps_base = self.frames
        scene.frame_start, scene.frame_end = frame_start, frame_end
        scene.render.fps, scene.render.fps_base = fps, fps_base
        scene.frame_set(frame_current)
        self.selection.restore()
        if self.loaded_count is None:
            return
        loaded = scene.quiltra_properties.data_parent_collection
        while len(loaded) > self.loaded_count:
            loaded.remove(len(loaded) - 1)
        _put_back(scene.quiltra_properties, self.scope)
        _put_back(scene.quiltra_ui_properties, self.toggles)


@contextmanager
def scene_restored_on_failure(scene):
    settings = _SceneSettings.record(scene)
    try:
        with new_data_blocks_removed_on_failure():
            yield
    except Exception:
        settings.restore(scene)
        raise
