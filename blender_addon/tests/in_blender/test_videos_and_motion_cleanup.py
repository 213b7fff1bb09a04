"""The marker curve table, capture cameras and video planes inside Blender."""

import subprocess
import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np

from fixtures.synthetic_recording import write_calibration_toml
from printed_output import quietly
from quiltra_blender_addon.core_functions.empties.create_empties import create_empties
from quiltra_blender_addon.core_functions.empties.fcurves import get_fcurves_from_object_action
from quiltra_blender_addon.core_functions.motion_cleanup.marker_curve_table import (
    MarkerCurveTable)
from quiltra_blender_addon.core_functions.motion_cleanup.motion_cleanup import (
    limit_markers_range_of_motion, run_foot_group_movement)
from quiltra_blender_addon.core_functions.videos.capture_cameras import add_capture_cameras
from quiltra_blender_addon.core_functions.videos.video_planes import load_videos_as_planes
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES, MEDIAPIPE_HAND_BASE_NAMES)


def keys(obj):
    """2 x 3 x K: frames and values of the location curves."""
    curves = sorted(get_fcurves_from_object_action(obj), key=lambda c: c.array_index)
    return np.array([[[p.co[i] for p in c.keyframe_points] for c in curves] for i in (0, 1)])


def data_parent(name, marker_names, frames, start_frame=0, data=None):
    """A data parent with an empties_parent holding keyed marker empties (random positions)."""
    bpy.context.scene.frame_start = start_frame
    origin = bpy.data.objects.new(f"{name}_origin", None)
    holder = bpy.data.objects.new("empties_parent", None)
    for obj in (origin, holder):
        bpy.context.collection.objects.link(obj)
    holder.parent = origin
    if data is None:
        data = np.random.default_rng(5).uniform(0.1, 1.0, (frames, len(marker_names), 3))
    create_empties(data, marker_names, 0.01, "PLAIN_AXES", parent_object=holder)
    return origin


def write_video(path, valid=True):
    if not valid:
        path.write_bytes(b"not a video")
        return
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=160x90:rate=30", "-frames:v", "5", "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", str(path)], check=True, stdin=subprocess.DEVNULL)


class MarkerCurveTableTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_read_change_and_write_back_keeps_each_keys_frame(self):
        origin = data_parent("take", ["a", "b"], frames=4, start_frame=5)
        plain = bpy.data.objects.new("not_a_marker", None)
        bpy.context.collection.objects.link(plain)
        plain.parent = origin.children[0]
        before = keys(bpy.data.objects["a"])
        table = MarkerCurveTable.from_data_parent(origin)
        self.assertEqual(list(table.markers), ["a", "b"])
        np.testing.assert_array_equal(table.markers["a"], before[1])
        self.assertEqual(table.columns(5, 8), (0, 3))
        self.assertEqual(table.columns(6, 7), (1, 2))
        table.markers["a"][2, 1] = 2.5
        bpy.context.scene.frame_set(6)
        table.write_back()
        # The scene evaluates the new key at once, with no frame change.
        self.assertEqual(bpy.data.objects["a"].matrix_world.translation.z, 2.5)
        after = keys(bpy.data.objects["a"])
        np.testing.assert_array_equal(after[0], before[0])
        self.assertEqual(list(after[0][0]), [5.0, 6.0, 7.0, 8.0])
        self.assertEqual(after[1][2, 1], 2.5)
        np.testing.assert_array_equal(np.delete(after[1].ravel(), 2 * 4 + 1),
                                      np.delete(before[1].ravel(), 2 * 4 + 1))

    def test_a_second_recording_is_read_from_its_own_data_parent(self):
        data_parent("first", ["left_heel"], frames=3)
        second = data_parent("second", ["left_heel"], frames=3)
        table = MarkerCurveTable.from_data_parent(second)
        self.assertEqual(list(table.markers), ["left_heel.001"])

    def test_foot_locking_reaches_the_last_frame_of_the_scene_range(self):
        names = MEDIAPIPE_BODY_NAMES + ["right_hand_middle", "left_hand_middle"] + [
            f"{side}_hand_{name}" for side in ("right", "left")
            for name in MEDIAPIPE_HAND_BASE_NAMES]
        frames = 12
        data = np.repeat(np.random.default_rng(2).uniform(0.3, 1.5, (1, len(names), 3)), frames,
                         axis=0)
        for foot in ("left_heel", "left_foot_index"):
            data[:, names.index(foot), 2] = 0.005  # standing still on the floor
        origin = data_parent("take", names, frames, data=data)
        scene = bpy.context.scene
        scene.frame_start, scene.frame_end = 0, frames - 1
        quietly(run_foot_group_movement, origin, scene.frame_start, scene.frame_end)
        heel = keys(bpy.data.objects["left_heel"])[1][2]
        # One 12-frame block: the last frame has the smallest weight, (1/6) squared.
        self.assertAlmostEqual(heel[-1], 0.005 * (1 - (1 / 6) ** 2), places=7)
        self.assertEqual(heel[6], 0.0)

    def test_a_failing_clean_up_leaves_every_key_untouched(self):
        names = ["left_heel", "left_foot_index", "left_knee", "left_hip"]  # no ankle
        origin = data_parent("take", names, frames=12)
        before = {name: keys(bpy.data.objects[name]) for name in names}
        for clean_up in (run_foot_group_movement, limit_markers_range_of_motion):
            with self.subTest(clean_up.__name__):
                with self.assertRaises(KeyError):
                    quietly(clean_up, origin, 0, 11)
                for name in names:
                    np.testing.assert_array_equal(keys(bpy.data.objects[name]), before[name])


class CaptureCamerasTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = Path(self.tmp.name) / "take"
        self.folder.mkdir()
        self.origin = bpy.data.objects.new("take_origin", None)
        bpy.context.collection.objects.link(self.origin)
        # An origin that comes first by name belongs to another recording.
        bpy.context.collection.objects.link(bpy.data.objects.new("a_origin", None))

    def tearDown(self):
        self.tmp.cleanup()

    def cameras(self):
        return sorted(obj.name for obj in bpy.data.objects if obj.type == "CAMERA")

    def test_cameras_without_readable_videos_get_no_background(self):
        write_calibration_toml(self.folder / "take_camera_calibration.toml", ["0", "1", "2"],
                               "applied")
        _, printed = quietly(add_capture_cameras, self.folder, self.origin)
        self.assertEqual(self.cameras(), ["Capture_0", "Capture_1", "Capture_2"])
        self.assertEqual(bpy.data.objects["capture_cameras_parent"].parent, self.origin)
        self.assertIn("Found 3 cameras: ['0', '1', '2']", printed)
        self.assertIn("Warning: No synchronized video found for camera 2 (index 1)", printed)

        bpy.ops.wm.read_factory_settings(use_empty=True)
        videos = self.folder / "synchronized_videos"
        videos.mkdir()
        write_video(videos / "take.id-0.idx-0.mp4")
        write_video(videos / "take.id-1.idx-1.mov", valid=False)
        _, printed = quietly(add_capture_cameras, self.folder)
        # Camera "2" has no video of its own id: the index rule gives it the second video.
        for camera in ("1", "2"):
            self.assertIn(f"Warning: Could not open the synchronized video "
                          f"{videos / 'take.id-1.idx-1.mov'} for camera {camera}", printed)
        backgrounds = {name: [image.clip.filepath for image in
                              bpy.data.objects[name].data.background_images]
                       for name in self.cameras()}
        self.assertEqual(backgrounds, {"Capture_0": [str(videos / "take.id-0.idx-0.mp4")],
                                       "Capture_1": [], "Capture_2": []})
        self.assertIsNone(bpy.data.objects["capture_cameras_parent"].parent)

    def test_what_makes_no_cameras(self):
        cases = [("no calibration file", None, "No calibration file found in the recording "
                                               "folder"),
                 ("flag false", "not_applied", "Groundplane calibration has not been applied"),
                 ("no flag", "absent", "Groundplane calibration has not been applied"),
                 ("no camera tables", "empty", "No cameras found in calibration file")]
        for label, variant, line in cases:
            with self.subTest(label):
                for old in self.folder.glob("*.toml"):
                    old.unlink()
                if variant == "empty":
                    (self.folder / "camera_calibration.toml").write_text(
                        "[metadata]\ngroundplane_applied = true\n")
                elif variant is not None:
                    write_calibration_toml(self.folder / "camera_calibration.toml", ["0"],
                                           variant)
                _, printed = quietly(add_capture_cameras, self.folder, self.origin)
                self.assertIn(line, printed)
                self.assertEqual(self.cameras(), [])
                self.assertNotIn("capture_cameras_parent", bpy.data.objects)


class VideoPlanesTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_annotated_videos_come_first_and_a_missing_folder_is_reported(self):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            _, printed = quietly(load_videos_as_planes, root)
            self.assertIn("Did not find an `annotated_videos` or `synchronized_videos` folder "
                          "in the recording path", printed)
            for name in ("synchronized_videos", "annotated_videos"):
                (root / name).mkdir()
                write_video(root / name / f"{name}.mp4")
            parent = bpy.data.objects.new("videos_parent", None)
            _, printed = quietly(load_videos_as_planes, root, parent)
            plane = bpy.data.objects["video_0"]
            self.assertEqual(plane.parent, parent)
            image = plane.active_material.node_tree.nodes["Image Texture"].image
            self.assertTrue(image.filepath.endswith("annotated_videos.mp4"), image.filepath)
            self.assertNotIn("video_1", bpy.data.objects)


if __name__ == "__main__":
    unittest.main()
