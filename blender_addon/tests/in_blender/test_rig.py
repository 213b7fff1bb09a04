"""The rig inside Blender: rest geometry, rest poses, constraint counts and the bake."""

import csv
import math
import tempfile
import unittest
from pathlib import Path

import bpy
import numpy as np
from mathutils import Quaternion

from fixtures.fixture_handler import fixture_handler
from printed_output import quietly
from quiltra_blender_addon.core_functions.empties.create_empties import create_quiltra_empties
from quiltra_blender_addon.core_functions.marker_cleanup.bone_statistics import (
    calculate_bone_length_statistics)
from quiltra_blender_addon.core_functions.bone_data.save_bone_data import (
    get_bone_data, save_bone_and_joint_angles_from_rig)
from quiltra_blender_addon.core_functions.rig.add_rig import add_rig_by_bone, create_rig
from quiltra_blender_addon.core_functions.rig.bake_pose import bake_pose
from quiltra_blender_addon.core_functions.rig.rest_geometry import rest_geometry
from quiltra_blender_addon.core_functions.setup_scene.parent_empties import create_parent_empty
from quiltra_blender_addon.core_functions.setup_scene.scene_settings import set_start_end_frame
from quiltra_blender_addon.data_models.armatures.armature_definitions import ArmatureType
from quiltra_blender_addon.data_models.armatures.bone_constraints import (
    get_bone_constraint_definitions)
from quiltra_blender_addon.data_models.armatures.pose_definitions import PoseType
from quiltra_blender_addon.data_models.skeleton.bone_definitions import get_bone_definitions
from test_rig_tables import example_bone_data

UNKNOWN_POSE_NOTICE = "Unknown rest_pose 'bpose'; falling back to 'tpose'"


def degrees_below_horizontal(bone):
    vector = bone.tail_local - bone.head_local
    return math.degrees(math.asin(-vector.z / vector.length))


def data_parents():
    origin = quietly(create_parent_empty, "take_origin", "ARROWS", 1.0)[0]
    empties_parent = quietly(create_parent_empty, "empties_parent", "PLAIN_AXES", 0.3,
                             origin)[0]
    return origin, empties_parent


class RestGeometryInBlenderTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.wm.read_factory_settings(use_empty=True)

    def test_the_worked_example_as_a_rig(self):
        data = example_bone_data()
        for pose, slope in ((PoseType.QUILTRA_TPOSE, 0.0), (PoseType.QUILTRA_APOSE, 45.0)):
            rig, _ = quietly(add_rig_by_bone, data, "example_rig", ArmatureType.QUILTRA, pose)
            self.assertEqual(rig.mode, "EDIT")
            self.assertAlmostEqual(math.degrees(rig.data.edit_bones["hand.R"].roll),
                                   -90.0 if slope == 0.0 else 0.0, places=4)
            bpy.ops.object.mode_set(mode="OBJECT")
            self.assertRegex(rig.data.name, r"^root_bone(\.00\d)?$")
            bones = rig.data.bones
            expected = rest_geometry(data, ArmatureType.QUILTRA, pose)
            self.assertEqual(sorted(bone.name for bone in bones), sorted(expected))
            for name, bone in expected.items():
                np.testing.assert_allclose(bones[name].head_local, bone.head, atol=1e-6)
                np.testing.assert_allclose(bones[name].tail_local, bone.tail, atol=1e-6)
            for name in ("upper_arm.R", "upper_arm.L"):
                self.assertAlmostEqual(degrees_below_horizontal(bones[name]), slope, delta=0.1)
            self.assertEqual(bones["thigh.R"].parent.name, "pelvis.R")
            self.assertTrue(bones["thigh.R"].use_connect)
            self.assertFalse(bones["palm.02.L"].use_connect)
        for name, tail in {"pelvis.R": (-0.1, 0, 0.9281), "thigh.R": (-0.1, -0.0079, 0.4782),
                           "shin.R": (-0.1, -0.0009, 0.0783),
                           "foot.R": (-0.1, -0.1850, 0.0001),
                           "pelvis": (0, 0.05, 0.9281)}.items():
            tpose_rig = bpy.data.objects["example_rig"]
            np.testing.assert_allclose(tpose_rig.data.bones[name].tail_local, tail, atol=1e-4)

    def test_an_unknown_rest_pose_builds_the_t_pose(self):
        origin, _ = data_parents()
        quietly(set_start_end_frame, 10)
        rig, printed = quietly(create_rig, example_bone_data(), "take_rig", origin,
                               bone_constraint_definitions=get_bone_constraint_definitions(),
                               rest_pose="bpose")
        self.assertEqual(printed.count(UNKNOWN_POSE_NOTICE), 2)
        self.assertAlmostEqual(degrees_below_horizontal(rig.data.bones["upper_arm.L"]), 0.0,
                               delta=0.1)
        # No marker empties: every target is reported, and the rig is still baked.
        self.assertIn("Failed to add rig: pelvis constraint ConstraintType.COPY_LOCATION "
                      "target hips_center", printed)
        self.assertEqual(sum(len(bone.constraints) for bone in rig.pose.bones), 0)
        self.assertEqual((rig.parent, rig.mode, bpy.context.mode), (origin, "OBJECT", "OBJECT"))
        self.assertEqual([obj for obj in bpy.data.objects if obj.select_get()], [])
        frames = {point.co[0] for curve in rig.animation_data.action.fcurves
                  for point in curve.keyframe_points}
        self.assertEqual(frames, set(map(float, range(10))))

    def test_without_an_empties_parent_the_rig_stage_fails(self):
        origin = quietly(create_parent_empty, "take_origin", "ARROWS", 1.0)[0]
        with self.assertRaisesRegex(ValueError, "No empties_parent below take_origin"):
            quietly(create_rig, example_bone_data(), "take_rig", origin,
                    bone_constraint_definitions=get_bone_constraint_definitions())


