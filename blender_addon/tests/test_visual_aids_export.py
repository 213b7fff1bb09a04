"""Joint-angle visuals, motion paths, retargeting and bone rotation limits on the fixture's saved
scene: three Blender runs (the export, the tools, the re-opened result)."""

import csv
import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np

from blender_harness import TESTS_FOLDER, run_blender
from fixtures.synthetic_recording import write_synthetic_recording
from quiltra_blender_addon.core_functions.calculate_joint_angles.calculate_joint_angles import (
    JointAngleCalculator)
from quiltra_blender_addon.data_models.armatures.retarget_tables import BONE_ROTATION_LIMITS
from quiltra_blender_addon.data_models.joint_angles.joint_angle_definitions import (
    JOINT_ANGLE_NAMES, joint_angles, joint_angles_definitions)
from test_run_blender_export import export

FRAMES = 40
INSPECTED_FRAME = 20
# Its first plane axis averages the raw vectors in the visuals, the unit vectors in the files.
OTHER_AVERAGE_AXIS = "spine_extension_flexion"
ANKLE_OFFSETS = {"left_ankle_dorsiflexion_plantarflexion": 18.0,
                 "right_ankle_dorsiflexion_plantarflexion": 18.0}


def angle_between(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    cosine = np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b))
    return math.degrees(math.acos(min(1.0, max(-1.0, cosine))))


class VisualAidsExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        cls.recording = write_synthetic_recording(folder, name="walk.slow", frames=FRAMES)
        blend_path = cls.recording.path / "walk.slow.blend"
        cls.export_run = export(cls.recording.path, blend_path, None)
        tools_blend = folder / "tools.blend"
        cls.tools_run = run_blender([str(blend_path), "--python",
                                     str(TESTS_FOLDER / "in_blender" / "apply_visual_aids.py"),
                                     "--", str(folder / "tools.json"), "walk.slow_origin",
                                     str(tools_blend)])
        cls.inspection = run_blender([str(tools_blend), "--python",
                                      str(TESTS_FOLDER / "in_blender" / "inspect_joint_angles.py"),
                                      "--", str(folder / "angles.json"), str(INSPECTED_FRAME)])
        cls.tools = cls._read(folder / "tools.json")
        cls.angles = cls._read(folder / "angles.json")
        with open(cls.recording.path / "output_data" / "joint_angles.csv", newline="") as file:
            rows = list(csv.reader(file))
        cls.angle_file = {name: np.array([float(row[column]) for row in rows[1:]])
                          for column, name in enumerate(rows[0])}

    @staticmethod
    def _read(path):
        return json.loads(path.read_text()) if path.exists() else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.export_run.returncode, 0, self.export_run.stdout[-3000:])
        self.assertEqual(self.tools_run.returncode, 0, self.tools_run.stdout[-3000:])
        self.assertEqual(self.inspection.returncode, 0, self.inspection.stdout[-3000:])

    def test_an_arc_and_a_text_per_angle(self):
        arcs, texts = self.angles["angles"], self.angles["texts"]
        self.assertEqual(sorted(arcs), sorted(JOINT_ANGLE_NAMES))
        self.assertEqual(sorted(texts), sorted(JOINT_ANGLE_NAMES))
        for name in JOINT_ANGLE_NAMES:
            center = joint_angles[name]["joint_center"]
            for kind, entry in (("angle", arcs[name]), ("angletext", texts[name])):
                with self.subTest(f"{kind}#{name}"):
                    self.assertEqual(entry["type"], "MESH" if kind == "angle" else "FONT")
                    self.assertEqual((entry["parent"], entry["grandparent"],
                                      entry["parent_hidden"]),
                                     ("joint_angles_parent", "walk.slow_origin", True))
                    self.assertEqual(entry["constraints"], [["COPY_LOCATION", center]])
                    self.assertEqual(entry["action"], f"{kind}#{name}_Action")
                    self.assertEqual(entry["tree"]["material"], f"{kind}_{name}")
                    # Blender cuts names at 63 characters.
                    self.assertEqual(entry["tree"]["tree"], f"Geometry Nodes_{kind}#{name}"[:63])
                    for curve in entry["curves"].values():
                        self.assertEqual([key[0] for key in curve], list(range(FRAMES)))
            arc, text = arcs[name]["tree"], texts[name]["tree"]
            self.assertEqual(arc["drivers"], [[
                'nodes["Arc"].inputs[6].default_value', "AVERAGE",
                [["arc_val", "SINGLE_PROP", f"angle#{name}", '["arc_angle"]']]]])
            self.assertEqual(text["drivers"], [[
                'nodes["Value to String"].inputs[0].default_value', "AVERAGE",
                [["angle_val", "SINGLE_PROP", f"angletext#{name}", '["angle_value"]']]]])
        arc, text = arcs[JOINT_ANGLE_NAMES[0]], texts[JOINT_ANGLE_NAMES[0]]
        self.assertEqual(list(arc["curves"]), ["rotation_euler[0]", "rotation_euler[1]",
                                               "rotation_euler[2]", '["arc_angle"][0]'])
        self.assertEqual(list(text["curves"]), ['["angle_value"][0]', "rotation_euler[0]",
                                                "rotation_euler[1]", "rotation_euler[2]"])
        inputs = arc["tree"]["inputs"]["Arc"]
        self.assertEqual((inputs["Resolution"], inputs["Connect Center"]), (32, True))
        self.assertAlmostEqual(inputs["Radius"], 0.1, places=6)
        self.assertEqual(arc["tree"]["links"], [
            "GeometryNodeCurveArc.Curve->GeometryNodeFillCurve.Curve",
            "GeometryNodeFillCurve.Mesh->GeometryNodeSetMaterial.Geometry",
            "GeometryNodeInputMaterial.Material->GeometryNodeSetMaterial.Material",
            "GeometryNodeSetMaterial.Geometry->NodeGroupOutput.Geometry"])
        inputs = text["tree"]["inputs"]
        self.assertAlmostEqual(inputs["String to Curves"]["Size"], 0.05, places=6)
        np.testing.assert_allclose(inputs["Transform"]["Translation"], [0.03, 0.0, 0.0],
                                   atol=1e-7)
        self.assertEqual(inputs["Value to String"]["Decimals"], 0)

    def test_text_values_equal_the_angle_file(self):
        compared = []
        for name in JOINT_ANGLE_NAMES:
            if name == OTHER_AVERAGE_AXIS:
                continue
            expected = self.angle_file[name] - ANKLE_OFFSETS.get(name, 0.0)
            seen = np.isfinite(expected)  # every marker of the angle seen on that frame
            if not seen.any():
                continue
            keys = self.angles["texts"][name]["curves"]['["angle_value"][0]']
            values = np.array([value for _, value in keys])
            with self.subTest(name):
                np.testing.assert_allclose(values[seen], expected[seen], atol=0.06, rtol=0)
            compared.append(name)
        # Every other angle has frames on which all its markers were seen.
        self.assertEqual(set(JOINT_ANGLE_NAMES) - set(compared),
                         {OTHER_AVERAGE_AXIS})

    def test_each_arc_spans_its_angle_from_the_reference_direction(self):
        markers = self.angles["markers"]
        names = list(markers)
        calculator = JointAngleCalculator(names, np.array([[markers[n] for n in names]]))
        for name in JOINT_ANGLE_NAMES:
            arc = self.angles["angles"][name]
            keyed = dict((frame, value) for frame, value in arc["curves"]['["arc_angle"][0]'])
            degrees = math.degrees(keyed[INSPECTED_FRAME])
            center = np.array(markers[joint_angles[name]["joint_center"]])
            rim = np.array(arc["vertices"]) - center
            rim = rim[np.linalg.norm(rim, axis=1) > 1e-6]
            reference = calculator.calculate_reference_vector(0, joint_angles[name]
                                                              ["reference_vector"])
            from_reference = [angle_between(reference, vertex) for vertex in rim]
            with self.subTest(name):
                self.assertAlmostEqual(math.degrees(arc["arc_angle"]), degrees, delta=1e-3)
                np.testing.assert_allclose(np.linalg.norm(rim, axis=1), 0.1, atol=1e-5)
                self.assertLess(min(from_reference), 0.5)
                self.assertAlmostEqual(max(from_reference), abs(degrees), delta=0.5)
                if name != OTHER_AVERAGE_AXIS and abs(degrees) > 1.0:
                    # The far end lies on the rotation vector: the arc turns the right way.
                    rotation, _ = calculator.calculate_rotation_vector(
                        0, joint_angles_definitions[name].rotation_vector)
                    far_end = rim[int(np.argmax(from_reference))]
                    self.assertLess(angle_between(far_end, rotation), 0.5)

    def test_motion_paths(self):
        paths = self.tools["motion_paths"]
        center_of_mass = paths["center_of_mass_mesh"]
        self.assertEqual(center_of_mass["objects"], ["center_of_mass_mesh"])
        self.assertEqual(center_of_mass["frame_start"], 0)
        self.assertGreaterEqual(len(center_of_mass["points"]), FRAMES - 1)
        np.testing.assert_allclose(center_of_mass["points"], center_of_mass["positions"],
                                   atol=1e-6)
        moved = np.ptp(np.array(center_of_mass["positions"]), axis=0)
        self.assertGreater(moved[1], 0.1)  # the figure steps forward
        self.assertEqual((center_of_mass["use_custom_color"], center_of_mass["color"]),
                         (True, [1.0, 1.0, 1.0]))
        # The marker itself, not the angle objects named after its joint.
        hip = paths["left_hip"]
        self.assertEqual((hip["name"], hip["objects"]), ("left_hip",
                                                         ["center_of_mass_mesh", "left_hip"]))
        np.testing.assert_allclose(hip["points"], hip["positions"], atol=1e-6)
        for entry in paths.values():
            self.assertEqual(entry["selected"], [])
        self.assertEqual(self.tools["after_clear_all"], {"with_paths": [], "selected": []})

    def test_retargeting_onto_a_mixamo_named_copy(self):
        mapping = self.tools["mapping"]
        self.assertEqual(mapping["printed"], "Detecting bone mapping.......\n")
        pairs = dict(mapping["pairs"])
        self.assertEqual(len(pairs), 42)
        for source, target in pairs.items():
            self.assertEqual(target, mapping["renamed"].get(source, source), source)
        self.assertEqual((pairs["face"], pairs["thigh.L"]), ("mixamorig:Head",
                                                             "mixamorig:LeftUpLeg"))
        retarget = self.tools["retarget"]
        self.assertEqual(retarget["printed"], "Retargeting animation.......\n")
        for frame, entry in retarget["frames"].items():
            source_root = np.array(entry["source_root_head"])
            self.assertLess(np.linalg.norm(source_root - entry["target_root_head"]), 1e-3)
            for source, target in pairs.items():
                if source == "pelvis":
                    continue
                (source_turn, determinant), (target_turn, _) = (entry["source"][source],
                                                                entry["target"][target])
                # Every bone has a rotation to copy, the never-seen left hand's too.
                self.assertAlmostEqual(determinant, 1.0, delta=1e-3, msg=f"{source} at {frame}")
                turn = 2 * math.degrees(math.acos(min(1.0, abs(np.dot(source_turn,
                                                                      target_turn)))))
                self.assertLess(turn, 0.5, f"{source} at frame {frame}")

    def test_a_second_retarget_run_changes_nothing_more(self):
        retarget = self.tools["retarget"]
        once, twice = retarget["once"], retarget["twice"]
        self.assertEqual(twice, once)
        prefix = retarget["prefix"]
        added = [name for names in once["constraints"].values() for name in names]
        self.assertEqual(sorted(added), sorted([prefix + "copy_rotation"] * 42
                                               + [prefix + "copy_location"]))
        self.assertEqual(once["constraints"]["mixamorig:Hips"],
                         [prefix + "copy_rotation", prefix + "copy_location"])
        for bone, roll in retarget["rolls_before"].items():
            # The copy's x axes already agree with the source's: no roll to add.
            self.assertAlmostEqual(retarget["rolls_once"][bone], roll, delta=1e-6)
            self.assertEqual(retarget["rolls_twice"][bone], retarget["rolls_once"][bone])
        self.assertEqual(retarget["armature_origin_source"],
                         "The source root 'Armature_origin' is not a bone of walk.slow_rig: "
                         "the target root needs a source bone to follow")
        self.assertEqual(retarget["after_refusal"], twice)

    def test_bone_rotation_limits(self):
        limits = self.tools["limits"]
        printed = "Setting bone rotation limits.......\n"
        self.assertEqual(limits["recording"], [25, printed])
        self.assertEqual((limits["full"], limits["full_bones"]), ([42, printed], 63))
        limited = {bone: constraints for bone, constraints in limits["limited"].items()
                   if constraints}
        self.assertEqual(list(limited), [bone for bone in limits["limited"]
                                         if bone in BONE_ROTATION_LIMITS])
        self.assertEqual(len(limited), 42)
        for bone, [constraint] in limited.items():
            (x_min, x_max), (y_min, y_max), (z_min, z_max) = BONE_ROTATION_LIMITS[bone]
            self.assertEqual(constraint[0], "LOCAL")
            np.testing.assert_allclose(constraint[1:7], np.radians(
                [x_min, x_max, y_min, y_max, z_min, z_max]), atol=1e-6)
            self.assertEqual(constraint[7:], [True, True, True])


if __name__ == "__main__":
    unittest.main()
