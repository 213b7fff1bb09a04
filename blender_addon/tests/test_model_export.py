"""The run script's model export on the fixture: the FBX read back by Blender's own importer in
a fresh scene, the BVH by a small reader with forward kinematics against the saved rig."""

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
CHECKED_FRAMES = (10, 30)


class ModelExportTest(unittest.TestCase):
    """The fixture: left hand never seen, right pinky tip missing throughout (a 42-bone rig)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        cls.recording = write_synthetic_recording(folder, name="take_01", frames=FRAMES)
        cls.blend_path = cls.recording.path / "take_01.blend"
        cls.export_run = export(cls.recording.path, cls.blend_path, None)
        cls.models = cls.recording.path / "3d_models"
        report_path = folder / "report.json"
        cls.inspection = run_blender(
            [str(cls.blend_path), "--python",
             str(TESTS_FOLDER / "in_blender" / "inspect_model_export.py"), "--",
             str(report_path), "take_01_rig", str(cls.models / "take_01.fbx")]
            + [str(frame) for frame in CHECKED_FRAMES])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout[-5000:])
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout[-3000:])

    def test_the_stage_writes_fbx_and_bvh(self):
        output = self.export_run.stdout
        self.assertIn("Exporting 3D model...", output)
        self.assertRegex(summary(output)[18], r"^export_3d_model: \d+\.\d{3} seconds$")
        self.assertEqual(sorted(path.name for path in self.models.iterdir()),
                         ["take_01.bvh", "take_01.fbx"])

    def test_blender_imports_the_fbx(self):
        rig_bones = self.report["rig"]["bones"]
        self.assertEqual(len(rig_bones), 42)
        fbx = self.report["fbx"]
        self.assertEqual(len(fbx["armatures"]), 1)
        (armature, bones), = fbx["armatures"].items()
        leaves = [name for name in bones if name.endswith("_end")]
        self.assertEqual(sorted(set(bones) - set(leaves)), sorted(rig_bones))
        self.assertGreater(len(leaves), 0)
        mascot = [mesh for mesh in fbx["bound_meshes"] if "tamsel_mesh" in mesh["name"]]
        self.assertEqual(len(mascot), 1)
        self.assertEqual((mascot[0]["armature"], mascot[0]["parent"]), (armature, armature))
        self.assertTrue(set(rig_bones) <= set(mascot[0]["groups"]))
        self.assertIn(armature, fbx["animated_armatures"])
        # One key per frame. The importer starts at frame 1 and keeps the file's 29.97 fps in
        # its 30 fps scene, so the span is 39 frames of 1/29.97 s.
        (action,) = fbx["actions"].values()
        self.assertEqual(action["keys"], FRAMES)
        start, end = action["range"]
        self.assertAlmostEqual((end - start) / 30, (FRAMES - 1) / 29.97, places=4)

    def test_the_bvh(self):
        bvh = read_bvh(self.models / "take_01.bvh")
        rig = self.report["rig"]
        self.assertEqual(bvh.frames, FRAMES)
        self.assertAlmostEqual(bvh.frame_time, 1 / 29.97, places=6)
        self.assertEqual(list(bvh.joints), rig["bones"])
        self.assertEqual(rig["frame_range"], [0, FRAMES - 1])
        # The first frame stands in the rest pose: every joint on its rest head.
        rest, first = bvh.global_positions(0, rest=True), bvh.global_positions(0)
        for name, head in rig["rest_heads"].items():
            np.testing.assert_allclose(rest[name], head, atol=1e-5, err_msg=name)
            np.testing.assert_allclose(first[name], head, atol=1e-5, err_msg=name)
        for frame in CHECKED_FRAMES:
            positions = bvh.global_positions(frame)
            posed = rig["posed_heads"][str(frame)]
            for name, head in posed.items():
                distance = float(np.linalg.norm(positions[name] - np.array(head)))
                self.assertLess(distance, 1e-3, f"{name} at frame {frame}")
            # The take moves on: the frames are no copies of the rest pose.
            self.assertGreater(max(math.dist(positions[name], rest[name]) for name in rest), 0.05)


if __name__ == "__main__":
    unittest.main()
