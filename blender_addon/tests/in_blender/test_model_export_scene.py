"""Export 3D Model with the add-on enabled, on a loaded take whose rig or mascot the user hid: the
FBX read back by Blender's importer holds the rig with every bone and the mascot bound to it, and
the user's view is put back; the mascot stays bound when hidden, also through a failed export
and a save and reopen; a rig that kept a target's names from an export without the restore is
exported again and limited, or refused in one line. The export puts back only what it changed:
the user's modifiers on the mascot stay the very ones they were, the rig's curves keep naming
its bones, bones hidden in pose mode stay hidden, and a linked rig is refused before anything
changes. An interruption once a file is replaced leaves that file whole and the scene as before;
folders named like the export's temporary ones stay unless a killed export left them."""

import contextlib
import io
import unittest
from pathlib import Path
from unittest import mock

import bpy
import numpy as np
from mathutils import Matrix

from in_blender.addon_install import install_and_enable
from in_blender.loaded_take import LoadedTakeTestCase
from in_blender.test_model_export import scene_state
from interruption_points import interrupted_at
from printed_output import quietly
from writer_at_work import killed_writer_folder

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


def unselectable_collection(objects):
    exclude_in_collection(objects)
    bpy.context.view_layer.layer_collection.children["hidden_by_user"].exclude = False
    bpy.data.collections["hidden_by_user"].hide_select = True


def selectable(obj) -> bool:
    """Whether the view layer lets obj be selected (tried; its selection stays)."""
    if not obj.visible_get():
        return False
    selected = obj.select_get()
    obj.select_set(True)
    result = obj.select_get()
    obj.select_set(selected)
    return result


def with_operator_context(obj, operator, **options):
    with bpy.context.temp_override(object=obj, active_object=obj, selected_objects=[obj],
                                   selected_editable_objects=[obj]):
        return operator(**options)


def dress_mascot(mesh):
    """What a user adds to the mascot: a Multires subdivided once and sculpted, first in the
    stack; a Corrective Smooth bound to its rest shape; a Geometry Nodes modifier whose input is
    not its default."""
    mesh.modifiers.new("Multires", "MULTIRES")
    with_operator_context(mesh, bpy.ops.object.multires_subdivide, modifier="Multires",
                          mode="CATMULL_CLARK")
    with_operator_context(mesh, bpy.ops.object.modifier_move_to_index, modifier="Multires",
                          index=0)
    # Sculpted detail: the top level reshaped from a copy of it with bumps.
    armature = mesh.modifiers["Armature"]
    armature.show_viewport = False
    shape = bpy.data.meshes.new_from_object(
        mesh.evaluated_get(bpy.context.evaluated_depsgraph_get()))
    armature.show_viewport = True
    positions = np.empty(3 * len(shape.vertices))
    shape.vertices.foreach_get("co", positions)
    positions[2::21] += 0.003
    shape.vertices.foreach_set("co", positions)
    source = bpy.data.objects.new("sculpt_source", shape)
    bpy.context.scene.collection.objects.link(source)
    with bpy.context.temp_override(object=mesh, active_object=mesh,
                                   selected_objects=[mesh, source],
                                   selected_editable_objects=[mesh, source]):
        bpy.ops.object.multires_reshape(modifier="Multires")
    bpy.data.objects.remove(source)
    bpy.data.meshes.remove(shape)

    smooth = mesh.modifiers.new("CorrectiveSmooth", "CORRECTIVE_SMOOTH")
    smooth.rest_source = "BIND"
    quietly(with_operator_context, mesh, bpy.ops.object.correctivesmooth_bind,
            modifier="CorrectiveSmooth")

    tree = bpy.data.node_groups.new("lift", "GeometryNodeTree")
    tree.inputs.new("NodeSocketGeometry", "Geometry")
    tree.inputs.new("NodeSocketFloat", "Lift")
    tree.outputs.new("NodeSocketGeometry", "Geometry")
    group_input, group_output = tree.nodes.new("NodeGroupInput"), tree.nodes.new("NodeGroupOutput")
    move, offset = tree.nodes.new("GeometryNodeTransform"), tree.nodes.new("ShaderNodeCombineXYZ")
    tree.links.new(group_input.outputs["Geometry"], move.inputs["Geometry"])
    tree.links.new(move.outputs["Geometry"], group_output.inputs["Geometry"])
    tree.links.new(group_input.outputs["Lift"], offset.inputs["Z"])
    tree.links.new(offset.outputs["Vector"], move.inputs["Translation"])
    nodes = mesh.modifiers.new("Lift", "NODES")
    nodes.node_group = tree
    nodes[tree.inputs["Lift"].identifier] = 0.25


