"""Named parent empties under which one recording's objects hang, and the scene settings'
record of the data parents loaded into a file."""

from __future__ import annotations

import re

import bpy

ORIGIN_SUFFIX = "_origin"
# The data parent's custom property naming the recording folder it was loaded from.
RECORDING_PATH_PROPERTY = "quiltra_recording_path"
EMPTIES_PARENT_NAME = "empties_parent"
# "<recording name>_origin", with Blender's ".001" on a repeated load.
_DATA_PARENT_NAME = re.compile(re.escape(ORIGIN_SUFFIX) + r"(\.\d+)?$")


def create_parent_empty(name: str, type: str, display_scale: float, parent_object=None):
    """Adds an empty of display type `type` at the world origin, named `name` (Blender adds a
    numeric suffix when the name is taken), parented directly to `parent_object` when given."""
    print("Creating quiltra parent empty...")
    bpy.ops.object.empty_add(type=type, location=(0.0, 0.0, 0.0))
    parent_empty = bpy.context.active_object
    parent_empty.empty_display_size = display_scale
    parent_empty.name = name
    if parent_object is not None:
        print(f"Setting parent of {parent_empty.name} to {parent_object.name}")
        parent_empty.parent = parent_object
    return parent_empty


def register_data_parent(scene, data_parent) -> None:
    """Adds the data parent to the scene's list of loaded recordings and makes it the scope.
    Fails when the add-on's scene settings are not registered."""
    properties = scene.quiltra_properties
    item = properties.data_parent_collection.add()
    item.name = data_parent.name
    properties.scope_data_parent = data_parent.name


def is_data_parent(obj) -> bool:
    """A loaded recording's root: an unparented empty "<name>_origin" holding its markers."""
    return (obj.type == "EMPTY" and obj.parent is None and bool(_DATA_PARENT_NAME.search(obj.name))
            and any(EMPTIES_PARENT_NAME in child.name for child in obj.children))


def register_unlisted_data_parents(scene, take_recording_path: bool = False) -> None:
    """Lists the scene's data parents that its settings do not know yet (a file saved by a run
    without the add-on's interface); when the scope names no object, the last one becomes the
    scope, and with `take_recording_path` its recording folder the one the commands read."""
    properties = scene.quiltra_properties
    listed = {item.name for item in properties.data_parent_collection}
    unlisted = [obj for obj in scene.objects if is_data_parent(obj) and obj.name not in listed]
    if not unlisted:
        return
    scoped = bpy.data.objects.get(properties.scope_data_parent or "")
    for data_parent in unlisted:
        properties.data_parent_collection.add().name = data_parent.name
    if scoped is None:
        properties.scope_data_parent = unlisted[-1].name
        recording_path = unlisted[-1].get(RECORDING_PATH_PROPERTY)
        if take_recording_path and recording_path:
            properties.recording_path = recording_path
