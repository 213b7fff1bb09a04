"""One Blender camera per calibrated capture camera, showing its synchronised video."""

from __future__ import annotations

import math
from pathlib import Path

import bpy
from mathutils import Matrix, Quaternion

from ...data_models.recording_data.quiltra_data import (CALIBRATION_FILE_KIND,
                                                        _find_calibration_toml,
                                                        read_groundplane_flag)
from ...utilities.input_files import DamagedInputError
from ...utilities.toml_reader import read_toml_file
from .video_files import (CAMERA_FIELDS, DEFAULT_SENSOR_WIDTH, SYNCHRONIZED_VIDEOS_FOLDER_NAME,
                          _extract_camera_index, camera_entries, camera_videos, focal_length_mm,
                          get_video_paths)

CAPTURE_CAMERAS_PARENT_NAME = "capture_cameras_parent"
CAPTURE_CAMERA_SCALE = 0.3
MILLIMETRES_PER_METRE = 1000.0
# The calibration's camera looks along +Z with image y down; Blender's along -Z with y up.
_CALIBRATION_TO_BLENDER_CAMERA = Quaternion((1.0, 0.0, 0.0), math.pi)


def _movie_clip(path: str):
    """The video as a movie clip, or None when Blender cannot read frames from it."""
    try:
        clip = bpy.data.movieclips.load(path)
    except RuntimeError:
        return None
    if clip.frame_duration < 1:
        bpy.data.movieclips.remove(clip)
        return None
    return clip


def _show_background(camera, clip) -> None:
    background = camera.data.background_images.new()
    background.source = "MOVIE_CLIP"
    background.clip = clip
    background.alpha = 1.0
    clip.frame_offset = 1
    camera.data.show_background_images = True


def _report_left_out_tables(calibration: dict, path: Path) -> None:
    """A table without all of a camera's fields is no camera (the form other calibration tools
    write has no world pose): it is left out with a line naming the file and the table."""
    for key, table in calibration.items():
        if key == "metadata" or not isinstance(table, dict):
            continue
        missing = [name for name in CAMERA_FIELDS if name not in table]
        if missing:
            print(f"The calibration file {path} has no {', '.join(missing)} in table {key}: "
                  "it is left out as a camera")


def _placement(key: str, entry: dict, path: Path):
    """(location in metres, rotation, lens in mm, image size) of a camera; values that cannot
    give them fail naming the file and the camera."""
    try:
        location = [float(value) / MILLIMETRES_PER_METRE for value in entry["world_position"]]
        orientation = Matrix([[float(value) for value in row]
                              for row in entry["world_orientation"]])
        width, height = (int(value) for value in entry["size"])
        if len(location) != 3 or len(orientation) != 3 or len(orientation.col) != 3:
            raise ValueError("a position of 3 values and an orientation of 3 x 3 are needed")
        rotation = orientation.to_quaternion() @ _CALIBRATION_TO_BLENDER_CAMERA
        lens = focal_length_mm(entry["matrix"], entry["size"])
    except (TypeError, ValueError, IndexError, ZeroDivisionError) as e:
        raise DamagedInputError(CALIBRATION_FILE_KIND, path,
                                f"has an unusable camera {key}: {e}") from e
    return location, rotation, lens, (width, height)


def add_capture_cameras(recording_folder, parent_object=None) -> None:
    """Cameras of the recording's calibration file, only when its ground plane was applied.

    `parent_object` is the loading controller's data parent. A camera without a readable video
    gets no background and a warning line; the load goes on.
    """
    calibration_path = _find_calibration_toml(Path(recording_folder))
    if calibration_path is None:
        print("No calibration file found in the recording folder")
        return
    calibration = read_toml_file(calibration_path, CALIBRATION_FILE_KIND)
    if read_groundplane_flag(str(calibration_path)) is not True:
        print("Groundplane calibration has not been applied")
        return
    _report_left_out_tables(calibration, calibration_path)
    entries = camera_entries(calibration)
    if not entries:
        print("No cameras found in calibration file")
        return
    print(f"Found {len(entries)} cameras: {[key for key, _ in entries]}")
    placements = {key: _placement(key, entry, calibration_path) for key, entry in entries}

    bpy.ops.object.empty_add(type="ARROWS", location=(0.0, 0.0, 0.0))
    cameras_parent = bpy.context.active_object
    cameras_parent.name = CAPTURE_CAMERAS_PARENT_NAME
    cameras_parent.parent = parent_object
    cameras_parent.hide_set(True)

    width, height = placements[entries[0][0]][3]
    bpy.context.scene.render.resolution_x = width
    bpy.context.scene.render.resolution_y = height

    video_folder = Path(recording_folder) / SYNCHRONIZED_VIDEOS_FOLDER_NAME
    video_paths = get_video_paths(video_folder) if video_folder.is_dir() else []
    videos = camera_videos([key for key, _ in entries], video_paths)
    for key, _ in entries:
        location, rotation, lens, _ = placements[key]
        bpy.ops.object.camera_add(location=location)
        camera = bpy.context.active_object
        camera.rotation_mode = "QUATERNION"
        camera.rotation_quaternion = rotation
        camera.data.sensor_width = DEFAULT_SENSOR_WIDTH
        camera.data.lens_unit = "MILLIMETERS"
        camera.data.lens = lens
        camera.name = f"Capture_{key}"
        camera.show_name = True
        camera.scale = (CAPTURE_CAMERA_SCALE,) * 3
        camera.parent = cameras_parent
        if videos[key] is None:
            print(f"Warning: No synchronized video found for camera {key} "
                  f"(index {_extract_camera_index(key)})")
            continue
        clip = _movie_clip(videos[key])
        if clip is None:
            print(f"Warning: Could not open the synchronized video {videos[key]} for camera "
                  f"{key}")
            continue
        _show_background(camera, clip)