def modifier_stack(mesh):
    """Each modifier (by address: one made again is another), its kind and what it holds."""
    def holds(modifier):
        if modifier.type == "MULTIRES":
            return (modifier.levels, modifier.sculpt_levels, modifier.render_levels,
                    modifier.total_levels)
        if modifier.type == "CORRECTIVE_SMOOTH":
            return modifier.is_bind, modifier.rest_source
        if modifier.type == "NODES":
            return modifier.node_group.name, {key: modifier[key] for key in modifier.keys()
                                              if isinstance(modifier[key], float)}
        return modifier.object.name
    return [(modifier.as_pointer(), modifier.name, modifier.type, holds(modifier))
            for modifier in mesh.modifiers]


def action_curves(rig):
    """Each curve of the rig's action with its keys."""
    return [(curve.data_path, curve.array_index,
             [tuple(np.round(point.co, 6)) for point in curve.keyframe_points])
            for curve in rig.animation_data.action.fcurves]


def curve_paths(rig):
    return [(curve.data_path, curve.array_index) for curve in rig.animation_data.action.fcurves]


def bones_named_by_curves(rig) -> set:
    return {path.split('"')[1] for path, _ in curve_paths(rig) if path.startswith("pose.bones[")}


def add_driver(owner, path, source, source_path, index=-1):
    """A driver on owner's path (index -1: the whole property) reading one property of source."""
    curve = owner.driver_add(path, index) if index >= 0 else owner.driver_add(path)
    driver = curve.driver
    driver.type = "SCRIPTED"
    variable = driver.variables.new()
    variable.name = "value"
    variable.targets[0].id_type = "ARMATURE" if source.bl_rna.identifier == "Armature" else "OBJECT"
    variable.targets[0].id = source
    variable.targets[0].data_path = source_path
    driver.expression = "value"
    return curve


