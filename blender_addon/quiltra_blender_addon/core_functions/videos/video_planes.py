"""The recording's videos as image planes in a row in front of the capture volume."""

from __future__ import annotations

import math
from pathlib import Path

import addon_utils
import bpy

from ...utilities.selection import deselect_all
from .video_files import get_video_paths, plane_video_folder, pre_4_2_plane_location

IMAGES_AS_PLANES_ADDON = "io_import_images_as_planes"
VIDEOS_COLLECTION_NAME = "Videos"


def _set_frame_offsets(plane, frame_offset: int) -> None:
    for slot in plane.material_slots:
        material = slot.material
        if material is None or not material.use_nodes:
            continue
        for node in material.node_tree.nodes:
            if node.type == "TEX_IMAGE" and node.image is not None:
                node.image_user.frame_offset = frame_offset


def _enable_images_as_planes() -> None:
    try:
        addon_utils.enable(IMAGES_AS_PLANES_ADDON, default_set=True)
    except Exception as e:
        print(f"Warning: Could not enable {IMAGES_AS_PLANES_ADDON} addon: {e}")


def _new_objects(before) -> list:
    return sorted((obj for obj in bpy.data.objects if obj not in before), key=lambda o: o.name)


def load_videos_as_planes(recording_path, parent_object=None, frame_offset: int = 1) -> None:
    """Never fails: a missing folder or an import error is printed and the load goes on."""
    folder = plane_video_folder(recording_path)
    if folder is None:
        print("Did not find an `annotated_videos` or `synchronized_videos` folder in the "
              "recording path")
        return
    version = bpy.app.version
    print(f"Blender version: {version}")
    try:
        if version[0] >= 5:
            print("Using Blender 5+ Mesh Plane import method")
            add_videos_to_scene_blender_5(folder, parent_object, frame_offset=frame_offset)
        elif version >= (4, 2, 0):
            print("Using Blender 4.2+ import_as_mesh_planes method")
            _enable_images_as_planes()
            add_videos_to_scene(folder, parent_object, frame_offset=frame_offset)
        else:
            print("Using pre-4.2 import_image.to_plane method")
            _enable_images_as_planes()
            add_videos_to_scene_pre_4_2(folder, parent_object, frame_offset=frame_offset)
    except Exception as e:
        print(f"Error adding videos to scene: {e}")


def _gather_in_videos_collection(planes, parent_object, frame_offset, move: bool) -> None:
    collection = bpy.data.collections.new(VIDEOS_COLLECTION_NAME)
    bpy.context.scene.collection.children.link(collection)
    for plane in planes:
        if move:
            for holder in list(plane.users_collection):
                holder.objects.unlink(plane)
        collection.objects.link(plane)
        plane.parent = parent_object
        _set_frame_offsets(plane, frame_offset)


def add_videos_to_scene(videos_directory, parent_object=None, video_scale: float = 3,
                        frame_offset: int = 0) -> None:
    """Blender 4.2 to 4.x: Blender's own mesh-plane importer, all videos in one call."""
    print("Adding videos to scene...")
    paths = get_video_paths(videos_directory)
    bpy.ops.image.import_as_mesh_planes(
        files=[{"name": Path(path).name} for path in paths], directory=str(videos_directory),
        use_backface_culling=False, offset=True, offset_amount=video_scale * 0.1,
        size_mode="ABSOLUTE", height=video_scale, align_axis="-Y")
    planes = list(bpy.context.selected_objects)
    if planes:
        xs = [plane.location.x for plane in planes]
        shift = -(min(xs) + max(xs)) / 2.0
        for plane in planes:
            plane.location.x += shift
            plane.location.y += video_scale / 2.0
            plane.location.z = video_scale / 2.0 + 0.5
    _gather_in_videos_collection(planes, parent_object, frame_offset, move=False)


def _try_import_operators(path: Path):
    """The planes of the first plane-import operator that takes the file, or []."""
    candidates = [("mesh", "import_image_as_plane"), ("object", "import_image_as_plane"),
                  ("image", "import_as_mesh_planes")]
    for module, name in candidates:
        operator = getattr(getattr(bpy.ops, module), name, None)
        if operator is None:
            continue
        try:
            deselect_all()
            operator(filepath=str(path), relative_path=True)
        except (AttributeError, TypeError, RuntimeError):
            continue
        if bpy.context.selected_objects:
            print(f"  Success with {module}.{name}")
            return list(bpy.context.selected_objects)
    try:
        deselect_all()
        bpy.ops.image.import_as_mesh_planes(files=[{"name": path.name}],
                                            directory=str(path.parent), shader="EMISSION",
                                            align_axis="-Y", size_mode="ABSOLUTE", height=3)
        if bpy.context.selected_objects:
            print("  Success with import_as_mesh_planes")
            return list(bpy.context.selected_objects)
    except (AttributeError, TypeError, RuntimeError) as e:
        print(f"  import_as_mesh_planes failed: {e}")
    return []


