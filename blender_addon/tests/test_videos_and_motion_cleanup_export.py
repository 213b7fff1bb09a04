"""Video planes, capture cameras and both motion clean-ups through the run script in a headless
Blender, checked in the reopened scenes."""

import json
import math
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import _toml_value, write_synthetic_recording
from quiltra_blender_addon.core_functions.motion_cleanup.range_of_motion import (
    limit_range_of_motion)
from quiltra_blender_addon.data_models.skeleton.mediapipe_hierarchy import get_mediapipe_hierarchy
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES)
from test_run_blender_export import export, summary

CAMERA_IDS = ("0000", "0001", "0002")
VIDEO_EXTENSIONS = ("mp4", "AVI", "mkv")
FRAMES = 40


def _orientation(index):
    """Camera-to-world rotation of camera `index`: turned about z, looking sideways and down."""
    yaw, pitch = math.radians(40.0 * index), math.radians(-100.0)
    about_z = np.array([[math.cos(yaw), -math.sin(yaw), 0], [math.sin(yaw), math.cos(yaw), 0],
                        [0, 0, 1]])
    about_x = np.array([[1, 0, 0], [0, math.cos(pitch), -math.sin(pitch)],
                        [0, math.sin(pitch), math.cos(pitch)]])
    return about_z @ about_x


def world_position_mm(index):
    return [1000.0 * index - 1500.0, -3200.0 + 100.0 * index, 1250.0 + 10.0 * index]


def write_calibration(path, groundplane, unposed=()):
    """Cameras in `unposed` have only the pose other calibration tools write (rotation and
    translation), no world_position or world_orientation."""
    lines = []
    for index, camera_id in enumerate(CAMERA_IDS):
        lines += [f"[{_toml_value(camera_id)}]", f"name = {_toml_value(camera_id)}",
                  "size = [1280, 720]",
                  "matrix = [[1400.0, 0.0, 640.0], [0.0, 1400.0, 360.0], [0.0, 0.0, 1.0]]"]
        if camera_id in unposed:
            lines += ["rotation = [0.1, 0.2, 0.3]", "translation = [10.0, 20.0, 3000.0]", ""]
        else:
            lines += [f"world_position = {_toml_value(world_position_mm(index))}",
                      f"world_orientation = {_toml_value(_orientation(index).tolist())}", ""]
    lines += ["[metadata]", f"groundplane_applied = {_toml_value(groundplane)}"]
    path.write_text("\n".join(lines) + "\n")


def write_recording(parent, name, groundplane=True, unposed=()):
    """The 40-frame fixture with its standing feet at 5 mm, its left hand never seen (the right
    one complete), three videos named by camera id and a calibration keyed "0000", "0001",
    "0002" (those in `unposed` without a world pose)."""
    recording = write_synthetic_recording(Path(parent), name=name, frames=FRAMES,
                                          calibration="none", gaps=False)
    np.save(recording.path / "output_data" / "mediapipe_left_hand_3d_xyz.npy",
            np.full_like(recording.left_hand_mm, np.nan))
    body = recording.body_mm.copy()
    for side in ("left", "right"):
        body[:, MEDIAPIPE_BODY_NAMES.index(f"{side}_heel"), 2] -= 25.0
        body[:, MEDIAPIPE_BODY_NAMES.index(f"{side}_foot_index"), 2] -= 15.0
    np.save(recording.path / "output_data" / "mediapipe_body_3d_xyz.npy", body)
    write_calibration(recording.path / f"{name}_camera_calibration.toml", groundplane, unposed)
    # Another TOML file in the folder is no calibration.
    (recording.path / "zz_settings.toml").write_text('note = "not a calibration"\n')
    videos = recording.path / "synchronized_videos"
    for index, (camera_id, extension) in enumerate(zip(CAMERA_IDS, VIDEO_EXTENSIONS)):
        codec = ["-c:v", "mjpeg"] if extension == "AVI" else ["-c:v", "libx264", "-pix_fmt",
                                                               "yuv420p"]
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size=160x90:rate=30", "-frames:v", str(FRAMES)] + codec +
                       [str(videos / f"{name}.id-{camera_id}.idx-{index}.{extension}")],
                       check=True, stdin=subprocess.DEVNULL)
    return recording


