"""What the model export changes, recorded before and put back afterwards: the marker keys, the
rig's bones, pose-bone settings, constraints, curve paths and active bone (in the rig's own
armature data, never a copy: whatever points at that data keeps doing so), the drivers of and
reading the rig, the rig's constraints switched off on the start frame, and the mascot mesh's
vertices, groups and binding (Armature modifiers and parent).

Every record is taken in object mode and restored in object mode (edit mode in between for the
bones). Bone names are compared as they were when recorded: renamed bones are renamed back first
by the caller.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import bpy
import numpy as np
from mathutils import Color, Euler, Matrix, Quaternion, Vector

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
    added: List[tuple] = field(default_factory=list)  # (data path, static influence, curve)
    # A rig without curves of its own gets a temporary action in place of the one it had.
    new_action: object = None
    previous_action: object = None

    @classmethod
    def key(cls, armature, frame: int) -> "RestFrameKeys":
        """Whatever ends it midway (an interruption too), the rig's action is as before."""
        state = cls(armature)
        try:
            state._key(frame)
        except BaseException:
            state.restore()
            raise
        return state

    def _key(self, frame: int) -> None:
        armature = self.armature
        fcurves = get_fcurves_from_object_action(armature)
        if fcurves is None:
            animation_data = armature.animation_data_create()
            self.previous_action = animation_data.action
            self.new_action = bpy.data.actions.new(f"{armature.name}_rest_frame")
            animation_data.action = self.new_action
            fcurves = new_curve_owner(self.new_action, armature, armature.name).fcurves
        for pose_bone in armature.pose.bones:
            for constraint in pose_bone.constraints:
                data_path = influence_path(pose_bone.name, constraint.name)
                curve = fcurves.find(data_path, index=0)
                if curve is None:
                    influence = constraint.influence
                    # Listed before it exists: a curve made but not listed would stay.
                    self.added.append((data_path, influence, None))
                    curve = fcurves.new(data_path, index=0)
                    self.added[-1] = (data_path, influence, curve)
                    next_value = influence
                else:
                    self.recorded.append((curve, _read_points(curve)))
                    next_value = curve.evaluate(frame + 1)
                # Keys inserted one by one tag their action themselves.
                curve.keyframe_points.insert(frame + 1, next_value)
                curve.keyframe_points.insert(frame, 0.0).interpolation = "CONSTANT"
        refresh_animation()

    def restore(self) -> None:
        """Before the bones are renamed back: an added curve's path names its constraint."""
        for curve, points in self.recorded:
            _write_points(curve, points)
        fcurves = get_fcurves_from_object_action(self.armature)
        for data_path, influence, curve in self.added:
            if curve is None and fcurves is not None:  # stopped before it was listed
                curve = fcurves.find(data_path, index=0)
            if curve is not None:
                data_path = curve.data_path  # renamed with its bone
                fcurves.remove(curve)
            self.armature.path_resolve(data_path.rsplit(".", 1)[0]).influence = influence
        if self.new_action is not None:
            self.armature.animation_data.action = self.previous_action
            bpy.data.actions.remove(self.new_action)
        refresh_animation()


# Rig ---------------------------------------------------------------------------------------------

def _settings(struct, derived=()) -> Dict[str, object]:
    """Every setting of a struct (a constraint, a modifier, a bone) that can be written back,
    less the derived ones named, as values of its own: a struct that goes (a bone deleted)
    takes its memory with it."""
    values = {}
    for prop in struct.bl_rna.properties:
        if (prop.is_readonly or prop.identifier in ("rna_type", "type") or prop.type == "COLLECTION"
                or prop.identifier in derived):
            continue
        values[prop.identifier] = _own_value(getattr(struct, prop.identifier))
    return values


def _own_value(value):
    """A copy of a setting's value that holds no reference to the struct's memory (a matrix,
    vector or array read from a struct reads that struct's memory whenever it is used)."""
    if isinstance(value, (Matrix, Vector, Euler, Quaternion, Color)):
        return value.copy()
    if isinstance(value, bpy.types.bpy_prop_array):
        return tuple(_own_value(item) for item in value)
    return value


def _lists(struct) -> Dict[str, List[Dict[str, object]]]:
    """The settings of each item of the struct's lists that can be made again (an Armature
    constraint's targets)."""
    lists = {}
    for prop in struct.bl_rna.properties:
        if prop.type == "COLLECTION" and prop.identifier != "rna_type":
            items = getattr(struct, prop.identifier)
            if hasattr(items, "new") and hasattr(items, "clear"):
                lists[prop.identifier] = [_settings(item) for item in items]
    return lists


def _write_settings(struct, values: Dict[str, object]) -> None:
    for identifier, value in values.items():
        try:
            setattr(struct, identifier, value)
        except (AttributeError, TypeError, ValueError):
            pass  # a setting this kind of struct accepts only in other states keeps its value


