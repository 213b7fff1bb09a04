"""The model export inside Blender on a loaded fixture: the scene put back after every export,
evaluated state included, every written file opening on its rig's rest pose (read back with
Blender's importers), target names and rest poses in the written files, the root name, glTF, bad
formats, and the optional dependency check."""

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
from in_blender.loaded_take import LoadedTakeTestCase, load_take
from printed_output import quietly
from test_model_export import rotation_degrees, split
from quiltra_blender_addon.core_functions.empties.fcurves import get_fcurves_from_object_action
from quiltra_blender_addon.core_functions.export_video.video_export import take_bounds
from quiltra_blender_addon.core_functions.model_export.export_3d_model import export_3d_model
from quiltra_blender_addon.core_functions.model_export.rest_pose import set_armature_rest_pose
from quiltra_blender_addon.utilities.install_dependencies import check_and_install_dependencies

RIG, ORIGIN = "take_01_rig", "take_01_origin"


def marker_keys():
    """Every key of every marker empty: frames, values and both handles."""
    return curve_keys(bpy.data.objects["empties_parent"].children)


def curve_keys(objects):
    """Every key of the objects' curves: frames, values and both handles."""
    keys = {}
    for marker in objects:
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
    # What the scene evaluates: the box a video export frames (over every frame), then every
    # marker on the start frame, where that leaves the scene.
    box = [np.round(corner, 6).tolist() for corner in take_bounds(bpy.context.scene)]
    evaluated = {marker.name: tuple(round(v, 6) for v in marker.matrix_world.translation)
                 for marker in bpy.data.objects["empties_parent"].children}
    pose = {bone.name: np.round(np.array(rig.matrix_world @ bone.matrix), 5).tolist()
            for bone in rig.pose.bones}
    return {"markers": marker_keys(), "rig_keys": curve_keys([rig]), "evaluated": evaluated,
            "pose": pose, "framing": box,
            "bones": rest_bones(rig), "bone_order": order,
            "rig_name": rig.name,
            "selection": (sorted(obj.name for obj in bpy.context.selected_objects),
                          bpy.context.view_layer.objects.active),
            "mascot": (positions.tolist(), sorted(group.name for group in mascot.vertex_groups),
                       mascot.parent.name)}


def export(folder, **options):
    return quietly(export_3d_model, bpy.data.objects[ORIGIN], bpy.data.objects[RIG],
                   destination_folder=str(folder), **options)[1]


def world_rest(armature):
    """bone -> (head, rotation) at rest, world space."""
    return {bone.name: split(armature.matrix_world @ bone.matrix_local)
            for bone in armature.data.bones}


def world_pose(armature):
    """bone -> (head, rotation) as the scene evaluates it now, world space."""
    return {bone.name: split(armature.matrix_world @ bone.matrix)
            for bone in armature.pose.bones}


def scene_poses(armature):
    scene = bpy.context.scene
    poses = []
    for frame in range(scene.frame_start, scene.frame_end + 1):
        scene.frame_set(frame)
        poses.append(world_pose(armature))
    return poses


def read_back(path: Path):
    """A written file read by Blender's importer into an empty scene: its armature's rest bones
    and its pose at each of its keys, leaf bones left out."""
    bpy.ops.wm.read_factory_settings(use_empty=True)
    if path.suffix == ".fbx":
        bpy.ops.import_scene.fbx(filepath=str(path))
    else:
        # Debian's Blender 3.4 importer opens the file in mode "rU", which Python 3.11 refuses.
        from io_anim_bvh import import_bvh
        import_bvh.open = lambda file, mode="r", *args, **kwargs: open(
            file, mode.replace("U", ""), *args, **kwargs)
        # The exporter writes Blender's own axes.
        bpy.ops.import_anim.bvh(filepath=str(path), axis_forward="Y", axis_up="Z")
    (armature,) = [obj for obj in bpy.data.objects if obj.type == "ARMATURE"]
    curve = max(armature.animation_data.action.fcurves, key=lambda c: len(c.keyframe_points))
    scene = bpy.context.scene
    poses = []
    # The FBX importer keys the file's 29.97 fps at its scene's 30 fps: fractional frames.
    for point in curve.keyframe_points:
        whole = math.floor(point.co[0])
        scene.frame_set(whole, subframe=point.co[0] - whole)
        poses.append({name: pose for name, pose in world_pose(armature).items()
                      if not name.endswith("_end")})
    rest = {name: pose for name, pose in world_rest(armature).items()
            if not name.endswith("_end")}
    return rest, poses


def edit_lengths(rig, lengths):
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    for name, length in lengths.items():
        rig.data.edit_bones[name].length = length
    bpy.ops.object.mode_set(mode="OBJECT")


