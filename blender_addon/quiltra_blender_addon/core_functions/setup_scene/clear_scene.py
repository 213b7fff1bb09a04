"""Best-effort reset of the file's objects, orphan data, data-parent list and collections."""

from __future__ import annotations

import bpy


def clear_scene() -> None:
    """Never fails: the first step that fails ends the reset, earlier steps stay done."""
    print("Clearing scene...")
    try:
        bpy.ops.object.mode_set(mode="OBJECT")
    except Exception:
        pass
    try:
        # Data-level unhide: the hide-clear operator needs a 3-D view, absent in background runs.
        for obj in bpy.context.view_layer.objects:
            obj.hide_set(False)
        bpy.ops.object.select_all(action="SELECT")
        bpy.ops.object.delete(use_global=True)
        bpy.ops.outliner.orphans_purge(do_local_ids=True, do_linked_ids=True, do_recursive=True)
        bpy.context.scene.quiltra_properties.data_parent_collection.clear()
        for collection in list(bpy.data.collections):
            bpy.data.collections.remove(collection)
    except Exception:
        pass
