"""The add-on's interface enabled from a user scripts folder: settings, registration, Load Data,
the visibility toggles, the motion clean-up commands and the overlay manager."""

import math
import tempfile
import unittest
from pathlib import Path
from types import SimpleNamespace
from unittest import mock

import bpy
import numpy as np

from in_blender.addon_install import ADDON_NAME, disable, install_and_enable
from printed_output import quietly

INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1


def setUpModule():
    global addon
    addon = install_and_enable()


def scene():
    return bpy.context.scene


def core():
    return scene().quiltra_properties


def ui():
    return scene().quiltra_ui_properties


def descendants(obj):
    from quiltra_blender_addon.utilities.object_hierarchy import descendants as walk
    return list(walk(obj))


def marker_keys(data_parent):
    """Marker name without Blender's ".NNN" suffix -> 3 x K location keys."""
    from quiltra_blender_addon.core_functions.motion_cleanup.marker_curve_table import (
        MarkerCurveTable)
    table = MarkerCurveTable.from_data_parent(data_parent)
    return {name.split(".")[0]: values.copy() for name, values in table.markers.items()}


def hide_states():
    return {obj.name: obj.hide_get() for obj in bpy.context.view_layer.objects}


class RegistrationTest(unittest.TestCase):
    def test_the_add_on_loads_from_the_user_scripts_folder(self):
        addons = Path(bpy.utils.user_resource("SCRIPTS", path="addons")).resolve()
        self.assertEqual(Path(addon.__file__).resolve().parents[1], addons)
        self.assertEqual(addon.bl_info["name"], ADDON_NAME)
        self.assertEqual(addon.bl_info["version"], (1, 1, 7))
        self.assertTrue(addon.bl_info["description"].startswith(
            "A Blender add-on for loading and visualizing motion capture data recorded with "
            "the Quiltra software ("))

    def test_defaults_and_bounds(self):
        groups = {"core": core(), "ui": ui(),
                  "export_3d_model": ui().export_3d_model_properties,
                  "export_video": ui().export_video_properties,
                  "foot_locking": ui().foot_locking_properties,
                  "overlays": ui().add_data_overlays_properties,
                  "joint_angles": ui().add_joint_angles_properties,
                  "range_of_motion": ui().limit_markers_range_of_motion_properties,
                  "retarget": ui().retarget_animation_properties}
        # group, property, default, hard minimum, hard maximum (None: not checked)
        table = [
            ("export_3d_model", "model_format", "fbx", None, None),
            ("export_3d_model", "bones_naming_convention", "default", None, None),
            ("export_3d_model", "rest_pose_type", "default", None, None),
            ("export_3d_model", "restore_defaults_after_export", True, None, None),
            ("export_3d_model", "fbx_primary_bone_axis", "Y", None, None),
            ("export_3d_model", "fbx_secondary_bone_axis", "X", None, None),
            ("export_video", "export_profile", "showcase", None, None),
            ("export_video", "custom_profile_width", 1920, INT_MIN, INT_MAX),
            ("export_video", "custom_use_front_camera", True, None, None),
            ("export_video", "custom_use_top_camera", False, None, None),
            ("export_video", "custom_left_camera_position_x", 0.0, -0.5, 0.5),
            ("export_video", "custom_overlays_quiltra_logo_position_x", 0.45, -0.5, 0.5),
            ("export_video", "custom_overlays_quiltra_logo_scale_y", 0.2, 0.01, 1.0),
            ("foot_locking", "foot_locking_method", "foot_group_movement", None, None),
            ("foot_locking", "fgm_target_foot", "both_feet", None, None),
            ("foot_locking", "fgm_min_lock_frames", 10, 1, INT_MAX),
            ("foot_locking", "fgm_blend_frames", 5, 0, INT_MAX),
            ("foot_locking", "fgm_xy_radius", 0.02, 0.001, 100000.0),
            ("foot_locking", "fgm_ground_level", 0.0, -100000.0, 100000.0),
            ("overlays", "common_viewport_position", "HORIZONTALLY_ALIGNED", None, None),
            ("overlays", "common_overlay_width", 400, 10, INT_MAX),
            ("overlays", "common_overlay_margin", 10, 0, INT_MAX),
            ("overlays", "time_series_window_size", 200, 10, INT_MAX),
            ("overlays", "time_series_plot_parameter", "angle#left_elbow_extension_flexion",
             None, None),
            ("overlays", "time_series_current_frame_line_width", 1.5, 0.1, 100000.0),
            ("joint_angles", "joint_angle", "all", None, None),
            ("joint_angles", "joint_angle_radius", 10.0, 0.0, 100000.0),
            ("joint_angles", "joint_angle_text_orientation", "rotation_plane_normal", None, None),
            ("range_of_motion", "limit_palm_markers", False, None, None),
            ("range_of_motion", "limit_distal_phalanx_markers", True, None, None),
            ("range_of_motion", "range_of_motion_scale", 1.0, 0.0, 100000.0),
            ("range_of_motion", "hand_locked_track_marker", "hand_index_finger_mcp", None, None),
            ("retarget", "retarget_source_y_axis_convention", "y", None, None),
            ("retarget", "retarget_target_bone_rotation_mixmode", "OFFSET", None, None),
            ("ui", "show_armature", True, None, None),
            ("ui", "show_joint_angles", False, None, None),
            ("ui", "motion_path_line_thickness", 2, 1, 6),
            ("ui", "motion_path_frames_before", 10, 1, INT_MAX),
            ("ui", "motion_path_target_element", "center_of_mass_mesh", None, None),
            ("ui", "base_of_support_point_radius", 7.0, 1.0, None),
            ("ui", "base_of_support_z_threshold", 0.1, None, None),
        ]
        for group_name, name, default, minimum, maximum in table:
            with self.subTest(name):
                group = groups[group_name]
                value = getattr(group, name)
                if isinstance(default, float):
                    self.assertAlmostEqual(value, default, places=6)
                else:
                    self.assertEqual(value, default)
                rna = group.bl_rna.properties[name]
                if minimum is not None:
                    self.assertAlmostEqual(rna.hard_min, minimum, places=5)
                if maximum is not None:
                    self.assertAlmostEqual(rna.hard_max, maximum, places=5)
        colors = [(ui(), "motion_path_line_color", (1.0, 1.0, 1.0)),
                  (ui(), "base_of_support_color", (1.0, 1.0, 1.0, 0.5)),
                  (ui().add_joint_angles_properties, "joint_angle_color",
                   (0.694, 0.082, 0.095, 1.0)),
                  (ui().foot_locking_properties, "fgm_knee_hip_compensation_coefficient",
                   (0.0, 0.0, 1.0))]
        for group, name, default in colors:
            with self.subTest(name):
                np.testing.assert_allclose(tuple(getattr(group, name)), default, atol=1e-6)
        # Writing out of bounds clamps; the unbounded width keeps any value.
        foot, video = ui().foot_locking_properties, ui().export_video_properties
        foot.fgm_min_lock_frames, video.custom_profile_width = 0, -5
        ui().add_data_overlays_properties.common_overlay_width = 3
        self.assertEqual((foot.fgm_min_lock_frames, video.custom_profile_width,
                          ui().add_data_overlays_properties.common_overlay_width), (1, -5, 10))
        for group, name in ((foot, "fgm_min_lock_frames"), (video, "custom_profile_width"),
                            (ui().add_data_overlays_properties, "common_overlay_width")):
            group.property_unset(name)

    def test_enum_items(self):
        def keys_and_labels(group, name):
            return [(item.identifier, item.name)
                    for item in group.bl_rna.properties[name].enum_items]

        angles = keys_and_labels(ui().add_joint_angles_properties, "joint_angle")
        self.assertEqual(len(angles), 30)
        self.assertEqual(angles[0], ("all", "All"))
        self.assertEqual(sum(key.startswith("segment#") for key, _ in angles[1:7]), 6)
        overlays = ui().add_data_overlays_properties
        plot = keys_and_labels(overlays, "time_series_plot_parameter")
        gauge = keys_and_labels(overlays, "rom_gauge_parameter")
        self.assertEqual((len(plot), len(gauge)), (24, 23))
        self.assertIn(("angle#neck_lateral_flexion", "Angle: Neck Lateral/Flexion"), gauge)
        self.assertEqual(plot[-1], ("com#center_of_mass_z", "Center of Mass: Z Position"))
        self.assertEqual(len(keys_and_labels(ui(), "motion_path_target_element")), 20)

    def test_root_bone_items_of_an_armature(self):
        from quiltra_blender_addon.blender_ui.properties.tool_properties import (
            get_available_armatures, get_available_bones)
        retarget = ui().retarget_animation_properties
        armatures = []
        for name, bones in (("with_root", ["root", "spine", "pelvis"]), ("plain", ["hips"])):
            armature = bpy.data.objects.new(name, bpy.data.armatures.new(name))
            bpy.context.collection.objects.link(armature)
            bpy.context.view_layer.objects.active = armature
            bpy.ops.object.mode_set(mode="EDIT")
            for bone in bones:
                bpy.ops.armature.bone_primitive_add(name=bone)
            bpy.ops.object.mode_set(mode="OBJECT")
            armatures.append(armature)
        try:
            self.assertTrue({"with_root", "plain"} <= {
                key for key, _, _ in get_available_armatures(retarget, None)})
            retarget.retarget_source_armature = "with_root"
            retarget.retarget_target_armature = "plain"
            self.assertEqual([key for key, _, _ in get_available_bones(retarget, None, "source")],
                             ["pelvis", "Armature_origin", "root", "spine"])
            self.assertEqual([key for key, _, _ in get_available_bones(retarget, None, "target")],
                             ["Armature_origin", "hips"])
        finally:
            for armature in armatures:
                bpy.data.objects.remove(armature)

    def test_key_bindings(self):
        keymap = bpy.context.window_manager.keyconfigs.addon.keymaps["Object Mode"]
        bound = {item.idname: (item.type, item.value, item.shift, item.alt, item.ctrl)
                 for item in keymap.keymap_items if item.idname.startswith("quiltra.")}
        self.assertEqual(bound, {"quiltra._load_data": ("R", "PRESS", True, True, False),
                                 "quiltra._clear_scene": ("X", "PRESS", True, True, False)})


    def test_no_key_binding_without_an_add_on_key_configuration(self):
        from quiltra_blender_addon.blender_ui import registration
        no_keyconfig = SimpleNamespace(context=SimpleNamespace(window_manager=SimpleNamespace(
            keyconfigs=SimpleNamespace(addon=None))))
        bindings = list(registration.addon_keymaps)
        with mock.patch.object(registration, "bpy", no_keyconfig):
            registration._bind_key("quiltra._load_data", "R")
        self.assertEqual(registration.addon_keymaps, bindings)


