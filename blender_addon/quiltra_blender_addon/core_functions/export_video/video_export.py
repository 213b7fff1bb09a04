"""Multi-view video export: render cameras fitted around the take, one linked render scene per
view, and the view videos composited over a darkened background into one MP4."""

from __future__ import annotations

import math
import time
from pathlib import Path

import bpy
import numpy as np

from ...utilities.object_hierarchy import descendants
from .compositor import (compositor_tree, new_multiply_node, new_output_node,
                         set_compositor_enabled, set_scale_space)
from .export_marks import is_marked, mark, remove_marked
from .export_profiles import (RENDER_BACKGROUND, final_video_path, render_elements_from_toggles,
                              view_video_path)
from .render_parameters import apply_render_parameters, skipped_parameter_line
from .render_views import BOUNDS_EXCLUDED_EMPTIES, camera_placement, marker_bounds

RENDER_CAMERAS_COLLECTION_NAME = "Render_Cameras"
LIGHTS_COLLECTION_NAME = "Lights"
VIDEOS_PARENT_NAME = "videos_parent"
LIGHT_WATTS_PER_METRE = 200.0
NODE_SPACING = 300.0


def _window():
    window = bpy.context.window
    if window is None and bpy.context.window_manager.windows:
        window = bpy.context.window_manager.windows[0]
    return window


def show_scene(scene) -> None:
    window = _window()
    if window is not None:
        window.scene = scene


def _fresh_collection(scene, name: str):
    """The earlier export's collection `name` under the scene, emptied, or a new one; every other
    collection an export made whose name contains `name` goes.

    Kept rather than made anew: Blender counts each linked copy of the scene as a user of the
    collection even after the copy is removed, so deleting it would report users it no longer
    has."""
    kept = next((collection for collection in scene.collection.children
                 if collection.name == name and is_marked(collection)), None)
    for collection in [collection for collection in bpy.data.collections
                       if is_marked(collection) and name in collection.name
                       and collection != kept]:
        bpy.data.collections.remove(collection)
    if kept is None:
        kept = mark(bpy.data.collections.new(name))
        scene.collection.children.link(kept)
    for obj in list(kept.objects):
        kept.objects.unlink(obj)
    return kept


def take_bounds(scene):
    """Lowest and highest world x, y, z of the scene's marker empties over the whole frame
    range, end frame included, and of the origin."""
    empties = [index for index, obj in enumerate(scene.objects)
               if obj.type == "EMPTY" and obj.name not in BOUNDS_EXCLUDED_EMPTIES]
    frames = range(scene.frame_start, scene.frame_end + 1)
    matrices = np.empty(len(scene.objects) * 16, dtype=np.float32)
    positions = np.empty((len(frames), len(empties), 3))
    for row, frame in enumerate(frames):
        scene.frame_set(frame)
        # One bulk read of every world matrix; they come column by column.
        scene.objects.foreach_get("matrix_world", matrices)
        positions[row] = matrices.reshape(-1, 4, 4)[empties, 3, :3]
    scene.frame_set(scene.frame_start)
    return marker_bounds(positions)


def place_render_cameras(scene, export_profile) -> dict:
    """One camera per view of the profile, fitted around the take; view → camera object."""
    remove_marked(bpy.data.objects, "Camera_")
    remove_marked(bpy.data.cameras, "Camera_")
    collection = _fresh_collection(scene, RENDER_CAMERAS_COLLECTION_NAME)
    lowest, highest = take_bounds(scene)
    cameras = {}
    for view, settings in export_profile["render_cameras"].items():
        data = mark(bpy.data.cameras.new(f"Camera_{view}"))
        data.lens_unit = "MILLIMETERS"
        data.lens, data.sensor_width, data.sensor_fit = 50.0, 36.0, "AUTO"
        camera = mark(bpy.data.objects.new(f"Camera_{view}", data))
        collection.objects.link(camera)
        location, rotation = camera_placement(view, lowest, highest, settings)
        camera.location = location
        camera.rotation_euler = [math.radians(angle) for angle in rotation]
        cameras[view] = camera
    return cameras


