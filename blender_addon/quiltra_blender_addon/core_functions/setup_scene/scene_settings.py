"""Scene frame range, frame rate and viewport shading."""

from __future__ import annotations

import bpy

from .framerate import fps_and_base


def set_start_end_frame(number_of_frames: int) -> None:
    """Frames 0 to N - 1: the range ends on the last keyed frame."""
    scene = bpy.context.scene
    last_frame = max(int(number_of_frames) - 1, 0)
    scene.frame_start = 0
    scene.frame_end = last_frame
    print(f"Set start frame to 0 and end frame to {last_frame}")


def set_scene_framerate(framerate: float) -> None:
    fps, fps_base = fps_and_base(framerate)
    render = bpy.context.scene.render
    render.fps = fps
    render.fps_base = fps_base
    print(f"Set scene framerate to {fps / fps_base:.3f} fps (fps={fps}, fps_base={fps_base:.6f})")


def set_viewport_to_material_preview() -> None:
    """Every open 3-D viewport to material preview; a background run has none."""
    window_manager = bpy.context.window_manager
    if window_manager is None:
        return
    for window in window_manager.windows:
        for area in window.screen.areas:
            if area.type != "VIEW_3D":
                continue
            for space in area.spaces:
                if space.type == "VIEW_3D":
                    space.shading.type = "MATERIAL"