class LoadDataTest(unittest.TestCase):
    """Two loads through the command, a third through the controller with both clean-ups on."""

    @classmethod
    def setUpClass(cls):
        from fixtures.synthetic_recording import write_synthetic_recording
        from quiltra_blender_addon.core_functions.main_controller.main_controller import (
            MainController)
        from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (
            load_parameters_config_from_dict)

        cls.tmp = tempfile.TemporaryDirectory()
        bpy.ops.quiltra._clear_scene()
        cls.recording = write_synthetic_recording(Path(cls.tmp.name), name="walk.slow")
        core().recording_path = str(cls.recording.path) + "/"
        cls.results = [bpy.ops.quiltra._load_data()]
        cls.scopes = [core().scope_data_parent]
        cls.results.append(bpy.ops.quiltra._load_data())
        cls.scopes.append(core().scope_data_parent)
        config = load_parameters_config_from_dict({"motion_cleanup": {
            "apply_foot_locking": True, "limit_hand_markers_range_of_motion": True}})
        MainController(str(cls.recording.path), str(Path(cls.tmp.name) / "controller.blend"),
                       config).load_data()
        cls.scopes.append(core().scope_data_parent)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_loads_save_the_blend_and_register_the_data_parents(self):
        self.assertEqual(self.results, [{"FINISHED"}, {"FINISHED"}])
        self.assertTrue((self.recording.path / "walk.slow.blend").is_file())
        names = ["walk.slow_origin", "walk.slow_origin.001", "walk.slow_origin.002"]
        self.assertEqual(self.scopes, names)
        self.assertEqual([item.name for item in core().data_parent_collection], names)

    def test_each_toggle_touches_only_the_scoped_recording(self):
        from quiltra_blender_addon.blender_ui.properties.visibility_elements import (
            ViewPanelPropNamesElements)
        core().scope_data_parent = "walk.slow_origin.001"
        scoped = {obj.name for obj in descendants(bpy.data.objects["walk.slow_origin.001"])}
        tried = 0
        for element in ViewPanelPropNamesElements:
            with self.subTest(element.toggle):
                before = hide_states()
                setattr(ui(), element.toggle, False)
                hidden = hide_states()
                changed = {name for name in before if before[name] != hidden[name]}
                self.assertTrue(changed <= scoped, changed - scoped)
                setattr(ui(), element.toggle, True)
                shown = hide_states()
                if changed:
                    tried += 1
                    self.assertTrue(all(hidden[name] for name in changed))
                    self.assertFalse(any(shown[name] for name in changed))
                self.assertTrue({name for name in before if shown[name] != before[name]}
                                <= scoped)
        # Armature, mascot mesh, tracked points, rigid bodies and centre of mass; the fixture
        # has no videos, and no projection, support or joint-angle objects exist yet.
        self.assertEqual(tried, 5)

    def test_the_motion_clean_up_commands_leave_the_controllers_keys(self):
        first = bpy.data.objects["walk.slow_origin"]
        untouched = marker_keys(first)
        core().scope_data_parent = "walk.slow_origin"
        self.assertEqual(bpy.ops.quiltra._foot_locking(), {"FINISHED"})
        self.assertEqual(bpy.ops.quiltra._limit_markers_range_of_motion(), {"FINISHED"})
        by_command = marker_keys(first)
        by_controller = marker_keys(bpy.data.objects["walk.slow_origin.002"])
        self.assertEqual(set(by_command), set(by_controller))
        for name in by_command:
            np.testing.assert_allclose(by_command[name], by_controller[name], atol=1e-6,
                                       err_msg=name)
        self.assertTrue(any(not np.allclose(untouched[name], by_command[name])
                            for name in untouched))

    def test_export_3d_model(self):
        def files():
            return sorted(p for p in Path(self.tmp.name).rglob("*") if p.is_file())

        core().scope_data_parent = "walk.slow_origin"
        settings = ui().export_3d_model_properties
        before = files()
        settings.model_destination_folder = ""
        self.assertEqual(bpy.ops.quiltra._export_3d_model(), {"FINISHED"})
        self.assertEqual(files(), before)
        settings.model_destination_folder = "//models"
        self.assertEqual(bpy.ops.quiltra._export_3d_model(), {"FINISHED"})
        model = Path(bpy.data.filepath).parent / "models" / "walk.slow.fbx"
        self.assertEqual(sorted(set(files()) - set(before)), [model])
        self.assertGreater(model.stat().st_size, 0)
        settings.property_unset("model_destination_folder")

    def test_bad_input_changes_nothing(self):
        objects = len(bpy.data.objects)
        core().recording_path = ""
        with self.assertRaisesRegex(RuntimeError, "No recording path specified"):
            bpy.ops.quiltra._load_data()
        self.assertEqual(len(bpy.data.objects), objects)
        not_a_recording = Path(self.tmp.name) / "notes.take"
        not_a_recording.mkdir()
        (not_a_recording / "readme.txt").write_text("no data here")
        core().recording_path = str(not_a_recording)
        with self.assertRaises(RuntimeError):
            bpy.ops.quiltra._load_data()
        self.assertEqual(sorted(p.name for p in not_a_recording.iterdir()), ["readme.txt"])
        self.assertEqual(len(core().data_parent_collection), 3)
        core().recording_path = str(self.recording.path)

    def test_a_scope_naming_no_object_does_nothing(self):
        ghost = core().data_parent_collection.add()
        ghost.name = "ghost_origin"
        try:
            core().scope_data_parent = "ghost_origin"
            first = bpy.data.objects["walk.slow_origin.001"]
            keys, states = marker_keys(first), hide_states()
            for element in ("show_armature", "show_tracked_points"):
                setattr(ui(), element, not getattr(ui(), element))
            with self.assertRaisesRegex(RuntimeError, "ghost_origin"):
                bpy.ops.quiltra._foot_locking()
            with self.assertRaisesRegex(RuntimeError, "ghost_origin"):
                bpy.ops.quiltra._limit_markers_range_of_motion()
            self.assertEqual(hide_states(), states)
            after = marker_keys(first)
            self.assertTrue(all(np.array_equal(keys[name], after[name]) for name in keys))
        finally:
            core().data_parent_collection.remove(len(core().data_parent_collection) - 1)
            core().scope_data_parent = "walk.slow_origin.001"


