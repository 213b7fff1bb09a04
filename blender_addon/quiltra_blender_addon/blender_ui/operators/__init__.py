"""The commands of the sidebar, registered in this order after the panels.

Commands that later parts of the add-on bring join `BLENDER_OPERATORS` in their place; a panel
shows a command's button only once the command is in this list.
"""

from .animation.motion_cleanup_operators import (QUILTRA_OT_foot_locking,
                                                 QUILTRA_OT_limit_markers_range_of_motion)
from .animation.retarget_operators import (QUILTRA_OT_detect_bone_mapping,
                                           QUILTRA_OT_retarget_animation,
                                           QUILTRA_OT_set_bone_rotation_limits)
from .com_bos_operators import (QUILTRA_OT_add_base_of_support,
                                QUILTRA_OT_add_com_vertical_projection)
from .data_overlay_operators import (QUILTRA_OT_add_rom_gauge, QUILTRA_OT_add_time_series_plot,
                                     QUILTRA_OT_clear_all_data_overlays)
from .export_3d_model_operator import QUILTRA_OT_export_3d_model
from .scene_operators import QUILTRA_OT_clear_scene, QUILTRA_OT_load_data
from .visual_aid_operators import (QUILTRA_OT_add_joint_angles, QUILTRA_OT_add_motion_path,
                                   QUILTRA_OT_clear_all_motion_paths,
                                   QUILTRA_OT_clear_motion_path)

BLENDER_OPERATORS = (
    QUILTRA_OT_clear_scene,
    QUILTRA_OT_load_data,
    QUILTRA_OT_add_com_vertical_projection,
    QUILTRA_OT_add_joint_angles,
    QUILTRA_OT_add_base_of_support,
    # video export
    QUILTRA_OT_add_motion_path,
    QUILTRA_OT_clear_motion_path,
    QUILTRA_OT_clear_all_motion_paths,
    QUILTRA_OT_detect_bone_mapping,
    QUILTRA_OT_retarget_animation,
    QUILTRA_OT_set_bone_rotation_limits,
    QUILTRA_OT_limit_markers_range_of_motion,
    QUILTRA_OT_export_3d_model,
    QUILTRA_OT_foot_locking,
    QUILTRA_OT_add_time_series_plot,
    QUILTRA_OT_add_rom_gauge,
    QUILTRA_OT_clear_all_data_overlays,
)

REGISTERED_OPERATOR_IDNAMES = frozenset(operator.bl_idname for operator in BLENDER_OPERATORS)