class ModelExportInBlenderTest(LoadedTakeTestCase):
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
                self.assertEqual(after["rig_keys"], before["rig_keys"])
                self.assertEqual(after["evaluated"], before["evaluated"])
                self.assertEqual(after["pose"], before["pose"])
                self.assertEqual(after["framing"], before["framing"])
                for name, bone in before["bones"][0].items():
                    self.assertEqual(after["bones"][0].get(name), bone, name)
                self.assertEqual(set(after["bones"][0]), set(before["bones"][0]))
                self.assertEqual(after["bones"][1], before["bones"][1])
                self.assertEqual(after["bone_order"], before["bone_order"])
                self.assertEqual(len(bpy.data.armatures), 1)
                self.assertEqual(after["mascot"], before["mascot"])
                self.assertEqual(bpy.context.scene.frame_current, bpy.context.scene.frame_start)
                # The user's selection and active object are put back.
                self.assertEqual(after["selection"], before["selection"])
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

    def test_a_rig_without_animation_is_left_without(self):
        rig = bpy.data.objects[RIG]
        rig.animation_data.action = None
        actions = set(bpy.data.actions)

        def influences():
            return {(bone.name, c.name): c.influence for bone in rig.pose.bones
                    for c in bone.constraints}

        before = influences()
        export(self.out, formats=["bvh"])
        self.assertIsNone(rig.animation_data.action)
        self.assertEqual(set(bpy.data.actions), actions)
        self.assertEqual(influences(), before)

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

    def test_a_scene_range_that_cuts_the_take_warns(self):
        scene = bpy.context.scene
        self.assertEqual((scene.frame_start, scene.frame_end), (0, 39))
        self.assertEqual(quietly(export_3d_model, bpy.data.objects[ORIGIN],
                                 bpy.data.objects[RIG], formats=["bvh"],
                                 destination_folder=str(self.out))[0], [])
        scene.frame_end = 29
        warning = ("The scene's frame range 0-29 cuts the take's frames 0-39: the files hold "
                   "only the scene's range")
        warnings, output = quietly(export_3d_model, bpy.data.objects[ORIGIN],
                                   bpy.data.objects[RIG], formats=["bvh"],
                                   destination_folder=str(self.out / "cut"),
                                   add_subfolder=True)
        self.assertEqual(warnings, [warning])
        self.assertIn(f"Warning: {warning}\n", output)
        self.assertEqual(read_bvh(self.out / "cut" / "3d_models" / "take_01.bvh").frames, 30)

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


class RestFrameInBlenderTest(unittest.TestCase):
    """Each written file read back: its first frame is the rest pose of the rig it holds, its
    later frames the scene's."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = Path(cls.tmp.name)
        (folder / "gaps").mkdir()
        (folder / "seen").mkdir()
        cls.takes = {"gaps": load_take(folder / "gaps"),
                     "seen": load_take(folder / "seen", gaps=False)}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_bones_close(self, found, expected, degrees, metres, what, rotations=True):
        """found, expected: bone -> (head, rotation); the same bones."""
        self.assertEqual(set(found), set(expected), what)
        for name, (head, rotation) in expected.items():
            found_head, found_rotation = found[name]
            self.assertLess(float(np.linalg.norm(found_head - head)), metres, f"{name} {what}")
            if rotations:
                self.assertLess(rotation_degrees(found_rotation, rotation), degrees,
                                f"{name} {what}")

    def test_every_file_opens_on_its_rig_rest_pose_and_then_follows_the_scene(self):
        # The take with gaps never sees the left hand nor the right pinky tip: the rig lacks
        # those fingers, and f_pinky.02.R aims at a marker no bone's head is listed for. There
        # the left hand's markers all sit on the wrist, the tail of forearm.L, which DAZ's
        # forearm correction would track along the bone's own axis, a direction no frame
        # defines: the export leaves that correction out, and every frame follows the scene.
        cases = [("gaps", "default", 0.1, 1e-4, True), ("gaps", "metahuman", 0.5, 1e-3, True),
                 ("gaps", "daz_g8.1", 0.01, 1e-4, True), ("seen", "daz_g8.1", 0.5, 1e-3, True)]
        for take, rest_pose, degrees, metres, later_frames in cases:
            with self.subTest(take=take, rest_pose=rest_pose):
                bpy.ops.wm.open_mainfile(filepath=str(self.takes[take]))
                rig = bpy.data.objects[RIG]
                if take == "gaps":
                    self.assertIn("f_pinky.02.R", rig.data.bones)
                    self.assertNotIn("f_pinky.03.R", rig.data.bones)
                    self.assertNotIn("f_index.01.L", rig.data.bones)
                folder = Path(tempfile.mkdtemp(dir=self.tmp.name))
                output = export(folder, rest_pose_type=rest_pose)
                skipped = ("Skipping DazG8.1_Forearm_Bend_Correction of forearm.L: its target "
                           "left_hand_thumb_cmc lies on the bone's axis")
                if rest_pose == "daz_g8.1":
                    self.assertEqual(skipped in output, take == "gaps", output)
                    self.assertNotIn("forearm.R: its target", output)
                if rest_pose != "default":
                    # The rig as written: the target's rest pose over the recorded markers.
                    quietly(set_armature_rest_pose, bpy.data.objects[ORIGIN], rig, rest_pose)
                rest, scene = world_rest(rig), scene_poses(rig)
                for path in (folder / "take_01.fbx", folder / "take_01.bvh"):
                    what = f"{take} {rest_pose} {path.suffix}"
                    file_rest, poses = read_back(path)
                    # A BVH has no bone roll: its rest rotations are the importer's own.
                    self.assert_bones_close(file_rest, rest, degrees, metres, f"{what} rest",
                                            rotations=path.suffix == ".fbx")
                    self.assertEqual(len(poses), len(scene), what)
                    self.assert_bones_close(poses[0], file_rest, degrees, metres,
                                            f"{what} frame 0")
                    if not later_frames:
                        continue

                    def turns(pose, at_rest):
                        # Each bone's world turn from its rest.
                        return {name: (head, rotation @ at_rest[name][1].T)
                                for name, (head, rotation) in pose.items()}

                    for frame in range(1, len(scene)):
                        self.assert_bones_close(turns(poses[frame], file_rest),
                                                turns(scene[frame], rest), degrees, metres,
                                                f"{what} frame {frame}")
                    last = poses[-1]
                    self.assertGreater(max(math.dist(last[name][0], file_rest[name][0])
                                           for name in last), 0.05, what)


class DependencyCheckInBlenderTest(unittest.TestCase):
    def test_nothing_is_missing(self):
        _, output = quietly(check_and_install_dependencies)
        self.assertEqual(output, "Checking if required packages are installed...\n"
                                 "All required packages already installed! Done!\n")


if __name__ == "__main__":
    unittest.main()
