"""The commands of the sidebar, registered in this order after the panels.

Commands that later parts of the add-on bring join `BLENDER_OPERATORS` in their place; a panel
shows a command's button only once the command is in this list.
"""

from .animation.motion_cleanup_operators import (QUILTRA_OT_foot_locking,
                                                 QUILTRA_OT_limit_markers_range_of_motion)
from .export_3d_model_operator import QUILTRA_OT_export_3d_model
from .export_video_operator import QUILTRA_OT_export_video
from .scene_operators import QUILTRA_OT_clear_scene, QUILTRA_OT_load_data

BLENDER_OPERATORS = (
    QUILTRA_OT_clear_scene,
    QUILTRA_OT_load_data,
    # centre-of-mass projection, joint angles, base of support
    QUILTRA_OT_export_video,
    # motion paths
    # bone mapping, retargeting, bone rotation limits
    QUILTRA_OT_limit_markers_range_of_motion,
    QUILTRA_OT_export_3d_model,
    QUILTRA_OT_foot_locking,
    # data overlays
)

REGISTERED_OPERATOR_IDNAMES = frozenset(operator.bl_idname for operator in BLENDER_OPERATORS)
