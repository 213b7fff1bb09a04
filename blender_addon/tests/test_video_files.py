"""Recording videos and capture-camera calibration entries."""

import contextlib
import io
import tempfile
import unittest
from pathlib import Path

from quiltra_blender_addon.core_functions.videos.video_files import (
    _extract_camera_index, _is_camera_entry, camera_entries, camera_videos, focal_length_mm,
    get_video_paths, plane_video_folder, pre_4_2_plane_location)

CAMERA = {"size": [1280, 720], "matrix": [[1400.0, 0, 640], [0, 1400.0, 360], [0, 0, 1]],
          "world_position": [0, 0, 0], "world_orientation": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]}


class CameraEntriesTest(unittest.TestCase):
    def test_camera_indices(self):
        cases = [("1", 0), ("2", 1), ("3", 2), ("0", 0), ("0000", 0), ("0001", 0), ("0002", 1),
                 ("cam_0", 0), ("cam_1", 1), ("camera_2", 2), ("3_left", 2), ("cam1", 0),
                 ("c12x", 11), ("front", 0), ("_", 0)]
        for key, index in cases:
            with self.subTest(key):
                self.assertEqual(_extract_camera_index(key), index)

    def test_entries_are_sorted_stably_by_index(self):
        calibration = {"metadata": dict(CAMERA), "cam_2": CAMERA, "1": CAMERA, "0": CAMERA,
                       "partial": {"size": [1, 1]}, "note": "text"}
        self.assertEqual([key for key, _ in camera_entries(calibration)], ["1", "0", "cam_2"])
        self.assertFalse(_is_camera_entry("metadata", CAMERA))
        self.assertTrue(_is_camera_entry("x", CAMERA))

    def test_lens(self):
        self.assertAlmostEqual(focal_length_mm(CAMERA["matrix"], [1280, 720]), 39.375)
        self.assertAlmostEqual(focal_length_mm([[1000.0]], [1920, 1080]), 18.75)
        self.assertAlmostEqual(focal_length_mm([[1000.0]], [720, 1280]), 28.125)

    def test_each_camera_gets_the_video_of_its_id(self):
        videos = ["/r/take.id-0000.idx-0.mp4", "/r/take.id-0001.idx-1.avi",
                  "/r/take.id-0002.idx-2.MKV"]
        self.assertEqual(camera_videos(["0000", "0001", "0002"], videos),
                         dict(zip(["0000", "0001", "0002"], videos)))
        # Without videos named by id the index rule chooses: "0" and "1" share the first.
        plain = ["/r/a.mp4", "/r/b.mp4"]
        self.assertEqual(camera_videos(["0", "1", "cam_2"], plain),
                         {"0": "/r/a.mp4", "1": "/r/a.mp4", "cam_2": None})
        self.assertEqual(camera_videos(["0003"], videos), {"0003": videos[2]})


class VideoFilesTest(unittest.TestCase):
    def test_every_video_extension_in_any_case(self):
        with tempfile.TemporaryDirectory() as folder:
            names = ["c.MP4", "a.mp4", "b.AVI", "d.mkv", "e.Mov", "f.webm", "notes.txt",
                     "g.mp4.txt"]
            for name in names:
                (Path(folder) / name).write_text("")
            (Path(folder) / "sub.mp4").mkdir()
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                paths = get_video_paths(folder)
        self.assertEqual([Path(p).name for p in paths],
                         ["a.mp4", "b.AVI", "c.MP4", "d.mkv", "e.Mov", "f.webm"])
        self.assertEqual(printed.getvalue(), f"Searching for videos in {folder}\n")

    def test_plane_video_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            self.assertIsNone(plane_video_folder(root))
            (root / "synchronized_videos").mkdir()
            self.assertEqual(plane_video_folder(root), root / "synchronized_videos")
            (root / "annotated_videos").mkdir()
            self.assertEqual(plane_video_folder(root), root / "annotated_videos")

    def test_plane_row(self):
        xs = [pre_4_2_plane_location(i, 3)[0] for i in range(3)]
        for x, expected in zip(xs, (-4.0, 0.4, 4.8)):
            self.assertAlmostEqual(x, expected)
        self.assertEqual(pre_4_2_plane_location(0, 1), (0.0, 4.0, 3.0))


if __name__ == "__main__":
    unittest.main()
