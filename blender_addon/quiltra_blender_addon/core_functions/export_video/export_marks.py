"""Marks on what the video export makes, so a later export removes exactly that and nothing of
the user's (cameras, lights, collections, scenes, clips, images)."""

from __future__ import annotations

EXPORT_MARK = "quiltra_video_export"


def mark(datablock):
    datablock[EXPORT_MARK] = True
    return datablock


def is_marked(datablock) -> bool:
    return bool(datablock.get(EXPORT_MARK, False))


def remove_marked(datablocks, name_part: str = "") -> None:
    """Removes the marked items of a `bpy.data` collection whose name contains `name_part`."""
    for datablock in [item for item in datablocks if is_marked(item) and name_part in item.name]:
        datablocks.remove(datablock)
