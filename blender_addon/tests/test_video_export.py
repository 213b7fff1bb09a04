"""The video export's bpy-free parts: camera fitting, profiles, render settings by Blender
version and the two images its script draws."""

import itertools
import math
import subprocess
import sys
import tempfile
import types
import unittest
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from quiltra_blender_addon.core_functions.export_video.export_profiles import (  # noqa: E402
    EXPORT_PROFILES, LOGO_PATH, RENDER_BACKGROUND, custom_profile, export_profile,
    final_video_path, render_elements_from_toggles, view_video_path)
from quiltra_blender_addon.core_functions.export_video.render_parameters import (  # noqa: E402
    render_parameters_for)
from quiltra_blender_addon.core_functions.export_video.render_views import (  # noqa: E402
    VIEW_PLACEMENTS, camera_placement, marker_bounds)
from tools import build_video_export_images as images  # noqa: E402

# Blender's default camera: 50 mm lens, 36 mm sensor across the frame's longer side.
LENS_MM, SENSOR_MM = 50.0, 36.0


def project(points, location, rotation_degrees, width, height):
    """Pixel coordinates (x right, y down) and depths of world points seen by a Blender camera
    (it looks along its local -z with y up)."""
    camera_to_world = Rotation.from_euler("xyz", rotation_degrees, degrees=True).as_matrix()
    local = (np.asarray(points) - location) @ camera_to_world
    depth = -local[:, 2]
    focal_px = LENS_MM / SENSOR_MM * max(width, height)
    x = width / 2.0 + focal_px * local[:, 0] / depth
    y = height / 2.0 - focal_px * local[:, 1] / depth
    return x, y, depth


def margin_box(width, height, margin):
    """Half width and half height in pixels of the frame narrowed to (1 - margin) of its
    angles."""
    focal_px = LENS_MM / SENSOR_MM * max(width, height)
    return tuple(focal_px * math.tan((1.0 - margin) * math.atan(side / 2.0 / focal_px))
                 for side in (width, height))


def settings(**changes):
    values = {"custom_profile_width": 1280, "custom_profile_height": 720,
              "custom_overlays_add_quiltra_logo": True,
              "custom_overlays_quiltra_logo_scale_x": 0.3,
              "custom_overlays_quiltra_logo_scale_y": 0.25,
              "custom_overlays_quiltra_logo_position_x": 0.4,
              "custom_overlays_quiltra_logo_position_y": -0.3}
    for index, view in enumerate(("front", "left", "right", "top")):
        values.update({f"custom_use_{view}_camera": view == "front",
                       f"custom_{view}_camera_width": 100 + index,
                       f"custom_{view}_camera_height": 50 + index,
                       f"custom_{view}_camera_position_x": 0.1 * index,
                       f"custom_{view}_camera_position_y": -0.1 * index})
    values.update(changes)
    return types.SimpleNamespace(**values)


