"""Video export profiles: views, their place in the final frame, overlays and rendered elements.

No bpy: the tables and the custom profile built from the interface's settings.
"""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Dict, List

from ...utilities.package_root import PACKAGE_ROOT_PATH

ASSETS_PATH = PACKAGE_ROOT_PATH / "assets"
LOGO_PATH = ASSETS_PATH / "quiltra_logo_white_outline.png"

RENDER_BACKGROUND = {
    "base_image_path": str(ASSETS_PATH / "video_composite_background.png"),
    "color_modifier": (0.05, 0.05, 0.05, 1.0),
}

# Blender's default new camera: 50 mm lens on a 36 mm sensor; the fields of view of a 16:9 frame.
LENS_FOVS = {"50mm": {"horizontal_fov": 39.6, "vertical_fov": 22.8965642148994}}

VIEW_NAMES = ("Front", "Left", "Right", "Back", "Top")
CUSTOM_PROFILE_VIEWS = ("Front", "Left", "Right", "Top")
CUSTOM_VIEW_MARGIN = 0.1
RENDER_CAMERAS_FOLDER = Path("video_export") / "render_cameras"
VIDEO_EXPORT_FOLDER = Path("video_export")


def _camera(resolution_x: int, resolution_y: int, scale: float, translate_x: float,
            translate_y: float, view_margin: float) -> dict:
    return {"resolution_x": resolution_x, "resolution_y": resolution_y,
            "scale_space": "RELATIVE", "scale_x": scale, "scale_y": scale,
            "translate_x": translate_x, "translate_y": translate_y, "view_margin": view_margin}


def _logo(scale_x: float, scale_y: float, translate_x: float, translate_y: float) -> dict:
    return {"type": "image", "path": str(LOGO_PATH), "scale_space": "RELATIVE",
            "scale_x": scale_x, "scale_y": scale_y, "translate_x": translate_x,
            "translate_y": translate_y}


def _profile(suffix: str, resolution_x: int, resolution_y: int, cameras: dict, overlays: dict,
             render_elements: List[str]) -> dict:
    return {"output_name_sufix": suffix, "resolution_x": resolution_x,
            "resolution_y": resolution_y, "prerender_cameras": True, "render_cameras": cameras,
            "overlays": overlays, "render_elements": render_elements}


EXPORT_PROFILES: Dict[str, dict] = {
    "debug": _profile(
        "_debug", 1920, 1080, {"Front": _camera(1920, 1080, 1.0, 0.0, 0.0, 0.1)},
        {"logo": _logo(0.2, 0.2, 0.45, 0.4)},
        ["center_of_mass", "rigid_body_meshes", "videos", "tamsel_mesh"]),
    "showcase": _profile(
        "_showcase", 540, 960, {"Front": _camera(540, 960, 1.0, 0.0, 0.0, 0.1)},
        {"logo": _logo(0.1, 0.1, 0.42, 0.42)}, ["videos", "tamsel_mesh"]),
    "scientific": _profile(
        "_scientific", 1920, 1080,
        {"Front": _camera(1920, 1080, 1.0, 0.0, 0.0, 0.1),
         "Right": _camera(720, 1280, 0.3, 0.4, -0.3, 0.0),
         "Top": _camera(1920, 1080, 0.2, -0.35, -0.3, 0.0)},
        {"logo": _logo(0.2, 0.2, 0.45, 0.4)},
        ["center_of_mass", "rigid_body_meshes", "videos"]),
    "multiview": _profile(
        "_multiview", 1920, 1080,
        {"Front": _camera(960, 540, 1.0, -0.25, 0.25, 0.1),
         "Right": _camera(960, 540, 1.0, 0.25, 0.25, 0.1),
         "Top": _camera(960, 540, 1.0, -0.25, -0.25, 0.1),
         "Left": _camera(960, 540, 1.0, 0.25, -0.25, 0.1)},
        {"logo": _logo(0.2, 0.2, 0.45, 0.4)},
        ["center_of_mass", "rigid_body_meshes"]),
    "custom": _profile("", 1920, 1080, {}, {}, []),
}


def custom_profile(settings) -> dict:
    """The custom profile filled from the export settings (attributes named as the interface's
    `ExportVideoProperties`); the table itself never changes."""
    profile = copy.deepcopy(EXPORT_PROFILES["custom"])
    profile["resolution_x"] = int(settings.custom_profile_width)
    profile["resolution_y"] = int(settings.custom_profile_height)
    profile["render_cameras"] = {}
    for view in CUSTOM_PROFILE_VIEWS:
        key = view.lower()
        if not getattr(settings, f"custom_use_{key}_camera"):
            continue
        profile["render_cameras"][view] = _camera(
            int(getattr(settings, f"custom_{key}_camera_width")),
            int(getattr(settings, f"custom_{key}_camera_height")), 1.0,
            float(getattr(settings, f"custom_{key}_camera_position_x")),
            float(getattr(settings, f"custom_{key}_camera_position_y")), CUSTOM_VIEW_MARGIN)
    profile["overlays"] = {}
    if settings.custom_overlays_add_quiltra_logo:
        profile["overlays"]["logo"] = _logo(
            float(settings.custom_overlays_quiltra_logo_scale_x),
            float(settings.custom_overlays_quiltra_logo_scale_y),
            float(settings.custom_overlays_quiltra_logo_position_x),
            float(settings.custom_overlays_quiltra_logo_position_y))
    return profile


def export_profile(name: str, settings=None) -> dict:
    """A deep copy of the named profile; "custom" is filled from `settings`."""
    if name not in EXPORT_PROFILES:
        raise KeyError(f"Unknown video export profile '{name}': choose one of "
                       f"{', '.join(EXPORT_PROFILES)}")
    if name == "custom":
        return custom_profile(settings)
    return copy.deepcopy(EXPORT_PROFILES[name])


def recording_name(recording_folder) -> str:
    return Path(recording_folder).name


def view_video_path(recording_folder, view: str) -> Path:
    return (Path(recording_folder) / RENDER_CAMERAS_FOLDER /
            f"{recording_name(recording_folder)}_{view}.mp4")


def final_video_path(recording_folder, profile: dict) -> Path:
    return (Path(recording_folder) / VIDEO_EXPORT_FOLDER /
            f"{recording_name(recording_folder)}{profile['output_name_sufix']}.mp4")


# Interface visibility toggle → rendered element, with the toggle's default (used when the scene
# has no interface settings, as in a headless run).
RENDER_ELEMENT_TOGGLES = (
    ("show_tamsel_mesh", "tamsel_mesh", True),
    ("show_rigid_bodies", "rigid_body_meshes", True),
    ("show_center_of_mass", "center_of_mass", True),
    ("show_videos", "videos", True),
    ("show_joint_angles", "joint_angles", False),
    ("show_base_of_support", "base_of_support", False),
)


def render_elements_from_toggles(ui_properties) -> List[str]:
    """The elements whose toggle is on; `ui_properties` None gives the toggles' defaults."""
    return [element for toggle, element, default in RENDER_ELEMENT_TOGGLES
            if (default if ui_properties is None else getattr(ui_properties, toggle))]