def place_lights(scene, cameras: dict) -> None:
    """A spot light on each render camera, following it."""
    remove_marked(bpy.data.objects, "_Light")
    remove_marked(bpy.data.lights, "_Light")
    collection = _fresh_collection(scene, LIGHTS_COLLECTION_NAME)
    for view, camera in cameras.items():
        data = mark(bpy.data.lights.new(f"{view}_Light", "SPOT"))
        data.energy = LIGHT_WATTS_PER_METRE * camera.location.length
        light = mark(bpy.data.objects.new(f"{view}_Light", data))
        collection.objects.link(light)
        light.location = camera.location
        light.rotation_euler = camera.rotation_euler
        constraint = light.constraints.new("COPY_TRANSFORMS")
        constraint.target = camera


def rearrange_background_videos(scene, videos_x_separation: float = 0.1) -> None:
    """The video planes in one row centred on their parent."""
    parent = scene.objects.get(VIDEOS_PARENT_NAME)
    planes = list(parent.children) if parent is not None else []
    if not planes:
        return
    step = planes[0].dimensions.x + videos_x_separation
    for index, plane in enumerate(planes):
        plane.location.x = -(len(planes) - 1) / 2.0 * step + index * step


def set_render_elements(scene, export_profile) -> None:
    """Only the profile's elements (and cameras and lights) are rendered."""
    elements = export_profile["render_elements"]
    if not elements:
        elements.extend(render_elements_from_toggles(getattr(scene, "quiltra_ui_properties",
                                                             None)))
    else:
        print(f"Using existing render elements: {list(elements)}")
    for obj in bpy.data.objects:
        if obj.type not in ("CAMERA", "LIGHT"):
            obj.hide_render = True
    for obj in bpy.data.objects:
        if any(element in obj.name for element in elements):
            print(f"Unhiding for render: {obj.name}")
            obj.hide_render = False
            for child in descendants(obj):
                child.hide_render = False


def create_render_scenes(scene, recording_folder, export_profile, cameras: dict) -> dict:
    """A linked copy of the main scene per render camera; view → scene."""
    render_scenes = {}
    for view, camera in cameras.items():
        show_scene(scene)
        before = {existing.name for existing in bpy.data.scenes}
        bpy.ops.scene.new(type="LINK_COPY")
        render_scene = next(new for new in bpy.data.scenes if new.name not in before)
        mark(render_scene).name = f"Render_{camera.name}"
        render_scene.camera = camera
        settings = export_profile["render_cameras"][view]
        render_scene.render.resolution_x = settings["resolution_x"]
        render_scene.render.resolution_y = settings["resolution_y"]
        render_scene.render.filepath = str(view_video_path(recording_folder, view))
        render_scenes[view] = render_scene
    show_scene(scene)
    return render_scenes


def set_render_parameters() -> None:
    """The render table on every scene of the file; paths this Blender lacks are printed once."""
    skipped = []
    for scene in bpy.data.scenes:
        show_scene(scene)
        skipped += [path for path in apply_render_parameters(scene, bpy.app.version)
                    if path not in skipped]
    for path in skipped:
        print(skipped_parameter_line(path, bpy.app.version_string))


def render_animation(scene) -> None:
    """Renders the scene's frame range to its output path; a render that writes no video is an
    error, never a success."""
    output = Path(scene.render.filepath)
    output.unlink(missing_ok=True)
    show_scene(scene)
    bpy.ops.render.render(animation=True, scene=scene.name)
    if not output.is_file() or output.stat().st_size == 0:
        raise RuntimeError(
            f"Rendering scene '{scene.name}' wrote no video at {output}: EEVEE needs an OpenGL "
            "context (run Blender with a display, for example under xvfb-run -a)")


def render_cameras(export_profile, render_scenes: dict, start_frame: int,
                   end_frame: int) -> None:
    for view in export_profile["render_cameras"]:
        render_scene = render_scenes[view]
        set_compositor_enabled(render_scene, False)
        render_scene.frame_start, render_scene.frame_end = start_frame, end_frame
        render_animation(render_scene)


def _place(node, column: int, row: int) -> None:
    node.location = (column * NODE_SPACING, -row * NODE_SPACING)


