"""One run over one recording: nineteen timed stages, then the .blend file and a time summary.

A stage that fails prints its failure line and ends the run (no .blend is saved), except the
empties stage, whose failure is printed and swallowed. The one object of the user's that a run
deletes (the default cube) is only unlinked until the file is saved, so a failed run can put it
back.
"""

from __future__ import annotations

import os
import traceback
from pathlib import Path
from typing import List, Optional

import bpy

from ...data_handler.handler_singleton import (get_or_create_quiltra_data_handler,
                                                load_quiltra_data)
from ...data_handler.quiltra_data_saver import SAVED_DATA_FOLDER_NAME, QuiltraDataSaver
from ...data_models.armatures.bone_constraints import get_bone_constraint_definitions
from ...data_models.joint_angles.joint_angle_definitions import joint_angles_definitions
from ...data_models.parameter_models.load_parameters_config import Config
from ...data_models.recording_data.quiltra_data import CALIBRATION_FILE_KIND
from ...data_models.recording_data.recording_framerate import recording_framerate
from ...utilities.blend_file import save_blend_file
from ...utilities.selection import to_object_mode
from ...utilities.toml_reader import read_toml_file
from ..bone_data.save_bone_data import save_bone_and_joint_angles_from_rig
from ..calculate_joint_angles.calculate_joint_angles import (calculate_joint_angles,
                                                             joint_angle_markers)
from ..empties.create_empties import create_quiltra_empties
from ..marker_cleanup.fix_hand_data import fix_hand_data
from ..marker_cleanup.ground_alignment import put_skeleton_on_ground
from ..marker_cleanup.rigid_bones import enforce_rigid_bodies
from ..meshes.center_of_mass_mesh import create_center_of_mass_mesh
from ..meshes.rigid_body_meshes import create_rigid_body_meshes
from ..meshes.tamsel.attach_tamsel_mesh import attach_tamsel_mesh_to_rig
from ..model_export.export_3d_model import MODELS_SUBFOLDER_NAME, export_3d_model
from ..motion_cleanup.motion_cleanup import limit_markers_range_of_motion, run_foot_group_movement
from ..rig.add_rig import create_rig
from ..rig.rest_geometry import AddRigMethods
from ..setup_scene.ground_plane import create_ground_plane
from ..setup_scene.parent_empties import (EMPTIES_PARENT_NAME, ORIGIN_SUFFIX,
                                          RECORDING_PATH_PROPERTY, create_parent_empty,
                                          register_data_parent)
from ..setup_scene.scene_settings import (set_scene_framerate, set_start_end_frame,
                                          set_viewport_to_material_preview)
from ..videos.capture_cameras import add_capture_cameras
from ..videos.video_planes import load_videos_as_planes
from .stage_times import StageTimes

STAGE_KEYS = (
    "load_quiltra_data",
    "calculate_virtual_trajectories",
    "put_data_in_inertial_reference_frame",
    "enforce_rigid_bones",
    "fix_hand_data",
    "calculate_joint_angles",
    "save_data_to_disk",
    "create_empties",
    "add_rig",
    "save_bone_and_joint_data_from_rig",
    "attach_rigid_body_mesh_to_rig",
    "attach_tamsel_mesh_to_rig",
    "create_center_of_mass_mesh",
    "add_videos",
    "add_capture_cameras",
    "apply_foot_locking",
    "limit_hand_markers_range_of_motion",
    "setup_scene",
    "export_3d_model",
)


