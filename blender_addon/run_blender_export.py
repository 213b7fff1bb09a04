"""Run script of a background Blender export.

    blender --background --python run_blender_export.py -- <folder holding quiltra_blender_addon>
        <recording folder> <.blend path> [<JSON configuration> [<placed recording folder>]]

Always loads the add-on from the given folder, never from a copy installed into Blender. Ends
Blender with exit code 1 when the export fails.

The server exports from a staged copy of the recording folder and places the files in the
recording folder itself afterwards; given that folder, the saved scene and the saved data name it
instead of the staged copy.
"""

import importlib
import json
import os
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


def _placed(text, working_folder, placed_folder):
    """`text` with a leading `working_folder` replaced by `placed_folder`; None when it has none."""
    if not isinstance(text, str) or not text:
        return None
    if text == working_folder or text.startswith(working_folder + os.sep):
        return placed_folder + text[len(working_folder):]
    return None


def _relocate_json(value, working_folder, placed_folder):
    if isinstance(value, dict):
        return {key: _relocate_json(item, working_folder, placed_folder)
                for key, item in value.items()}
    if isinstance(value, list):
        return [_relocate_json(item, working_folder, placed_folder) for item in value]
    placed = _placed(value, working_folder, placed_folder)
    return value if placed is None else placed


def relocate_export(working_folder, placed_folder, blend_file_path):
    """Makes the scene saved at `blend_file_path` and the JSON files of the saved data (written
    by this export, never the recording's own files) name `placed_folder` wherever they named
    `working_folder`, and saves the scene again."""
    import bpy

    working_folder = os.path.normpath(os.path.abspath(working_folder))
    placed_folder = os.path.normpath(os.path.abspath(placed_folder))
    if working_folder == placed_folder:
        return
    for collection in (bpy.data.images, bpy.data.movieclips, bpy.data.sounds,
                       bpy.data.libraries, bpy.data.fonts, bpy.data.cache_files):
        for block in collection:
            if block.filepath.startswith("//"):
                continue  # relative to the scene's own folder, which moves with it
            placed = _placed(os.path.normpath(block.filepath), working_folder, placed_folder)
            if placed is not None:
                block.filepath = placed
    for collection in (bpy.data.objects, bpy.data.scenes, bpy.data.collections):
        for block in collection:
            for key in list(block.keys()):
                placed = _placed(block[key], working_folder, placed_folder)
                if placed is not None:
                    block[key] = placed
    importlib.import_module(f"{ADDON_PACKAGE_NAME}.utilities.blend_file").save_blend_file(
        blend_file_path)
    for folder, _, names in os.walk(os.path.join(working_folder, "saved_data")):
        for name in names:
            if not name.endswith(".json"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
            relocated = _relocate_json(document, working_folder, placed_folder)
            if relocated != document:
                with open(path, "w", encoding="utf-8") as file:
                    json.dump(relocated, file, indent=4)
    print(f"Paths of {working_folder} now name {placed_folder}")


def main():
    print(f"Running {__file__} as a subprocess...")
    print(f"Received arguments: {sys.argv}")
    try:
        arguments = sys.argv[sys.argv.index("--") + 1:]
        site_packages_path, recording_path, blend_file_path = arguments[:3]
        export_config = json.loads(arguments[3]) if len(arguments) > 3 else None
        run_blender_export(site_packages_path, recording_path, blend_file_path, export_config)
        if len(arguments) > 4:
            relocate_export(recording_path, arguments[4], blend_file_path)
        print("\nDone!\n")
    except Exception:
        print("\n!!! Blender export script FAILED with exception:\n")
        traceback.print_exc()
        sys.stdout.flush()
        sys.exit(1)


if __name__ == "__main__":
    main()