def new_object(name, parent, data=None, hidden=False):
    obj = bpy.data.objects.new(name, data)
    scene().collection.objects.link(obj)
    obj.parent = parent
    obj.hide_set(hidden)
    return obj


class ScopeRefreshTest(unittest.TestCase):
    def setUp(self):
        bpy.ops.quiltra._clear_scene()

    def test_refresh_shows_groups_with_a_visible_member_and_skips_missing_groups(self):
        origin = new_object("take_origin", None)
        holder = new_object("empties_parent", origin)
        markers = [new_object(f"marker_{i}", holder, hidden=i != 1) for i in range(3)]
        new_object("take_rig", origin, bpy.data.armatures.new("take_rig"))
        projection = new_object("com_vertical_projection", origin,
                                bpy.data.meshes.new("com_vertical_projection"), hidden=True)
        outside = new_object("marker_elsewhere", None, hidden=True)
        ui().show_videos = True
        core().data_parent_collection.add().name = "take_origin"
        core().scope_data_parent = "take_origin"
        self.assertTrue(ui().show_tracked_points)
        self.assertFalse(any(marker.hide_get() for marker in markers))
        self.assertTrue(ui().show_armature)
        self.assertFalse(ui().show_videos)  # no videos group under this scope
        self.assertFalse(ui().show_rigid_bodies)
        self.assertFalse(ui().show_com_vertical_projection)
        self.assertTrue(projection.hide_get())
        states = hide_states()
        ui().show_videos = True
        self.assertEqual(hide_states(), states)
        self.assertTrue(outside.hide_get())

    def test_an_empty_collection_offers_no_scope(self):
        self.assertEqual(len(core().data_parent_collection), 0)
        self.assertEqual(core().scope_data_parent, "")
        states = hide_states()
        ui().show_tracked_points = not ui().show_tracked_points
        self.assertEqual(hide_states(), states)


