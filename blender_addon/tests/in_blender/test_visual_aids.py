"""Joint-angle visuals, motion paths, retargeting and rotation limits on small scenes, inside
Blender: two recordings in one file, failures, and the retargeting's special roots."""

import math
import unittest

import bpy

from fixtures.fixture_handler import fixture_handler
from printed_output import quietly
from quiltra_blender_addon.core_functions.empties.create_empties import create_quiltra_empties
from quiltra_blender_addon.core_functions.joint_angles.joint_angle_visuals import (
    add_joint_angles)
from quiltra_blender_addon.core_functions.motion_path.motion_path import (
    add_motion_path, clear_motion_path)
from quiltra_blender_addon.core_functions.retarget.retarget import (
    retarget_animation, set_bone_rotation_limits)
from quiltra_blender_addon.core_functions.setup_scene.parent_empties import create_parent_empty
from quiltra_blender_addon.core_functions.setup_scene.parent_meshes import parent_meshes
from quiltra_blender_addon.core_functions.setup_scene.scene_settings import set_start_end_frame
from scope_settings import use_scope

FRAMES = 8
ELBOWS = ["left_elbow_extension_flexion", "right_elbow_extension_flexion"]


def load_recording(name, handler):
    origin = quietly(create_parent_empty, f"{name}_origin", "ARROWS", 1.0)[0]
    empties_parent = quietly(create_parent_empty, "empties_parent", "PLAIN_AXES", 0.3, origin)[0]
    quietly(create_quiltra_empties, handler, empties_parent, origin)
    return origin


def armature(name, bones):
    """bone name -> (head, tail, parent name or None)."""
    rig = bpy.data.objects.new(name, bpy.data.armatures.new(name))
    bpy.context.collection.objects.link(rig)
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    for bone_name, (head, tail, parent) in bones.items():
        bone = rig.data.edit_bones.new(bone_name)
        bone.head, bone.tail = head, tail
        if parent is not None:
            bone.parent = rig.data.edit_bones[parent]
    bpy.ops.object.mode_set(mode="OBJECT")
    return rig


def angle_objects():
    return sorted(obj.name for obj in bpy.data.objects if obj.name.startswith("angle"))


class JointAngleVisualsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.handler = fixture_handler(frames=FRAMES)

    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)
        quietly(set_start_end_frame, FRAMES)

    def test_two_recordings_each_keep_their_own_group_parent(self):
        first = load_recording("first", self.handler)
        second = load_recording("second", self.handler)
        quietly(add_joint_angles, first, ELBOWS)
        quietly(add_joint_angles, second, ELBOWS)
        quietly(add_joint_angles, first, ELBOWS[:1])  # added again: a second arc and text
        groups = {origin.name: [child for child in origin.children
                                if child.name.startswith("joint_angles_parent")]
                  for origin in (first, second)}
        self.assertEqual({name: len(found) for name, found in groups.items()},
                         {"first_origin": 1, "second_origin": 1})
        first_group, second_group = groups["first_origin"][0], groups["second_origin"][0]
        self.assertEqual(len(first_group.children), 6)
        self.assertEqual(len(second_group.children), 4)
        self.assertTrue(first_group.hide_get() and second_group.hide_get())
        # Each recording's visuals follow its own elbow empties.
        for group, elbow in ((first_group, "left_elbow"), (second_group, "left_elbow.001")):
            arcs = [obj for obj in group.children if obj.name.startswith("angle#left_elbow")]
            self.assertTrue(arcs)
            for arc in arcs:
                self.assertEqual(arc.constraints[0].target.name, elbow)
        self.assertEqual(list(bpy.context.selected_objects), [])

    def test_a_failing_calculation_adds_nothing(self):
        first = load_recording("first", self.handler)
        bpy.data.objects["left_wrist"].animation_data_clear()  # no keys: not a marker
        with self.assertRaisesRegex(ValueError, "^Marker left_wrist not found.$"):
            quietly(add_joint_angles, first, ELBOWS)
        self.assertEqual(angle_objects(), [])

    def test_an_unknown_text_orientation_stops_after_the_objects(self):
        first = load_recording("first", self.handler)
        with self.assertRaisesRegex(ValueError, "^Invalid angle text orientation: upwards$"):
            quietly(add_joint_angles, first, ELBOWS[:1], angle_text_orientation="upwards")
        self.assertEqual(angle_objects(), ["angle#left_elbow_extension_flexion",
                                           "angletext#left_elbow_extension_flexion"])

    def test_colours_and_orientations(self):
        first = load_recording("first", self.handler)
        quietly(add_joint_angles, first, ELBOWS[:1], overwrite_colors=True,
                angle_mesh_color=(0.1, 0.2, 0.3, 1.0), angle_text_color=(0.4, 0.5, 0.6, 1.0),
                angle_text_orientation="global_z")
        materials = bpy.data.materials
        for name, color in (("angle_left_elbow_extension_flexion", (0.1, 0.2, 0.3, 1.0)),
                            ("angletext_left_elbow_extension_flexion", (0.4, 0.5, 0.6, 1.0))):
            for channel, expected in zip(materials[name].diffuse_color, color):
                self.assertAlmostEqual(channel, expected, places=6)
        text = bpy.data.objects["angletext#left_elbow_extension_flexion"]
        bpy.context.scene.frame_set(3)
        self.assertEqual(tuple(text.rotation_euler), (0.0, 0.0, 0.0))  # lies flat, never turns
        quietly(add_joint_angles, first, ELBOWS[:1])  # the table's colour again
        extension_flexion = (0.882, 0.0, 1.0, 1.0)
        for channel, expected in zip(
                materials["angle_left_elbow_extension_flexion"].diffuse_color,
                extension_flexion):
            self.assertAlmostEqual(channel, expected, places=6)


class GroupParentAndMotionPathTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_group_parent_reused_and_reparented(self):
        origin = bpy.data.objects.new("take_origin", None)
        bpy.context.collection.objects.link(origin)
        meshes = {}
        for name in ("a", "b"):
            meshes[name] = bpy.data.objects.new(name, None)
            bpy.context.collection.objects.link(meshes[name])
            meshes[name].location = (1.0, 2.0, 3.0)
        parent_meshes(origin, "aid_parent", {"a": meshes["a"]})
        parent_meshes(origin, "aid_parent", {"b": meshes["b"]})
        groups = [obj for obj in bpy.data.objects if obj.name.startswith("aid_parent")]
        self.assertEqual(len(groups), 1)
        group = groups[0]
        self.assertEqual((group.parent, group.empty_display_type, group.hide_get()),
                         (origin, "ARROWS", True))
        self.assertEqual(sorted(child.name for child in group.children), ["a", "b"])
        bpy.context.view_layer.update()
        for obj in meshes.values():
            self.assertEqual(tuple(obj.matrix_world.translation), (1.0, 2.0, 3.0))

    def test_a_missing_target_is_named_and_the_selection_kept(self):
        origin = bpy.data.objects.new("take_origin", None)
        bpy.context.collection.objects.link(origin)
        use_scope(origin)
        origin.select_set(True)
        message = ("Object with name left_hip not found in children of `data_parent_empty`: "
                   "take_origin")
        for call in (add_motion_path, clear_motion_path):
            with self.assertRaises(ValueError) as raised:
                call(bpy.context, "left_hip")
            self.assertEqual(str(raised.exception), message)
            self.assertEqual(list(bpy.context.selected_objects), [origin])


class RetargetSpecialCasesTest(unittest.TestCase):
    BONES = {"pelvis": ((0, 0, 1), (0, 0, 1.2), None), "spine": ((0, 0, 1.2), (0, 0, 1.5),
                                                                 "pelvis")}

    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)
        self.source = armature("source", self.BONES)
        self.target = armature("target", {"Hips": self.BONES["pelvis"],
                                          "Spine": self.BONES["spine"][:2] + ("Hips",)})
        self.pairs = [("pelvis", "Hips"), ("spine", "Spine")]
        self.conventions = ("x", "y", "z")

    def test_the_armature_origin_as_target_root(self):
        quietly(retarget_animation, self.source, self.target, self.pairs, "pelvis",
                "Armature_origin", self.conventions, self.conventions)
        self.assertEqual([c.type for c in self.target.constraints],
                         ["COPY_LOCATION", "COPY_ROTATION"])
        location, rotation = self.target.constraints
        self.assertEqual((location.subtarget, location.use_offset, location.target_space),
                         ("pelvis", True, "LOCAL"))
        self.assertEqual((rotation.subtarget, rotation.mix_mode, rotation.target_space),
                         ("pelvis", "OFFSET", "LOCAL"))
        for bone in self.target.pose.bones:
            self.assertEqual([c.type for c in bone.constraints], ["COPY_ROTATION"])

    def test_a_root_pair_copies_in_world_space_and_a_turned_bone_is_rolled(self):
        bpy.context.view_layer.objects.active = self.target
        bpy.ops.object.mode_set(mode="EDIT")
        self.target.data.edit_bones["Spine"].roll = math.radians(30)
        bpy.ops.object.mode_set(mode="OBJECT")
        for _ in range(2):
            quietly(retarget_animation, self.source, self.target, self.pairs, "pelvis", "Hips",
                    self.conventions, self.conventions, "ADD", "POSE", "WORLD")
        root, spine = (self.target.pose.bones[name].constraints[0] for name in ("Hips", "Spine"))
        self.assertEqual((root.mix_mode, root.target_space, root.owner_space),
                         ("OFFSET", "WORLD", "WORLD"))
        self.assertEqual((spine.mix_mode, spine.target_space, spine.owner_space),
                         ("ADD", "POSE", "WORLD"))
        bpy.context.view_layer.objects.active = self.target
        bpy.ops.object.mode_set(mode="EDIT")
        self.assertAlmostEqual(self.target.data.edit_bones["Spine"].roll, 0.0, places=5)
        bpy.ops.object.mode_set(mode="OBJECT")

    def test_identical_armatures_and_refused_roots_change_nothing(self):
        quietly(retarget_animation, self.source, self.source, self.pairs, "pelvis", "Hips",
                self.conventions, self.conventions)
        with self.assertRaises(ValueError):
            quietly(retarget_animation, self.source, self.target, self.pairs, "Armature_origin",
                    "Hips", self.conventions, self.conventions)
        for rig in (self.source, self.target):
            self.assertEqual(list(rig.constraints), [])
            self.assertTrue(all(not bone.constraints for bone in rig.pose.bones))

    def test_rotation_limits_without_table_bones_or_armature(self):
        origin = bpy.data.objects.new("take_origin", None)
        bpy.context.collection.objects.link(origin)
        added, printed = quietly(set_bone_rotation_limits, origin)
        self.assertEqual((added, printed.splitlines()[-1]),
                         (0, "No armature found for the data parent: take_origin"))
        self.target.parent = origin
        self.assertEqual(quietly(set_bone_rotation_limits, origin)[0], 0)


if __name__ == "__main__":
    unittest.main()
