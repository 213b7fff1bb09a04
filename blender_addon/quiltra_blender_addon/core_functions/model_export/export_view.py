"""The objects an export writes, shown and selectable for Blender's exporters whatever the user
hid, and the user's view put back afterwards.

The FBX exporter writes the selection and the BVH exporter the active object; Blender selects only
objects that are visible in the view layer, and an object hidden in the viewport, hidden in the
view layer or only in collections that are excluded or hidden is not, nor is one only in
collections made unselectable. Such an object is shown for the export and, when it is still not
visible or selectable (its collections), also linked into a temporary collection of the scene.
`restore` puts back every hide state, the user's selection, active object and mode, and removes
the temporary collection.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import bpy

from ...utilities.selection import Selection, to_object_mode

EXPORT_COLLECTION_NAME = "quiltra_export"


def _in_view_layer(obj) -> bool:
    return bpy.context.view_layer.objects.get(obj.name) == obj


def _selectable(obj) -> bool:
    """Whether the view layer lets a visible object be selected; its selection stays."""
    selected = obj.select_get()
    obj.select_set(True)
    selectable = obj.select_get()
    obj.select_set(selected)
    return selectable


@dataclass
class ExportView:
    objects: List[object]
    selection: Selection
    active: Optional[object]
    mode: str
    # obj -> (hidden in the view layer or None outside it, hidden in viewports, unselectable)
    hidden: Dict[object, tuple] = field(default_factory=dict)
    collection: Optional[object] = None

    @classmethod
    def show(cls, objects) -> "ExportView":
        view_layer = bpy.context.view_layer
        active = view_layer.objects.active
        view = cls(list(dict.fromkeys(objects)), Selection(), active,
                   active.mode if active is not None else "OBJECT")
        try:
            for obj in view.objects:
                view.hidden[obj] = (obj.hide_get() if _in_view_layer(obj) else None,
                                    obj.hide_viewport, obj.hide_select)
                obj.hide_viewport = False
                obj.hide_select = False
                if _in_view_layer(obj):
                    obj.hide_set(False)
            view_layer.update()
            # Shown first: Blender changes no mode of a hidden object.
            to_object_mode()
            unseen = [obj for obj in view.objects
                      if not obj.visible_get() or not _selectable(obj)]
            if unseen:
                view.collection = bpy.data.collections.new(EXPORT_COLLECTION_NAME)
                bpy.context.scene.collection.children.link(view.collection)
                for obj in unseen:
                    view.collection.objects.link(obj)
                view_layer.update()
                for obj in unseen:
                    obj.hide_set(False)
        except BaseException:
            view.restore()
            raise
        return view

    def restore(self) -> None:
        view_layer = bpy.context.view_layer
        to_object_mode()
        if self.collection is not None:
            bpy.data.collections.remove(self.collection)
            self.collection = None
            view_layer.update()
        for obj, (hidden, hide_viewport, hide_select) in self.hidden.items():
            if hidden is not None and _in_view_layer(obj):
                obj.hide_set(hidden)
            obj.hide_viewport = hide_viewport
            obj.hide_select = hide_select
        self.selection.restore()
        if self.active is not None and self.mode != "OBJECT" and self.active.visible_get():
            try:
                bpy.ops.object.mode_set(mode=self.mode)
            except RuntimeError as error:
                print(f"Could not return {self.active.name} to {self.mode} mode: {error}")
