"""Rendered video exports of the fixture (40 frames at 29.97 fps) under a virtual display, through
the add-on's "Export Video" command: the custom profile at 160 x 90 with the Front and Top views,
twice, then with no view."""

import json
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.core_functions.export_video.export_profiles import RENDER_BACKGROUND
from test_run_blender_export import export

WIDTH, HEIGHT = 160, 90


def probe(path):
    """(frames counted by decoding, frame rate, width, height) by ffprobe."""
    completed = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames,r_frame_rate,width,height", "-of", "json", str(path)],
        check=True, capture_output=True, text=True)
    stream = json.loads(completed.stdout)["streams"][0]
    numerator, denominator = map(int, stream["r_frame_rate"].split("/"))
    return (int(stream["nb_read_frames"]), numerator / denominator, stream["width"],
            stream["height"])


def decode(path, width, height, pixel_format="rgb24"):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-s", f"{width}x{height}",
                          "-f", "rawvideo", "-pix_fmt", pixel_format, "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, height, width, 3).astype(np.float64)


class VideoExportRenderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="walk.slow",
                                                  frames=40, framerate=29.97, videos=3,
                                                  calibration="applied")
        blend_path = cls.recording.path / "walk.slow.blend"
        cls.export_run = export(cls.recording.path, blend_path,
                                {"export_3d_model": {"formats": []}})
        report_path = Path(cls.tmp.name) / "report.json"
        cls.renders = run_blender(
            [str(blend_path), "--python", str(TESTS_FOLDER / "in_blender" /
                                              "render_video_export.py"),
             "--", str(report_path), str(cls.recording.path)], display=True)
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None
        cls.export_folder = cls.recording.path / "video_export"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_exports_run(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout)
        self.assertEqual(self.renders.returncode, 0, self.renders.stdout)
        output = self.renders.stdout
        self.assertEqual(self.report["results"], [["FINISHED"]] * 3)
        # Without a recording path the command fails with Blender's error report and changes
        # nothing.
        self.assertRegex(self.report["without_path"], "No recording path specified")
        self.assertEqual(self.report["after_failure"], self.report["before"])
        # Each export replaces the render scenes and collections of the one before quietly.
        self.assertEqual([line for line in output.splitlines() if "still has" in line], [])
        self.assertEqual(output.count("Exporting video......."), 4)
        self.assertEqual(output.count("Video export completed."), 3)
        self.assertEqual(output.count("Rendering cameras time: "), 3)
        self.assertEqual(output.count("Compositing video time: "), 3)

    def test_view_videos(self):
        for view in ("Front", "Top"):
            with self.subTest(view):
                frames, rate, width, height = probe(
                    self.export_folder / "render_cameras" / f"walk.slow_{view}.mp4")
                self.assertEqual((frames, width, height), (40, WIDTH, HEIGHT))
                self.assertAlmostEqual(rate, 29.97, places=2)

    def test_final_video_with_views(self):
        final = Path(self.tmp.name) / "final_with_views.mp4"
        frames, rate, width, height = probe(final)
        self.assertEqual((frames, width, height), (40, WIDTH, HEIGHT))
        self.assertAlmostEqual(rate, 29.97, places=2)
        # The Front view fills the frame's left part, shifted by a quarter of the width.
        front = decode(self.export_folder / "render_cameras" / "walk.slow_Front.mp4", WIDTH,
                       HEIGHT)
        composite = decode(final, WIDTH, HEIGHT)
        def difference(shift):
            return np.abs(composite[:, :, :WIDTH // 4] -
                          front[:, :, shift:shift + WIDTH // 4]).mean()

        self.assertLess(difference(WIDTH // 4), 8.0)
        self.assertLess(difference(WIDTH // 4), difference(0) / 2)

    def test_final_video_of_no_view_is_the_darkened_background(self):
        final = self.export_folder / "walk.slow.mp4"
        frames, rate, width, height = probe(final)
        self.assertEqual((frames, width, height), (40, WIDTH, HEIGHT))
        self.assertAlmostEqual(rate, 29.97, places=2)
        pixels = decode(final, WIDTH, HEIGHT)
        background = decode(RENDER_BACKGROUND["base_image_path"], WIDTH, HEIGHT)[0]
        # Every frame the same dark picture (up to the encoder's noise), following the
        # background's pattern.
        self.assertLess(np.abs(pixels - pixels[0]).mean(axis=(1, 2, 3)).max(), 2.0)
        self.assertLess(pixels.max(), background.max() / 2)
        self.assertGreater(pixels.mean(), 1.0)
        correlation = np.corrcoef(pixels[0].mean(axis=-1).ravel(),
                                  background.mean(axis=-1).ravel())[0, 1]
        self.assertGreater(correlation, 0.9)

    def test_the_scene_after_the_exports(self):
        before, first, second, no_views = (self.report[key] for key in
                                           ("before", "first", "second", "no_views"))
        for after in (first, second):
            self.assertEqual(after["scenes"],
                             ["Render_Camera_Front", "Render_Camera_Top", "Scene"])
            self.assertEqual(after["cameras"], ["Camera", "Camera_Front", "Camera_Top",
                                                "Capture_0", "Capture_1", "Capture_2"])
            self.assertEqual(after["lights"], ["Front_Light", "Light", "Top_Light"])
            self.assertEqual(after["collections"].count("Render_Cameras"), 1)
            self.assertEqual(after["collections"].count("Lights"), 1)
        self.assertEqual(no_views["scenes"], ["Scene"])
        self.assertEqual(no_views["cameras"], ["Camera", "Capture_0", "Capture_1", "Capture_2"])
        self.assertEqual(no_views["lights"], ["Light"])
        for after in (first, second, no_views):
            # The capture cameras keep their videos; visibility, frame rate and range are as
            # the user had them; the main scene is shown.
            self.assertEqual(after["capture_backgrounds"], before["capture_backgrounds"])
            self.assertTrue(all(before["capture_backgrounds"].values()))
            for name, hidden in before["hide_render"].items():
                self.assertEqual(after["hide_render"][name], hidden, name)
            self.assertTrue(after["hide_render"]["ground_plane"])
            self.assertTrue(after["hide_render"]["center_of_mass_mesh"])
            self.assertEqual(after["fps"], before["fps"])
            self.assertEqual(after["frames"], [0, 39])
            self.assertEqual(after["resolution"], [WIDTH, HEIGHT])
            self.assertEqual(after["window_scene"], "Scene")
        self.assertAlmostEqual(30 / before["fps"][1], 29.97, places=5)


if __name__ == "__main__":
    unittest.main()
