"""Enum items of the interface's settings, as (key, label, description) triples. No bpy here."""

from __future__ import annotations

from typing import Iterable, List, Tuple

from ...data_models.joint_angles.joint_angle_definitions import JOINT_ANGLE_NAMES, joint_angles
from ...data_models.model_export.target_skeletons import TARGET_LABELS

EnumItem = Tuple[str, str, str]

ARMATURE_ORIGIN_ITEM = "Armature_origin"
CENTER_OF_MASS_Z_ITEM: EnumItem = ("com#center_of_mass_z", "Center of Mass: Z Position", "")


def _title(name: str) -> str:
    return " ".join(word.capitalize() for word in name.split("_"))


def parameter_label(angle_name: str) -> str:
    """"Angle: " and the name's words, the last two joined by "/" from three words on."""
    words = [word.capitalize() for word in angle_name.split("_")]
    if len(words) >= 3:
        words[-2:] = [f"{words[-2]}/{words[-1]}"]
    return "Angle: " + " ".join(words)


def joint_angle_parameter_items() -> List[EnumItem]:
    """The 23 joint angles in table order, keyed "angle#<name>"."""
    return [(f"angle#{name}", parameter_label(name), "") for name in JOINT_ANGLE_NAMES]


def time_series_parameter_items() -> List[EnumItem]:
    return joint_angle_parameter_items() + [CENTER_OF_MASS_Z_ITEM]


def joint_angle_items() -> List[EnumItem]:
    """"all", one item per segment (in order of first appearance), then every angle."""
    items: List[EnumItem] = [("all", "All", "")]
    segments = dict.fromkeys(angle["segment"] for angle in joint_angles.values())
    items += [(f"segment#{segment}", f"Segment: {_title(segment)}", "") for segment in segments]
    items += [(name, _title(name), "") for name in JOINT_ANGLE_NAMES]
    return items


def joint_angle_names_for_choice(choice: str) -> List[str]:
    """The angles an `joint_angle` choice stands for: all, one segment's, or the one named."""
    if choice == "all":
        return list(JOINT_ANGLE_NAMES)
    if "segment" in choice:
        segment = choice.split("#", 1)[1]
        return [name for name, angle in joint_angles.items() if angle["segment"] == segment]
    return [choice]


def root_bone_items(bone_names: Iterable[str]) -> List[EnumItem]:
    """"root" and "pelvis" go to the front as they come; "Armature_origin" is second when
    either exists, else first."""
    ordered: List[str] = []
    for name in bone_names:
        if name in ("root", "pelvis"):
            ordered.insert(0, name)
        else:
            ordered.append(name)
    has_root = bool(ordered) and ordered[0] in ("root", "pelvis")
    ordered.insert(1 if has_root else 0, ARMATURE_ORIGIN_ITEM)
    return [(name, name, "") for name in ordered]


def labelled(keys_and_labels: Iterable[Tuple[str, str]], describe: bool = False) -> List[EnumItem]:
    """Items from (key, label) pairs; with describe the label is the description too."""
    return [(key, label, label if describe else "") for key, label in keys_and_labels]


def same_label(keys: Iterable[str]) -> List[EnumItem]:
    return [(key, key, "") for key in keys]


_SIDE_MARKERS = ("Shoulder", "Elbow", "Wrist", "Hip", "Knee", "Ankle", "Heel", "Foot Index")

MOTION_PATH_TARGET_ITEMS = labelled(
    [("center_of_mass_mesh", "Center of Mass"), ("head_center", "Head Center"),
     ("neck_center", "Neck Center"), ("hips_center", "Hips Center")]
    + [(f"{side.lower()}_{marker.lower().replace(' ', '_')}", f"{side} {marker}")
       for side in ("Left", "Right") for marker in _SIDE_MARKERS])

JOINT_ANGLE_TEXT_ORIENTATION_ITEMS = labelled(
    [("rotation_plane_normal", "Rotation Plane Normal")]
    + [(f"global_{sign}{axis}", f"Global {sign.upper()}{axis.upper()}")
       for sign in ("", "-") for axis in "xyz"])

VIEWPORT_POSITION_ITEMS = labelled([("HORIZONTALLY_ALIGNED", "Horizontally Aligned"),
                                    ("VERTICALLY_ALIGNED", "Vertically Aligned"),
                                    ("CUSTOM", "Custom")])

MODEL_FORMAT_ITEMS = labelled([("fbx", "FBX"), ("bvh", "BVH")], describe=True)
BONES_NAMING_ITEMS = labelled(list(TARGET_LABELS.items()), describe=True)
PRIMARY_BONE_AXIS_ITEMS = labelled([(a, a) for a in ("Y", "X", "Z", "-X", "-Y", "-Z")],
                                   describe=True)
SECONDARY_BONE_AXIS_ITEMS = labelled([(a, a) for a in ("X", "Y", "Z", "-X", "-Y", "-Z")],
                                     describe=True)

EXPORT_PROFILE_ITEMS = labelled([("showcase", "Showcase"), ("debug", "Debug"),
                                 ("scientific", "Scientific"), ("multiview", "Multiview"),
                                 ("custom", "Custom")])
VIDEO_VIEWS = ("front", "left", "right", "top")

FOOT_LOCKING_METHOD_ITEMS = labelled([("foot_group_movement", "Foot Group Movement")])
TARGET_FOOT_ITEMS = labelled([("both_feet", "Both Feet"), ("left_foot", "Left Foot"),
                              ("right_foot", "Right Foot")])
HAND_LOCKED_TRACK_ITEMS = same_label(["hand_index_finger_mcp", "index", "hand_thumb_cmc"])
HAND_DAMPED_TRACK_ITEMS = same_label(["hand_middle_finger_mcp", "hand_middle"])

AXIS_CONVENTION_ITEMS = {
    "x": same_label(["x", "y", "z", "-x", "-y", "-z"]),
    "y": same_label(["y", "x", "z", "-x", "-y", "-z"]),
    "z": same_label(["z", "x", "y", "-x", "-y", "-z"]),
}
ROTATION_MIXMODE_ITEMS = labelled([("OFFSET", "Offset (Legacy)"), ("REPLACE", "Replace"),
                                   ("ADD", "Add"), ("BEFORE", "Before Original"),
                                   ("AFTER", "After Original")])
TARGET_SPACE_ITEMS = labelled([("LOCAL", "Local Space"), ("WORLD", "World Space"),
                               ("CUSTOM", "Custom Space"), ("POSE", "Pose Space"),
                               ("LOCAL_WITH_PARENT", "Local With Parent"),
                               ("LOCAL_OWNER_ORIENT", "Local Space (Owner Orientation)")])
OWNER_SPACE_ITEMS = TARGET_SPACE_ITEMS[:5]
