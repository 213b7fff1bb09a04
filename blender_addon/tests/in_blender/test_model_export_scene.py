"""Export 3D Model with the add-on enabled, on a loaded take whose rig or mascot the user hid: the
FBX read back by Blender's importer holds the rig with every bone and the mascot bound to it, and
the user's view is put back; the mascot stays bound when hidden, also through a failed export
and a save and reopen; a rig that kept a target's names from an export without the restore is
exported again and limited, or refused in one line."""

import contextlib
import io
import unittest
from pathlib import Path
from unittest import mock

import bpy
import numpy as np

from in_blender.addon_install import install_and_enable
from in_blender.loaded_take import LoadedTakeTestCase
from printed_output import quietly

RIG, ORIGIN = "take_01_rig", "take_01_origin"
REST_POSES = ("default", "metahuman", "daz_g8.1")
# A frame on which the take has moved away from its first one.
LATE_FRAME = 35


def setUpModule():
    install_and_enable()


def ui():
    return bpy.context.scene.quiltra_ui_properties


def settings():
    return ui().export_3d_model_properties


def mascot():
    return next(obj for obj in bpy.data.objects if "tamsel_mesh" in obj.name)


def run(command):
    """(the command's result or the text of the error it reported, the console's text)."""
    console = io.StringIO()
    with contextlib.redirect_stdout(console), contextlib.redirect_stderr(console):
        try:
            result = sorted(getattr(bpy.ops.quiltra, command)())
        except RuntimeError as error:
            result = str(error).strip()
    return result, console.getvalue()


def export(folder: Path, model_format="fbx", naming="default", rest_pose="default",
           restore=True):
    settings().model_destination_folder = str(folder)
    settings().model_format = model_format
    settings().bones_naming_convention = naming
    settings().rest_pose_type = rest_pose
    settings().restore_defaults_after_export = restore
    return run("_export_3d_model")


def view_state():
    """Every object's hide states, the excluded collections, the selection and the active
    object and its mode."""
    view_layer = bpy.context.view_layer
    active = view_layer.objects.active
    return {"objects": {obj.name: (obj.hide_get() if obj.name in view_layer.objects else None,
                                   obj.hide_viewport, obj.hide_select)
                        for obj in bpy.data.objects},
            "collections": sorted(collection.name for collection in bpy.data.collections),
            "excluded": sorted(child.name for child in view_layer.layer_collection.children
                               if child.exclude),
            "selected": sorted(obj.name for obj in bpy.context.selected_objects),
            "active": (active.name, active.mode) if active else None}


def binding(mesh):
    return ([(modifier.type, getattr(modifier, "object", None) and modifier.object.name)
             for modifier in mesh.modifiers], mesh.parent and mesh.parent.name, mesh.parent_type)


def deformed(mesh, frame: int) -> np.ndarray:
    """The mesh's world vertex positions on a frame, as its modifiers deform them (shown for the
    moment: hidden objects are not evaluated)."""
    hidden = mesh.hide_get()
    mesh.hide_set(False)
    bpy.context.scene.frame_set(frame)
    evaluated = mesh.evaluated_get(bpy.context.evaluated_depsgraph_get())
    data = evaluated.to_mesh()
    positions = np.empty(3 * len(data.vertices))
    data.vertices.foreach_get("co", positions)
    evaluated.to_mesh_clear()
    mesh.hide_set(hidden)
    matrix = np.array(mesh.matrix_world)
    return positions.reshape(-1, 3) @ matrix[:3, :3].T + matrix[:3, 3]


def rig_state(rig):
    """Bone names, rest heads and tails and constraint stacks."""
    return ([(bone.name, tuple(np.round(bone.head_local, 6)), tuple(np.round(bone.tail_local, 6)),
              bone.parent and bone.parent.name) for bone in rig.data.bones],
            {bone.name: [(c.name, c.type) for c in bone.constraints] for bone in rig.pose.bones},
            rig.name)


def read_fbx(path: Path) -> dict:
    """The file imported into an empty scene: armatures with their bones (leaf bones left out)
    and, per mesh, its armature modifier's object, its parent and its vertex groups."""
    bpy.ops.wm.read_homefile(use_empty=True)
    quietly(bpy.ops.import_scene.fbx, filepath=str(path))
    return {"armatures": {obj.name: [bone.name for bone in obj.data.bones
                                     if not bone.name.endswith("_end")]
                          for obj in bpy.data.objects if obj.type == "ARMATURE"},
            "meshes": {obj.name: (next((m.object.name for m in obj.modifiers
                                        if m.type == "ARMATURE" and m.object), None),
                                  obj.parent and obj.parent.name,
                                  {group.name for group in obj.vertex_groups})
                       for obj in bpy.data.objects if obj.type == "MESH"}}


def written_bones(rig, rest_pose: str) -> set:
    """The rig's bones as an export in that rest pose writes them."""
    bones = set(rig.data.bones.keys())
    if rest_pose != "default":
        bones -= {"thumb.carpal.R", "thumb.carpal.L"}
    if rest_pose == "daz_g8.1":
        bones |= {"forearm_twist.R", "forearm_twist.L"}
    return bones