class CameraFittingTest(unittest.TestCase):
    BOUNDS = {
        "standing figure": ((-0.4, -0.5, 0.0), (0.45, 0.3, 1.8)),
        "off to one side": ((0.0, 0.0, 0.0), (2.0, 3.0, 1.0)),
        "wide and low": ((-3.0, -1.0, -0.2), (1.0, 0.5, 0.4)),
        "deep walk": ((-0.3, -4.0, 0.0), (0.3, 2.0, 1.7)),
    }
    CAMERAS = {  # (width, height, margin)
        "multiview": (960, 540, 0.1), "scientific side": (720, 1280, 0.0),
        "small": (160, 90, 0.1), "square": (1080, 1080, 0.25),
    }

    def test_every_corner_lies_inside_the_frame_with_its_margin(self):
        for (bounds_name, (lowest, highest)), (camera_name, (width, height, margin)), view in (
                itertools.product(self.BOUNDS.items(), self.CAMERAS.items(), VIEW_PLACEMENTS)):
            with self.subTest(bounds=bounds_name, camera=camera_name, view=view):
                location, rotation = camera_placement(
                    view, lowest, highest,
                    {"resolution_x": width, "resolution_y": height, "view_margin": margin})
                corners = list(itertools.product(*zip(lowest, highest)))
                x, y, depth = project(corners, location, rotation, width, height)
                half_width, half_height = margin_box(width, height, margin)
                self.assertTrue((depth > 0).all())
                overshoot = np.maximum(np.abs(x - width / 2) - half_width,
                                       np.abs(y - height / 2) - half_height)
                # Inside the margin, and no farther than needed: a corner touches it (1 px).
                self.assertLessEqual(overshoot.max(), 1.0)
                self.assertGreaterEqual(overshoot.max(), -1.0)

    def test_placements(self):
        lowest, highest = (-0.4, -0.5, 0.0), (0.45, 0.3, 1.8)
        camera = {"resolution_x": 960, "resolution_y": 540, "view_margin": 0.1}
        for view, direction, rotation in (("Front", (0, -1, 0), (90, 0, 0)),
                                          ("Left", (1, 0, 0), (90, 0, 90)),
                                          ("Right", (-1, 0, 0), (90, 0, -90)),
                                          ("Back", (0, 1, 0), (90, 0, 180)),
                                          ("Top", (0, 0, 1), (0, 0, 0))):
            with self.subTest(view):
                location, placed_rotation = camera_placement(view, lowest, highest, camera)
                self.assertEqual(tuple(placed_rotation), rotation)
                height = 0.0 if view == "Top" else 0.9
                distance = np.dot(location, direction)
                self.assertGreater(distance, 0.0)
                np.testing.assert_allclose(location, np.array(direction) * distance +
                                           (0, 0, height), atol=1e-12)
        with self.assertRaisesRegex(ValueError, "Unknown view 'Side'"):
            camera_placement("Side", lowest, highest, camera)

    def test_bounds_hold_the_origin_and_skip_missing_values(self):
        positions = np.array([[[1.0, 2.0, 3.0], [np.nan, 5.0, 0.5]], [[2.0, -1.0, 4.0],
                                                                      [1.5, np.nan, 1.0]]])
        lowest, highest = marker_bounds(positions)
        np.testing.assert_array_equal(lowest, [0.0, -1.0, 0.0])
        np.testing.assert_array_equal(highest, [2.0, 5.0, 4.0])
        for empty in (np.empty((0, 0, 3)), np.full((3, 2, 3), np.nan)):
            np.testing.assert_array_equal(marker_bounds(empty), np.zeros((2, 3)))


class ProfilesTest(unittest.TestCase):
    def test_custom_profile_from_the_settings(self):
        profile = custom_profile(settings(custom_use_top_camera=True, custom_use_left_camera=True))
        self.assertEqual((profile["resolution_x"], profile["resolution_y"]), (1280, 720))
        self.assertEqual(list(profile["render_cameras"]), ["Front", "Left", "Top"])
        self.assertEqual(profile["render_cameras"]["Top"], {
            "resolution_x": 103, "resolution_y": 53, "scale_space": "RELATIVE", "scale_x": 1.0,
            "scale_y": 1.0, "translate_x": 0.30000000000000004, "translate_y": -0.30000000000000004,
            "view_margin": 0.1})
        self.assertEqual(profile["overlays"], {"logo": {
            "type": "image", "path": str(LOGO_PATH), "scale_space": "RELATIVE", "scale_x": 0.3,
            "scale_y": 0.25, "translate_x": 0.4, "translate_y": -0.3}})
        self.assertEqual((profile["output_name_sufix"], profile["render_elements"],
                          profile["prerender_cameras"]), ("", [], True))

    def test_no_view_and_no_logo(self):
        profile = custom_profile(settings(custom_use_front_camera=False,
                                          custom_overlays_add_quiltra_logo=False))
        self.assertEqual((profile["render_cameras"], profile["overlays"]), ({}, {}))

    def test_the_table_never_changes(self):
        profile = export_profile("multiview")
        profile["render_cameras"].clear()
        profile["render_elements"].append("joint_angles")
        custom_profile(settings())["render_elements"].append("videos")
        self.assertEqual(list(EXPORT_PROFILES["multiview"]["render_cameras"]),
                         ["Front", "Right", "Top", "Left"])
        self.assertEqual(EXPORT_PROFILES["multiview"]["render_elements"],
                         ["center_of_mass", "rigid_body_meshes"])
        self.assertEqual(EXPORT_PROFILES["custom"]["render_elements"], [])
        with self.assertRaisesRegex(KeyError, "Unknown video export profile 'poster'"):
            export_profile("poster")

    def test_output_paths(self):
        for folder in ("/data/rec_01", "/data/rec_01/"):
            self.assertEqual(view_video_path(folder, "Front"),
                             Path("/data/rec_01/video_export/render_cameras/rec_01_Front.mp4"))
            self.assertEqual(final_video_path(folder, EXPORT_PROFILES["showcase"]),
                             Path("/data/rec_01/video_export/rec_01_showcase.mp4"))

    def test_render_elements_from_the_visibility_toggles(self):
        self.assertEqual(render_elements_from_toggles(None),
                         ["tamsel_mesh", "rigid_body_meshes", "center_of_mass", "videos"])
        toggles = types.SimpleNamespace(show_tamsel_mesh=False, show_rigid_bodies=True,
                                        show_center_of_mass=False, show_videos=False,
                                        show_joint_angles=True, show_base_of_support=True)
        self.assertEqual(render_elements_from_toggles(toggles),
                         ["rigid_body_meshes", "joint_angles", "base_of_support"])