def _write_lists(struct, lists: Dict[str, List[Dict[str, object]]]) -> None:
    for identifier, recorded in lists.items():
        items = getattr(struct, identifier)
        items.clear()
        for values in recorded:
            _write_settings(items.new(), values)


def _animation_curves(obj) -> list:
    """The object's action curves and drivers."""
    curves = list(get_fcurves_from_object_action(obj) or [])
    if obj.animation_data is not None:
        curves += list(obj.animation_data.drivers)
    return curves


# Bone settings derived from others, or pointers to bones that are written by name.
_EDIT_BONE_DERIVED = ("length", "matrix")
_EDIT_BONE_POINTERS = ("parent", "bbone_custom_handle_start", "bbone_custom_handle_end")
_POSE_BONE_DERIVED = ("matrix", "matrix_basis", "matrix_channel")
_POSE_BONE_POINTERS = ("custom_shape_transform",)


def _custom_properties(owner) -> List[tuple]:
    """(key, value, interface settings or None) of each custom property."""
    properties = []
    for key in owner.keys():
        value = owner[key]
        value = value.to_dict() if hasattr(value, "to_dict") else (
            value.to_list() if hasattr(value, "to_list") else value)
        try:
            interface = owner.id_properties_ui(key).as_dict()
        except TypeError:
            interface = None  # groups and lists of groups have no interface settings
        properties.append((key, value, interface))
    return properties


def _write_custom_properties(owner, properties: List[tuple]) -> None:
    for key, value, interface in properties:
        owner[key] = value
        if interface:
            try:
                owner.id_properties_ui(key).update(**interface)
            except (TypeError, ValueError):
                pass


def _named(values: Dict[str, object], pointers) -> Dict[str, object]:
    """Pointers to bones as the names of the bones: a bone made again is another struct."""
    return {key: (value.name if value is not None else "") if key in pointers else value
            for key, value in values.items()}


def _write_named(owner, values: Dict[str, object], pointers, bones) -> None:
    _write_settings(owner, {key: value for key, value in values.items() if key not in pointers})
    for key in pointers:
        if key in values:
            setattr(owner, key, bones.get(values[key]) if values[key] else None)


@dataclass
class _BoneRecord:
    edit: Dict[str, object]  # edit-bone settings, bone pointers by name
    edit_properties: List[tuple]
    pose: Dict[str, object]  # pose-bone settings, bone pointers by name
    pose_properties: List[tuple]
    constraints: List[tuple]  # (kind, settings, lists) in stack order
    hide: bool = False  # hidden in pose and object mode (edit mode has its own flag)


@dataclass
class RigState:
    """The rig as it was, to be put back into the very same armature data: every bone in its
    order with its rest geometry and settings, every pose bone's settings and constraint stack,
    and the data path of each curve and driver of the rig; the active bone; and the drivers of
    the rig and elsewhere that read the rig, which worked.

    A bone that the rest-pose step deletes is made again with all of it (hidden in edit or pose mode
    as it was); its pose bone's settings (custom properties, rotation mode, locks, custom shape,
    bone group) and its constraints (their lists too, an Armature constraint's targets) come back
    from the record, which holds copies of every value, matrices too; the drivers of its settings
    and those reading it work at once. A bone made again in edit mode goes to the end of the bone
    list, and with it of every file written later: the bones after it are made again too, in their
    order, within the same edit session, which keeps their pose bones. Renaming a bone renames the
    paths of its curves, but a bone renamed while deleted (a thumb.carpal under a target's rest
    pose) renames none: the paths are put back as recorded, so that each names its bone.
    """
    armature: object
    bones: Dict[str, _BoneRecord]  # in the bone order
    curve_paths: Dict[int, str]  # by the curve's address
    drivers: list  # working drivers of the rig and reading it
    active_bone: Optional[str]

    @classmethod
    def record(cls, armature) -> "RigState":
        to_object_mode()
        pose_bones = armature.pose.bones
        _edit_mode(armature)
        try:
            bones = {bone.name: _BoneRecord(
                _named(_settings(bone, _EDIT_BONE_DERIVED), _EDIT_BONE_POINTERS),
                _custom_properties(bone),
                _named(_settings(pose_bones[bone.name], _POSE_BONE_DERIVED), _POSE_BONE_POINTERS),
                _custom_properties(pose_bones[bone.name]),
                [(c.type, _settings(c), _lists(c))
                 for c in pose_bones[bone.name].constraints])
                for bone in armature.data.edit_bones}
        finally:
            bpy.ops.object.mode_set(mode="OBJECT")
        for bone in armature.data.bones:
            bones[bone.name].hide = bone.hide
        return cls(armature, bones,
                   {curve.as_pointer(): curve.data_path
                    for curve in _animation_curves(armature)},
                   _working_drivers(armature),
                   armature.data.bones.active.name if armature.data.bones.active else None)

    def restore(self) -> None:
        armature = self.armature
        to_object_mode()
        deselect_all()
        lost = [name for name in self.bones if name not in armature.data.bones]
        _edit_mode(armature)
        edit_bones = armature.data.edit_bones
        for bone in list(edit_bones):
            if bone.name not in self.bones:
                edit_bones.remove(bone)
        names = list(self.bones)
        current = [bone.name for bone in edit_bones]
        first = next((index for index, (name, found) in enumerate(zip(names, current))
                      if name != found), len(current))
        for name in names[first:]:
            old = edit_bones.get(name)
            if old is not None:
                edit_bones.remove(old)
            edit_bones.new(name).tail = (0.0, 0.0, 1.0)  # a bone of no length would be dropped
        for name, record in self.bones.items():
            bone = edit_bones[name]
            bone.use_connect = False
            _write_named(bone, {key: value for key, value in record.edit.items()
                                if key != "use_connect"}, _EDIT_BONE_POINTERS, edit_bones)
            bone.use_connect = record.edit["use_connect"]
        for name in names[first:]:
            _write_custom_properties(edit_bones[name], self.bones[name].edit_properties)
        # Leaving edit mode rebuilds the pose bones from the bones, by name.
        bpy.ops.object.mode_set(mode="OBJECT")
        for name, record in self.bones.items():
            armature.data.bones[name].hide = record.hide
        pose_bones = armature.pose.bones
        for name in lost:
            record, pose_bone = self.bones[name], pose_bones[name]
            # Before the rotations: a new rotation mode converts the rotation it finds.
            pose_bone.rotation_mode = record.pose["rotation_mode"]
            _write_named(pose_bone, record.pose, _POSE_BONE_POINTERS, pose_bones)
            _write_custom_properties(pose_bone, record.pose_properties)
        for name, record in self.bones.items():
            _restore_constraints(pose_bones[name], record.constraints)
        for curve in _animation_curves(armature):
            path = self.curve_paths.get(curve.as_pointer())
            if path is not None and curve.data_path != path:
                curve.data_path = path
        armature.data.bones.active = (armature.data.bones.get(self.active_bone)
                                      if self.active_bone is not None else None)
        # A driver that failed while its bone was gone or renamed is skipped until it is made
        # valid again; writing its expression has Blender rebuild what it reads and drives, so
        # a pose bone made again is driven at once.
        for curve in self.drivers:
            curve.is_valid = True
            curve.driver.is_valid = True
            curve.driver.expression = curve.driver.expression
        bpy.context.view_layer.update()


