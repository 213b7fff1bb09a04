"""The one reader of an object's animation curves across Blender versions."""

from __future__ import annotations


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
