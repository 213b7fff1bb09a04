"""Run script of a background Blender export.

    blender --background --python run_blender_export.py -- <folder holding quiltra_blender_addon>
        <recording folder> <.blend path> [<JSON configuration>]

Always loads the add-on from the given folder, never from a copy installed into Blender. Ends
Blender with exit code 1 when the export fails.
"""

import importlib
import json
import sys
import traceback

ADDON_PACKAGE_NAME = "quiltra_blender_addon"


def _use_addon_from(site_packages_path):
    if site_packages_path not in sys.path:
        sys.path.insert(0, site_packages_path)
    for module_name in list(sys.modules):
        if module_name == ADDON_PACKAGE_NAME or module_name.startswith(ADDON_PACKAGE_NAME + "."):
            print(f"Unloading previously loaded module {module_name}")
            del sys.modules[module_name]
    sys.path[:] = [entry for entry in sys.path
                   if not ("Blender Foundation" in entry and "addons" in entry.replace("\\", "/"))]
    print(f"First module search path entries: {sys.path[:3]}")


def run_blender_export(site_packages_path, recording_path_input, blender_file_save_path_input,
                       blender_export_config_input=None):
    _use_addon_from(site_packages_path)
    addon = importlib.import_module(ADDON_PACKAGE_NAME)
    wexo_run_as_main_function = addon.wexo_run_as_main_function
    print(f"Imported wexo_run_as_main_function from: {wexo_run_as_main_function.__module__}")

    config_module = importlib.import_module(
        f"{ADDON_PACKAGE_NAME}.data_models.parameter_models.load_parameters_config")
    config = config_module.load_default_parameters_config()
    if blender_export_config_input:
        load_from_dict = getattr(config_module, "load_parameters_config_from_dict", None)
        if load_from_dict is None:
            print(f"Installed quiltra_blender_addon cannot apply {blender_export_config_input}; "
                  "using addon defaults")
        else:
            try:
                config = load_from_dict(blender_export_config_input)
                print(f"Addon config: {config}")
            except Exception as e:
                print(f"Could not apply Blender export config {blender_export_config_input} "
                      f"({e}); using addon defaults")

    wexo_run_as_main_function(recording_path_input, blender_file_save_path_input, config)


def main():
    print(f"Running {__file__} as a subprocess...")
    print(f"Received arguments: {sys.argv}")
    try:
        arguments = sys.argv[sys.argv.index("--") + 1:]
        site_packages_path, recording_path, blend_file_path = arguments[:3]
        export_config = json.loads(arguments[3]) if len(arguments) > 3 else None
        run_blender_export(site_packages_path, recording_path, blend_file_path, export_config)
        print("\nDone!\n")
    except Exception:
        print("\n!!! Blender export script FAILED with exception:\n")
        traceback.print_exc()
        sys.stdout.flush()
        sys.exit(1)


if __name__ == "__main__":
    main()
