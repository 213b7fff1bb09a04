"""The joint-angle, motion-path, retargeting and rotation-limit commands with the add-on enabled
from a user scripts folder, on the fixture loaded by Load Data."""

import tempfile
import unittest
from pathlib import Path

import bpy

from in_blender.addon_install import install_and_enable
from printed_output import quietly

LEFT_ARM = ["left_elbow_extension_flexion", "left_shoulder_extension_flexion",
            "left_shoulder_abduction_adduction", "left_hand_extension_flexion"]


def setUpModule():
    install_and_enable()


def ui():
    return bpy.context.scene.quiltra_ui_properties


def arcs():
    return sorted(obj.name for obj in bpy.data.objects if obj.name.startswith("angle#"))


def constraint_count(rig):
    return sum(len(bone.constraints) for bone in rig.pose.bones) + len(rig.constraints)


class VisualAidCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from fixtures.synthetic_recording import write_synthetic_recording
        cls.tmp = tempfile.TemporaryDirectory()
        recording = write_synthetic_recording(Path(cls.tmp.name), name="walk.slow", frames=20)
        bpy.context.scene.quiltra_properties.recording_path = str(recording.path)
        assert quietly(bpy.ops.quiltra._load_data)[0] == {"FINISHED"}
        cls.rig = bpy.data.objects["walk.slow_rig"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_add_joint_angles_by_segment_and_all(self):
        settings = ui().add_joint_angles_properties
        ui().show_joint_angles = False
        settings.joint_angle = "segment#left_arm"
        result, printed = quietly(bpy.ops.quiltra._add_joint_angles)
        self.assertEqual(result, {"FINISHED"})
        self.assertIn("Adding Joint Angles.......", printed)
        self.assertEqual(arcs(), sorted(f"angle#{name}" for name in LEFT_ARM))
        self.assertTrue(ui().show_joint_angles)
        # The toggle shows the visuals, not their group parent.
        arc = bpy.data.objects["angle#left_elbow_extension_flexion"]
        self.assertEqual((arc.hide_get(), arc.parent.hide_get()), (False, True))
        settings.joint_angle = "all"
        quietly(bpy.ops.quiltra._add_joint_angles)
        self.assertEqual(len(arcs()), 4 + 23)

    def test_motion_path_commands(self):
        ui().motion_path_target_element = "center_of_mass_mesh"
        ui().motion_path_line_thickness = 3
        mesh = bpy.data.objects["center_of_mass_mesh"]
        self.assertEqual(quietly(bpy.ops.quiltra._add_motion_path)[0], {"FINISHED"})
        self.assertEqual((mesh.motion_path.line_thickness, mesh.motion_path.use_custom_color),
                         (3, True))
        self.assertEqual(mesh.animation_visualization.motion_path.frame_after, 1)
        quietly(bpy.ops.quiltra._clear_motion_path)
        self.assertIsNone(mesh.motion_path)
        ui().motion_path_target_element = "left_hip"
        quietly(bpy.ops.quiltra._add_motion_path)
        self.assertIsNotNone(bpy.data.objects["left_hip"].motion_path)
        quietly(bpy.ops.quiltra._clear_all_motion_paths)
        self.assertEqual([obj.name for obj in bpy.data.objects if obj.motion_path], [])
        self.assertEqual(list(bpy.context.selected_objects), [])

    def test_retargeting_commands(self):
        target = self.rig.copy()
        target.data = self.rig.data.copy()
        target.name, target.parent = "copy_rig", None
        target.animation_data_clear()
        bpy.context.collection.objects.link(target)
        for bone in target.pose.bones:
            for constraint in list(bone.constraints):
                bone.constraints.remove(constraint)
        target.data.bones["thigh.L"].name = "mixamorig:LeftUpLeg"
        settings = ui().retarget_animation_properties
        settings.retarget_source_armature = self.rig.name
        settings.retarget_target_armature = target.name
        self.assertEqual(quietly(bpy.ops.quiltra._detect_bone_mapping)[0], {"FINISHED"})
        pairs = {pair.source_bone: pair.target_bone for pair in settings.retarget_pairs}
        self.assertEqual(len(pairs), len(self.rig.pose.bones))
        self.assertEqual(pairs["thigh.L"], "mixamorig:LeftUpLeg")
        self.assertEqual(pairs["shin.L"], "shin.L")
        settings.retarget_source_root_bone = "pelvis"
        settings.retarget_target_root_bone = "pelvis"
        for _ in range(2):
            self.assertEqual(quietly(bpy.ops.quiltra._retarget_animation)[0], {"FINISHED"})
            self.assertEqual(constraint_count(target), len(pairs) + 1)
        # A source root that is no bone is refused and changes nothing.
        settings.retarget_source_root_bone = "Armature_origin"
        with self.assertRaisesRegex(RuntimeError, "The source root 'Armature_origin'"):
            quietly(bpy.ops.quiltra._retarget_animation)
        self.assertEqual(constraint_count(target), len(pairs) + 1)

    def test_set_bone_rotation_limits(self):
        before = constraint_count(self.rig)
        # The user poses the rig: the command leaves the mode and the selection to them.
        bpy.context.view_layer.objects.active = self.rig
        self.rig.select_set(True)
        bpy.ops.object.mode_set(mode="POSE")
        selected = sorted(obj.name for obj in bpy.context.selected_objects)
        self.assertEqual(quietly(bpy.ops.quiltra._set_bone_rotation_limits)[0], {"FINISHED"})
        self.assertEqual((self.rig.mode, sorted(obj.name for obj in bpy.context.selected_objects),
                          bpy.context.view_layer.objects.active), ("POSE", selected, self.rig))
        bpy.ops.object.mode_set(mode="OBJECT")
        limits = [c for bone in self.rig.pose.bones for c in bone.constraints
                  if c.type == "LIMIT_ROTATION" and c.owner_space == "LOCAL" and c.use_limit_y]
        self.assertEqual(constraint_count(self.rig) - before, 25)
        self.assertGreaterEqual(len(limits), 25)


if __name__ == "__main__":
    unittest.main()
