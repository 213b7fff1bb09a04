"""Install script: puts an add-on folder into a user's Blender.

    blender --background --python install_quiltra_blender_addon.py -- <add-on folder> <add-on name>

Zips the folder (every entry under the folder's own name) in a temporary folder, installs the
archive with Blender's add-on installer over any installed copy (installed, not enabled) and saves
the user preferences. Ends Blender with exit code 1 when anything fails.
"""

import os
import shutil
import sys
import tempfile
import traceback


def create_zip_from_folder(addon_folder_path, zip_folder_path):
    """Writes "{folder name}.zip" into `zip_folder_path`; returns the archive's path."""
    try:
        if not os.path.isdir(addon_folder_path):
            raise FileNotFoundError(f"Addon folder path `{addon_folder_path}` does not exist!")
        folder_name = os.path.basename(os.path.normpath(addon_folder_path))
        staging_folder = tempfile.mkdtemp(prefix="quiltra_addon_staging_")
        try:
            shutil.copytree(addon_folder_path, os.path.join(staging_folder, folder_name))
            zip_path = shutil.make_archive(os.path.join(zip_folder_path, folder_name), "zip",
                                           root_dir=staging_folder)
        finally:
            shutil.rmtree(staging_folder, ignore_errors=True)
        if not os.path.exists(zip_path):
            raise FileNotFoundError(f"Failed to create zip file at : {zip_path}")
        return zip_path
    except Exception as e:
        print("Failed to create zip file at", zip_folder_path, e)
        raise


def blender_install_addon(addon_root_directory):
    import bpy

    zip_folder_path = tempfile.mkdtemp(prefix="quiltra_addon_zip_")
    try:
        zip_file_path = create_zip_from_folder(addon_root_directory, zip_folder_path)
        print(f"Created zip file at `{zip_file_path}`")
        print("Installing addon from zip file...")
        result = bpy.ops.preferences.addon_install(overwrite=True, filepath=zip_file_path)
        if "FINISHED" not in result:
            raise RuntimeError(f"Blender could not install the addon from {zip_file_path}: {result}")
        print("Saving user preferences...")
        bpy.ops.wm.save_userpref()
    finally:
        shutil.rmtree(zip_folder_path, ignore_errors=True)


def main():
    print(f"Running {__file__} as a subprocess to install the addon...")
    try:
        addon_root_directory, addon_name = sys.argv[sys.argv.index("--") + 1:][:2]
        if not os.path.exists(addon_root_directory):
            raise FileNotFoundError(f"Addon root directory `{addon_root_directory}` does not exist!")
        print(f"Installing blender addon named `{addon_name}` from root directory: "
              f"`{addon_root_directory}`")
        blender_install_addon(addon_root_directory)
    except Exception:
        print("\n!!! Blender addon installation FAILED with exception:\n")
        traceback.print_exc()
        sys.stdout.flush()
        sys.exit(1)


if __name__ == "__main__":
    main()