def _fallback_plane(path: Path, video_scale: float):
    """A plain plane with the video as the base colour of a new material."""
    print("  Using fallback method (manual plane + texture)...")
    try:
        bpy.ops.mesh.primitive_plane_add(size=video_scale, location=(0.0, 0.0, 0.0),
                                         rotation=(math.pi / 2, 0.0, 0.0))
        plane = bpy.context.active_object
        plane.name = f"video_{path.name}"
        try:
            image = bpy.data.images.load(str(path), check_existing=True)
        except RuntimeError as e:
            print(f"    Could not load image: {e}")
            image = None
        if image is not None:
            material = bpy.data.materials.new(f"mat_{path.name}")
            material.use_nodes = True
            nodes = material.node_tree.nodes
            texture = nodes.new("ShaderNodeTexImage")
            texture.image = image
            shader = nodes.new("ShaderNodeBsdfPrincipled")
            output = next((n for n in nodes if n.type == "OUTPUT_MATERIAL"), None) or \
                nodes.new("ShaderNodeOutputMaterial")
            links = material.node_tree.links
            links.new(texture.outputs["Color"], shader.inputs["Base Color"])
            links.new(shader.outputs["BSDF"], output.inputs["Surface"])
            if plane.data.materials:
                plane.data.materials[0] = material
            else:
                plane.data.materials.append(material)
        print("  Success with fallback method")
        return [plane]
    except Exception as e:
        print(f"  Fallback method failed: {e}")
        return []


def add_videos_to_scene_blender_5(videos_directory, parent_object=None, video_scale: float = 3,
                                  frame_offset: int = 0) -> None:
    print("Adding videos to scene (Blender 5+ method)...")
    mesh_names = [n for n in dir(bpy.ops.mesh) if "import" in n or "plane" in n]
    print(f"Available mesh operators with 'import' or 'plane': {mesh_names}")
    print(f"Available object operators with 'import': "
          f"{[n for n in dir(bpy.ops.object) if 'import' in n]}")
    print(f"Available image operators: {list(dir(bpy.ops.image))}")
    planes = []
    for path in map(Path, get_video_paths(videos_directory)):
        print(f"Importing: {path.name}")
        planes += _try_import_operators(path) or _fallback_plane(path, video_scale)
    if planes:
        spacing = planes[0].dimensions.x + video_scale * 0.1
        count = len(planes)
        for index, plane in enumerate(planes):
            plane.location = ((index - (count - 1) / 2.0) * spacing, video_scale / 2.0,
                              video_scale / 2.0 + 0.5)
    _gather_in_videos_collection(planes, parent_object, frame_offset, move=True)
    print(f"Successfully imported {len(planes)} videos using Blender 5+ method")


def add_videos_to_scene_pre_4_2(videos_path, parent_object, video_location_scale: float = 4,
                                video_size_scale: float = 5, frame_offset: int = 0) -> None:
    """Before Blender 4.2: the bundled images-as-planes add-on, one video at a time, planes
    named "video_<i>" in a row (three give x -4.0, 0.4, 4.8)."""
    print("Adding videos to scene...")
    paths = [Path(path) for path in get_video_paths(videos_path)]
    print(f"Found {len(paths)} videos in {videos_path}")
    for index, path in enumerate(paths):
        print(f"Adding video: {path.name} to scene")
        before = set(bpy.data.objects)
        bpy.ops.import_image.to_plane(files=[{"name": path.name}], directory=str(path.parent),
                                      shader="EMISSION")
        print(f"Added video: {path.name} to scene")
        new_objects = _new_objects(before)
        if not new_objects:
            raise RuntimeError(f"Importing {path.name} made no plane")
        plane = new_objects[-1]
        print(f"Plane made for the video: {plane.name}")
        plane.name = f"video_{index}"
        print(f"Renamed the plane to {plane.name}")
        plane.location = pre_4_2_plane_location(index, len(paths), video_location_scale,
                                                video_size_scale)
        plane.rotation_euler = (math.pi / 2, 0.0, 0.0)
        plane.scale = (video_size_scale,) * 3
        plane.parent = parent_object
        _set_frame_offsets(plane, frame_offset)