class OverlayManagerTest(unittest.TestCase):
    def test_placement(self):
        from quiltra_blender_addon.blender_ui.overlays.overlay_manager import (
            OverlayComponent, OverlayManager)
        manager = OverlayManager()

        def add(alignment, position=None):
            overlay = OverlayComponent("angle", size=(400, 300))
            overlay.position = position or manager.get_overlay_aligned_position(alignment, 10)
            manager.add(overlay, alignment)
            return overlay.position

        self.assertEqual(add("CUSTOM", (50, 60)), (50, 60))
        self.assertEqual(add("VERTICALLY_ALIGNED"), (10, 10))
        self.assertEqual(add("HORIZONTALLY_ALIGNED"), (420, 10))
        self.assertEqual(add("VERTICALLY_ALIGNED"), (10, 320))
        self.assertEqual(len(manager.overlays), 4)
        with self.assertRaises(NotImplementedError):
            manager.draw_all()
        manager.remove_all()
        manager.remove_all()
        self.assertEqual((manager.overlays, manager.enabled), ([], False))

    def test_the_scene_types_manager_installs_and_removes_its_callback(self):
        manager = scene().quiltra_overlay_manager
        self.assertIs(manager, bpy.types.Scene.quiltra_overlay_manager)
        manager.enable()
        handler = manager.handler
        manager.enable()
        self.assertIs(manager.handler, handler)
        manager.remove_all()
        self.assertFalse(manager.enabled)
        with self.assertRaises(ValueError):  # already removed
            bpy.types.SpaceView3D.draw_handler_remove(handler, "WINDOW")


