"""Quiltra's Blender add-on: turns a processed recording folder into an animated Blender scene.

`wexo_run_as_main_function` is the headless entry a background Blender calls. Run as Blender's
script (blender --python <this file> -- <recording folder> <.blend path>) it builds the scene of
that recording with the default configuration; run as a script without a recording it registers
the add-on's interface, as enabling the add-on in Blender does (`register`).
"""

# Blender reads this block without running the module, so it holds plain literals only. The
# author and the web address are this build's settings.
bl_info = {
    "name": "quiltra_blender_addon",
    "author": "quiltra",
    "version": (1, 1, 7),
    "blender": (3, 0, 0),
    "location": "3D Viewport > Sidebar > Quiltra Adapter",
    "description": "A Blender add-on for loading and visualizing motion capture data recorded "
                   "with the Quiltra software (https://quiltra.example)",
    "category": "Animation",
}


def register():
    """Blender enables the add-on: interface classes, key bindings, scene settings."""
    from .blender_ui import registration

    registration.register(__file__)


def unregister():
    from .blender_ui import registration

    registration.unregister(__file__)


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


def _register_as_script(script_path):
    """Run as a script without a recording: registers the add-on's interface."""
    import importlib
    import sys

    print(f"[QUILTRA-BLENDER-ADDON-INIT] - Running {script_path} as main file ")
    sys.path.insert(0, str(script_path.resolve().parent.parent))
    importlib.import_module(script_path.resolve().parent.name).register()
    print(f"[QUILTRA-BLENDER-ADDON-INIT] - Finished running {script_path} as main file!")


def _run_as_script():
    import sys
    from pathlib import Path

    script_path = Path(__file__)
    if "--" not in sys.argv or not sys.argv[sys.argv.index("--") + 1:]:
        _register_as_script(script_path)
        return
    print("LoadING QUILTRA BLENDER ADDON...")
    print(f"Received command line arguments: {sys.argv}")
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