class MainController:
    def __init__(self, recording_path, blend_file_path, config: Config):
        self.rig = None
        self.empties: Optional[dict] = None
        self.config = config
        self.recording_path = str(recording_path)
        # Blender saves only to an absolute path: a relative one ("//" from the open file, else
        # from the working folder) is resolved now, not found wanting after every stage has run.
        self.blend_file_path = os.path.abspath(bpy.path.abspath(str(blend_file_path)))
        # The whole folder name: a dot in it is part of the name, not a suffix.
        self.recording_name = Path(self.recording_path).name
        self.origin_name = f"{self.recording_name}{ORIGIN_SUFFIX}"
        self.rig_name = f"{self.recording_name}_rig"
        self.bone_constraint_definitions = get_bone_constraint_definitions()
        self.stage_times = StageTimes(STAGE_KEYS)
        # What a user should know of a load that went through (Load Data reports them).
        self.warnings: List[str] = []
        self._unlinked_objects: list = []  # (object, the collections it was in)
        to_object_mode()  # the parent empties are added in object mode

        self._data_parent_empty = create_parent_empty(name=self.origin_name, type="ARROWS",
                                                      display_scale=1.0)
        self._data_parent_empty[RECORDING_PATH_PROPERTY] = self.recording_path
        self._empties_parent_object = create_parent_empty(
            name=EMPTIES_PARENT_NAME, type="PLAIN_AXES", display_scale=0.3,
            parent_object=self._data_parent_empty)
        self._rigid_body_meshes_parent_object = create_parent_empty(
            name="rigid_body_meshes_parent", type="CUBE", display_scale=0.2,
            parent_object=self._data_parent_empty)
        self._video_parent_object = create_parent_empty(
            name="videos_parent", type="IMAGE", display_scale=0.3,
            parent_object=self._data_parent_empty)
        self.quiltra_data_handler = get_or_create_quiltra_data_handler(self.recording_path)

    @property
    def data_parent_empty(self):
        return self._data_parent_empty

    @property
    def center_of_mass_empty(self):
        if self.empties is None:
            raise ValueError("Empties have not been created yet!")
        return list(self.empties["other"]["center_of_mass"].values())[0]

    def output_paths(self) -> List[Path]:
        """The files and folders the stages write into (the .blend file aside: it is saved last,
        and Blender replaces it only once the whole file is written)."""
        joint_angles = self._joint_angles_csv_path()
        return [joint_angles, joint_angles.with_suffix(".npy"),
                Path(self.recording_path) / SAVED_DATA_FOLDER_NAME,
                self._bone_data_csv_path().parent,
                Path(self.recording_path) / MODELS_SUBFOLDER_NAME]

    def _joint_angles_csv_path(self) -> Path:
        return Path(self.recording_path) / "output_data" / "joint_angles.csv"

    def _bone_data_csv_path(self) -> Path:
        return (Path(self.blend_file_path).parent / SAVED_DATA_FOLDER_NAME
                / f"{self.recording_name}_bone_and_joint_data.csv")

    # Run --------------------------------------------------------------------------------------

    def load_data(self) -> None:
        print("Running all stages...")
        try:
            for key in STAGE_KEYS:
                self.stage_times.run(key, getattr(self, key))
            self._register_data_parent()
            self.save_blender_file()
        except BaseException:
            self._relink_unlinked_objects()
            raise
        self._remove_unlinked_objects()
        for line in self.stage_times.summary_lines():
            print(line)

    def _unlink_object(self, obj) -> None:
        """Out of the scene and out of the saved file (an object without users is not saved),
        but still there to put back."""
        collections = list(obj.users_collection)
        for collection in collections:
            collection.objects.unlink(obj)
        self._unlinked_objects.append((obj, collections))

    def _relink_unlinked_objects(self) -> None:
        for obj, collections in self._unlinked_objects:
            for collection in collections:
                if obj.name not in collection.objects:
                    collection.objects.link(obj)
        self._unlinked_objects.clear()

    def _remove_unlinked_objects(self) -> None:
        for obj, _ in self._unlinked_objects:
            bpy.data.objects.remove(obj, do_unlink=True)
        self._unlinked_objects.clear()

    def _register_data_parent(self) -> None:
        try:
            register_data_parent(bpy.context.scene, self._data_parent_empty)
        except Exception as e:
            print(e)

    def save_blender_file(self) -> None:
        print("Saving blender file...")
        save_blend_file(self.blend_file_path)
        print(f"Saved .blend file to: {self.blend_file_path}")

    # Stages -----------------------------------------------------------------------------------

    def load_quiltra_data(self) -> None:
        print("Loading quiltra data....")
        try:
            self.quiltra_data_handler = load_quiltra_data(self.recording_path)
            self.quiltra_data_handler.mark_processing_stage("original_from_file")
            set_start_end_frame(self.quiltra_data_handler.number_of_frames)
            framerate, line = recording_framerate(self.recording_path)
            print(line)
            if framerate is not None:
                set_scene_framerate(framerate)
                self.config.reduce_shakiness.recording_fps = framerate
            else:
                print("Could not determine recording framerate; falling back to "
                      f"{self.config.reduce_shakiness.recording_fps} fps. Exported timing and "
                      "velocity-based smoothing may be incorrect.")
                render = bpy.context.scene.render
                self.warnings.append(f"{line}: the take plays at the scene's frame rate of "
                                     f"{render.fps / render.fps_base:g} fps")
        except Exception as e:
            print(f"Failed to load quiltra data: {e}")
            raise

    def calculate_virtual_trajectories(self) -> None:
        print("Calculating virtual trajectories....")
        try:
            self.quiltra_data_handler.calculate_virtual_trajectories()
            self.quiltra_data_handler.mark_processing_stage("add_virtual_trajectories")
        except Exception as e:
            print(f"Failed to calculate virtual trajectories: {e}")
            print(e)
            raise

    def put_data_in_inertial_reference_frame(self) -> None:
        if self.quiltra_data_handler.quiltra_data.groundplane_calibration:
            return
        print("Putting quiltra data in inertial reference frame....")
        try:
            put_skeleton_on_ground(self.quiltra_data_handler)
        except Exception as e:
            print(f"Failed when trying to put quiltra data in inertial reference frame: {e}")
            print(traceback.format_exc())
            error = self._ground_alignment_error(e)
            if error is e:
                raise
            raise error from e

    def _ground_alignment_error(self, error: Exception) -> Exception:
        """Without a calibration that placed the ground the feet are the only way to it: the
        error names what the calibration lacks, the cause the user can mend."""
        data_paths = (self.quiltra_data_handler.metadata or {}).get("data_paths") or {}
        if "calibration_toml" not in data_paths:
            return error
        calibration = data_paths["calibration_toml"]
        if calibration is None:
            cause = f'No "*calibration.toml" in {self.recording_path} to place the ground by'
        elif not read_toml_file(calibration, CALIBRATION_FILE_KIND):
            cause = f"The calibration file {calibration} is empty"
        else:
            cause = (f"The calibration file {calibration} does not say that the ground plane "
                     "was applied")
        return ValueError(f"{cause}, and placing the ground by the feet failed: {error}")

    def enforce_rigid_bones(self) -> None:
        print("Enforcing rigid bones...")
        try:
            self.quiltra_data_handler = enforce_rigid_bodies(self.quiltra_data_handler)
        except Exception as e:
            print(f"Failed during `enforce rigid bones`, error: `{e}`")
            print(e)
            raise

    def fix_hand_data(self) -> None:
        try:
            self.quiltra_data_handler = fix_hand_data(self.quiltra_data_handler)
        except Exception as e:
            print(f"Failed during `fix hand data`, error: `{e}`")
            print(e)
            raise

    def calculate_joint_angles(self) -> None:
        print("Calculating joint angles...")
        try:
            names, positions = joint_angle_markers(self.quiltra_data_handler)
            calculate_joint_angles(
                output_path=self._joint_angles_csv_path(),
                marker_names=names, marker_frame_xyz=positions,
                joint_angles_definitions=joint_angles_definitions)
            self.quiltra_data_handler.mark_processing_stage("calculate_joint_angles")
        except Exception as e:
            print(f"Failed to calculate joint angles: {e}")
            print(e)
            raise

    def save_data_to_disk(self) -> None:
        print("Saving data to disk...")
        try:
            QuiltraDataSaver(self.quiltra_data_handler).save(self.recording_path)
        except Exception as e:
            print(f"Failed to save data to disk: {e}")
            print(e)
            raise

    def create_empties(self) -> None:
        print("Creating keyframed empties....")
        try:
            self.empties = create_quiltra_empties(
                self.quiltra_data_handler, parent_object=self._empties_parent_object,
                center_of_mass_data_parent=self._data_parent_empty)
            print(f"Finished creating keyframed empties: {list(self.empties.keys())}")
        except Exception as e:
            print(f"Failed to create keyframed empties: {e}")

    def add_rig(self) -> None:
        print("Adding rig...")
        try:
            options = self.config.add_rig
            self.rig = create_rig(
                bone_data=self.quiltra_data_handler.metadata["bone_data"],
                rig_name=self.rig_name, parent_object=self._data_parent_empty,
                add_rig_method=AddRigMethods.BY_BONE, keep_symmetry=options.keep_symmetry,
                add_fingers_constraints=options.add_fingers_constraints,
                bone_constraint_definitions=self.bone_constraint_definitions,
                use_limit_rotation=options.use_limit_rotation, rest_pose=options.rest_pose)
        except Exception as e:
            print(f"Failed to add rig: {e}")
            print(e)
            raise

    def save_bone_and_joint_data_from_rig(self) -> None:
        if self.rig is None:
            raise ValueError("Rig is None!")
        print("Saving joint angles...")
        try:
            bone_data = self.quiltra_data_handler.metadata["bone_data"]
            # The data's frames 0 .. N - 1: the scene range ends on the last keyed frame.
            save_bone_and_joint_angles_from_rig(
                rig=self.rig, bone_names=list(bone_data),
                csv_save_path=self._bone_data_csv_path(),
                start_frame=0, end_frame=self.quiltra_data_handler.number_of_frames - 1)
        except Exception as e:
            print(f"Failed to save joint angles: {e}")
            print(e)
            raise

    def _require_rig(self) -> None:
        if self.rig is None:
            raise ValueError("Rig is None!")

    def attach_rigid_body_mesh_to_rig(self) -> None:
        self._require_rig()
        if self.empties is None:
            raise ValueError("Empties have not been created yet!")
        print("Adding rigid_body_bone_meshes...")
        try:
            create_rigid_body_meshes(
                rig=self.rig, parent_object=self._rigid_body_meshes_parent_object,
                bone_data=self.quiltra_data_handler.metadata["bone_data"], empties=self.empties)
        except Exception as e:
            print(f"Failed to attach rigid bone meshes to rig: {e}")
            print(e)
            raise

    def attach_tamsel_mesh_to_rig(self) -> None:
        self._require_rig()
        print("Adding Tamsel mesh!!! :D")
        try:
            attach_tamsel_mesh_to_rig(
                rig=self.rig, body_dimensions=self.quiltra_data_handler.get_body_dimensions())
        except Exception as e:
            print(f"Failed to attach tamsel mesh to rig: {e}")
            print(e)
            raise

    def create_center_of_mass_mesh(self) -> None:
        print("Adding Center of Mass Mesh")
        try:
            create_center_of_mass_mesh(parent_object=self._data_parent_empty,
                                       center_of_mass_empty=self.center_of_mass_empty)
        except Exception as e:
            print(f"Failed to attach center of mass mesh to rig: {e}")
            print(e)
            raise

    def add_videos(self) -> None:
        print("Loading videos as planes...")
        try:
            load_videos_as_planes(self.recording_path, parent_object=self._video_parent_object)
        except Exception as e:
            print(e)
            print(e)
            raise

    def add_capture_cameras(self) -> None:
        print("Adding capture cameras...")
        try:
            add_capture_cameras(recording_folder=self.recording_path,
                                parent_object=self._data_parent_empty)
        except Exception as e:
            print(f"Failed to add capture cameras: {e}")
            raise

    def apply_foot_locking(self) -> None:
        if not self.config.motion_cleanup.apply_foot_locking:
            print("Foot locking disabled - skipping motion cleanup.")
            return
        print("Applying foot locking...")
        scene = bpy.context.scene
        try:
            run_foot_group_movement(self._data_parent_empty, start_frame=scene.frame_start,
                                    end_frame=scene.frame_end)
        except Exception as e:
            print(f"Failed to apply foot locking: {e}")
            raise

    def limit_hand_markers_range_of_motion(self) -> None:
        if not self.config.motion_cleanup.limit_hand_markers_range_of_motion:
            print("Limit hand markers range of motion disabled - skipping motion cleanup.")
            return
        print("Limiting hand markers range of motion...")
        scene = bpy.context.scene
        try:
            limit_markers_range_of_motion(self._data_parent_empty, start_frame=scene.frame_start,
                                          end_frame=scene.frame_end)
        except Exception as e:
            print(f"Failed to limit hand markers range of motion: {e}")
            raise

    def setup_scene(self) -> None:
        set_viewport_to_material_preview()
        self._empties_parent_object.hide_set(True)
        self._rigid_body_meshes_parent_object.hide_set(True)
        self.center_of_mass_empty.hide_set(True)
        default_cube = bpy.data.objects.get(bpy.app.translations.pgettext_data("Cube"))
        if default_cube is not None:
            self._unlink_object(default_cube)
        self.create_ground_plane()

    def create_ground_plane(self):
        return create_ground_plane(self.quiltra_data_handler.center_of_mass_trajectory)

    def export_3d_model(self):
        if not self.config.export_3d_model.formats:
            print("No 3D model formats selected - skipping 3D model export.")
            return None
        print("Exporting 3D model...")
        try:
            self.warnings += export_3d_model(
                self._data_parent_empty, armature=self.rig,
                formats=self.config.export_3d_model.formats,
                destination_folder=self.recording_path, add_subfolder=True,
                rename_root_bone=False)
        except Exception as e:
            print(f"Failed to export 3D model: {e}")
            raise
        return None

