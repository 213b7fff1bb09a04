"""Which descendant of a data parent a motion path belongs to (no bpy)."""

from __future__ import annotations

import re
from typing import Iterable, Optional

from ..motion_cleanup.marker_table import find_marker


def find_target_name(names: Iterable[str], data_object_basename: str) -> Optional[str]:
    """The first name that is the base name itself (Blender may have suffixed it), else the first
    that contains a match of it as a pattern; None when neither exists. The exact name comes
    first so that "left_hip" never picks "angle#left_hip_extension_flexion"."""
    names = list(names)
    exact = find_marker(names, data_object_basename)
    if exact is not None:
        return exact
    pattern = re.compile(data_object_basename)
    return next((name for name in names if pattern.search(name)), None)
