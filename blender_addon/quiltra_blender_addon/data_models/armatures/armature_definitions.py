"""The rig's armature table: 63 bones in creation order, each with its parent and attachment.

Plain data, never changed at run time. Lengths are metres.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict

ROOT_BONE_NAME = "root_bone"
QUILTRA_ARMATURE = "armature_quiltra"

# Hand chains of one side: (bone stem, parent stem, connected, parent end) in creation order.
_HAND_CHAINS = [("thumb.carpal", "hand", False, "head"), ("thumb.01", "thumb.carpal", True, "tail"),
                ("thumb.02", "thumb.01", True, "tail"), ("thumb.03", "thumb.02", True, "tail")]
for _palm, _finger in (("palm.01", "f_index"), ("palm.02", "f_middle"), ("palm.03", "f_ring"),
                       ("palm.04", "f_pinky")):
    _HAND_CHAINS += [(_palm, "hand", False, "head"), (f"{_finger}.01", _palm, True, "tail"),
                     (f"{_finger}.02", f"{_finger}.01", True, "tail"),
                     (f"{_finger}.03", f"{_finger}.02", True, "tail")]


@dataclass(frozen=True)
class ArmatureBoneInfo:
    parent_bone: str
    connected: bool = True
    parent_position: str = "tail"  # the bone's head sits at this end of its parent
    default_length: float = 0.0


def _build_armature() -> Dict[str, ArmatureBoneInfo]:
    bones = {
        "pelvis": ArmatureBoneInfo(ROOT_BONE_NAME, connected=False, parent_position="head",
                                   default_length=0.05),
        "pelvis.R": ArmatureBoneInfo("pelvis", connected=False, parent_position="head"),
        "pelvis.L": ArmatureBoneInfo("pelvis", connected=False, parent_position="head"),
        "spine": ArmatureBoneInfo("pelvis", connected=False, parent_position="head"),
        "spine.001": ArmatureBoneInfo("spine"),
        "neck": ArmatureBoneInfo("spine.001"),
        "face": ArmatureBoneInfo("neck", default_length=0.1),
    }
    # Sided rows: (stem, parent stem or unsided parent, connected, parent end).
    sided = ([("shoulder", "spine.001", True, "tail"), ("upper_arm", "shoulder", True, "tail"),
              ("forearm", "upper_arm", True, "tail"), ("hand", "forearm", True, "tail")]
             + _HAND_CHAINS
             + [("thigh", "pelvis", True, "tail"), ("shin", "thigh", True, "tail"),
                ("foot", "shin", True, "tail"), ("heel.02", "shin", True, "tail")])
    for stem, parent, connected, parent_position in sided:
        for side in ("R", "L"):
            parent_name = parent if parent == "spine.001" else f"{parent}.{side}"
            bones[f"{stem}.{side}"] = ArmatureBoneInfo(parent_name, connected=connected,
                                                       parent_position=parent_position)
    return bones


armature_quiltra: Dict[str, ArmatureBoneInfo] = _build_armature()

# Armature id -> own bone name -> that armature's bone name.
bone_name_map: Dict[str, Dict[str, str]] = {
    QUILTRA_ARMATURE: {name: name for name in armature_quiltra},
}


class ArmatureType:
    """The armature tables; a receiver compares the table it got with these members."""
    QUILTRA = armature_quiltra


def armature_id(armature_definition) -> str:
    if armature_definition == ArmatureType.QUILTRA:
        return QUILTRA_ARMATURE
    raise ValueError("Invalid armature name")