class ConstraintCountsTest(unittest.TestCase):
    """The fixture with both hands seen: every rig bone exists."""

    @classmethod
    def setUpClass(cls):
        bpy.ops.wm.read_factory_settings(use_empty=True)
        handler = fixture_handler(gaps=False)
        cls.bone_data, _ = quietly(calculate_bone_length_statistics, handler.trajectories,
                                   get_bone_definitions())
        quietly(set_start_end_frame, handler.number_of_frames)
        cls.origin, empties_parent = data_parents()
        quietly(create_quiltra_empties, handler, empties_parent, cls.origin)

    def build(self, **options):
        definitions = get_bone_constraint_definitions()
        rig, _ = quietly(create_rig, self.bone_data, "take_rig", self.origin,
                         bone_constraint_definitions=definitions, **options)
        return rig, definitions

    def test_constraint_counts(self):
        for options, expected in (({"add_fingers_constraints": True}, 75),
                                  ({"add_fingers_constraints": True,
                                    "use_limit_rotation": True}, 90),
                                  ({}, 35)):
            with self.subTest(**options):
                rig, definitions = self.build(**options)
                self.assertEqual(len(rig.pose.bones), 63)
                constraints = [c for bone in rig.pose.bones for c in bone.constraints]
                self.assertEqual(len(constraints), expected)
                self.assertTrue(all(c.target is not None for c in constraints
                                    if c.type != "LIMIT_ROTATION"))
                if not options.get("add_fingers_constraints"):
                    self.assertEqual(len(rig.pose.bones["palm.01.L"].constraints), 0)
                    continue
                hand = rig.pose.bones["hand.R"].constraints
                self.assertEqual((hand[0].target.name, hand[1].target.name),
                                 ("right_hand_middle", "right_hand_thumb_cmc"))
                self.assertEqual((hand[1].track_axis, hand[1].lock_axis),
                                 ("TRACK_Z", "LOCK_Y"))
                self.assertEqual(definitions["hand.R"][0].target, "right_hand_middle")
        limit = self.build(add_fingers_constraints=True,
                           use_limit_rotation=True)[0].pose.bones["upper_arm.L"].constraints[1]
        self.assertEqual((limit.type, limit.owner_space), ("LIMIT_ROTATION", "LOCAL"))
        np.testing.assert_allclose(
            [limit.min_x, limit.max_x, limit.min_y, limit.max_y, limit.min_z, limit.max_z],
            np.radians([-135, 90, -180, 98, -91, 97]), atol=1e-6)

    def test_the_bake_keys_what_blenders_pose_bake_keys(self):
        rig, _ = self.build(add_fingers_constraints=True)
        self.assertRegex(rig.animation_data.action.name, r"^Action(\.\d{3})?$")
        # A bone with transforms of its own, which both bakes key.
        rig.animation_data.action = None
        spine = rig.pose.bones["spine"]
        spine.location = (0.01, -0.02, 0.03)
        spine.rotation_quaternion = Quaternion((0.2, -0.5, 0.3), 2.5)
        spine.scale = (1.0, 1.5, 0.5)
        ours = bake_pose(rig, 0, 39)
        bpy.context.view_layer.objects.active = rig
        bpy.ops.object.mode_set(mode="POSE")
        for bone in rig.data.bones:
            bone.select = True
        bpy.ops.nla.bake(frame_start=0, frame_end=39, bake_types={"POSE"})
        theirs = rig.animation_data.action
        bpy.ops.object.mode_set(mode="OBJECT")
        self.assertIsNot(theirs, ours)

        def curves(action):
            return [(c.data_path, c.array_index, c.group.name) for c in action.fcurves]

        self.assertEqual(curves(ours), curves(theirs))
        self.assertEqual(len(ours.fcurves), 63 * 10)
        for our_curve, their_curve in zip(ours.fcurves, theirs.fcurves):
            for attribute in ("co", "handle_left", "handle_right"):
                values = []
                for curve in (our_curve, their_curve):
                    buffer = np.empty(2 * len(curve.keyframe_points), dtype=np.float32)
                    curve.keyframe_points.foreach_get(attribute, buffer)
                    values.append(buffer)
                np.testing.assert_allclose(values[0], values[1], atol=1e-6,
                                           err_msg=f"{our_curve.data_path} {attribute}")
            self.assertEqual(
                {(p.interpolation, p.handle_left_type, p.handle_right_type, p.type)
                 for p in our_curve.keyframe_points},
                {(p.interpolation, p.handle_left_type, p.handle_right_type, p.type)
                 for p in their_curve.keyframe_points})
        self.assertAlmostEqual(ours.fcurves[0].keyframe_points[0].co[0], 0.0)

    def test_the_table_holds_what_get_bone_data_reads(self):
        rig, _ = self.build(add_fingers_constraints=True)
        names = [name for name in self.bone_data if name.startswith(("thigh", "hand.", "palm"))]
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "data" / "take_bone_and_joint_data.csv"
            quietly(save_bone_and_joint_angles_from_rig, rig, names, path, 5, 12)
            with open(path, newline="") as file:
                rows = list(csv.reader(file))
            self.assertTrue((path.parent / "_BONE_AND_JOINT_DATA_README.md").exists())
            with self.assertRaisesRegex(ValueError, "^`rig` is not an armature!$"):
                save_bone_and_joint_angles_from_rig(self.origin, names, path, 0, 1)
        self.assertEqual(bpy.context.scene.frame_current, 12)
        self.assertEqual(len(rows), 1 + 8)
        kept = [bone.name for bone in rig.pose.bones if bone.name in names]
        self.assertEqual(len(kept), 12)
        self.assertEqual(len(rows[0]), 30 * len(kept))
        bpy.context.scene.frame_set(9)
        expected = [value for name in kept
                    for value in get_bone_data(rig.pose.bones[name]).values()]
        for written, value in zip(rows[1 + 4], expected):
            if isinstance(value, str):
                self.assertEqual(written, value)
            else:
                self.assertEqual(float(written), value)