class UnregistrationTest(unittest.TestCase):
    def test_disabling_leaves_nothing_and_enabling_again_works(self):
        from quiltra_blender_addon.blender_ui.registration import BLENDER_USER_INTERFACE_CLASSES
        manager = scene().quiltra_overlay_manager
        manager.enable()
        handler = manager.handler
        disable()
        for attribute in ("quiltra_properties", "quiltra_ui_properties",
                          "quiltra_overlay_manager"):
            self.assertFalse(hasattr(bpy.types.Scene, attribute), attribute)
        self.assertEqual([cls.__name__ for cls in BLENDER_USER_INTERFACE_CLASSES
                          if cls.is_registered], [])
        with self.assertRaises(KeyError):
            bpy.ops.quiltra._load_data.get_rna_type()
        keymaps = bpy.context.window_manager.keyconfigs.addon.keymaps
        self.assertEqual([item.idname for keymap in keymaps for item in keymap.keymap_items
                          if item.idname.startswith("quiltra.")], [])
        with self.assertRaises(ValueError):
            bpy.types.SpaceView3D.draw_handler_remove(handler, "WINDOW")
        _, printed = quietly(install_and_enable)
        self.assertIn("[QUILTRA-BLENDER-ADDON-INIT] - Checking and/or installing optional "
                      "dependencies...\nChecking if required packages are installed...\n"
                      "All required packages already installed! Done!\n", printed)
        self.assertEqual(scene().quiltra_ui_properties.export_3d_model_properties.model_format,
                         "fbx")
        from quiltra_blender_addon.blender_ui import registration
        self.assertTrue(all(cls.is_registered
                            for cls in registration.BLENDER_USER_INTERFACE_CLASSES))
        self.assertEqual(len(registration.addon_keymaps), 2)
        self.assertEqual(bpy.ops.quiltra._clear_scene(), {"FINISHED"})
        self.assertTrue(math.isfinite(scene().quiltra_overlay_manager.get_overlay_aligned_position(
            "CUSTOM")[0]))
