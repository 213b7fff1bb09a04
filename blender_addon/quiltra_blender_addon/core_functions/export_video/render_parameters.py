"""Render settings of the video export, by Blender version (no bpy import: it acts on the scene
it is given).

The frame rate is not among them: renders keep the scene's own fps and fps_base.
"""

from __future__ import annotations

from typing import List, Optional, Tuple

# Data path and its value from each Blender version on (the latest version not newer than the
# running one holds). A path without a value for the running version, or one the running Blender
# lacks, is skipped with one printed line.
RENDER_PARAMETERS = (
    ("scene.render.engine",
     {(3, 0, 0): "BLENDER_EEVEE", (4, 2, 0): "BLENDER_EEVEE_NEXT", (5, 0, 0): "BLENDER_EEVEE"}),
    ("scene.eevee.taa_render_samples", {(3, 0, 0): 1}),
    ("scene.eevee.taa_samples", {(3, 0, 0): 1}),
    ("scene.render.image_settings.file_format", {(3, 0, 0): "FFMPEG"}),
    ("scene.render.ffmpeg.format", {(3, 0, 0): "MPEG4"}),
    ("scene.render.ffmpeg.codec", {(3, 0, 0): "H264"}),
    ("scene.render.ffmpeg.constant_rate_factor", {(3, 0, 0): "LOWEST"}),
    ("scene.render.ffmpeg.ffmpeg_preset", {(3, 0, 0): "REALTIME"}),
    ("scene.render.resolution_percentage", {(3, 0, 0): 100}),
    ("scene.eevee.use_gtao", {(3, 0, 0): False}),
    ("scene.render.use_motion_blur", {(3, 0, 0): False}),
    ("scene.eevee.volumetric_samples", {(3, 0, 0): 1}),
    ("scene.eevee.use_volumetric_shadows", {(3, 0, 0): False}),
    ("scene.eevee.use_shadows", {(4, 2, 0): False}),
    ("scene.render.image_settings.color_depth", {(3, 0, 0): "8"}),
    ("scene.render.image_settings.color_mode", {(3, 0, 0): "RGB"}),
    ("scene.eevee.use_overscan", {(3, 0, 0): False}),
    ("scene.render.simplify_subdivision", {(3, 0, 0): 0}),
    ("scene.render.simplify_subdivision_render", {(3, 0, 0): 0}),
    ("scene.render.use_simplify", {(3, 0, 0): True}),
    ("scene.render.film_transparent", {(3, 0, 0): True}),
    ("scene.render.compositor_device", {(4, 2, 0): "CPU"}),
    ("scene.render.compositor_precision", {(4, 2, 0): "FULL"}),
)

_NO_VALUE = object()


def value_for_version(values: dict, version) -> object:
    """The value of the latest version not newer than `version`, or _NO_VALUE."""
    known = [since for since in values if tuple(since) <= tuple(version)]
    return values[max(known)] if known else _NO_VALUE


def render_parameters_for(version) -> List[Tuple[str, Optional[object], bool]]:
    """(data path, value, whether this version has a value) in table order."""
    rows = []
    for path, values in RENDER_PARAMETERS:
        value = value_for_version(values, version)
        rows.append((path, None if value is _NO_VALUE else value, value is not _NO_VALUE))
    return rows


def _resolve(scene, path: str):
    """(owner, attribute name) of a "scene.…" data path, or None when a part is missing."""
    first, *middle, last = path.split(".")
    if first != "scene":
        raise ValueError(f"A render parameter's path starts at the scene: {path}")
    owner = scene
    for part in middle:
        if not hasattr(owner, part):
            return None
        owner = getattr(owner, part)
    return (owner, last) if hasattr(owner, last) else None


def apply_render_parameters(scene, version) -> List[str]:
    """Sets the table on the scene in table order; returns the paths it skipped."""
    skipped = []
    for path, value, known in render_parameters_for(version):
        target = _resolve(scene, path) if known else None
        if target is None:
            skipped.append(path)
            continue
        setattr(*target, value)
    return skipped


def skipped_parameter_line(path: str, version_text: str) -> str:
    return f"Skipping render parameter {path}: Blender {version_text} does not have it"