def export_and_inspect(recording, options):
    blend_path = recording.path / f"{recording.path.name}.blend"
    run = export(recording.path, blend_path, {"export_3d_model": {"formats": []},
                                              "motion_cleanup": options})
    report_path = recording.path / "report.json"
    inspection = run_blender([str(blend_path), "--python",
                              str(TESTS_FOLDER / "in_blender" / "inspect_blend.py"), "--",
                              str(report_path)])
    report = json.loads(report_path.read_text()) if report_path.exists() else None
    return run, inspection, report


def keyed(report):
    """The keyed marker empties (the rig's baked action is no marker)."""
    return {name: np.array(entry["values"]) for name, entry in report["objects"].items()
            if "values" in entry and entry["type"] == "EMPTY"}


class VideosAndMotionCleanupExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        both = {"apply_foot_locking": True, "limit_hand_markers_range_of_motion": True}
        cls.runs, cls.recordings = {}, {}
        # "bare": its camera 0001 has no world pose, as other calibration tools write it.
        for name, groundplane, options, unposed in (
                ("cleaned", True, both, ()), ("bare", True, {}, ("0001",)),
                ("unflagged", False, {}, ())):
            recording = write_recording(cls.tmp.name, name, groundplane, unposed)
            cls.recordings[name] = recording
            cls.runs[name] = export_and_inspect(recording, options)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_runs_complete(self):
        for name, (run, inspection, report) in self.runs.items():
            with self.subTest(name):
                self.assertEqual(run.returncode, 0, run.stdout)
                self.assertEqual(inspection.returncode, 0, inspection.stdout)
                lines = summary(run.stdout)
                for index in range(13, 17):
                    self.assertRegex(lines[index], r"^\w+: \d+\.\d{3} seconds$")
        output = self.runs["cleaned"][0].stdout
        for line in ("Loading videos as planes...", "Using pre-4.2 import_image.to_plane method",
                     "Found 3 videos in ", "Adding capture cameras...",
                     "Found 3 cameras: ['0000', '0001', '0002']", "Applying foot locking...",
                     "Limiting hand markers range of motion...",
                     "The left hand's wrist and hand_middle_finger_mcp coincide in 40 of 40 "
                     "frames (hand not seen): its markers stay unchanged there"):
            self.assertIn(line, output)
        self.assertIn("Groundplane calibration has not been applied",
                      self.runs["unflagged"][0].stdout)

    def test_video_planes(self):
        for name in ("cleaned", "unflagged"):
            objects = self.runs[name][2]["objects"]
            for index, x in enumerate((-4.0, 0.4, 4.8)):
                plane = objects[f"video_{index}"]
                self.assertEqual((plane["type"], plane["parent"]), ("MESH", "videos_parent"))
                np.testing.assert_allclose(plane["location"], [x, 4.0, 3.0], atol=1e-6)
                np.testing.assert_allclose(plane["rotation_euler"], [math.pi / 2, 0, 0],
                                           atol=1e-6)
                np.testing.assert_allclose(plane["scale"], [5, 5, 5], atol=1e-6)
                (image, offset), = plane["images"]
                self.assertRegex(image, rf"\.id-{CAMERA_IDS[index]}\.idx-{index}\."
                                        rf"{VIDEO_EXTENSIONS[index]}$")
                self.assertEqual(offset, 1)

    def test_capture_cameras(self):
        report = self.runs["cleaned"][2]
        objects = report["objects"]
        parent = objects["capture_cameras_parent"]
        self.assertEqual((parent["parent"], parent["display"], parent["hidden"]),
                         ("cleaned_origin", "ARROWS", True))
        self.assertEqual(report["resolution"], [1280, 720])
        self.check_cameras(objects, CAMERA_IDS)

    def test_a_camera_table_without_a_world_pose_is_left_out(self):
        run, _, report = self.runs["bare"]
        calibration = self.recordings["bare"].path / "bare_camera_calibration.toml"
        self.assertIn(f"The calibration file {calibration} has no world_position, "
                      "world_orientation in table 0001: it is left out as a camera\n",
                      run.stdout)
        self.assertIn("Found 2 cameras: ['0000', '0002']", run.stdout)
        objects = report["objects"]  # read from the saved .blend
        self.assertNotIn("Capture_0001", objects)
        self.check_cameras(objects, ("0000", "0002"))

    def check_cameras(self, objects, camera_ids):
        for camera_id in camera_ids:
            index = CAMERA_IDS.index(camera_id)
            camera = objects[f"Capture_{camera_id}"]
            self.assertEqual((camera["type"], camera["parent"]),
                             ("CAMERA", "capture_cameras_parent"))
            np.testing.assert_allclose(camera["location"],
                                       np.array(world_position_mm(index)) / 1000, atol=1e-6)
            self.assertAlmostEqual(camera["lens"], 39.375, places=4)
            self.assertAlmostEqual(camera["sensor_width"], 36.0, places=6)
            np.testing.assert_allclose(camera["scale"], [0.3] * 3, atol=1e-6)
            # Blender's camera looks along its -z and has y up: the calibration's +z and -y.
            world = np.array(camera["matrix_world"])[:3, :3] / 0.3
            orientation = _orientation(index)
            np.testing.assert_allclose(world @ [0, 0, -1], orientation[:, 2], atol=1e-5)
            np.testing.assert_allclose(world @ [0, 1, 0], -orientation[:, 1], atol=1e-5)
            self.assertTrue(camera["show_background_images"])
            (background,) = camera["backgrounds"]
            self.assertEqual((background["source"], background["alpha"],
                              background["clip_frame_offset"]), ("MOVIE_CLIP", 1.0, 1))
            self.assertRegex(background["clip"], rf"\.id-{camera_id}\.idx-{index}\.")

    def test_without_the_ground_plane_flag_no_cameras(self):
        objects = self.runs["unflagged"][2]["objects"]
        self.assertNotIn("capture_cameras_parent", objects)
        self.assertFalse([name for name in objects if name.startswith("Capture_")])

    def test_both_clean_ups(self):
        cleaned, bare = keyed(self.runs["cleaned"][2]), keyed(self.runs["bare"][2])
        self.assertEqual(cleaned.keys(), bare.keys())
        foot_frames = np.zeros(FRAMES, dtype=bool)
        for side in ("left", "right"):
            heel, toe = cleaned[f"{side}_heel"], cleaned[f"{side}_foot_index"]
            foot_frames |= (heel != bare[f"{side}_heel"]).any(axis=0)
            foot_frames |= (toe != bare[f"{side}_foot_index"]).any(axis=0)
            # The stance's full-weight frames are on the floor; the foot keeps its length.
            np.testing.assert_allclose(heel[2, 6:14], 0.0, atol=1e-6)
            np.testing.assert_allclose(toe[2, 6:14], 0.0, atol=1e-6)
            np.testing.assert_allclose(
                np.linalg.norm(toe - heel, axis=0),
                np.linalg.norm(bare[f"{side}_foot_index"] - bare[f"{side}_heel"], axis=0),
                atol=1e-5)
        self.assertTrue(foot_frames[:14].all())
        self.assertFalse(foot_frames.all())
        # Outside the locked frames every key is as without the clean-ups (the right hand's
        # fingers excepted, which the limit may turn in any frame); the unseen left hand stays.
        for name, values in cleaned.items():
            if name.startswith("right_hand_"):
                continue
            np.testing.assert_array_equal(values[:, ~foot_frames], bare[name][:, ~foot_frames],
                                          name)
        # Every right-hand finger angle is inside its limits: a second pass changes nothing.
        markers = {name: values.astype(np.float64) for name, values in cleaned.items()}
        limited = {name: values.copy() for name, values in markers.items()}
        limit_range_of_motion(limited, get_mediapipe_hierarchy(), 0, FRAMES - 1)
        for name in markers:
            np.testing.assert_allclose(limited[name], markers[name], atol=1e-5, err_msg=name)
        changed_hand = [name for name in cleaned if name.startswith("right_hand_") and
                        not np.allclose(cleaned[name], bare[name], atol=1e-6)]
        self.assertTrue(changed_hand)


if __name__ == "__main__":
    unittest.main()
