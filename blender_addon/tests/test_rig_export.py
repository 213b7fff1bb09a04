"""The run script builds the rig and its bone data table; the saved scene is reopened and the
recording loaded a second time into it."""

import csv
import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.core_functions.bone_data.bone_data_table import BONE_DATA_FIELDS
from quiltra_blender_addon.data_models.recording_data.trajectory_names import (
    MEDIAPIPE_BODY_NAMES)
from test_run_blender_export import export, summary

FRAMES = 40
INSPECTED_FRAMES = ("0", "20", "39")
DEFAULT_LENGTHS = {"pelvis": 0.05, "face": 0.1}


class RigExportTest(unittest.TestCase):
    """The fixture: left hand never seen, right pinky tip missing throughout."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        cls.recording = write_synthetic_recording(folder, name="walk.slow", frames=FRAMES)
        cls.blend_path = cls.recording.path / "walk.slow.blend"
        cls.export_run = export(cls.recording.path, cls.blend_path, None)
        cls.csv_path = cls.recording.path / "saved_data" / "walk.slow_bone_and_joint_data.csv"
        cls.csv_bytes = cls.csv_path.read_bytes() if cls.csv_path.exists() else b""
        metadata = cls.recording.path / "saved_data" / "info" / "metadata.json"
        cls.bone_data = (json.loads(metadata.read_text())["bone_data"]
                         if metadata.exists() else {})
        report_path = folder / "rig.json"
        (folder / "second").mkdir()
        cls.inspection = run_blender([str(cls.blend_path), "--python",
                                      str(TESTS_FOLDER / "in_blender" / "inspect_rig.py"), "--",
                                      str(report_path), "walk.slow_rig", str(cls.recording.path),
                                      str(folder / "second" / "walk.slow.blend")])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout)
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout[-3000:])

    def test_the_stages_run(self):
        output = self.export_run.stdout
        lines = summary(output)
        self.assertRegex(lines[8], r"^add_rig: \d+\.\d{3} seconds$")
        self.assertRegex(lines[9], r"^save_bone_and_joint_data_from_rig: \d+\.\d{3} seconds$")
        for text in ("Adding rig...", "Adding rig to scene bone by bone...",
                     "Adding bone constraints...", "Saving joint angles..."):
            self.assertIn(text, output)
        # The hand that was never seen has no bones to constrain: nothing is reported missing.
        self.assertNotIn("Failed to add rig", output)

    def test_the_rig(self):
        report = self.report
        self.assertEqual((report["type"], report["data"], report["parent"]),
                         ("ARMATURE", "root_bone", "walk.slow_origin"))
        lengths = report["lengths"]
        self.assertEqual(len(lengths), 42)
        measured = {name for name, bone in self.bone_data.items()
                    if bone["median"] is not None and not math.isnan(bone["median"])}
        self.assertEqual(set(lengths), (measured - {"head_nose"}) | set(DEFAULT_LENGTHS))
        self.assertNotIn("f_pinky.03.R", lengths)
        self.assertFalse(any(name.endswith(".L") and name.startswith(("palm", "thumb", "f_"))
                             for name in lengths))
        for name, length in lengths.items():
            expected = DEFAULT_LENGTHS.get(name) or self.bone_data[name]["median"]
            self.assertAlmostEqual(length, expected, delta=1e-6, msg=name)
        self.assertEqual(report["keyed_frames"], list(map(float, range(FRAMES))))

    def test_the_rig_follows_the_marker_empties(self):
        constraints = self.report["constraints"]
        tracked = {name for name, kinds in constraints.items() if "DAMPED_TRACK" in kinds}
        located = {name for name, kinds in constraints.items() if "COPY_LOCATION" in kinds}
        self.assertEqual(located, {"pelvis", "spine", "shoulder.R", "shoulder.L", "thigh.R",
                                   "thigh.L"})
        self.assertEqual(len(tracked), 42 - 1)  # all but the pelvis
        for frame in INSPECTED_FRAMES:
            entry = self.report["frames"][frame]
            self.assertEqual(set(entry["track_degrees"]), tracked)
            for name, degrees in entry["track_degrees"].items():
                self.assertLess(degrees, 0.5, f"{name} at frame {frame}")
            self.assertEqual(set(entry["location_m"]), located)
            for name, distance in entry["location_m"].items():
                self.assertLess(distance, 1e-5, f"{name} at frame {frame}")
        # The figure steps forward: so does its right foot.
        feet = [self.report["frames"][frame]["pose"]["foot.R"]["head"][1]
                for frame in INSPECTED_FRAMES]
        self.assertLess(feet[2], feet[0] - 0.25)

    def test_a_track_whose_target_sits_on_its_head_does_not_act(self):
        # The never-seen left hand's markers sit on the wrist, hand.L's head: its Locked Track
        # would collapse the bone. It is keyed off in every frame; no other track is keyed.
        self.assertIn("Locked Track of hand.L does not act in 40 of 40 frames: its target "
                      "left_hand_thumb_cmc sits on the bone's head", self.export_run.stdout)
        self.assertEqual(self.report["influence_keys"],
                         {'pose.bones["hand.L"].constraints["Locked Track"].influence':
                          [0.0] * FRAMES})
        self.assertEqual(self.report["collapsed"], {str(frame): [] for frame in range(FRAMES)})
        self.assertIs(self.report["bare_bvh"], True)

    def test_the_bone_data_table(self):
        self.assertEqual(self.csv_bytes.count(b"\r\n"), FRAMES + 1)
        self.assertEqual(self.csv_bytes.count(b"\n"), FRAMES + 1)
        with open(self.csv_path, newline="") as file:
            rows = list(csv.reader(file))
        header, lines = rows[0], rows[1:]
        bones = [name for name in self.report["pose_bones"] if name in self.bone_data]
        self.assertEqual(len(bones), 40)
        self.assertEqual(header, [f"{bone}_{field}" for bone in bones
                                  for field in BONE_DATA_FIELDS])
        self.assertEqual(len(lines), FRAMES)
        order_columns = [index for index, name in enumerate(header)
                         if name.endswith("_rotation_euler_order")]
        self.assertEqual(len(order_columns), 40)
        self.assertEqual({line[index] for line in lines for index in order_columns}, {"XYZ"})
        for frame in INSPECTED_FRAMES:
            line = lines[int(frame)]
            pose = self.report["frames"][frame]["pose"]
            for position, bone in enumerate(bones):
                values = line[position * 30:(position + 1) * 30]
                expected = (pose[bone]["head"] + pose[bone]["tail"]
                            + pose[bone]["quaternion"][1:] + pose[bone]["quaternion"][:1]
                            + pose[bone]["euler"]
                            + [value for row in pose[bone]["matrix"] for value in row])
                numbers = [float(value) for index, value in enumerate(values) if index != 13]
                np.testing.assert_allclose(numbers, expected, atol=1e-6,
                                           err_msg=f"{bone} at frame {frame}")
        readme = self.csv_path.parent / "_BONE_AND_JOINT_DATA_README.md"
        self.assertTrue(readme.read_text().startswith("\n# Bone data\n"))

    def test_a_second_load_targets_its_own_empties(self):
        second = self.report["second"]
        self.assertEqual((second["name"], second["parent"]),
                         ("walk.slow_rig.001", "walk.slow_origin.001"))
        self.assertIn("right_hand_middle.001", second["targets"])
        self.assertIn("right_hip.001", second["targets"])
        for target in second["targets"]:
            self.assertTrue(target.endswith(".001"), target)


class LegBoneWithoutLengthTest(unittest.TestCase):
    def test_the_rig_stage_names_the_bone_and_ends_the_run(self):
        with tempfile.TemporaryDirectory() as folder:
            recording = write_synthetic_recording(Path(folder), name="take", frames=8)
            body_path = recording.path / "output_data" / "mediapipe_body_3d_xyz.npy"
            body = np.load(body_path)
            body[:, MEDIAPIPE_BODY_NAMES.index("left_ankle"), :] = np.nan
            np.save(body_path, body)
            blend_path = recording.path / "take.blend"
            run = export(recording.path, blend_path, None)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertFalse(blend_path.exists())
            self.assertFalse((recording.path / "saved_data" / "take_bone_and_joint_data.csv")
                             .exists())
        self.assertIn("Failed to add rig: Cannot build the rig: no measured length for leg bones "
                      "foot.L, shin.L\n", run.stdout)
        self.assertNotIn("Saving joint angles...", run.stdout)


if __name__ == "__main__":
    unittest.main()
