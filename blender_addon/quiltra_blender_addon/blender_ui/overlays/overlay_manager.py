"""The one overlay manager of a running Blender: 2-D charts drawn over every 3-D viewport.

Registration creates it and sets it on the scene type as `quiltra_overlay_manager`; nothing of it
is saved with the .blend file. Everything runs on Blender's interface thread.
"""

from __future__ import annotations

from typing import List, Optional, Tuple

import bpy

HORIZONTALLY_ALIGNED = "HORIZONTALLY_ALIGNED"
VERTICALLY_ALIGNED = "VERTICALLY_ALIGNED"
CUSTOM = "CUSTOM"


class OverlayComponent:
    """Base of every overlay; position is the lower-left corner in region pixels (y up)."""

    def __init__(self, name: str, position: Tuple[float, float] = (10, 10),
                 size: Tuple[float, float] = (200, 150)):
        self.name = name
        self.position = position
        self.size = size
        self.visible = True

    def draw(self) -> None:
        raise NotImplementedError(f"{type(self).__name__} does not implement draw()")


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
        if alignment == CUSTOM:
            return
        if not self.horizontal_overlays and not self.vertical_overlays:
            self.horizontal_overlays.append(overlay)
            self.vertical_overlays.append(overlay)
        elif alignment == HORIZONTALLY_ALIGNED:
            self.horizontal_overlays.append(overlay)
        elif alignment == VERTICALLY_ALIGNED:
            self.vertical_overlays.append(overlay)

    def get_overlay_aligned_position(self, alignment: str, margin: float = 10):
        if alignment == HORIZONTALLY_ALIGNED and self.horizontal_overlays:
            last = self.horizontal_overlays[-1]
            return (last.position[0] + last.size[0] + margin, last.position[1])
        if alignment == VERTICALLY_ALIGNED and self.vertical_overlays:
            last = self.vertical_overlays[-1]
            return (last.position[0], last.position[1] + last.size[1] + margin)
        return (margin, margin)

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
        if not self.enabled:
            self.handler = bpy.types.SpaceView3D.draw_handler_add(self.draw_all, (), "WINDOW",
                                                                  "POST_PIXEL")
            self.enabled = True

    def disable(self) -> None:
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
