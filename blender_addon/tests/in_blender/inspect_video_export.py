"""Runs the video export's steps on a saved scene without rendering, with ffmpeg making the view
videos, and reports the result as JSON:

    blender <file.blend> --python inspect_video_export.py -- <out.json> <recording folder>

The "multiview" profile: render cameras (with where every marker empty falls in each view over
the whole frame range, by Blender's own projection), lights, video planes, render visibility,
render scenes and their settings, the compositor graph walked back from its output; then the
graph with views taken from the render scenes' layers; then what the command's clean-up leaves.
"""

import json
import subprocess
import sys
from pathlib import Path

import bpy
from bpy_extras.object_utils import world_to_camera_view

_TESTS_FOLDER = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_TESTS_FOLDER.parent))

from quiltra_blender_addon.core_functions.export_video import video_export  # noqa: E402
from quiltra_blender_addon.core_functions.export_video.export_profiles import (  # noqa: E402
    export_profile, view_video_path)
from quiltra_blender_addon.core_functions.export_video.export_video_command import (  # noqa
    clear_previous_export)
from quiltra_blender_addon.core_functions.export_video.render_views import (  # noqa: E402
    BOUNDS_EXCLUDED_EMPTIES)

report_path, recording_folder = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
report = {"planes_before": {obj.name: list(obj.location) for obj in bpy.data.objects
                            if obj.name.startswith("video_")}}


def where_markers_fall(render_scenes):
    """Per view: lowest and highest normalised frame x and y and the nearest depth of every
    marker empty over frames start .. end."""
    empties = [obj for obj in scene.objects
               if obj.type == "EMPTY" and obj.name not in BOUNDS_EXCLUDED_EMPTIES]
    views = {view: [] for view in render_scenes}
    for frame in range(scene.frame_start, scene.frame_end + 1):
        scene.frame_set(frame)
        for view, render_scene in render_scenes.items():
            views[view] += [list(world_to_camera_view(render_scene, render_scene.camera,
                                                      obj.matrix_world.translation))
                            for obj in empties]
    scene.frame_set(scene.frame_start)
    return {view: {"low": [min(point[axis] for point in points) for axis in range(3)],
                   "high": [max(point[axis] for point in points) for axis in range(3)]}
            for view, points in views.items()}


def graph(tree):
    """The chain from the output back to the background, as layers bottom to top."""
    (output,) = [node for node in tree.nodes if node.bl_idname == "CompositorNodeComposite"]
    layers, node = [], output.inputs[0].links[0].from_node
    while node.bl_idname == "CompositorNodeAlphaOver":
        layers.insert(0, alpha_over_layer(node))
        node = node.inputs[1].links[0].from_node
    fill = node
    multiply = fill.inputs[0].links[0].from_node
    image = multiply.inputs[1].links[0].from_node
    background = {"fill": [fill.bl_idname, fill.space],
                  "multiply": [multiply.bl_idname, multiply.blend_type,
                               list(multiply.inputs[2].default_value)],
                  "image": [image.bl_idname, bpy.path.abspath(image.image.filepath),
                            list(image.image.size)]}
    return {"background": background, "layers": layers, "nodes": len(tree.nodes),
            "links": len(tree.links), "use_nodes": scene.use_nodes}


def alpha_over_layer(alpha_over):
    """What an alpha-over node lays over the chain: its source, scale and translation."""
    translate = alpha_over.inputs[2].links[0].from_node
    scale = translate.inputs[0].links[0].from_node
    source = scale.inputs[0].links[0].from_node
    entry = {"source": source.bl_idname, "scale_space": scale.space,
             "scale": [scale.inputs["X"].default_value, scale.inputs["Y"].default_value],
             "translate": [translate.inputs["X"].default_value,
                           translate.inputs["Y"].default_value]}
    if source.bl_idname == "CompositorNodeMovieClip":
        entry["file"] = bpy.path.abspath(source.clip.filepath)
    elif source.bl_idname == "CompositorNodeImage":
        entry["file"] = bpy.path.abspath(source.image.filepath)
    else:
        entry["scene"] = source.scene.name
    return entry


def render_settings(each):
    render, eevee = each.render, each.eevee
    return {"engine": render.engine, "taa_render_samples": eevee.taa_render_samples,
            "taa_samples": eevee.taa_samples, "use_gtao": eevee.use_gtao,
            "file_format": render.image_settings.file_format,
            "ffmpeg": [render.ffmpeg.format, render.ffmpeg.codec,
                       render.ffmpeg.constant_rate_factor, render.ffmpeg.ffmpeg_preset],
            "color": [render.image_settings.color_depth, render.image_settings.color_mode],
            "use_simplify": render.use_simplify, "film_transparent": render.film_transparent,
            "fps": [render.fps, render.fps_base],
            "camera": each.camera.name if each.camera else None,
            "resolution": [render.resolution_x, render.resolution_y],
            "filepath": render.filepath, "frames": [each.frame_start, each.frame_end]}


profile = export_profile("multiview")
cameras = video_export.place_render_cameras(scene, profile)
video_export.place_lights(scene, cameras)
video_export.rearrange_background_videos(scene)
video_export.set_render_elements(scene, profile)
render_scenes = video_export.create_render_scenes(scene, recording_folder, profile, cameras)
video_export.set_render_parameters()

report["cameras"] = {obj.name: {"location": list(obj.location),
                                "rotation": list(obj.rotation_euler),
                                "lens": obj.data.lens, "sensor": obj.data.sensor_width,
                                "collections": [c.name for c in obj.users_collection]}
                     for obj in bpy.data.objects if obj.type == "CAMERA"}
report["lights"] = {obj.name: {"type": obj.data.type, "energy": obj.data.energy,
                               "location": list(obj.location),
                               "constraints": [[c.type, c.target.name] for c in obj.constraints],
                               "collections": [c.name for c in obj.users_collection]}
                    for obj in bpy.data.objects if obj.type == "LIGHT"}
report["markers_in_views"] = where_markers_fall(render_scenes)
report["planes"] = {obj.name: list(obj.location) for obj in bpy.data.objects
                    if obj.name.startswith("video_")}
report["plane_width"] = bpy.data.objects["video_0"].dimensions.x
report["hide_render"] = {obj.name: obj.hide_render for obj in bpy.data.objects}
report["scenes"] = {each.name: render_settings(each) for each in bpy.data.scenes}
report["window_scene"] = bpy.context.window.scene.name

for view in profile["render_cameras"]:
    path = view_video_path(recording_folder, view)
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=96x54:rate=30", "-frames:v", "40", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", str(path)], check=True, stdin=subprocess.DEVNULL)
report["graph"] = graph(video_export.build_composite_tree(scene, recording_folder, profile))
report["clips"] = [bpy.path.abspath(clip.filepath) for clip in bpy.data.movieclips]

layers_profile = dict(profile, prerender_cameras=False, overlays={})
report["layers_graph"] = graph(video_export.build_composite_tree(
    scene, recording_folder, layers_profile, render_scenes))

clear_previous_export(scene)
report["after_clean_up"] = {
    "scenes": [each.name for each in bpy.data.scenes],
    "clips": [bpy.path.abspath(clip.filepath) for clip in bpy.data.movieclips],
    "images": [image.name for image in bpy.data.images],
    "nodes": len(scene.node_tree.nodes)}
Path(report_path).write_text(json.dumps(report, indent=1))
