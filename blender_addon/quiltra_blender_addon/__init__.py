"""Quiltra's Blender add-on: turns a processed recording folder into an animated Blender scene.

`wexo_run_as_main_function` is the headless entry a background Blender calls. Run as Blender's
script (blender --python <this file> -- <recording folder> <.blend path>) it builds the scene of
that recording with the default configuration.
"""

bl_info = {
    "name": "Quiltra",
    "author": "Quiltra",
    "version": (0, 1, 0),
    "blender": (3, 0, 0),
    "location": "View3D > Sidebar > Quiltra",
    "description": "Load Quiltra motion-capture recordings as keyframed, rigged scenes",
    "category": "Animation",
}

# Interface classes, registered in this order and unregistered in reverse.
_CLASSES = ()


def register():
    import bpy

    for cls in _CLASSES:
        bpy.utils.register_class(cls)


def unregister():
    import bpy

    for cls in reversed(_CLASSES):
        bpy.utils.unregister_class(cls)


def wexo_run_as_main_function(recording_path, blend_file_path, config=None):
    """Builds and saves the scene of one recording; errors escape to the caller."""
    if __package__:
        from .core_functions.main_controller.main_controller import MainController
        from .core_functions.setup_scene.clear_scene import clear_scene
        from .data_models.parameter_models.load_parameters_config import (
            load_default_parameters_config)
    else:  # run as a script: the package is importable from the folder that holds it
        from quiltra_blender_addon.core_functions.main_controller.main_controller import (
            MainController)
        from quiltra_blender_addon.core_functions.setup_scene.clear_scene import clear_scene
        from quiltra_blender_addon.data_models.parameter_models.load_parameters_config import (
            load_default_parameters_config)

    if config is None:
        config = load_default_parameters_config()
    clear_scene()
    controller = MainController(recording_path=recording_path, blend_file_path=blend_file_path,
                                config=config)
    controller.load_data()
    print("Done!!!")


def _run_as_script():
    import sys
    from pathlib import Path

    print("LoadING QUILTRA BLENDER ADDON...")
    print(f"Received command line arguments: {sys.argv}")
    script_path = Path(__file__)
    try:
        sys.path.insert(0, str(script_path.resolve().parent.parent))
        arguments = sys.argv[sys.argv.index("--") + 1:]
        recording_path_input = arguments[0]
        blend_file_path_input = arguments[1]
        if not Path(recording_path_input).exists():
            print(f"Recording path {recording_path_input} does not exist!")
            raise FileNotFoundError(f"Recording path {recording_path_input} does not exist!")
        print(f"Running {script_path} with recording_path={recording_path_input}")
        wexo_run_as_main_function(recording_path_input, blend_file_path_input)
    except Exception as e:
        print(f"ERROR RUNNING {script_path}: \n\n GOT ERROR \n\n {e}")


if __name__ == "__main__":
    _run_as_script()