def dress_rig(rig):
    """What a user adds around the rig: an object holding the rig's armature data in a custom
    property and a driver reading it; settings on the right thumb metacarpal's pose bone (a custom
    property, rotation mode, locks, custom shape, bone group, a constraint of their own) and on a
    bone after them in the bone order; a shape key driven by a metacarpal's property; drivers
    from a control to the metacarpal, constraints with a matrix and a list of targets on it, and
    it as the active bone."""
    holder = bpy.data.objects.new("rig_data_holder", None)
    bpy.context.scene.collection.objects.link(holder)
    holder["rig_data"] = rig.data
    add_driver(holder, "location", rig.data, 'bones["spine"].head_local[2]', index=2)
    shape = bpy.data.objects.new("curl_shape", None)
    bpy.context.scene.collection.objects.link(shape)
    group = rig.pose.bone_groups.new(name="thumbs")
    for name, curl in (("thumb.carpal.R", 0.15063), ("f_index.01.R", 0.25), ("shin.R", 0.5)):
        bone = rig.pose.bones[name]
        bone["curl"] = curl
        bone.id_properties_ui("curl").update(min=0.0, max=1.0, description="finger curl")
        bone.rotation_mode = "XZY"
        bone.rotation_euler = (0.1, 0.2, 0.3)
        bone.lock_location = (True, True, True)
        bone.lock_rotation = (True, False, True)
        bone.custom_shape = shape
        bone.bone_group = group
        bone.constraints.new("LIMIT_DISTANCE").name = "user_limit"
    cube = bpy.data.meshes.new("curl_mesh")
    cube.from_pydata([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [], [(0, 1, 2)])
    curled = bpy.data.objects.new("curled", cube)
    bpy.context.scene.collection.objects.link(curled)
    curled.shape_key_add(name="Basis")
    key = curled.shape_key_add(name="curl")
    add_driver(key, "value", rig, 'pose.bones["thumb.carpal.R"]["curl"]')
    # On the metacarpal, which the target rest poses delete: drivers from a control to a custom
    # property, a constraint's influence and the IK stretch; a Child Of with its inverse set, an
    # Armature constraint with two targets; and it is the active bone.
    control = bpy.data.objects.new("spread_control", None)
    bpy.context.scene.collection.objects.link(control)
    carpal = rig.pose.bones["thumb.carpal.R"]
    carpal["spread"] = 0.0
    for path in ('pose.bones["thumb.carpal.R"]["spread"]',
                 'pose.bones["thumb.carpal.R"].constraints["user_limit"].influence',
                 'pose.bones["thumb.carpal.R"].ik_stretch'):
        add_driver(rig, path, control, "location[0]")
    child_of = carpal.constraints.new("CHILD_OF")
    child_of.target = control
    child_of.set_inverse_pending = False
    child_of.inverse_matrix = Matrix(((1.5, 0, 0, 0.1), (0, 1.5, 0, 0.2), (0, 0, 1.5, 0.3),
                                      (0, 0, 0, 1)))
    weights = carpal.constraints.new("ARMATURE")
    for bone, weight in (("hand.R", 0.25), ("forearm.R", 0.75)):
        target = weights.targets.new()
        target.target, target.subtarget, target.weight = rig, bone, weight
    rig.data.bones.active = rig.data.bones["thumb.carpal.R"]
    return holder, curled, control


def follows(rig, control):
    """The metacarpal's driven values for two places of the control, evaluated at once."""
    values = []
    for place in (0.25, 0.75):
        control.location[0] = place
        bpy.context.view_layer.update()
        bone = rig.pose.bones["thumb.carpal.R"]
        values.append((round(bone["spread"], 6),
                       round(bone.constraints["user_limit"].influence, 6),
                       round(bone.ik_stretch, 6)))
    return values


def rig_dressing(rig, holder, curled, control):
    """What dress_rig added, as the scene evaluates it."""
    bpy.context.view_layer.update()
    key = curled.data.shape_keys
    drivers = (list(holder.animation_data.drivers) + list(key.animation_data.drivers) +
               list(rig.animation_data.drivers))
    carpal = rig.pose.bones["thumb.carpal.R"]

    def pose_settings(bone):
        return (dict(bone.items()), bone.id_properties_ui("curl").as_dict(), bone.rotation_mode,
                tuple(np.round(bone.rotation_euler, 6)), tuple(bone.lock_location),
                tuple(bone.lock_rotation), bone.custom_shape and bone.custom_shape.name,
                bone.bone_group and bone.bone_group.name,
                [(c.name, c.type) for c in bone.constraints])

    return {"data": (rig.data.as_pointer(), holder["rig_data"] == rig.data),
            "drivers": [(curve.data_path, curve.is_valid, curve.driver.is_valid)
                        for curve in drivers],
            "follows": follows(rig, control),
            "child of inverse": [tuple(np.round(row, 6))
                                 for row in carpal.constraints["Child Of"].inverse_matrix],
            "armature targets": [(target.target.name, target.subtarget, target.weight)
                                 for target in carpal.constraints["Armature"].targets],
            "active bone": rig.data.bones.active.name,
            "driven": (round(holder.location[2], 6), round(key.key_blocks["curl"].value, 6)),
            "bones": {name: pose_settings(rig.pose.bones[name])
                      for name in ("thumb.carpal.R", "f_index.01.R", "shin.R")}}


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
                   "default"),
                  ("collection unselectable",
                   lambda rig, mesh: unselectable_collection([rig, mesh]), "metahuman")]
        for name, hide, rest_pose in cases:
            with self.subTest(name):
                bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
                rig, mesh = bpy.data.objects[RIG], mascot()
                hide(rig, mesh)
                self.assertFalse(selectable(rig) and selectable(mesh))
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

    def test_the_rig_keeps_its_armature_data_and_the_settings_of_bones_made_again(self):
        rig = bpy.data.objects[RIG]
        dressing = dress_rig(rig)
        self.maxDiff = None
        before = rig_dressing(rig, *dressing)
        self.assertEqual(before["data"][1], True)
        self.assertEqual(before["driven"][1], 0.15063)
        self.assertEqual([valid for _, *valid in before["drivers"]], [[True, True]] * 5)
        self.assertEqual(before["follows"], [(0.25,) * 3, (0.75,) * 3])
        self.assertEqual(before["child of inverse"][0], (1.5, 0, 0, 0.1))
        self.assertEqual(before["armature targets"],
                         [(RIG, "hand.R", 0.25), (RIG, "forearm.R", 0.75)])
        self.assertEqual(before["active bone"], "thumb.carpal.R")
        state = rig_state(rig)
        for rest_pose in REST_POSES:
            for model_format in ("fbx", "bvh"):
                with self.subTest(rest_pose=rest_pose, model_format=model_format):
                    self.assertEqual(export(self.out / f"{rest_pose}_{model_format}",
                                            model_format=model_format, naming=rest_pose,
                                            rest_pose=rest_pose)[0], ["FINISHED"])
                    self.assertEqual(rig_dressing(rig, *dressing), before)
                    self.assertEqual(rig_state(rig), state)

    def test_a_failed_or_interrupted_export_keeps_the_earlier_file_and_the_scene(self):
        from quiltra_blender_addon.core_functions.model_export import export_3d_model
        scene, rig, mesh = bpy.context.scene, bpy.data.objects[RIG], mascot()
        scene.frame_set(17)
        mesh.vertex_groups.active_index = 5

        def scene_now():
            return (rig_state(bpy.data.objects[RIG]), view_state(), scene.frame_current,
                    mesh.vertex_groups.active_index, bpy.data.objects[RIG].data.as_pointer())

        before = scene_now()
        self.assertEqual(export(self.out, model_format="bvh", naming="daz_g8.1",
                                rest_pose="daz_g8.1")[0], ["FINISHED"])
        self.assertEqual(scene_now(), before)
        written = self.out / "take_01.bvh"
        good = written.read_bytes()

        # A user's constraint that scales a bone to nothing: no exporter can invert its pose.
        squash = rig.pose.bones["shin.R"].constraints.new("LIMIT_SCALE")
        for axis in "xyz":
            setattr(squash, f"use_max_{axis}", True)
            setattr(squash, f"max_{axis}", 0.0)
        before = scene_now()
        report, console = export(self.out, model_format="bvh", naming="metahuman")
        self.assertEqual(report, f"Error: {written} was not written: the pose of bone 'shin.R' "
                                 "has no inverse on frame 1 (a scale of 0)")
        self.assertEqual(written.read_bytes(), good)
        self.assertEqual(sorted(self.out.iterdir()), [written])
        self.assertEqual(scene_now(), before)

        # Stopped while writing: everything the export changed is put back.
        rig.pose.bones["shin.R"].constraints.remove(squash)
        before = scene_now()
        for naming, rest_pose in (("daz_g8.1", "daz_g8.1"), ("metahuman", "metahuman")):
            with self.subTest(rest_pose=rest_pose):
                with mock.patch.object(export_3d_model, "_run_exporter",
                                       side_effect=KeyboardInterrupt), \
                        self.assertRaises(KeyboardInterrupt):
                    quietly(export_3d_model.export_3d_model, bpy.data.objects[ORIGIN], rig,
                            formats=["bvh"], destination_folder=str(self.out),
                            rename_root_bone=True, bones_naming_convention=naming,
                            rest_pose_type=rest_pose)
                self.assertEqual(scene_now(), before)
                self.assertEqual(written.read_bytes(), good)

        # Stopped while the constraints are keyed off on the rest frame: on the first, on one
        # in the middle, after the last.
        from quiltra_blender_addon.core_functions.model_export import scene_state
        curves = action_curves(rig)
        for stop in ("influence_path", 1), ("influence_path", 40), ("refresh_animation", 1):
            with self.subTest(stop=stop):
                calls = []

                def stopping(*args, name=stop[0], original=getattr(scene_state, stop[0])):
                    calls.append(name)
                    if calls.count(name) == stop[1]:
                        raise KeyboardInterrupt
                    return original(*args)

                with mock.patch.object(scene_state, stop[0], side_effect=stopping), \
                        self.assertRaises(KeyboardInterrupt):
                    quietly(export_3d_model.export_3d_model, bpy.data.objects[ORIGIN], rig,
                            formats=["bvh"], destination_folder=str(self.out),
                            bones_naming_convention="metahuman", rest_pose_type="metahuman")
                self.assertGreaterEqual(calls.count(stop[0]), stop[1])
                self.assertEqual(action_curves(rig), curves)
                self.assertEqual(scene_now(), before)
                self.assertEqual(written.read_bytes(), good)

    def test_a_file_is_written_where_its_path_leads(self):
        """A link to the user's asset: the asset gets the new file, the link stays; the mode of
        the earlier file stays; a hard link sees the new file; a temporary folder that a killed
        export left is removed."""
        import os
        import stat
        assets = self.out / "assets"
        assets.mkdir()
        asset, backup = assets / "character.bvh", assets / "backup.fbx"
        asset.write_text("the user's asset")
        link, fbx = self.out / "take_01.bvh", self.out / "take_01.fbx"
        link.symlink_to(asset)
        fbx.write_text("earlier")
        fbx.chmod(0o640)
        os.link(fbx, backup)
        killed_writer_folder(fbx)
        for model_format in ("bvh", "fbx"):
            self.assertEqual(export(self.out, model_format=model_format)[0], ["FINISHED"])
        self.assertTrue(link.is_symlink())
        self.assertEqual(os.readlink(link), str(asset))
        self.assertTrue(asset.read_text().startswith("HIERARCHY"))
        self.assertEqual(stat.S_IMODE(fbx.stat().st_mode), 0o640)
        self.assertTrue(fbx.samefile(backup))
        self.assertTrue(fbx.read_bytes().startswith(b"Kaydara FBX Binary"))
        self.assertEqual(sorted(path.name for path in self.out.iterdir()),
                         ["assets", "take_01.bvh", "take_01.fbx"])
        self.assertEqual(sorted(path.name for path in assets.iterdir()),
                         ["backup.fbx", "character.bvh"])

    def test_folders_named_like_temporary_ones_stay_unless_a_killed_export_left_them(self):
        """The user's folders of that name, with files and a sub-folder, beside the files an FBX
        and a BVH export write, in the chosen folder or through a link to it."""
        for how in ("folder", "link"):
            with self.subTest(how):
                folder = self.out / how
                folder.mkdir()
                users = {folder / ".take_01.bvh.abcd1234.partial": "notes.txt",
                         folder / ".take_01.fbx.zz99zz99.partial": "sub/data.txt"}
                for user, name in users.items():
                    (user / "sub").mkdir(parents=True)
                    (user / name).write_text("the user's")
                leftovers = [killed_writer_folder(folder / f"take_01.{model_format}")
                             for model_format in ("fbx", "bvh")]
                destination = folder
                if how == "link":
                    destination = self.out / "linked"
                    destination.symlink_to(folder)
                for model_format in ("fbx", "bvh"):
                    self.assertEqual(export(destination, model_format=model_format)[0],
                                     ["FINISHED"])
                for leftover in leftovers:
                    self.assertFalse(leftover.exists())
                self.assertEqual(sorted(path.name for path in folder.iterdir()),
                                 sorted([user.name for user in users] +
                                        ["take_01.bvh", "take_01.fbx"]))
                for user, name in users.items():
                    self.assertEqual(sorted(path.relative_to(user).as_posix()
                                            for path in user.rglob("*")),
                                     sorted({name, "sub"}))
                    self.assertEqual((user / name).read_text(), "the user's")

    def test_bones_hidden_in_pose_mode_stay_hidden(self):
        """Also the bones a target rest pose makes again, and those after them."""
        rig = bpy.data.objects[RIG]
        hidden = {"thumb.carpal.R", "thumb.01.R", "f_index.01.R", "forearm.R", "shin.L"}
        for name in hidden:
            rig.data.bones[name].hide = True
        rig.data.bones["hand.R"].hide = False
        bpy.context.view_layer.objects.active = rig
        bpy.ops.object.mode_set(mode="EDIT")
        rig.data.edit_bones["f_pinky.01.R"].hide = True  # hidden in edit mode only
        bpy.ops.object.mode_set(mode="POSE")
        for rest_pose in ("metahuman", "daz_g8.1"):
            for model_format in ("fbx", "bvh"):
                with self.subTest(rest_pose=rest_pose, model_format=model_format):
                    self.assertEqual(export(self.out / f"{rest_pose}_{model_format}",
                                            model_format=model_format, naming=rest_pose,
                                            rest_pose=rest_pose)[0], ["FINISHED"])
                    self.assertEqual({bone.name for bone in rig.data.bones if bone.hide},
                                     hidden)
                    bpy.ops.object.mode_set(mode="EDIT")
                    self.assertEqual({bone.name for bone in rig.data.edit_bones if bone.hide},
                                     {"f_pinky.01.R"})
                    bpy.ops.object.mode_set(mode="POSE")

    def test_an_interruption_once_a_file_is_replaced_leaves_it_whole_and_the_scene(self):
        """SIGINT at points from the moment the file is in place to the last step that puts the
        scene back: the rig in pose mode with bones hidden, the mascot selected, a target's
        names and rest pose and the root name for the export."""
        from quiltra_blender_addon.core_functions.model_export import (export_3d_model,
                                                                       export_view, scene_state
                                                                       as state)
        from quiltra_blender_addon.utilities import complete_files

        def prepared():
            bpy.ops.wm.open_mainfile(filepath=str(self.blend_path))
            scene, rig = bpy.context.scene, bpy.data.objects[RIG]
            scene.frame_set(17)
            for name in ("thumb.carpal.R", "f_index.02.R", "shin.L"):
                rig.data.bones[name].hide = True
            bpy.ops.object.select_all(action="DESELECT")
            mascot().select_set(True)
            rig.select_set(True)
            bpy.context.view_layer.objects.active = rig
            bpy.ops.object.mode_set(mode="POSE")
            return rig

        def scene_now():
            view = view_state()
            rig = bpy.data.objects.get(RIG)
            if rig is None:
                return view, f"no object named {RIG}"
            hidden = [bone.name for bone in rig.data.bones if bone.hide]
            groups = [group.name for group in mascot().vertex_groups]
            frame = bpy.context.scene.frame_current
            state_now = scene_state()
            del state_now["selection"]  # objects of another opening of the file
            return view, hidden, groups, frame, state_now

        def run_export(rig, formats, folder):
            quietly(export_3d_model.export_3d_model, bpy.data.objects[ORIGIN], rig,
                    formats=formats, destination_folder=str(folder), rename_root_bone=True,
                    bones_naming_convention="metahuman", rest_pose_type="metahuman")

        prepared()
        before = scene_now()
        reference = self.out / "reference"
        reference.mkdir()
        run_export(prepared(), ["fbx", "bvh"], reference)
        self.assertEqual(scene_now(), before)
        written = self.out / "take_01.bvh"
        earlier_fbx = self.out / "take_01.fbx"
        # (function, its line, which time it is reached there once the file is in place)
        points = [(complete_files.written_whole, "shutil.rmtree(folder", 1),
                  (export_3d_model.export_3d_model, "written.append(path)", 1),
                  (export_3d_model._put_back, "step()", 1),
                  (state.RestFrameKeys.restore, "fcurves.remove(curve)", 3),
                  (state.MarkerKeys.restore, "_write_points(curve, keys.arrays)", 7),
                  (export_3d_model.rename_bones, "bone.name = names[bone.name]", 30),
                  (state.RigState.restore, "edit_bones.new(name).tail", 1),
                  (state.RigState.restore, "_restore_constraints(pose_bones[name]", 20),
                  (state.MeshState.restore, "group.name = self.group_names[group.index]", 50),
                  (export_3d_model._put_back, "step()", 6),
                  (export_view.ExportView.restore, "self.selection.restore()", 1)]
        for function, line, occurrence in points:
            with self.subTest(function=function.__qualname__, line=line):
                rig = prepared()
                written.write_text("earlier")
                earlier_fbx.write_text("earlier")
                placed = written.stat().st_ino
                with interrupted_at(function, line, occurrence,
                                    after=lambda: written.stat().st_ino != placed) as point, \
                        self.assertRaises(KeyboardInterrupt):
                    run_export(rig, ["bvh"], self.out)
                self.assertTrue(point.fired)
                self.assertEqual(scene_now(), before)
                self.assertEqual(written.read_bytes(), (reference / written.name).read_bytes())
                self.assertEqual(earlier_fbx.read_text(), "earlier")
                self.assertEqual(sorted(path.name for path in self.out.iterdir()),
                                 ["reference", "take_01.bvh", "take_01.fbx"])
        # Between two files: the first one whole, the second not written.
        rig = prepared()
        written.write_text("earlier")
        placed = earlier_fbx.stat().st_ino
        with interrupted_at(complete_files.written_whole, "shutil.rmtree(folder", 1,
                            after=lambda: earlier_fbx.stat().st_ino != placed) as point, \
                self.assertRaises(KeyboardInterrupt):
            run_export(rig, ["fbx", "bvh"], self.out)
        self.assertTrue(point.fired)
        self.assertEqual(scene_now(), before)
        self.assertEqual(written.read_text(), "earlier")
        self.assertEqual(read_fbx(earlier_fbx), read_fbx(reference / earlier_fbx.name))

    def test_a_step_that_fails_to_put_back_is_named_and_the_later_ones_still_run(self):
        from quiltra_blender_addon.core_functions.model_export import scene_state as state
        rig = bpy.data.objects[RIG]
        bpy.context.view_layer.objects.active = rig
        bpy.ops.object.mode_set(mode="POSE")
        before = view_state(), rig_state(rig)
        with mock.patch.object(state.MarkerKeys, "restore",
                               side_effect=RuntimeError("forced marker failure")):
            report, console = export(self.out, model_format="bvh", naming="metahuman",
                                     rest_pose="metahuman")
        written = self.out / "take_01.bvh"
        self.assertEqual(report, f"Error: {written} written, but the scene was not put back "
                                 "whole: the marker keys: forced marker failure")
        self.assertIn("Putting the scene back failed at the marker keys: forced marker failure\n",
                      console)
        self.assertTrue(written.read_text().startswith("HIERARCHY"))
        self.assertEqual((view_state(), rig_state(bpy.data.objects[RIG])), before)

    def test_a_rig_that_cannot_be_selected_writes_no_file(self):
        from quiltra_blender_addon.core_functions.model_export.export_view import ExportView
        from quiltra_blender_addon.utilities.selection import Selection
        ui().show_armature = False
        before = view_state()

        def shows_nothing(objects):
            return ExportView([], Selection(), bpy.context.view_layer.objects.active, "OBJECT")

        with mock.patch.object(ExportView, "show", shows_nothing):
            report = export(self.out)[0]
        self.assertEqual(report, f"Error: The rig '{RIG}' cannot be selected for the FBX export, "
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

                # The file gets the rig's own names: the kept names are resolved back; the
                # kept rest pose is written, and the user told so.
                result, console = export(out / "second")
                self.assertEqual(result, ["FINISHED"])
                self.assertIn(f"The rig 'root' keeps the {TARGET_LABELS[target]} rest pose of "
                              "an export without the restore: the file holds that rest pose, "
                              "not the rig's own", console)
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

    def test_the_users_modifiers_on_the_mascot_stay_the_very_ones_they_were(self):
        mesh = mascot()
        dress_mascot(mesh)
        stack = modifier_stack(mesh)
        self.assertEqual([(name, kind) for _, name, kind, _ in stack],
                         [("Multires", "MULTIRES"), ("Armature", "ARMATURE"),
                          ("CorrectiveSmooth", "CORRECTIVE_SMOOTH"), ("Lift", "NODES")])
        self.assertEqual(stack[0][3], (1, 1, 1, 1))
        self.assertEqual(stack[2][3], (True, "BIND"))
        self.assertEqual(list(stack[3][3][1].values()), [0.25])
        sculpted = deformed(mesh, LATE_FRAME)
        self.assertEqual(len(sculpted), 78482)  # subdivided: the base mesh has 19178
        # The viewport shows the base level while the exports run (each frame they step through
        # evaluates the mesh); the sculpt stays in the modifier.
        mesh.modifiers["Multires"].levels = 0
        stack = modifier_stack(mesh)
        late = deformed(mesh, LATE_FRAME)
        for rest_pose in REST_POSES:
            for model_format in ("fbx", "bvh"):
                with self.subTest(rest_pose=rest_pose, model_format=model_format):
                    self.assertEqual(export(self.out / f"{rest_pose}_{model_format}",
                                            model_format=model_format,
                                            rest_pose=rest_pose)[0], ["FINISHED"])
                    self.assertEqual(modifier_stack(mesh), stack)
                    np.testing.assert_allclose(deformed(mesh, LATE_FRAME), late, atol=1e-6)
        mesh.modifiers["Multires"].levels = 1
        np.testing.assert_allclose(deformed(mesh, LATE_FRAME), sculpted, atol=1e-6)

    def test_curves_of_a_rig_that_kept_target_names_keep_naming_its_bones(self):
        self.assertEqual(export(self.out / "kept", model_format="bvh", naming="metahuman",
                                restore=False)[0], ["FINISHED"])
        rig = bpy.data.objects["root"]
        paths = curve_paths(rig)
        self.assertIn("thumb_metacarpal_r", bones_named_by_curves(rig))
        self.assertLessEqual(bones_named_by_curves(rig), set(rig.data.bones.keys()))
        for rest_pose in ("metahuman", "daz_g8.1"):
            with self.subTest(rest_pose):
                self.assertEqual(export(self.out / rest_pose, naming=rest_pose,
                                        rest_pose=rest_pose)[0], ["FINISHED"])
                self.assertEqual(curve_paths(rig), paths)

    def test_other_objects_keep_their_names_and_a_linked_rig_is_refused(self):
        user_root = bpy.data.objects.new("root", None)
        bpy.context.scene.collection.objects.link(user_root)
        self.assertEqual(export(self.out / "local")[0], ["FINISHED"])
        self.assertIn(b"root\x00\x01Model", (self.out / "local" / "take_01.fbx").read_bytes())
        self.assertEqual((user_root.name, bpy.data.objects[RIG].name), ("root", RIG))

        def link_take():
            """The whole take linked from its saved file into an empty scene."""
            bpy.ops.wm.read_homefile(use_empty=True)
            with bpy.data.libraries.load(str(self.blend_path), link=True) as (source, linked):
                linked.objects = list(source.objects)
            for obj in linked.objects:
                bpy.context.scene.collection.objects.link(obj)
            core = bpy.context.scene.quiltra_properties
            core.data_parent_collection.add().name = ORIGIN
            core.scope_data_parent = ORIGIN

        def override_rig():
            bpy.data.objects[RIG].override_create(remap_local_usages=True)

        def local_rig_and_mascot():
            for obj in (bpy.data.objects[RIG], mascot()):
                obj.make_local().data.make_local()

        linked = f"is linked from {self.blend_path}"
        cases = [("linked", None, f"The rig '{RIG}' {linked}"),
                 ("overridden", override_rig, f"The rig '{RIG}' is a library override"),
                 ("local rig in a linked take", local_rig_and_mascot,
                  f"The take '{ORIGIN}' {linked}")]
        for how, prepare, cause in cases:
            with self.subTest(how):
                link_take()
                if prepare is not None:
                    prepare()
                names = sorted((obj.name, obj.library is None) for obj in bpy.data.objects)
                refusal = f"{cause}, which the export cannot edit: make it local first"
                report, console = export(self.out / how, rest_pose="metahuman")
                self.assertEqual(report, f"Error: {refusal}")
                self.assertIn(f"{refusal}\n", console)
                self.assertNotIn("Traceback", console)
                self.assertEqual(sorted((obj.name, obj.library is None)
                                        for obj in bpy.data.objects), names)
                self.assertFalse((self.out / how).exists() and any((self.out / how).iterdir()))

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
