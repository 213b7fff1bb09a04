"""What the "Export Video" command does: choose the profile, clear what an earlier export left
and run the export."""

from __future__ import annotations

from pathlib import Path

import bpy

from .compositor import compositor_tree
from .export_marks import is_marked, remove_marked
from .export_profiles import export_profile
from .video_export import export_video, show_scene

RENDER_SCENE_NAME_PART = "Render_Camera"


def clear_previous_export(scene) -> None:
    """Removes the compositor nodes of `scene` and the clips, images and render scenes that an
    earlier export made; what the user made stays."""
    try:
        tree = compositor_tree(scene)
        if tree is not None:
            tree.nodes.clear()
    except Exception:
        pass
    try:
        remove_marked(bpy.data.movieclips)
    except Exception:
        pass
    remove_marked(bpy.data.images)
    render_scenes = [existing for existing in bpy.data.scenes
                     if is_marked(existing) and RENDER_SCENE_NAME_PART in existing.name]
    if render_scenes:
        show_scene(scene)
    for render_scene in render_scenes:
        bpy.data.scenes.remove(render_scene)


def recording_folder_of(recording_path: str) -> Path:
    """The recording folder as an absolute path ("//" is relative to the open .blend file)."""
    folder = bpy.path.abspath(recording_path) if recording_path else ""
    if not folder:
        raise ValueError("No recording path specified: the video is written into the "
                         "recording folder")
    if not Path(folder).is_dir():
        raise FileNotFoundError(f"The recording folder {folder} does not exist")
    return Path(folder)


def run_export_video(scene, recording_path: str, profile_name: str, settings=None) -> None:
    """`settings` holds the custom profile's settings (the interface's export settings)."""
    print("Exporting video.......")
    folder = recording_folder_of(recording_path)
    profile = export_profile(profile_name, settings)
    clear_previous_export(scene)
    export_video(scene, str(folder), scene.frame_start, scene.frame_end, profile)
    print("Video export completed.")
