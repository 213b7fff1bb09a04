"""The model export inside Blender on a loaded fixture: the scene put back after every export,
target names and rest poses in the written files, the root name, glTF, bad formats, and the
optional dependency check."""

import contextlib
import io
import json
import math
import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np

from bvh_reader import read_bvh
from fixtures.synthetic_recording import write_synthetic_recording
from printed_output import quietly
from quiltra_blender_addon import wexo_run_as_main_function
from quiltra_blender_addon.core_functions.empties.fcurves import get_fcurves_from_object_action
from quiltra_blender_addon.core_functions.model_export.export_3d_model import export_3d_model
from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (
    load_parameters_config_from_dict)
from quiltra_blender_addon.utilities.install_dependencies import check_and_install_dependencies

RIG, ORIGIN = "take_01_rig", "take_01_origin"


def marker_keys():
    """Every key of every marker empty: frames, values and both handles."""
    keys = {}
    for marker in bpy.data.objects["empties_parent"].children:
        for curve in get_fcurves_from_object_action(marker) or []:
            points = curve.keyframe_points
            arrays = []
            for name in ("co", "handle_left", "handle_right"):
                values = np.empty(2 * len(points), dtype=np.float32)
                points.foreach_get(name, values)
                arrays.append(values.tolist())
            keys[(marker.name, curve.data_path, curve.array_index)] = arrays
    return keys


def rest_bones(rig):
    """Head, tail, roll, parent and connection of every bone, and its constraint stack."""
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    bones = {bone.name: (tuple(round(v, 6) for v in (*bone.head, *bone.tail, bone.roll)),
                         bone.parent.name if bone.parent else None, bone.use_connect)
             for bone in rig.data.edit_bones}
    bpy.ops.object.mode_set(mode="OBJECT")
    constraints = {
        bone.name: [(c.name, c.type, getattr(c, "target", None) and c.target.name,
                     getattr(c, "subtarget", None), round(c.influence, 6), c.mute,
                     getattr(c, "track_axis", None), getattr(c, "lock_axis", None))
                    for c in bone.constraints]
        for bone in rig.pose.bones}
    return bones, constraints


def scene_state():
    rig = bpy.data.objects[RIG]
    mascot = next(obj for obj in bpy.data.objects if "tamsel_mesh" in obj.name)
    positions = np.empty(3 * len(mascot.data.vertices), dtype=np.float32)
    mascot.data.vertices.foreach_get("co", positions)
    # The order every file lists the bones in.
    order = ([bone.name for bone in rig.data.bones], [bone.name for bone in rig.pose.bones])
    return {"markers": marker_keys(), "bones": rest_bones(rig), "bone_order": order,
            "rig_name": rig.name,
            "mascot": (positions.tolist(), sorted(group.name for group in mascot.vertex_groups),
                       mascot.parent.name)}


def export(folder, **options):
    return quietly(export_3d_model, bpy.data.objects[ORIGIN], bpy.data.objects[RIG],
                   destination_folder=str(folder), **options)[1]


def edit_lengths(rig, lengths):
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    for name, length in lengths.items():
        rig.data.edit_bones[name].length = length
    bpy.ops.object.mode_set(mode="OBJECT")


class ModelExportInBlenderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        recording = write_synthetic_recording(folder, name="take_01", frames=40)
        cls.blend_path = folder / "take_01.blend"
        config = quietly(load_parameters_config_from_dict,
                         {"export_3d_model": {"formats": []}})[0]
        quietly(wexo_run_as_main_function, str(recording.path), str(cls.blend_path), config)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
        self.out = Path(tempfile.mkdtemp(dir=self.tmp.name))

    def test_exports_with_the_restore_leave_the_scene_as_it_was(self):
        # Away from the world origin, world and local marker positions differ.
        bpy.data.objects[ORIGIN].location = (0.5, -1.0, 0.25)
        before = scene_state()
        self.assertEqual(before["bones"][0]["thumb.01.R"][1:], ("thumb.carpal.R", True))
        blocker = self.out / "a_file"
        blocker.write_text("")
        cases = [("default", "default", self.out / "default"),
                 ("metahuman", "metahuman", self.out / "metahuman"),
                 ("daz_g8.1", "daz_g8.1", self.out / "daz"),
                 ("metahuman", "daz_g8.1", blocker)]  # writing into a file fails
        for naming, rest_pose, folder in cases:
            with self.subTest(naming=naming, rest_pose=rest_pose, folder=folder.name):
                if folder == blocker:
                    printed = io.StringIO()
                    with self.assertRaises(RuntimeError), contextlib.redirect_stdout(printed):
                        export_3d_model(bpy.data.objects[ORIGIN], bpy.data.objects[RIG],
                                        destination_folder=str(folder), rename_root_bone=True,
                                        bones_naming_convention=naming,
                                        rest_pose_type=rest_pose)
                    self.assertIn("Error exporting fbx file: ", printed.getvalue())
                    self.assertEqual(blocker.read_text(), "")
                else:
                    folder.mkdir()
                    output = export(folder, bones_naming_convention=naming,
                                    rest_pose_type=rest_pose, rename_root_bone=True)
                    self.assertEqual(sorted(path.name for path in folder.iterdir()),
                                     ["take_01.bvh", "take_01.fbx"], output)
                after = scene_state()
                self.assertEqual(after["rig_name"], before["rig_name"])
                self.assertEqual(after["markers"], before["markers"])
                for name, bone in before["bones"][0].items():
                    self.assertEqual(after["bones"][0].get(name), bone, name)
                self.assertEqual(set(after["bones"][0]), set(before["bones"][0]))
                self.assertEqual(after["bones"][1], before["bones"][1])
                self.assertEqual(after["bone_order"], before["bone_order"])
                self.assertEqual(len(bpy.data.armatures), 1)
                self.assertEqual(after["mascot"], before["mascot"])
                self.assertEqual(bpy.context.scene.frame_current, bpy.context.scene.frame_start)
                self.assertEqual(list(bpy.context.selected_objects), [])
        metahuman = read_bvh(self.out / "metahuman" / "take_01.bvh")
        self.assertIn("thumb_01_r", metahuman.joints)
        self.assertEqual(metahuman.joints["thumb_01_r"].parent, "hand_r")
        self.assertFalse([name for name in metahuman.joints if "thumb_metacarpal" in name
                          or "thumb.carpal" in name])
        daz = read_bvh(self.out / "daz" / "take_01.bvh")
        self.assertEqual(daz.joints["rForearmTwist"].parent, "rForearmBend")
        self.assertEqual(daz.joints["rThighBend"].parent, "hip")

    def test_the_rest_pose_opens_the_animation(self):
        rig = bpy.data.objects[RIG]
        edit_lengths(rig, {"spine": 0.2, "spine.001": 0.3})
        output = export(self.out, formats=["bvh"], rest_pose_type="daz_g8.1")
        self.assertIn("Setting armature rest pose...\n", output)
        self.assertIn("New spine.001 length: 0.3158", output)
        bvh = read_bvh(self.out / "take_01.bvh")
        self.assertAlmostEqual(float(np.linalg.norm(bvh.joints["neck"].offset)), 0.3159,
                               places=4)
        # The file's rest pose is the target's: spine.001 bends back from spine.
        positions = bvh.global_positions(0, rest=True)
        spine = positions["spine.001"] - positions["spine"]
        upper = positions["neck"] - positions["spine.001"]
        self.assertAlmostEqual(math.degrees(math.acos(spine @ upper / np.linalg.norm(spine)
                                                      / np.linalg.norm(upper))),
                               8.33 + 34.21, places=1)
        bones = rig.data.bones
        self.assertAlmostEqual(bones["spine.001"].length, 0.3, places=6)
        self.assertAlmostEqual(bones["spine"].length, 0.2, places=6)

    def test_without_the_restore_the_target_stays(self):
        bpy.ops.object.armature_add()
        other = bpy.context.active_object
        other.name = "other_rig"
        output = export(self.out, formats=["fbx"], bones_naming_convention="metahuman",
                        rename_root_bone=True, restore_defaults_after_export=False)
        self.assertIn("FBX export starting", output)
        self.assertIn(b"root\x00\x01Model", (self.out / "take_01.fbx").read_bytes())
        self.assertNotIn(b"other_rig", (self.out / "take_01.fbx").read_bytes())
        rig = bpy.data.objects["root"]
        self.assertEqual(other.name, "other_rig")
        self.assertIn("head", rig.data.bones)
        self.assertIn("spine_04", rig.data.bones)
        self.assertNotIn("face", rig.data.bones)
        self.assertNotIn(RIG, bpy.data.objects)

    def test_a_linked_duplicate_keeps_the_rig_data(self):
        rig = bpy.data.objects[RIG]
        duplicate = rig.copy()
        bpy.context.collection.objects.link(duplicate)
        export(self.out, formats=["bvh"], rest_pose_type="metahuman")
        self.assertIs(duplicate.data, rig.data)
        self.assertIn("thumb.carpal.R", duplicate.data.bones)

    def test_rename_root_bone_names_only_the_exported_rig(self):
        bpy.ops.object.armature_add()
        other = bpy.context.active_object
        other.name = "other_rig"
        export(self.out, formats=["fbx"], rename_root_bone=True)
        data = (self.out / "take_01.fbx").read_bytes()
        self.assertIn(b"root\x00\x01Model", data)
        self.assertNotIn(RIG.encode(), data)
        self.assertEqual((bpy.data.objects[RIG].name, other.name), (RIG, "other_rig"))

    def test_gltf(self):
        export(self.out, formats=["gltf"])
        self.assertEqual([path.name for path in self.out.iterdir()], ["take_01.gltf"])
        document = json.loads((self.out / "take_01.gltf").read_text())
        names = [node.get("name") for node in document["nodes"]]
        joints = {names[index] for skin in document["skins"] for index in skin["joints"]}
        # The exporter adds one bone of its own for vertices without weights.
        self.assertEqual(joints - set(bpy.data.objects[RIG].data.bones.keys()), {"neutral_bone"})
        self.assertEqual(len(joints), 43)
        self.assertTrue(document["animations"])
        self.assertIn(RIG, names)

    def test_bad_choices_write_and_change_nothing(self):
        before = scene_state()
        cases = [({"formats": ["bvh", "obj"]}, "Unsupported file format: obj"),
                 ({"rest_pose_type": "tpose"}, "Unknown rest pose type: tpose"),
                 ({"bones_naming_convention": "mixamo"},
                  "Unknown bones naming convention: mixamo")]
        for options, message in cases:
            with self.subTest(options=options):
                with self.assertRaisesRegex(ValueError, f"^{message}$"):
                    export(self.out, **options)
        self.assertEqual(list(self.out.iterdir()), [])
        mascot = next(obj for obj in bpy.data.objects if "tamsel_mesh" in obj.name)
        bpy.data.objects.remove(mascot)
        with self.assertRaisesRegex(ValueError, "^No tamsel_mesh under take_01_origin$"):
            export(self.out, rename_root_bone=True)
        self.assertEqual(list(self.out.iterdir()), [])
        self.assertEqual(bpy.data.objects[RIG].name, RIG)
        self.assertEqual(marker_keys(), before["markers"])


class DependencyCheckInBlenderTest(unittest.TestCase):
    def test_nothing_is_missing(self):
        _, output = quietly(check_and_install_dependencies)
        self.assertEqual(output, "Checking if required packages are installed...\n"
                                 "All required packages already installed! Done!\n")


if __name__ == "__main__":
    unittest.main()
