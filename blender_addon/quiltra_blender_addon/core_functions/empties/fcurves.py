"""The one reader and bulk writer of an object's animation curves across Blender versions."""

from __future__ import annotations

from typing import Mapping, Optional

import bpy
import numpy as np

from ...utilities.blender_version import SLOTTED_ACTIONS_VERSION, blender_version_at_least


def get_fcurves_from_object_action(obj):
    """The F-curves of the object's assigned action, or None (no animation, no slot, no bag)."""
    if obj is None or obj.animation_data is None or obj.animation_data.action is None:
        return None
    action = obj.animation_data.action
    if hasattr(action, "fcurves"):  # before Blender 5.0
        return action.fcurves
    try:
        from bpy_extras import anim_utils

        slot = obj.animation_data.action_slot
        if slot is None:
            return None
        channelbag = anim_utils.action_get_channelbag_for_slot(action, slot)
        return channelbag.fcurves if channelbag is not None else None
    except (ImportError, AttributeError):
        return None


def new_curve_owner(action, obj, slot_name: str, id_type: str = "OBJECT"):
    """Where a new action's curves go for `obj` (a data-block of `id_type`), which already has
    it assigned: the action itself, or from 4.4 a slot's channel bag."""
    if not blender_version_at_least(SLOTTED_ACTIONS_VERSION):
        return action
    slot = action.slots.new(id_type=id_type, name=slot_name)
    layer = action.layers.new("Layer")
    strip = layer.strips.new(type="KEYFRAME")
    channelbag = strip.channelbag(slot, ensure=True)
    obj.animation_data.action_slot = action.slots[0]
    return channelbag


def add_keyed_curve(curve_owner, data_path: str, index: int, frames: np.ndarray,
                    values: np.ndarray, group_name: Optional[str] = None):
    """A new F-curve keyed at every frame: all points in one allocation and one assignment.

    New points get Blender's defaults for inserted keys (Bezier, automatic clamped handles).
    """
    if group_name is None:
        fcurve = curve_owner.fcurves.new(data_path=data_path, index=index)
    elif blender_version_at_least(SLOTTED_ACTIONS_VERSION):
        group = curve_owner.groups.get(group_name) or curve_owner.groups.new(group_name)
        fcurve = curve_owner.fcurves.new(data_path=data_path, index=index)
        fcurve.group = group
    else:
        fcurve = curve_owner.fcurves.new(data_path=data_path, index=index,
                                         action_group=group_name)
    coordinates = np.empty(2 * len(frames), dtype=np.float32)
    coordinates[0::2] = frames
    coordinates[1::2] = values
    fcurve.keyframe_points.add(len(frames))
    write_keyframe_points(fcurve, {"co": coordinates})
    return fcurve


def write_keyframe_points(fcurve, arrays: Mapping[str, np.ndarray]) -> None:
    """Writes key properties in bulk ("co", "handle_left", "interpolation", ... -> flat array).

    A bulk write skips what setting keys one by one does: the curve is sorted and its handles
    recalculated here, and its action is tagged, without which the depsgraph keeps evaluating
    its copy of the old keys. After a batch of writes, call refresh_animation once.
    """
    points = fcurve.keyframe_points
    for name, values in arrays.items():
        points.foreach_set(name, values)
    fcurve.update()
    fcurve.id_data.update_tag()


def refresh_animation() -> None:
    """Evaluates the tagged actions at the current frame, so that what reads the evaluated
    scene next (exporters, frame reads, the viewport) sees the written keys."""
    bpy.context.view_layer.update()
