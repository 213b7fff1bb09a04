"""The video export's steps on the fixture's saved scene in a headless Blender, without
rendering (ffmpeg makes the view videos): render cameras and lights, render scenes, the render
settings on Blender 3.4, the "multiview" compositor graph and the command's clean-up."""

import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.core_functions.export_video.export_profiles import (
    LOGO_PATH, RENDER_BACKGROUND, view_video_path)
from test_run_blender_export import export
from test_video_export import margin_box

VIEWS = ("Front", "Right", "Top", "Left")


class VideoExportSceneTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="walk.slow",
                                                  frames=40, videos=3, calibration="applied")
        cls.folder = str(cls.recording.path)
        blend_path = cls.recording.path / "walk.slow.blend"
        cls.export_run = export(cls.recording.path, blend_path,
                                {"export_3d_model": {"formats": []}})
        report_path = Path(cls.tmp.name) / "report.json"
        cls.inspection = run_blender([str(blend_path), "--python",
                               str(TESTS_FOLDER / "in_blender" / "inspect_video_export.py"), "--",
                               str(report_path), cls.folder])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_printed_lines(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout)
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout)
        output = self.inspection.stdout
        self.assertIn("Using existing render elements: ['center_of_mass', 'rigid_body_meshes']",
                      output)
        self.assertIn("Unhiding for render: rigid_body_meshes_parent", output)
        # Blender 3.4 lacks three of the table's paths: one line each, however many scenes.
        skipped = [line for line in output.splitlines()
                   if line.startswith("Skipping render parameter ")]
        self.assertEqual(skipped, [
            f"Skipping render parameter {path}: Blender 3.4.1 does not have it"
            for path in ("scene.eevee.use_shadows", "scene.render.compositor_device",
                         "scene.render.compositor_precision")])

    def test_multiview_compositor_graph(self):
        graph = self.report["graph"]
        self.assertEqual(graph["background"], {
            "fill": ["CompositorNodeScale", "RENDER_SIZE"],
            "multiply": ["CompositorNodeMixRGB", "MULTIPLY", graph["background"]["multiply"][2]],
            "image": ["CompositorNodeImage", RENDER_BACKGROUND["base_image_path"], [960, 540]]})
        np.testing.assert_allclose(graph["background"]["multiply"][2], [0.05, 0.05, 0.05, 1.0],
                                   atol=1e-7)
        offsets = {"Front": [-480, 270], "Right": [480, 270], "Top": [-480, -270],
                   "Left": [480, -270]}
        expected = [{"source": "CompositorNodeMovieClip", "scale_space": "RELATIVE",
                     "scale": [1.0, 1.0], "translate": offsets[view],
                     "file": str(view_video_path(self.folder, view))} for view in VIEWS]
        expected.append({"source": "CompositorNodeImage", "scale_space": "RELATIVE",
                         "scale": [0.2, 0.2], "translate": [864, 432], "file": str(LOGO_PATH)})
        layers = graph["layers"]
        self.assertEqual(len(layers), 5)
        for layer, wanted in zip(layers, expected):
            np.testing.assert_allclose(layer.pop("scale"), wanted.pop("scale"), atol=1e-7)
            self.assertEqual(layer, wanted)
        # Nothing but the chain: 3 background nodes, 4 per layer, the output.
        self.assertEqual((graph["nodes"], graph["links"], graph["use_nodes"]), (24, 23, True))
        # Views taken from the render scenes' layers instead of their videos.
        self.assertEqual([(layer["source"], layer["scene"], layer["translate"])
                          for layer in self.report["layers_graph"]["layers"]],
                         [("CompositorNodeRLayers", f"Render_Camera_{view}", offsets[view])
                          for view in VIEWS])

    def test_render_scenes_and_settings(self):
        scenes = self.report["scenes"]
        self.assertEqual(sorted(scenes), sorted(["Scene"] + [f"Render_Camera_{view}"
                                                             for view in VIEWS]))
        self.assertEqual(self.report["window_scene"], "Scene")
        for name, settings in scenes.items():
            with self.subTest(name):
                self.assertEqual(
                    {key: settings[key] for key in ("engine", "taa_render_samples",
                                                    "taa_samples", "use_gtao", "file_format",
                                                    "ffmpeg", "color", "use_simplify",
                                                    "film_transparent")},
                    {"engine": "BLENDER_EEVEE", "taa_render_samples": 1, "taa_samples": 1,
                     "use_gtao": False, "file_format": "FFMPEG",
                     "ffmpeg": ["MPEG4", "H264", "LOWEST", "REALTIME"], "color": ["8", "RGB"],
                     "use_simplify": True, "film_transparent": True})
                # The take's 29.97 fps stays, in every scene.
                self.assertEqual(settings["fps"][0], 30)
                self.assertAlmostEqual(30 / settings["fps"][1], 29.97, places=5)
                self.assertEqual(settings["frames"], [0, 39])
        for view in VIEWS:
            settings = scenes[f"Render_Camera_{view}"]
            self.assertEqual((settings["camera"], settings["resolution"], settings["filepath"]),
                             (f"Camera_{view}", [960, 540],
                              str(view_video_path(self.folder, view))))

    def test_cameras_and_lights(self):
        cameras, lights = self.report["cameras"], self.report["lights"]
        self.assertEqual(sorted(cameras), sorted([f"Camera_{view}" for view in VIEWS] +
                                                 ["Capture_0", "Capture_1", "Capture_2"]))
        for view in VIEWS:
            camera = cameras[f"Camera_{view}"]
            self.assertEqual((camera["lens"], camera["sensor"], camera["collections"]),
                             (50.0, 36.0, ["Render_Cameras"]))
            light = lights[f"{view}_Light"]
            self.assertEqual((light["type"], light["constraints"], light["collections"]),
                             ("SPOT", [["COPY_TRANSFORMS", f"Camera_{view}"]], ["Lights"]))
            np.testing.assert_allclose(light["location"], camera["location"], atol=1e-6)
            self.assertAlmostEqual(light["energy"],
                                   200 * np.linalg.norm(camera["location"]), delta=1e-3)
        self.assertEqual(len(lights), 4)
        # Every marker of every frame, end frame included, lies inside each view with its
        # margin, by Blender's own projection.
        half_width, half_height = margin_box(960, 540, 0.1)
        for view, seen in self.report["markers_in_views"].items():
            with self.subTest(view):
                self.assertGreater(seen["low"][2], 0.0)
                self.assertGreaterEqual(seen["low"][0], 0.5 - half_width / 960 - 1e-6)
                self.assertLessEqual(seen["high"][0], 0.5 + half_width / 960 + 1e-6)
                self.assertGreaterEqual(seen["low"][1], 0.5 - half_height / 540 - 1e-6)
                self.assertLessEqual(seen["high"][1], 0.5 + half_height / 540 + 1e-6)

    def test_video_planes_and_render_visibility(self):
        step = self.report["plane_width"] + 0.1
        for index, name in enumerate(("video_0", "video_1", "video_2")):
            np.testing.assert_allclose(self.report["planes"][name],
                                       [(index - 1) * step, 4.0, 3.0], atol=1e-5)
        visible = sorted(name for name, hidden in self.report["hide_render"].items()
                         if not hidden)
        expected = [name for name in self.report["hide_render"]
                    if name.startswith(("Camera_", "Capture_", "center_of_mass"))
                    or name.endswith(("_Light", "_bone_mesh")) or ("_bone_mesh." in name)
                    or name == "rigid_body_meshes_parent"]
        self.assertEqual(visible, sorted(expected))
        self.assertIn("tamsel_mesh", self.report["hide_render"])

    def test_clean_up_removes_only_what_the_export_made(self):
        after = self.report["after_clean_up"]
        self.assertEqual(after["scenes"], ["Scene"])
        self.assertEqual(after["nodes"], 0)
        capture_clips = [path for path in self.report["clips"] if "synchronized_videos" in path]
        self.assertEqual(len(capture_clips), 3)
        self.assertEqual(after["clips"], capture_clips)
        self.assertFalse([name for name in after["images"]
                          if "video_composite_background" in name or "quiltra_logo" in name])
        self.assertEqual(len(after["images"]), 4)


if __name__ == "__main__":
    unittest.main()
