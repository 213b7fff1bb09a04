"""The scope data parent and the visibility toggles of its objects.

Hiding is Blender's per-view-layer hide state (the outliner's eye). Nothing outside the scope
object's descendants is ever touched; a scope that names no object makes every action a no-op.
"""

from __future__ import annotations

import re

import bpy

from ..utilities.object_hierarchy import descendants
from .properties.visibility_elements import ViewPanelPropNamesElements, VisibilityElement


def scope_object(scene):
    """The object `scope_data_parent` names, or None (nothing loaded, deleted or renamed)."""
    properties = getattr(scene, "quiltra_properties", None)
    name = properties.scope_data_parent if properties is not None else ""
    return bpy.data.objects.get(name) if name else None


def _is_hidden(obj) -> bool:
    try:
        return obj.hide_get()
    except RuntimeError:  # not in the current view layer: not shown either
        return True


def _set_hidden(obj, hide: bool) -> None:
    try:
        obj.hide_set(hide)
    except RuntimeError:  # not in the current view layer: it has no hide state to change
        pass


def hide_objects(data_object, hide: bool = True, hide_children_not_parent: bool = False) -> None:
    """Hides (or shows) the object itself, or every descendant of it but not the object."""
    if hide_children_not_parent:
        for obj in descendants(data_object):
            _set_hidden(obj, hide)
    else:
        _set_hidden(data_object, hide)


def _scene_of(group, context):
    """The scene that owns a settings group (the context's scene may be another one)."""
    owner = getattr(group, "id_data", None)
    return owner if isinstance(owner, bpy.types.Scene) else context.scene


def toggle_element_visibility(group, context, panel_property: str, parent_pattern: str,
                              toggle_children_not_parent: bool) -> None:
    scope = scope_object(_scene_of(group, context))
    if scope is None:
        return
    hide = not getattr(group, panel_property)
    for obj in descendants(scope):
        if re.search(parent_pattern, obj.name):
            hide_objects(obj, hide=hide, hide_children_not_parent=toggle_children_not_parent)


def visibility_toggle_update(element: VisibilityElement):
    """The update action of one toggle."""
    def update(group, context):
        toggle_element_visibility(group, context, element.toggle, element.pattern,
                                  element.toggle_children_not_parent)
    return update


def _element_visible(element: VisibilityElement, below: list) -> bool:
    if element.group_member_type is not None:
        group = next((obj for obj in below if element.pattern in obj.name), None)
        if group is None:
            return False
        return any(obj.type == element.group_member_type and not _is_hidden(obj)
                   for obj in descendants(group))
    return any(element.matches(obj.name) and obj.type == element.object_type
               and not _is_hidden(obj) for obj in below)


def update_scope_ui_variables(group, context) -> None:
    """Sets every toggle from the scope's objects; writing a toggle runs its update, so a group
    with any visible member ends shown whole."""
    scene = _scene_of(group, context)
    scope = scope_object(scene)
    if scope is None:
        return
    ui_properties = scene.quiltra_ui_properties
    below = list(descendants(scope))
    for element in ViewPanelPropNamesElements:
        setattr(ui_properties, element.toggle, _element_visible(element, below))


def visible_elements(scope) -> list:
    """The elements whose toggle the data view panel shows: some descendant of the scope
    matches the element's pattern and has its object type."""
    below = list(descendants(scope))
    return [element for element in ViewPanelPropNamesElements
            if any(element.matches(obj.name) and obj.type == element.object_type
                   for obj in below)]
