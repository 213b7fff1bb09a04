"""Headless export of the fixture: rigid-body bone meshes, the ground plane's material and the
mascot, checked in the reopened scene; then a second load into the same file."""

import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.data_models.mascot.mascot_tables import get_tamsel_vertex_groups
from quiltra_blender_addon.data_models.skeleton.bone_definitions import is_hand_bone
from test_run_blender_export import export, summary


class MeshesExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="take", frames=40)
        cls.blend_path = cls.recording.path / "take.blend"
        cls.export_run = export(cls.recording.path, cls.blend_path,
                                {"export_3d_model": {"formats": []}})
        report_path = Path(cls.tmp.name) / "report.json"
        cls.inspection = run_blender([
            str(cls.blend_path), "--python",
            str(TESTS_FOLDER / "in_blender" / "inspect_meshes.py"), "--", str(report_path),
            str(cls.recording.path), str(Path(cls.tmp.name) / "second.blend")])
        cls.report = json.loads(report_path.read_text()) if report_path.exists() else None
        metadata = json.loads((cls.recording.path / "saved_data" / "info" / "metadata.json")
                              .read_text())
        cls.bone_data = metadata["bone_data"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_stages_run(self):
        output = self.export_run.stdout
        self.assertEqual(self.export_run.returncode, 0, output)
        lines = summary(output)
        for line in lines[10:13]:
            self.assertRegex(line, r"^\w+: \d+\.\d{3} seconds$")
        # The never-seen left hand and the right pinky's last bone (its tip is never seen): one
        # line per bone without a length, no mesh.
        for text in ("Adding rigid_body_bone_meshes...", "Body mesh added successfully.",
                     "Adding Tamsel mesh!!! :D", "Adding Center of Mass Mesh",
                     "Created bone mesh for hips_center: Segment length to trunk_center is "
                     "0.250m",
                     "Skipped bone mesh for thumb.carpal.L: no measured length from "
                     "left_hand_wrist to left_hand_thumb_cmc",
                     "Skipped bone mesh for f_pinky.03.R: no measured length from "
                     "right_hand_pinky_dip to right_hand_pinky_tip",
                     "Skipping translation for vertex group 'thumb.01.L': hand bone "
                     "'thumb.01.L' does not exist."):
            self.assertTrue(text in output, text)
        self.assertEqual(output.count("Skipped bone mesh for "), 21)
        self.assertEqual(output.count("Skipping rotation for vertex group "), 20)
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout)

    def test_bone_meshes_follow_their_empties(self):
        meshes = self.report["bone_meshes"]
        measured = {name: bone for name, bone in self.bone_data.items()
                    if not math.isnan(bone["median"])}
        self.assertEqual(len(meshes), 41)
        self.assertEqual(len(measured), 41)
        by_markers = {(bone["head"], bone["tail"]): bone for bone in measured.values()}
        for name, mesh in meshes.items():
            self.assertTrue(name.startswith(f"{mesh['head']}_bone_mesh"), name)
            self.assertEqual((mesh["constraints"], mesh["track_axis"]),
                             (["COPY_LOCATION", "DAMPED_TRACK"], "TRACK_Z"))
            bone = by_markers.pop((mesh["head"], mesh["tail"]))
            self.assertAlmostEqual(mesh["length"], bone["median"], delta=1e-4)
            for frame, at in mesh["frames"].items():
                base, axis = np.array(at["base"]), np.array(at["axis"])
                head, tail = np.array(at["head"]), np.array(at["tail"])
                np.testing.assert_allclose(base, head, atol=1e-4, err_msg=f"{name} {frame}")
                direction = (tail - head) / np.linalg.norm(tail - head)
                angle = math.degrees(math.acos(np.clip(np.dot(axis / np.linalg.norm(axis),
                                                              direction), -1, 1)))
                self.assertLess(angle, 0.5, f"{name} {frame}")
        self.assertEqual(by_markers, {})

    def test_ground_plane_material(self):
        ground = self.report["ground"]
        self.assertEqual((ground["material"], ground["slots"]), ("ground_checkerboard", 1))
        self.assertAlmostEqual(ground["scale"], ground["size"] / 0.5, places=4)

    def test_mascot_at_rest_and_posed(self):
        mascot = self.report["mascot"]
        rig = mascot["parent"]
        self.assertEqual((mascot["name"], rig, mascot["parent_type"]),
                         ("tamsel_mesh", "take_rig", "ARMATURE"))
        self.assertEqual(mascot["modifiers"], [["ARMATURE", rig]])
        rest_bones, anchors = mascot["rest_bones"], mascot["rest_anchors"]
        fitted = [group for group in get_tamsel_vertex_groups() if group in rest_bones]
        # Hand bones without a measured length are not in the rig: their groups are not fitted.
        self.assertEqual([g for g in get_tamsel_vertex_groups() if g not in rest_bones],
                         [g for g in get_tamsel_vertex_groups()
                          if is_hand_bone(g) and math.isnan(self.bone_data[g]["median"])])
        for group in get_tamsel_vertex_groups():
            if group not in fitted:  # as in the asset
                for anchor in ("_origin", "_end"):
                    np.testing.assert_allclose(mascot["local_anchors"][group + anchor],
                                               mascot["asset_anchors"][group + anchor],
                                               atol=1e-6)
        for group in fitted:
            head, tail, _ = rest_bones[group]
            np.testing.assert_allclose(anchors[f"{group}_origin"], head, atol=1e-3,
                                       err_msg=group)
            if group != "pelvis":
                np.testing.assert_allclose(anchors[f"{group}_end"], tail, atol=1e-3,
                                           err_msg=group)
        width = np.linalg.norm(np.subtract(anchors["pelvis_left"], anchors["pelvis_right"]))
        self.assertAlmostEqual(width, rest_bones["pelvis.L"][2] + rest_bones["pelvis.R"][2],
                               delta=1e-3)
        posed_bones, posed = mascot["posed_bones"], mascot["posed_anchors"]
        moved = 0
        for group in fitted:
            head, tail = posed_bones[group]
            np.testing.assert_allclose(posed[f"{group}_origin"], head, atol=2e-3, err_msg=group)
            np.testing.assert_allclose(posed[f"{group}_end"], tail, atol=2e-3, err_msg=group)
            moved += np.linalg.norm(np.subtract(tail, rest_bones[group][1])) > 0.01
        self.assertGreater(moved, 10)  # frame 20 is not the rest pose

    def test_a_second_load_appends_a_second_mascot(self):
        self.assertEqual(self.report["after_second_load"], {
            "tamsel_mesh": {"parent_is_first_rig": True, "bound_to_parent": True},
            "tamsel_mesh.001": {"parent_is_first_rig": False, "bound_to_parent": True}})


if __name__ == "__main__":
    unittest.main()
