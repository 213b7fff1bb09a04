"""A small BVH reader and forward kinematics in numpy, for checking exported files.

Channels of a joint: optional X/Y/Z position (the joint's translation from its parent, in the
parent's frame, replacing the offset), then three rotations applied in the listed order
(intrinsic: the matrix is the product in channel order), in degrees.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np


@dataclass
class Joint:
    name: str
    parent: Optional[str]
    offset: np.ndarray
    channels: List[str]
    first_channel: int = 0
    end_site: Optional[np.ndarray] = None


@dataclass
class Bvh:
    joints: Dict[str, Joint] = field(default_factory=dict)
    frames: int = 0
    frame_time: float = 0.0
    motion: np.ndarray = field(default_factory=lambda: np.empty((0, 0)))

    def channel_values(self, frame: int, joint: str) -> Dict[str, float]:
        entry = self.joints[joint]
        values = self.motion[frame, entry.first_channel:entry.first_channel + len(entry.channels)]
        return dict(zip(entry.channels, values))

    def global_positions(self, frame: int, rest: bool = False) -> Dict[str, np.ndarray]:
        """Each joint's position; `rest` takes no channel values (the hierarchy's offsets)."""
        transforms = self.global_transforms(frame, rest)
        return {name: position for name, (position, _) in transforms.items()}

    def global_transforms(self, frame: int, rest: bool = False):
        """Each joint's (position, rotation): the rotation turns the file's rest pose, in which
        every joint is unrotated, into the frame's."""
        transforms = {}
        for name, joint in self.joints.items():  # parents come first in a BVH file
            values = {} if rest else self.channel_values(frame, name)
            translation = joint.offset.copy()
            if all(axis in values for axis in ("Xposition", "Yposition", "Zposition")):
                translation = np.array([values["Xposition"], values["Yposition"],
                                        values["Zposition"]])
            local = np.eye(3)
            for channel in joint.channels:
                if channel.endswith("rotation") and channel in values:
                    local = local @ _axis_rotation(channel[0], values[channel])
            if joint.parent is None:
                transforms[name] = (translation, local)
            else:
                parent_position, parent_rotation = transforms[joint.parent]
                transforms[name] = (parent_position + parent_rotation @ translation,
                                    parent_rotation @ local)
        return transforms


def _axis_rotation(axis: str, degrees: float) -> np.ndarray:
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    if axis == "X":
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == "Y":
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def read_bvh(path) -> Bvh:
    tokens = Path(path).read_text().split()
    bvh = Bvh()
    stack: List[Optional[str]] = []
    position = 0
    channel_count = 0
    pending: Optional[str] = None
    while position < len(tokens):
        token = tokens[position]
        if token in ("ROOT", "JOINT"):
            pending = tokens[position + 1]
            position += 2
        elif token == "End":  # End Site
            pending = "<end>"
            position += 2
        elif token == "{":
            stack.append(pending)
            position += 1
        elif token == "}":
            stack.pop()
            position += 1
        elif token == "OFFSET":
            offset = np.array([float(value) for value in tokens[position + 1:position + 4]])
            name = stack[-1]
            if name == "<end>":
                bvh.joints[stack[-2]].end_site = offset
            else:
                parents = [entry for entry in stack[:-1] if entry != "<end>"]
                bvh.joints[name] = Joint(name, parents[-1] if parents else None, offset, [])
            position += 4
        elif token == "CHANNELS":
            count = int(tokens[position + 1])
            joint = bvh.joints[stack[-1]]
            joint.channels = tokens[position + 2:position + 2 + count]
            joint.first_channel = channel_count
            channel_count += count
            position += 2 + count
        elif token == "MOTION":
            bvh.frames = int(tokens[position + 2])
            bvh.frame_time = float(tokens[position + 5])
            values = np.array([float(value) for value in tokens[position + 6:]])
            bvh.motion = values.reshape(bvh.frames, channel_count)
            break
        else:
            position += 1
    return bvh