def _edit_mode(armature) -> None:
    bpy.context.view_layer.objects.active = armature
    bpy.ops.object.mode_set(mode="EDIT")


# The data that can carry drivers reading the rig.
_DRIVEN_DATA = ("objects", "meshes", "shape_keys", "armatures", "materials", "node_groups",
                "scenes", "worlds", "lights", "cameras", "curves")


def _working_drivers(armature) -> list:
    """The drivers of the rig object and its armature data, and those elsewhere that read the
    rig, which work now."""
    curves = [curve for block in (armature, armature.data) if block.animation_data is not None
              for curve in block.animation_data.drivers]
    owned = {curve.as_pointer() for curve in curves}
    curves += [curve for curve in _drivers_reading(armature) if curve.as_pointer() not in owned]
    return [curve for curve in curves if curve.is_valid and curve.driver.is_valid]


def _drivers_reading(armature) -> list:
    targets = {armature, armature.data}
    found = []
    for collection in _DRIVEN_DATA:
        for block in getattr(bpy.data, collection):
            animation = block.animation_data
            if animation is None:
                continue
            found += [curve for curve in animation.drivers
                      if any(target.id in targets for variable in curve.driver.variables
                             for target in variable.targets)]
    return found


def _restore_constraints(pose_bone, stack: List[tuple]) -> None:
    constraints = pose_bone.constraints
    names = [properties["name"] for _, properties, _ in stack]
    for constraint in list(constraints):
        if constraint.name not in names:
            constraints.remove(constraint)
    for index, (kind, properties, lists) in enumerate(stack):
        constraint = constraints.get(properties["name"])
        if constraint is None or constraint.type != kind:
            if constraint is not None:
                constraints.remove(constraint)
            constraint = constraints.new(kind)
        current = list(constraints).index(constraint)
        if current != index:
            constraints.move(current, index)
        _write_settings(constraint, properties)
        _write_lists(constraint, lists)


# Mascot mesh ------------------------------------------------------------------------------------

@dataclass
class MeshState:
    """Vertex positions, vertex-group names (by index: renamed bones rename their groups), the
    active group, and the binding of a mesh bound to the rig: its Armature modifiers with every
    setting, and its parent. The export touches no other modifier, so none is put back: the user's modifiers and
    their data (multires levels and sculpt, a bound smooth, node-group inputs) stay the very
    ones they were. Everything is read and written through the data, so hidden meshes are put
    back as well."""
    mesh_object: object
    positions: np.ndarray
    group_names: List[str]
    active_group: int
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
                   mesh_object.vertex_groups.active_index, [modifier.name for modifier in modifiers],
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
        groups.active_index = self.active_group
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