class RenderParametersTest(unittest.TestCase):
    def test_values_by_version(self):
        cases = {(3, 0, 0): ("BLENDER_EEVEE", False), (3, 4, 1): ("BLENDER_EEVEE", False),
                 (4, 1, 1): ("BLENDER_EEVEE", False), (4, 2, 0): ("BLENDER_EEVEE_NEXT", True),
                 (4, 5, 3): ("BLENDER_EEVEE_NEXT", True), (5, 0, 0): ("BLENDER_EEVEE", True)}
        for version, (engine, new_paths) in cases.items():
            with self.subTest(version=version):
                rows = {path: (value, known) for path, value, known in
                        render_parameters_for(version)}
                self.assertEqual(rows["scene.render.engine"], (engine, True))
                for path, value in (("scene.eevee.use_shadows", False),
                                    ("scene.render.compositor_device", "CPU"),
                                    ("scene.render.compositor_precision", "FULL")):
                    self.assertEqual(rows[path], (value if new_paths else None, new_paths))
                self.assertEqual(rows["scene.render.image_settings.color_depth"], ("8", True))
                # Renders keep the scene's own frame rate.
                self.assertFalse([path for path in rows if "fps" in path])


class ImagesTest(unittest.TestCase):
    """The committed images are what the script draws, as ffmpeg decodes them."""

    def decode(self, path, pixel_format):
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", str(path)],
                               check=True, capture_output=True, text=True)
        width, height = map(int, probe.stdout.strip().split(","))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo",
                              "-pix_fmt", pixel_format, "-"], check=True,
                             capture_output=True).stdout
        return np.frombuffer(raw, np.uint8).reshape(height, width, -1)

    def test_committed_images_equal_the_drawing(self):
        cases = ((RENDER_BACKGROUND["base_image_path"], images.background_pixels(), "rgb24"),
                 (LOGO_PATH, images.logo_pixels(), "rgba"))
        with tempfile.TemporaryDirectory() as folder:
            images.write_images(Path(folder))
            for committed, drawn, pixel_format in cases:
                with self.subTest(Path(committed).name):
                    written = Path(folder) / Path(committed).name
                    np.testing.assert_array_equal(self.decode(committed, pixel_format), drawn)
                    np.testing.assert_array_equal(self.decode(written, pixel_format), drawn)
        background, logo = images.background_pixels(), images.logo_pixels()
        self.assertEqual(background.shape, (540, 960, 3))
        self.assertEqual(logo.shape, (512, 512, 4))
        # The logo stands on a transparent ground with a white outline.
        self.assertEqual(logo[0, 0, 3], 0)
        self.assertTrue((logo[..., :3] == 255).all(axis=-1).sum() > 1000)


if __name__ == "__main__":
    unittest.main()
