"""Taking back what a failed build made: every data-block made inside the block is removed when
the block raises, so the file is as it was (the names a later build takes are free again).

Data-blocks are told apart by their address, never by name: a build may rename what was there
(and those names are put back).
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


def _restore_names(blocks, names) -> None:
    """Back to the recorded names. Blender gives a taken name to the block being renamed and
    renames the holder, so every block first leaves the names being handed out."""
    renamed = [block for block in blocks if block.name != names[block.as_pointer()]]
    for block in renamed:
        block.name = f"{names[block.as_pointer()]}.restoring"
    for block in renamed:
        block.name = names[block.as_pointer()]


@contextmanager
def new_data_blocks_removed_on_failure():
    """Also the names a build gave away are taken back: naming a new block with a taken name
    renames the block that held it."""
    collections = _watched_collections()
    before = {collection: {block.as_pointer(): block.name
                           for block in getattr(bpy.data, collection)}
              for collection in collections}
    try:
        yield
    except Exception:
        made = [block for collection in collections for block in getattr(bpy.data, collection)
                if block.as_pointer() not in before[collection]]
        try:
            to_object_mode()  # data in edit mode cannot be removed
        except RuntimeError:
            pass  # the build's own error is the one to report
        bpy.data.batch_remove(made)
        for collection in collections:
            _restore_names(getattr(bpy.data, collection), before[collection])
        raise