def _overlay(tree, chain_end, source_node, settings, resolution, row):
    """source → scale → translate → alpha over (the chain so far behind); the new chain end."""
    scale = tree.nodes.new("CompositorNodeScale")
    set_scale_space(scale, settings["scale_space"])
    scale.inputs["X"].default_value = settings["scale_x"]
    scale.inputs["Y"].default_value = settings["scale_y"]
    translate = tree.nodes.new("CompositorNodeTranslate")
    translate.inputs["X"].default_value = resolution[0] * settings["translate_x"]
    translate.inputs["Y"].default_value = resolution[1] * settings["translate_y"]
    alpha_over = tree.nodes.new("CompositorNodeAlphaOver")
    for column, node in enumerate((source_node, scale, translate, alpha_over)):
        _place(node, column, row)
    tree.links.new(source_node.outputs[0], scale.inputs[0])
    tree.links.new(scale.outputs[0], translate.inputs[0])
    tree.links.new(chain_end, alpha_over.inputs[1])
    tree.links.new(translate.outputs[0], alpha_over.inputs[2])
    return alpha_over.outputs[0]


def build_composite_tree(scene, recording_folder, export_profile, render_scenes=None):
    """The main scene's compositor: darkened background, the views, then the overlays."""
    tree = compositor_tree(scene, create=True)
    set_compositor_enabled(scene, True)
    tree.nodes.clear()
    resolution = (export_profile["resolution_x"], export_profile["resolution_y"])

    background = tree.nodes.new("CompositorNodeImage")
    background.image = mark(bpy.data.images.load(RENDER_BACKGROUND["base_image_path"],
                                                 check_existing=False))
    multiply, multiply_input, multiply_output = new_multiply_node(
        tree, RENDER_BACKGROUND["color_modifier"])
    fill = tree.nodes.new("CompositorNodeScale")
    set_scale_space(fill, "RENDER_SIZE")
    for column, node in enumerate((background, multiply, fill)):
        _place(node, column, 0)
    tree.links.new(background.outputs[0], multiply_input)
    tree.links.new(multiply_output, fill.inputs[0])
    chain_end = fill.outputs[0]

    row = 1
    for view, settings in export_profile["render_cameras"].items():
        if export_profile["prerender_cameras"]:
            source = tree.nodes.new("CompositorNodeMovieClip")
            source.clip = mark(bpy.data.movieclips.load(
                str(view_video_path(recording_folder, view))))
        else:
            source = tree.nodes.new("CompositorNodeRLayers")
            source.scene = render_scenes[view]
        chain_end = _overlay(tree, chain_end, source, settings, resolution, row)
        row += 1
    for settings in export_profile["overlays"].values():
        source = tree.nodes.new("CompositorNodeImage")
        source.image = mark(bpy.data.images.load(settings["path"], check_existing=False))
        chain_end = _overlay(tree, chain_end, source, settings, resolution, row)
        row += 1

    output = new_output_node(tree)
    _place(output, 5, 0)
    tree.links.new(chain_end, output.inputs[0])
    return tree


def composite_video(scene, recording_folder, export_profile, start_frame: int, end_frame: int,
                    render_scenes=None) -> None:
    """The final video: as many frames as each view video (frames start .. end)."""
    scene.frame_start, scene.frame_end = 1, end_frame - start_frame + 1
    try:
        build_composite_tree(scene, recording_folder, export_profile, render_scenes)
        scene.render.resolution_x = export_profile["resolution_x"]
        scene.render.resolution_y = export_profile["resolution_y"]
        scene.render.filepath = str(final_video_path(recording_folder, export_profile))
        render_animation(scene)
    finally:
        scene.frame_start, scene.frame_end = start_frame, end_frame


def reset_scene_defaults(render_visibility) -> None:
    """Every object's render visibility back as it was before the export."""
    for obj, hidden in render_visibility:
        obj.hide_render = hidden


def export_video(scene, recording_folder, start_frame: int, end_frame: int,
                 export_profile) -> None:
    show_scene(scene)
    cameras = place_render_cameras(scene, export_profile)
    place_lights(scene, cameras)
    rearrange_background_videos(scene, videos_x_separation=0.1)
    render_visibility = [(obj, obj.hide_render) for obj in bpy.data.objects]
    try:
        set_render_elements(scene, export_profile)
        render_scenes = create_render_scenes(scene, recording_folder, export_profile, cameras)
        set_render_parameters()
        if export_profile["prerender_cameras"]:
            started = time.perf_counter()
            render_cameras(export_profile, render_scenes, start_frame, end_frame)
            print(f"Rendering cameras time: {time.perf_counter() - started} seconds")
        show_scene(scene)
        started = time.perf_counter()
        composite_video(scene, recording_folder, export_profile, start_frame, end_frame,
                        render_scenes)
        print(f"Compositing video time: {time.perf_counter() - started} seconds")
    finally:
        reset_scene_defaults(render_visibility)
        show_scene(scene)
