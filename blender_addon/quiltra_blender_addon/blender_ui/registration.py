"""Enabling and disabling the add-on in Blender's interface.

Registration adds the interface classes in order, the two key bindings (only when Blender has an
add-on key configuration: some background runs have none), the two settings pointers on the
scene type, the one overlay manager and a file-load handler that clears the overlays and lists
a file's recordings (also run once after enabling, for the file already open).
Unregistration removes all of it in reverse order, so no scene attribute, class, key binding,
handler or draw callback is left pointing into unloaded code.
"""

from __future__ import annotations

import bpy
from bpy.app.handlers import persistent

from ..core_functions.setup_scene.parent_empties import register_unlisted_data_parents
from ..utilities.install_dependencies import check_and_install_dependencies
from .operators import BLENDER_OPERATORS
from .overlays.overlay_manager import OverlayManager
from .panels.panels import BLENDER_PANELS
from .properties.core_properties import QUILTRA_CORE_PROPERTIES
from .properties.tool_properties import (AddDataOverlaysProperties, AddJointAnglesProperties,
                                         Export3DModelProperties, ExportVideoProperties,
                                         FootLockingProperties,
                                         LimitMarkersRangeOfMotionProperties,
                                         RetargetAnimationProperties, RetargetBonePair)
from .properties.ui_properties import QUILTRA_UI_PROPERTIES
from .ui_lists import ANIMATION_UL_RetargetPairs

LOG_PREFIX = "[QUILTRA-BLENDER-ADDON-INIT] -"

# A group is registered before any group that points to it, a parent panel before its children.
BLENDER_USER_INTERFACE_CLASSES = (
    QUILTRA_CORE_PROPERTIES,
    AddJointAnglesProperties,
    RetargetBonePair,
    RetargetAnimationProperties,
    ANIMATION_UL_RetargetPairs,
    LimitMarkersRangeOfMotionProperties,
    Export3DModelProperties,
    ExportVideoProperties,
    FootLockingProperties,
    AddDataOverlaysProperties,
    QUILTRA_UI_PROPERTIES,
    *BLENDER_PANELS,
    *BLENDER_OPERATORS,
)

KEYMAP_NAME = "Object Mode"
# Shift+Alt+<key> on press runs the command.
KEY_BINDINGS = {"quiltra._load_data": "R", "quiltra._clear_scene": "X"}

# (keymap, keymap item) pairs added by registration.
addon_keymaps = []


def _bind_key(idname: str, key: str) -> None:
    keyconfig = bpy.context.window_manager.keyconfigs.addon
    if keyconfig is None:
        return
    keymap = keyconfig.keymaps.new(name=KEYMAP_NAME, space_type="EMPTY")
    item = keymap.keymap_items.new(idname, type=key, value="PRESS", shift=True, alt=True)
    addon_keymaps.append((keymap, item))


def _clear_overlays() -> None:
    """The charts show the recording of the file they were added in: another file ends them."""
    manager = getattr(bpy.types.Scene, "quiltra_overlay_manager", None)
    if manager is not None:
        manager.remove_all()
        manager.disable()


def list_data_parents_of_the_open_file() -> None:
    """A file saved by the server's background export has its recording but no scene settings
    (the interface was not registered there): the recording becomes the scope and its folder
    the recording folder of the settings."""
    for scene in bpy.data.scenes:
        try:
            register_unlisted_data_parents(scene, take_recording_path=True)
        except Exception as e:  # opening the file must go on
            print(f"{LOG_PREFIX} Could not list the data parents of {scene.name}: {e}")


@persistent
def list_loaded_data_parents(*_arguments) -> None:
    """Runs after every file load, File > New included."""
    _clear_overlays()
    list_data_parents_of_the_open_file()


def register(entry_file: str) -> None:
    print(f"{LOG_PREFIX} Checking and/or installing optional dependencies...")
    check_and_install_dependencies()  # reports its own failures and never raises
    print(f"{LOG_PREFIX} Registering {entry_file} as add-on")
    print(f"{LOG_PREFIX} Registering classes {BLENDER_USER_INTERFACE_CLASSES}")
    for cls in BLENDER_USER_INTERFACE_CLASSES:
        print(f"{LOG_PREFIX} Registering class {cls.__name__}")
        bpy.utils.register_class(cls)
        key = KEY_BINDINGS.get(getattr(cls, "bl_idname", None))
        if key is not None:
            _bind_key(cls.bl_idname, key)
    print(f"{LOG_PREFIX} Registering property group QUILTRA_PROPERTIES")
    bpy.types.Scene.quiltra_properties = bpy.props.PointerProperty(type=QUILTRA_CORE_PROPERTIES)
    bpy.types.Scene.quiltra_ui_properties = bpy.props.PointerProperty(type=QUILTRA_UI_PROPERTIES)
    bpy.types.Scene.quiltra_overlay_manager = OverlayManager()
    bpy.app.handlers.load_post.append(list_loaded_data_parents)
    # Enabled over an open file: its recordings are listed as opening it would have, as soon as
    # Blender runs again (registration may not read the file's data).
    bpy.app.timers.register(list_data_parents_of_the_open_file, first_interval=0.0)
    print(f"{LOG_PREFIX} Finished registering {entry_file} as add-on!")


def _remove_overlay_manager() -> None:
    manager = getattr(bpy.types.Scene, "quiltra_overlay_manager", None)
    if manager is not None:
        manager.remove_all()
        manager.disable()
        del bpy.types.Scene.quiltra_overlay_manager


def _remove_scene_properties() -> None:
    print(f"{LOG_PREFIX} Unregistering property group QUILTRA_PROPERTIES")
    for name in ("quiltra_ui_properties", "quiltra_properties"):
        if hasattr(bpy.types.Scene, name):
            delattr(bpy.types.Scene, name)


def _remove_load_handler() -> None:
    while list_loaded_data_parents in bpy.app.handlers.load_post:
        bpy.app.handlers.load_post.remove(list_loaded_data_parents)
    if bpy.app.timers.is_registered(list_data_parents_of_the_open_file):
        bpy.app.timers.unregister(list_data_parents_of_the_open_file)


def _remove_key_bindings() -> None:
    while addon_keymaps:
        keymap, item = addon_keymaps.pop()
        keymap.keymap_items.remove(item)


def _unregister_classes() -> None:
    for cls in reversed(BLENDER_USER_INTERFACE_CLASSES):
        if getattr(cls, "is_registered", False):
            print(f"{LOG_PREFIX} Unregistering class {cls.__name__}")
            bpy.utils.unregister_class(cls)


def unregister(entry_file: str) -> None:
    """Each step runs even when an earlier one failed; every failure is printed."""
    print(f"{LOG_PREFIX} Unregistering {entry_file} as add-on")
    for step in (_remove_load_handler, _remove_overlay_manager, _remove_scene_properties,
                 _remove_key_bindings, _unregister_classes):
        try:
            step()
        except Exception as e:
            print(f"{LOG_PREFIX} Error unregistering {entry_file} as add-on: {e}")
