"""Taking back what a failed build made: every data-block made inside the block is removed when
the block raises, so the file is as it was (the names a later build takes are free again).

Data-blocks are told apart by their address, never by name: a build may rename what was there.
"""

from __future__ import annotations

from contextlib import contextmanager

import bpy

from .selection import to_object_mode

# Interface data a build never makes.
_UNWATCHED = {"window_managers", "screens", "workspaces"}


def _watched_collections():
    return [prop.identifier for prop in bpy.types.BlendData.bl_rna.properties
            if prop.type == "COLLECTION" and prop.identifier not in _UNWATCHED]


@contextmanager
def new_data_blocks_removed_on_failure():
    names = _watched_collections()
    before = {name: {block.as_pointer() for block in getattr(bpy.data, name)} for name in names}
    try:
        yield
    except Exception:
        made = [block for name in names for block in getattr(bpy.data, name)
                if block.as_pointer() not in before[name]]
        try:
            to_object_mode()  # data in edit mode cannot be removed
        except RuntimeError:
            pass  # the build's own error is the one to report
        bpy.data.batch_remove(made)
        raise
