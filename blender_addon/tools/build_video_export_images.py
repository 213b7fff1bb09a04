"""Draws the video export's two images with numpy and writes them as PNG files.

    /usr/bin/python3 blender_addon/tools/build_video_export_images.py [output folder]

By default it writes into the add-on's assets folder:
- video_composite_background.png: a quilt of soft diamonds on a blue-grey gradient (the export
  stretches it to the frame and darkens it);
- quiltra_logo_white_outline.png: the Quiltra mark, a ring with a tail drawn as a white outline
  around a translucent quilted disc, on a transparent ground.
"""

from __future__ import annotations

import struct
import sys
import zlib
from pathlib import Path

import numpy as np

ASSETS_FOLDER = Path(__file__).resolve().parents[1] / "quiltra_blender_addon" / "assets"
BACKGROUND_NAME = "video_composite_background.png"
LOGO_NAME = "quiltra_logo_white_outline.png"
BACKGROUND_SIZE = (960, 540)
LOGO_SIZE = 512


def _coverage(signed_distance: np.ndarray) -> np.ndarray:
    """Anti-aliased inside-ness of a shape from its signed distance in pixels (inside < 0)."""
    return np.clip(0.5 - signed_distance, 0.0, 1.0)


def background_pixels() -> np.ndarray:
    """Height x width x 3, uint8."""
    width, height = BACKGROUND_SIZE
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    gradient = (y / (height - 1))[..., None]
    top, bottom = np.array([0.32, 0.40, 0.52]), np.array([0.12, 0.15, 0.22])
    colour = top * (1.0 - gradient) + bottom * gradient
    # Diamond quilt: distance to the nearest diamond seam.
    cell = 60.0
    u, v = (x + y) / cell, (x - y) / cell
    seam = np.minimum(np.abs(u - np.round(u)), np.abs(v - np.round(v))) * cell / np.sqrt(2.0)
    colour = colour * (1.0 - 0.25 * _coverage(seam - 1.0)[..., None])
    return np.round(colour * 255.0).astype(np.uint8)


def logo_pixels() -> np.ndarray:
    """LOGO_SIZE x LOGO_SIZE x 4, uint8 (straight alpha)."""
    size = LOGO_SIZE
    y, x = np.mgrid[0:size, 0:size].astype(np.float64) + 0.5
    cx = cy = size / 2.0
    radius = np.hypot(x - cx, y - cy)
    ring = np.abs(radius - 0.34 * size) - 0.06 * size
    # The tail: a thick segment leaving the ring towards the lower right.
    start, end = np.array([0.60, 0.60]) * size, np.array([0.86, 0.86]) * size
    direction = (end - start) / np.linalg.norm(end - start)
    along = np.clip((x - start[0]) * direction[0] + (y - start[1]) * direction[1], 0.0,
                    np.linalg.norm(end - start))
    tail = np.hypot(x - start[0] - along * direction[0],
                    y - start[1] - along * direction[1]) - 0.05 * size
    mark = np.minimum(ring, tail)
    outline = 0.012 * size
    fill = _coverage(mark + outline)
    edge = np.clip(_coverage(mark - outline) - fill, 0.0, 1.0)
    disc = _coverage(radius - 0.28 * size)
    u, v = (x + y) / (0.08 * size), (x - y) / (0.08 * size)
    quilt = (np.floor(u) + np.floor(v)) % 2
    white = np.ones(3)
    teal = np.array([0.10, 0.55, 0.60])
    disc_colour = teal * (0.75 + 0.25 * quilt)[..., None]
    alpha = np.maximum.reduce([edge, fill * 0.9, disc * 0.55])
    colour = np.where((edge >= fill)[..., None], white, teal * 0.8)
    colour = np.where(((edge + fill) == 0)[..., None], disc_colour, colour)
    rgba = np.concatenate([colour, alpha[..., None]], axis=-1)
    return np.round(np.clip(rgba, 0.0, 1.0) * 255.0).astype(np.uint8)


def png_bytes(pixels: np.ndarray) -> bytes:
    """An 8-bit RGB or RGBA PNG of the pixels (rows top to bottom)."""
    height, width, channels = pixels.shape
    colour_type = {3: 2, 4: 6}[channels]

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    rows = np.concatenate([np.zeros((height, 1), np.uint8),
                           pixels.reshape(height, width * channels)], axis=1)
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows.tobytes(), 9)) + chunk(b"IEND", b""))


def write_images(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / BACKGROUND_NAME).write_bytes(png_bytes(background_pixels()))
    (folder / LOGO_NAME).write_bytes(png_bytes(logo_pixels()))


if __name__ == "__main__":
    write_images(Path(sys.argv[1]) if len(sys.argv) > 1 else ASSETS_FOLDER)
