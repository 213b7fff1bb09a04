"""Blender's own motion path of one named element of the scoped recording.

The element is looked up among the descendants of the data parent that `scope_data_parent` names.
Nothing stays selected afterwards.
"""

from __future__ import annotations

import bpy

from ...blender_ui.visibility import scope_object
from ...utilities.blender_version import blender_version_at_least
from ...utilities.object_hierarchy import descendants
from ...utilities.refusal import CommandRefused
from ...utilities.selection import deselect_all, select_only
from .target_lookup import find_target_name

# `MotionPath.color_post` (the colour after the current frame) arrived in Blender 4.2.
_COLOR_POST_VERSION = (4, 2, 0)


class MotionPathTargetMissing(CommandRefused, ValueError):
    pass


def find_data_object(data_parent_empty, data_object_basename: str):
    """The descendant the motion path belongs to; fails naming both when there is none."""
    below = {obj.name: obj for obj in descendants(data_parent_empty)}
    name = find_target_name(below, data_object_basename)
    if name is None:
        raise MotionPathTargetMissing(
            f"Object with name {data_object_basename} not found in children of "
            f"`data_parent_empty`: {data_parent_empty.name}")
    return below[name]


def _scoped_object(context, data_object_basename: str):
    """The element, looked up before the selection changes: a refusal leaves it as it was."""
    data_parent_empty = scope_object(context.scene)
    if data_parent_empty is None:
        raise ValueError("No data parent is chosen as the scope")
    obj = find_data_object(data_parent_empty, data_object_basename)
    deselect_all()
    return obj


def add_motion_path(context, data_object_basename: str, show_line: bool = True,
                    line_thickness: int = 6, use_custom_color: bool = False,
                    line_color=(1.0, 1.0, 1.0), line_color_post=(0.5, 0.5, 0.5),
                    frames_before: int = 10, frames_after: int = 10, frame_step: int = 1,
                    show_frame_numbers: bool = False, show_keyframes: bool = False,
                    show_keyframe_number: bool = False) -> None:
    """Calculates the path over the scene range around the current frame, then styles it."""
    obj = _scoped_object(context, data_object_basename)
    select_only(obj)
    bpy.ops.object.paths_calculate(display_type="CURRENT_FRAME", range="SCENE")
    path = obj.motion_path
    if path is not None:
        path.lines = show_line
        path.line_thickness = line_thickness
        path.use_custom_color = use_custom_color
        path.color = tuple(line_color)[:3]
        if blender_version_at_least(_COLOR_POST_VERSION):
            path.color_post = tuple(line_color_post)[:3]
        visualisation = obj.animation_visualization.motion_path
        visualisation.frame_before = frames_before
        visualisation.frame_after = frames_after
        visualisation.frame_step = frame_step
        visualisation.show_frame_numbers = show_frame_numbers
        visualisation.show_keyframe_highlight = show_keyframes
        visualisation.show_keyframe_numbers = show_keyframe_number
    deselect_all()


def clear_motion_path(context, data_object_basename: str) -> None:
    obj = _scoped_object(context, data_object_basename)
    select_only(obj)
    bpy.ops.object.paths_clear(only_selected=True)
    deselect_all()


def clear_all_motion_paths(data_parent_empty) -> None:
    """Clears the path of every descendant of the data parent. Blender's command needs an
    active object: with none, the data parent becomes the active one."""
    deselect_all()
    view_layer_objects = bpy.context.view_layer.objects
    if view_layer_objects.active is None:
        view_layer_objects.active = data_parent_empty
    for obj in descendants(data_parent_empty):
        obj.select_set(True)
    bpy.ops.object.paths_clear(only_selected=True)
    deselect_all()
