"""The run script's model export on the fixture with both hands seen, at the default settings: the
FBX read back by Blender's own importer in a fresh scene, the BVH by a small reader with forward
kinematics, each against the saved rig's bones at rest and at every frame, heads and rotations."""

import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from bvh_reader import read_bvh
from fixtures.synthetic_recording import write_synthetic_recording
from test_run_blender_export import export, summary

FRAMES = 40
MAX_DEGREES = 0.1
MAX_METRES = 1e-4


def rotation_degrees(first: np.ndarray, second: np.ndarray) -> float:
    """The angle between two orientations (3 x 3, scale divided out)."""
    first = first / np.linalg.norm(first, axis=0)
    second = second / np.linalg.norm(second, axis=0)
    cosine = (np.trace(first.T @ second) - 1.0) / 2.0
    return math.degrees(math.acos(min(1.0, max(-1.0, cosine))))


def split(matrix) -> tuple:
    matrix = np.array(matrix)
    return matrix[:3, 3], matrix[:3, :3]


class ModelExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        cls.recording = write_synthetic_recording(folder, name="take_01", frames=FRAMES,
                                                  gaps=False)
        cls.blend_path = cls.recording.path / "take_01.blend"
        cls.export_run = export(cls.recording.path, cls.blend_path, None)
        cls.models = cls.recording.path / "3d_models"
        report_path = folder / "report.json"
        cls.inspection = run_blender(
            [str(cls.blend_path), "--python",
             str(TESTS_FOLDER / "in_blender" / "inspect_model_export.py"), "--",
             str(report_path), "take_01_rig", str(cls.models / "take_01.fbx")])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout[-5000:])
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout[-3000:])

    def assert_bones_match(self, found, expected, what):
        """found, expected: bone -> (head, rotation) in one space; every bone of `expected`."""
        for name, (head, rotation) in expected.items():
            found_head, found_rotation = found[name]
            self.assertLess(rotation_degrees(found_rotation, rotation), MAX_DEGREES,
                            f"{name} {what}")
            self.assertLess(float(np.linalg.norm(found_head - head)), MAX_METRES,
                            f"{name} {what}")

    def test_the_stage_writes_fbx_and_bvh(self):
        output = self.export_run.stdout
        self.assertIn("Exporting 3D model...", output)
        self.assertRegex(summary(output)[18], r"^export_3d_model: \d+\.\d{3} seconds$")
        self.assertEqual(sorted(path.name for path in self.models.iterdir()),
                         ["take_01.bvh", "take_01.fbx"])

    def test_blender_imports_the_fbx(self):
        rig = self.report["rig"]
        self.assertEqual(len(rig["bones"]), 63)
        fbx = self.report["fbx"]
        self.assertEqual(len(fbx["armatures"]), 1)
        (armature, bones), = fbx["armatures"].items()
        leaves = [name for name in bones if name.endswith("_end")]
        self.assertEqual([name for name in bones if name not in leaves], rig["bones"])
        self.assertGreater(len(leaves), 0)
        mascot = [mesh for mesh in fbx["bound_meshes"] if "tamsel_mesh" in mesh["name"]]
        self.assertEqual(len(mascot), 1)
        self.assertEqual((mascot[0]["armature"], mascot[0]["parent"]), (armature, armature))
        self.assertTrue(set(rig["bones"]) <= set(mascot[0]["groups"]))
        self.assertIn(armature, fbx["animated_armatures"])
        # One key per frame. The importer starts at frame 1 and keeps the file's 29.97 fps in
        # its 30 fps scene, so the span is 39 frames of 1/29.97 s.
        (action,) = fbx["actions"].values()
        self.assertEqual(action["keys"], FRAMES)
        start, end = action["range"]
        self.assertAlmostEqual((end - start) / 30, (FRAMES - 1) / 29.97, places=4)

    def test_the_fbx_opens_in_the_rest_pose_and_follows_the_scene(self):
        rig, fbx = self.report["rig"], self.report["fbx"]
        rest = {name: split(matrix) for name, matrix in rig["rest"].items()}
        self.assert_bones_match({name: split(matrix) for name, matrix in fbx["rest"].items()},
                                rest, "at rest")
        self.assertEqual(len(fbx["posed"]), FRAMES)
        self.assert_bones_match({name: split(m) for name, m in fbx["posed"][0].items()}, rest,
                                "at frame 0")
        for frame in range(1, FRAMES):
            scene = {name: split(matrix) for name, matrix in rig["posed"][frame].items()}
            self.assert_bones_match({name: split(m) for name, m in fbx["posed"][frame].items()},
                                    scene, f"at frame {frame}")

    def test_the_bvh_opens_in_the_rest_pose_and_follows_the_scene(self):
        bvh = read_bvh(self.models / "take_01.bvh")
        rig = self.report["rig"]
        self.assertEqual(bvh.frames, FRAMES)
        self.assertAlmostEqual(bvh.frame_time, 1 / 29.97, places=6)
        self.assertEqual(list(bvh.joints), rig["bones"])
        self.assertEqual(rig["frame_range"], [0, FRAMES - 1])
        rest = {name: split(matrix) for name, matrix in rig["rest"].items()}
        rest_heads = bvh.global_transforms(0, rest=True)
        self.assert_bones_match({name: (head, rest[name][1])
                                 for name, (head, _) in rest_heads.items()}, rest, "at rest")

        def posed(frame):
            # The file's rotations turn the rest bones into the frame's.
            return {name: (head, rotation @ rest[name][1])
                    for name, (head, rotation) in bvh.global_transforms(frame).items()}

        self.assert_bones_match(posed(0), rest, "at frame 0")
        for frame in range(1, FRAMES):
            scene = {name: split(matrix) for name, matrix in rig["posed"][frame].items()}
            self.assert_bones_match(posed(frame), scene, f"at frame {frame}")
        # The take moves on: the frames are no copies of the rest pose.
        last = posed(FRAMES - 1)
        self.assertGreater(max(math.dist(last[name][0], rest[name][0]) for name in rest), 0.05)


if __name__ == "__main__":
    unittest.main()
