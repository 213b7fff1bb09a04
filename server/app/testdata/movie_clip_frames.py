"""Renders what Blender's movie clip of a video shows at some scene frames, with the clip mapped as
the add-on maps a capture camera's footage (scene frame k shows the video's frame k).

blender -b --factory-startup --python movie_clip_frames.py -- VIDEO OUT_FOLDER FRAME...

Writes OUT_FOLDER/frame_<k>.png for each scene frame k, and OUT_FOLDER/clip.json with the clip's
frame count ("frame_duration") and rate ("fps").
"""

import json
import sys
from pathlib import Path

import bpy

arguments = sys.argv[sys.argv.index("--") + 1:]
video, out = arguments[0], Path(arguments[1])
frames = [int(value) for value in arguments[2:]]

clip = bpy.data.movieclips.load(video)
clip.frame_start = 1
clip.frame_offset = 1  # as the add-on's capture cameras have it

scene = bpy.context.scene
scene.render.engine = "CYCLES"  # needs no display; nothing of the scene is rendered anyway
scene.render.resolution_x, scene.render.resolution_y = clip.size
scene.render.resolution_percentage = 100
scene.render.dither_intensity = 0.0
scene.view_settings.view_transform = "Standard"
scene.render.image_settings.file_format = "PNG"
scene.render.image_settings.color_mode = "RGB"
scene.use_nodes = True
tree = scene.node_tree
for node in list(tree.nodes):
    tree.nodes.remove(node)
footage = tree.nodes.new("CompositorNodeMovieClip")
footage.clip = clip
composite = tree.nodes.new("CompositorNodeComposite")
tree.links.new(footage.outputs["Image"], composite.inputs["Image"])

for frame in frames:
    scene.frame_set(frame)
    scene.render.filepath = str(out / f"frame_{frame}.png")
    bpy.ops.render.render(write_still=True)

(out / "clip.json").write_text(json.dumps({"frame_duration": clip.frame_duration,
                                           "fps": clip.fps}))
