"""The one overlay manager of a running Blender: 2-D charts drawn over every 3-D viewport.

Registration creates it and sets it on the scene type as `quiltra_overlay_manager`; nothing of it
is saved with the .blend file. Everything runs on Blender's interface thread.
"""

from __future__ import annotations

from typing import List, Optional

# The charts' base and the placement rules are Blender-free, so the manager's bookkeeping runs
# without Blender too; only the draw callback needs `bpy`.
from ...core_functions.data_overlays.overlay_component import OverlayComponent
from ...core_functions.data_overlays.overlay_layout import (
    HORIZONTALLY_ALIGNED, aligned_position, anchor_overlay)

__all__ = ["OverlayComponent", "OverlayManager"]


class OverlayManager:
    def __init__(self):
        self.overlays: List[OverlayComponent] = []
        self.horizontal_overlays: List[OverlayComponent] = []
        self.vertical_overlays: List[OverlayComponent] = []
        self.handler = None
        self.enabled = False

    def add(self, overlay: OverlayComponent, alignment: str = HORIZONTALLY_ALIGNED) -> None:
        """The first aligned overlay anchors both directions; CUSTOM ones never anchor."""
        self.overlays.append(overlay)
        anchor_overlay(overlay, alignment, self.horizontal_overlays, self.vertical_overlays)

    def get_overlay_aligned_position(self, alignment: str, margin: float = 10):
        return aligned_position(alignment, margin, self.horizontal_overlays,
                                self.vertical_overlays)

    def remove(self, name: str) -> None:
        """Drops every overlay of that name from the drawing list (anchors keep theirs)."""
        self.overlays = [overlay for overlay in self.overlays if overlay.name != name]

    def get(self, name: str) -> Optional[OverlayComponent]:
        return next((overlay for overlay in self.overlays if overlay.name == name), None)

    def draw_all(self) -> None:
        for overlay in self.overlays:
            if overlay.visible:
                overlay.draw()

    def enable(self) -> None:
        import bpy

        if not self.enabled:
            self.handler = bpy.types.SpaceView3D.draw_handler_add(self.draw_all, (), "WINDOW",
                                                                  "POST_PIXEL")
            self.enabled = True

    def disable(self) -> None:
        import bpy

        if self.enabled and self.handler is not None:
            try:
                bpy.types.SpaceView3D.draw_handler_remove(self.handler, "WINDOW")
            except Exception as e:
                print(f"Error disabling overlay manager: {e}")
        self.handler = None
        self.enabled = False

    def remove_all(self) -> None:
        self.overlays.clear()
        self.horizontal_overlays.clear()
        self.vertical_overlays.clear()
        if self.enabled:
            self.disable()
