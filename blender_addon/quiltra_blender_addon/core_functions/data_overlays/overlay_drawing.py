"""Pixel drawing for the data overlays with Blender's `gpu` and `blf` modules.

Called from a 3-D viewport's "POST_PIXEL" draw callback; every drawing call leaves the line
width at 1.0.
"""

from __future__ import annotations

import blf
import gpu
from gpu_extras.batch import batch_for_shader

from ...utilities.blender_version import blender_version_at_least

FONT_ID = 0  # Blender's default font
WHITE = (1.0, 1.0, 1.0, 1.0)

_shader = None


def uniform_color_shader():
    global _shader
    if _shader is None:
        try:
            _shader = gpu.shader.from_builtin("UNIFORM_COLOR")
        except ValueError:  # Blender before 3.4 names it by dimension
            _shader = gpu.shader.from_builtin("2D_UNIFORM_COLOR")
    return _shader


def draw_shape(kind: str, coordinates, color, line_width: float = 1.0) -> None:
    """One batch of `kind` ("TRIS", "LINES", "LINE_STRIP") in a uniform colour."""
    shader = uniform_color_shader()
    batch = batch_for_shader(shader, kind, {"pos": [tuple(c) for c in coordinates]})
    gpu.state.line_width_set(line_width)
    shader.bind()
    shader.uniform_float("color", tuple(color))
    batch.draw(shader)
    gpu.state.line_width_set(1.0)


def draw_filled_box(triangles, color) -> None:
    gpu.state.blend_set("ALPHA")
    draw_shape("TRIS", triangles, color)


def set_font_size(size: int) -> None:
    if blender_version_at_least((3, 4, 0)):
        blf.size(FONT_ID, size)
    else:  # older Blender takes the resolution too
        blf.size(FONT_ID, size, 72)


def measure_text(text: str, size: int):
    """(width, height) of `text` in pixels at `size`."""
    set_font_size(size)
    return blf.dimensions(FONT_ID, text)


def draw_text(text: str, position, color=WHITE, font_size: int = 12) -> None:
    blf.position(FONT_ID, position[0], position[1], 0)
    set_font_size(font_size)
    blf.color(FONT_ID, *color)
    blf.draw(FONT_ID, text)