def exclude_in_collection(objects):
    collection = bpy.data.collections.new("hidden_by_user")
    bpy.context.scene.collection.children.link(collection)
    for obj in objects:
        for owner in obj.users_collection:
            owner.objects.unlink(obj)
        collection.objects.link(obj)
    bpy.context.view_layer.layer_collection.children[collection.name].exclude = True


def hide_collection(objects):
    exclude_in_collection(objects)
    layer = bpy.context.view_layer.layer_collection.children["hidden_by_user"]
    layer.exclude = False
    layer.hide_viewport = True


class ExportWhateverIsHiddenTest(LoadedTakeTestCase):
    def test_the_fbx_holds_the_rig_and_its_mascot_whatever_is_hidden(self):
        def toggle(name):
            return lambda rig, mesh: setattr(ui(), name, False)

        def hide_viewport(rig, mesh):
            rig.hide_viewport = True

        def hide_mascot(rig, mesh):
            mesh.hide_set(True)

        def unselectable(rig, mesh):
            rig.hide_select = mesh.hide_select = True

        cases = [(f"{name} {rest_pose}", hide, rest_pose)
                 for name, hide in (("Armature toggle", toggle("show_armature")),
                                    ("Tamsel Mesh toggle", toggle("show_tamsel_mesh")))
                 for rest_pose in REST_POSES]
        def pose_mode(rig, mesh):
            bpy.context.view_layer.objects.active = rig
            bpy.ops.object.mode_set(mode="POSE")
            mesh.hide_set(True)

        cases += [("rig hidden in viewports", hide_viewport, "default"),
                  ("rig in pose mode", pose_mode, "metahuman"),
                  ("mascot hidden", hide_mascot, "metahuman"),
                  ("both unselectable", unselectable, "default"),
                  ("collection excluded", lambda rig, mesh: exclude_in_collection([rig, mesh]),
                   "daz_g8.1"),
                  ("collection hidden", lambda rig, mesh: hide_collection([rig, mesh]),
                   "default")]
        for name, hide, rest_pose in cases:
            with self.subTest(name):
                bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
                rig, mesh = bpy.data.objects[RIG], mascot()
                hide(rig, mesh)
                self.assertFalse(rig.visible_get() and mesh.visible_get()
                                 and not rig.hide_select)
                before = view_state()
                bones = written_bones(rig, rest_pose)
                folder = self.out / name.replace(" ", "_")
                self.assertEqual(export(folder, rest_pose=rest_pose)[0], ["FINISHED"])
                self.assertEqual(view_state(), before)
                fbx = read_fbx(folder / "take_01.fbx")
                self.assertEqual(list(fbx["armatures"]), ["root"])
                self.assertEqual(set(fbx["armatures"]["root"]), bones)
                (armature, parent, groups), = [found for mesh_name, found in
                                               fbx["meshes"].items() if "tamsel_mesh" in mesh_name]
                self.assertEqual((armature, parent), ("root", "root"))
                # The importer makes no group without weights: DAZ's twist bones deform nothing.
                self.assertTrue(bones - {"forearm_twist.R", "forearm_twist.L"} <= groups,
                                bones - groups)

    def test_a_rig_that_cannot_be_selected_writes_no_file(self):
        from quiltra_blender_addon.core_functions.model_export.export_view import ExportView
        from quiltra_blender_addon.utilities.selection import Selection
        ui().show_armature = False
        before = view_state()

        def shows_nothing(objects):
            return ExportView([], Selection(), bpy.context.view_layer.objects.active, "OBJECT")

        with mock.patch.object(ExportView, "show", shows_nothing):
            report = export(self.out)[0]
        self.assertEqual(report, "Error: The rig 'root' cannot be selected for the FBX export, "
                                 "which writes the selection: no file was written")
        self.assertEqual(list(self.out.iterdir()), [])
        self.assertEqual(bpy.data.objects[RIG].name, RIG)
        self.assertEqual(view_state()["objects"], before["objects"])

    def test_a_hidden_mascot_stays_bound_and_follows_the_rig(self):
        from quiltra_blender_addon.core_functions.meshes.tamsel import attach_tamsel_mesh
        for rest_pose in ("metahuman", "daz_g8.1"):
            with self.subTest(rest_pose):
                bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
                ui().show_tamsel_mesh = False
                mesh = mascot()
                self.assertTrue(mesh.hide_get())
                bound = binding(mesh)
                self.assertEqual(bound, ([("ARMATURE", RIG)], RIG, "OBJECT"))
                late = deformed(mesh, LATE_FRAME)
                # The take moves: a mascot left unbound would stay behind.
                self.assertGreater(np.abs(late - deformed(mesh, 0)).max(), 0.1)
                bpy.context.scene.frame_set(0)
                rig = rig_state(bpy.data.objects[RIG])
                # A failure in the rest-pose step, after the fit dropped the binding.
                with mock.patch.object(attach_tamsel_mesh, "fit_vertex_groups",
                                       side_effect=RuntimeError("forced fit failure")):
                    self.assertEqual(export(self.out / "failed", naming=rest_pose,
                                            rest_pose=rest_pose)[0], "Error: forced fit failure")
                self.assertTrue(mesh.hide_get())
                self.assertEqual(binding(mesh), bound)
                self.assertEqual(rig_state(bpy.data.objects[RIG]), rig)
                np.testing.assert_allclose(deformed(mesh, LATE_FRAME), late, atol=1e-6)
                self.assertEqual(export(self.out / rest_pose, naming=rest_pose,
                                        rest_pose=rest_pose)[0], ["FINISHED"])
                self.assertTrue(mesh.hide_get())
                self.assertEqual(binding(mesh), bound)
                self.assertEqual(rig_state(bpy.data.objects[RIG]), rig)
                np.testing.assert_allclose(deformed(mesh, LATE_FRAME), late, atol=1e-6)
                saved = self.out / f"{rest_pose}.blend"
                bpy.ops.wm.save_as_mainfile(filepath=str(saved))
                bpy.ops.wm.open_mainfile(filepath=str(saved))
                mesh = mascot()
                self.assertEqual(binding(mesh), bound)
                np.testing.assert_allclose(deformed(mesh, LATE_FRAME), late, atol=1e-6)

    def test_a_rig_that_kept_target_names_exports_again_and_takes_limits(self):
        from quiltra_blender_addon.data_models.armatures.retarget_tables import (
            BONE_ROTATION_LIMITS)
        from quiltra_blender_addon.data_models.model_export.target_skeletons import (
            TARGET_LABELS, bone_naming_mapping)
        for target, other in (("metahuman", "daz_g8.1"), ("daz_g8.1", "metahuman")):
            with self.subTest(target):
                bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
                out = self.out / target
                own_bones = written_bones(bpy.data.objects[RIG], target)
                # The take never sees the left hand.
                limits = {bone_naming_mapping[target][name] for name in BONE_ROTATION_LIMITS
                          if name in own_bones}
                self.assertEqual(len(limits), 25)
                self.assertEqual(export(out / "first", naming=target, rest_pose=target,
                                        restore=False)[0], ["FINISHED"])
                rig = bpy.data.objects["root"]
                self.assertIn(bone_naming_mapping[target]["spine.001"], rig.data.bones)
                self.assertNotIn("spine.001", rig.data.bones)
                kept = (rig_state(rig), binding(mascot()), deformed(mascot(), LATE_FRAME))

                def unchanged():
                    self.assertEqual((rig_state(bpy.data.objects["root"]), binding(mascot())),
                                     kept[:2])
                    np.testing.assert_allclose(deformed(mascot(), LATE_FRAME), kept[2],
                                               atol=1e-6)

                # The file gets the rig's own names: the kept names are resolved back.
                self.assertEqual(export(out / "second")[0], ["FINISHED"])
                unchanged()
                self.assertEqual(export(out / "third", model_format="bvh", naming=target,
                                        rest_pose=target)[0], ["FINISHED"])
                unchanged()
                label = TARGET_LABELS[target]
                refusal = (f"The rig 'root' keeps the {label} rest pose of an export without the "
                           "restore and cannot take another: export it with the rest pose Default "
                           f"or {label}, or undo that export or load the recording again to get "
                           "the rig's own rest pose back")
                report, console = export(out / "refused", rest_pose=other)
                self.assertEqual(report, f"Error: {refusal}")
                self.assertIn(f"{refusal}\n", console)
                self.assertNotIn("Traceback", console)
                self.assertFalse(any((out / "refused").glob("*")))
                unchanged()

                self.assertEqual(run("_set_bone_rotation_limits")[0], ["FINISHED"])
                limited = {bone.name for bone in bpy.data.objects["root"].pose.bones
                           for c in bone.constraints if c.type == "LIMIT_ROTATION"}
                self.assertEqual(limited, limits)

                self.assertGreater((out / "third" / "take_01.bvh").stat().st_size, 0)
                fbx = read_fbx(out / "second" / "take_01.fbx")
                self.assertEqual(list(fbx["armatures"]), ["root"])
                self.assertEqual(set(fbx["armatures"]["root"]), own_bones)
                (armature, parent, _), = [found for mesh_name, found in fbx["meshes"].items()
                                          if "tamsel_mesh" in mesh_name]
                self.assertEqual((armature, parent), ("root", "root"))

    def test_limits_on_a_rig_without_table_bones_say_nothing_changed(self):
        core = bpy.context.scene.quiltra_properties
        origin = bpy.data.objects.new("bare_origin", None)
        bare = bpy.data.objects.new("bare_rig", bpy.data.armatures.new("bare_rig"))
        for obj in (origin, bare):
            bpy.context.scene.collection.objects.link(obj)
        bare.parent = origin
        core.data_parent_collection.add().name = "bare_origin"
        core.scope_data_parent = "bare_origin"
        refusal = "No bone of the rotation limits table in 'bare_rig': no constraint added"
        report, console = run("_set_bone_rotation_limits")
        self.assertEqual(report, f"Error: {refusal}")
        self.assertIn(f"{refusal}\n", console)
        self.assertNotIn("Traceback", console)
