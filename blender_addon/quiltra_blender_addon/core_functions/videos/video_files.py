"""Recording videos and capture-camera calibration entries (no bpy)."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

ANNOTATED_VIDEOS_FOLDER_NAME = "annotated_videos"
SYNCHRONIZED_VIDEOS_FOLDER_NAME = "synchronized_videos"
# Every container a recording's videos come in, in any letter case.
VIDEO_EXTENSIONS = (".mp4", ".avi", ".mkv", ".mov", ".webm")
DEFAULT_SENSOR_WIDTH = 36.0
CAMERA_FIELDS = ("size", "matrix", "world_position", "world_orientation")
# <recording name>.id-<camera id>.idx-<camera index>.<extension>; the id holds no ".".
_CANONICAL_VIDEO_NAME = re.compile(r"^.+\.id-(?P<camera_id>[^.]+)\.idx-\d+\.[^.]+$")


def get_video_paths(path_to_video_folder: Union[str, Path]) -> List[str]:
    """The video files directly in the folder, sorted by name."""
    print(f"Searching for videos in {path_to_video_folder}")
    folder = Path(path_to_video_folder)
    return sorted(str(path) for path in folder.iterdir()
                  if path.is_file() and path.suffix.lower() in VIDEO_EXTENSIONS)


def plane_video_folder(recording_path: Union[str, Path]) -> Optional[Path]:
    """The annotated videos when there are, else the synchronised ones; None with neither."""
    for name in (ANNOTATED_VIDEOS_FOLDER_NAME, SYNCHRONIZED_VIDEOS_FOLDER_NAME):
        folder = Path(recording_path) / name
        if folder.is_dir():
            return folder
    return None


def camera_id_of_video(path: Union[str, Path]) -> Optional[str]:
    match = _CANONICAL_VIDEO_NAME.match(Path(path).name)
    return match.group("camera_id") if match else None


def pre_4_2_plane_location(index: int, count: int, video_location_scale: float = 4,
                           video_size_scale: float = 5) -> Tuple[float, float, float]:
    """Planes in a row in front of the capture volume: three give x -4.0, 0.4 and 4.8."""
    mean_index = (count - 1) / 2.0
    return ((index * 1.1 - mean_index) * video_location_scale, float(video_location_scale),
            video_size_scale * 0.6)


def _is_camera_entry(key, value) -> bool:
    return key != "metadata" and isinstance(value, dict) and all(
        name in value for name in CAMERA_FIELDS)


def _extract_camera_index(key: str) -> int:
    """The index a camera key stands for ("1" -> 0, "cam_1" -> 1, "cam1" -> 0)."""
    if key.isdigit():
        return max(int(key) - 1, 0)
    parts = key.split("_")
    if len(parts) >= 2 and parts[-1].isdigit():
        return int(parts[-1])
    if parts[0].isdigit():
        return max(int(parts[0]) - 1, 0)
    digits = re.search(r"\d+", key)
    if digits:
        return max(int(digits.group()) - 1, 0)
    return 0


def camera_entries(calibration: dict) -> List[Tuple[str, dict]]:
    """The camera tables in file order, sorted stably by camera index."""
    entries = [(key, value) for key, value in calibration.items() if _is_camera_entry(key, value)]
    return sorted(entries, key=lambda entry: _extract_camera_index(entry[0]))


def focal_length_mm(matrix: Sequence[Sequence[float]], size: Sequence[float]) -> float:
    """fx on a 36 mm wide sensor: fx = 1400 px at 1280 x 720 gives 39.375 mm."""
    return float(matrix[0][0]) * DEFAULT_SENSOR_WIDTH / max(float(size[0]), float(size[1]))


def camera_videos(camera_keys: Sequence[str], video_paths: Sequence[str]
                  ) -> Dict[str, Optional[str]]:
    """Each camera's background video: the one whose name carries the camera's id, else the one
    at the camera's index in the sorted list (None when the list is shorter)."""
    by_id = {}
    for path in video_paths:
        by_id.setdefault(camera_id_of_video(path), path)
    videos = {}
    for key in camera_keys:
        index = _extract_camera_index(key)
        videos[key] = by_id.get(key) or (video_paths[index] if index < len(video_paths) else None)
    return videos
