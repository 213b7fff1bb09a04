"""What the model export changes, recorded before and put back afterwards: the marker keys, the
rig's bones, constraints and curve paths, the rig's constraints switched off on the start frame,
and the mascot mesh's vertices, groups and binding (Armature modifiers and parent).

Every record is taken in object mode and restored in object mode (edit mode in between for the
bones). Bone names are compared as they were when recorded: renamed bones are renamed back first
by the caller.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import bpy
import numpy as np

from ...utilities.selection import deselect_all, to_object_mode
from ..empties.fcurves import (get_fcurves_from_object_action, new_curve_owner,
                               refresh_animation, write_keyframe_points)
from ..rig.bone_constraints import influence_path

_KEY_VECTORS = ("co", "handle_left", "handle_right")
_KEY_ENUMS = ("interpolation", "handle_left_type", "handle_right_type")


# Marker keys ------------------------------------------------------------------------------------

@dataclass
class _CurveKeys:
    data_path: str
    index: int
    arrays: Dict[str, np.ndarray]


@dataclass
class MarkerKeys:
    """Every animation key and the location of each marker empty."""
    markers: list
    curves: Dict[str, Optional[List[_CurveKeys]]] = field(default_factory=dict)
    locations: Dict[str, tuple] = field(default_factory=dict)

    @classmethod
    def record(cls, markers) -> "MarkerKeys":
        state = cls(list(markers))
        for marker in state.markers:
            state.locations[marker.name] = tuple(marker.location)
            fcurves = get_fcurves_from_object_action(marker)
            state.curves[marker.name] = (
                None if fcurves is None
                else [_CurveKeys(curve.data_path, curve.array_index, _read_points(curve))
                      for curve in fcurves])
        return state

    def restore(self) -> None:
        for marker in self.markers:
            recorded = self.curves[marker.name]
            fcurves = get_fcurves_from_object_action(marker)
            if recorded is None:
                if marker.animation_data is not None:
                    marker.animation_data.action = None
            elif fcurves is not None:
                by_key = {(curve.data_path, curve.index): curve for curve in recorded}
                for curve in list(fcurves):
                    keys = by_key.get((curve.data_path, curve.array_index))
                    if keys is None:
                        fcurves.remove(curve)
                    else:
                        _write_points(curve, keys.arrays)
            marker.location = self.locations[marker.name]
        refresh_animation()


def _read_points(curve) -> Dict[str, np.ndarray]:
    points = curve.keyframe_points
    arrays = {}
    for name in _KEY_VECTORS:
        arrays[name] = np.empty(2 * len(points), dtype=np.float32)
        points.foreach_get(name, arrays[name])
    for name in _KEY_ENUMS:
        arrays[name] = np.empty(len(points), dtype=np.int32)
        points.foreach_get(name, arrays[name])
    return arrays


def _write_points(curve, arrays: Dict[str, np.ndarray]) -> None:
    """The recorded points back: keys added since are removed, every value rewritten."""
    points = curve.keyframe_points
    count = len(arrays["interpolation"])
    recorded_frames = set(arrays["co"][0::2].tolist())
    while len(points) > count:
        added = next((point for point in points if point.co[0] not in recorded_frames), None)
        if added is None:
            break
        points.remove(added, fast=True)
    if len(points) != count:
        points.clear()
        points.add(count)
    write_keyframe_points(curve, arrays)


# Rig at rest on the start frame ----------------------------------------------------------------

@dataclass
class RestFrameKeys:
    """Every constraint of the rig keyed off on one frame, so that the rig stands in its rest pose
    there whatever its markers: markers placed on the rest bones cannot satisfy every constraint
    (a track aimed at the head of a bone the rig lacks, a target rest pose whose hand bones leave
    the markers' table), a constraint that is off can. The next frame keeps the constraint's own
    influence, so later frames are as before.

    Influence curves that existed are recorded and written back; curves added are removed, with
    the influence they animated set back to its value.
    """
    armature: object
    recorded: List[tuple] = field(default_factory=list)  # (curve, points)
    added: List[tuple] = field(default_factory=list)  # (curve, static influence)
    # A rig without curves of its own gets a temporary action in place of the one it had.
    new_action: object = None
    previous_action: object = None

    @classmethod
    def key(cls, armature, frame: int) -> "RestFrameKeys":
        state = cls(armature)
        fcurves = get_fcurves_from_object_action(armature)
        if fcurves is None:
            animation_data = armature.animation_data_create()
            state.previous_action = animation_data.action
            state.new_action = bpy.data.actions.new(f"{armature.name}_rest_frame")
            animation_data.action = state.new_action
            fcurves = new_curve_owner(state.new_action, armature, armature.name).fcurves
        for pose_bone in armature.pose.bones:
            for constraint in pose_bone.constraints:
                data_path = influence_path(pose_bone.name, constraint.name)
                curve = fcurves.find(data_path, index=0)
                if curve is None:
                    curve = fcurves.new(data_path, index=0)
                    state.added.append((curve, constraint.influence))
                    next_value = constraint.influence
                else:
                    state.recorded.append((curve, _read_points(curve)))
                    next_value = curve.evaluate(frame + 1)
                # Keys inserted one by one tag their action themselves.
                curve.keyframe_points.insert(frame + 1, next_value)
                curve.keyframe_points.insert(frame, 0.0).interpolation = "CONSTANT"
        refresh_animation()
        return state

    def restore(self) -> None:
        """Before the bones are renamed back: an added curve's path names its constraint."""
        for curve, points in self.recorded:
            _write_points(curve, points)
        fcurves = get_fcurves_from_object_action(self.armature)
        for curve, influence in self.added:
            constraint = self.armature.path_resolve(curve.data_path.rsplit(".", 1)[0])
            fcurves.remove(curve)
            constraint.influence = influence
        if self.new_action is not None:
            self.armature.animation_data.action = self.previous_action
            bpy.data.actions.remove(self.new_action)
        refresh_animation()


# Rig ---------------------------------------------------------------------------------------------

def _settings(struct) -> Dict[str, object]:
    """Every setting of a constraint or modifier that can be written back."""
    values = {}
    for prop in struct.bl_rna.properties:
        if prop.is_readonly or prop.identifier in ("rna_type", "type") or prop.type == "COLLECTION":
            continue
        value = getattr(struct, prop.identifier)
        values[prop.identifier] = tuple(value) if hasattr(value, "__len__") and not isinstance(
            value, str) else value
    return values


def _write_settings(struct, values: Dict[str, object]) -> None:
    for identifier, value in values.items():
        try:
            setattr(struct, identifier, value)
        except (AttributeError, TypeError, ValueError):
            pass  # a setting this kind of struct accepts only in other states keeps its value


def _animation_curves(obj) -> list:
    """The object's action curves and drivers."""
    curves = list(get_fcurves_from_object_action(obj) or [])
    if obj.animation_data is not None:
        curves += list(obj.animation_data.drivers)
    return curves


@dataclass
class RigState:
    """A copy of the armature data (every bone, in its order), every pose bone's constraint
    stack with all its settings, and the data path of each curve and driver of the rig.

    The copy is put back whole: a bone deleted and made again in edit mode would otherwise move
    to the end of the bone list, and with it of every file written later. Renaming a bone renames
    the paths of its curves, but a bone renamed while deleted (a thumb.carpal under a target's
    rest pose) renames none: the paths are put back as recorded, so that each names its bone.
    """
    armature: object
    data: object
    constraints: Dict[str, List[tuple]]
    curve_paths: Dict[int, str]  # by the curve's address

    @classmethod
    def record(cls, armature) -> "RigState":
        to_object_mode()
        constraints = {pose_bone.name: [(c.type, _settings(c))
                                        for c in pose_bone.constraints]
                       for pose_bone in armature.pose.bones}
        return cls(armature, armature.data.copy(), constraints,
                   {curve.as_pointer(): curve.data_path
                    for curve in _animation_curves(armature)})

    def restore(self) -> None:
        armature = self.armature
        to_object_mode()
        deselect_all()
        changed = armature.data
        if changed != self.data:
            name = changed.name
            # Every object sharing the rig's data (a linked duplicate) gets the copy as well.
            for obj in bpy.data.objects:
                if obj.data == changed:
                    obj.data = self.data
            bpy.data.armatures.remove(changed)
            self.data.name = name
        # Leaving edit mode rebuilds the pose channels from the bones, in their order.
        bpy.context.view_layer.objects.active = armature
        bpy.ops.object.mode_set(mode="EDIT")
        bpy.ops.object.mode_set(mode="OBJECT")
        for name, stack in self.constraints.items():
            _restore_constraints(armature.pose.bones[name], stack)
        for curve in _animation_curves(armature):
            path = self.curve_paths.get(curve.as_pointer())
            if path is not None and curve.data_path != path:
                curve.data_path = path

    def discard(self) -> None:
        """Keeps the rig as it is now and drops the recorded copy."""
        if self.data != self.armature.data:
            bpy.data.armatures.remove(self.data)


def _restore_constraints(pose_bone, stack: List[tuple]) -> None:
    constraints = pose_bone.constraints
    names = [properties["name"] for _, properties in stack]
    for constraint in list(constraints):
        if constraint.name not in names:
            constraints.remove(constraint)
    for index, (kind, properties) in enumerate(stack):
        constraint = constraints.get(properties["name"])
        if constraint is None or constraint.type != kind:
            if constraint is not None:
                constraints.remove(constraint)
            constraint = constraints.new(kind)
        current = list(constraints).index(constraint)
        if current != index:
            constraints.move(current, index)
        _write_settings(constraint, properties)


# Mascot mesh ------------------------------------------------------------------------------------

@dataclass
class MeshState:
    """Vertex positions, vertex-group names (by index: renamed bones rename their groups) and the
    binding of a mesh bound to the rig: its Armature modifiers with every setting, and its
    parent. The export touches no other modifier, so none is put back: the user's modifiers and
    their data (multires levels and sculpt, a bound smooth, node-group inputs) stay the very
    ones they were. Everything is read and written through the data, so hidden meshes are put
    back as well."""
    mesh_object: object
    positions: np.ndarray
    group_names: List[str]
    modifier_names: List[str]
    armature_modifiers: Dict[str, Dict[str, object]]
    parent: tuple

    @classmethod
    def record(cls, mesh_object) -> "MeshState":
        vertices = mesh_object.data.vertices
        positions = np.empty(3 * len(vertices), dtype=np.float32)
        vertices.foreach_get("co", positions)
        modifiers = mesh_object.modifiers
        return cls(mesh_object, positions, [group.name for group in mesh_object.vertex_groups],
                   [modifier.name for modifier in modifiers],
                   {modifier.name: _settings(modifier) for modifier in modifiers
                    if modifier.type == "ARMATURE"},
                   (mesh_object.parent, mesh_object.parent_type, mesh_object.parent_bone,
                    mesh_object.matrix_parent_inverse.copy()))

    def restore(self) -> None:
        mesh_object = self.mesh_object
        mesh = mesh_object.data
        mesh.vertices.foreach_set("co", self.positions)
        mesh.update()
        groups = mesh_object.vertex_groups
        for group in [group for group in groups if group.index >= len(self.group_names)]:
            groups.remove(group)
        # Through unused names first: two groups may swap theirs.
        for group in groups:
            group.name = f"quiltra_group_{group.index}"
        for group in groups:
            group.name = self.group_names[group.index]
        modifiers = mesh_object.modifiers
        for modifier in [modifier for modifier in modifiers
                         if modifier.name not in self.modifier_names]:
            modifiers.remove(modifier)  # a binding the export added
        for name, settings in self.armature_modifiers.items():
            # Made again only if something removed it: it holds nothing but its settings.
            modifier = modifiers.get(name) or modifiers.new(name, "ARMATURE")
            _write_settings(modifier, settings)
        parent, parent_type, parent_bone, parent_inverse = self.parent
        mesh_object.parent = parent
        mesh_object.parent_type = parent_type
        mesh_object.parent_bone = parent_bone
        mesh_object.matrix_parent_inverse = parent_inverse
