"""The list widget of retarget bone pairs."""

import bpy


class ANIMATION_UL_RetargetPairs(bpy.types.UIList):
    def draw_item(self, context, layout, data, item, icon, active_data, active_propname,
                  index=0):
        row = layout.row(align=True)
        row.label(text=item.source_bone)
        retarget = context.scene.quiltra_ui_properties.retarget_animation_properties
        target = bpy.data.objects.get(retarget.retarget_target_armature or "")
        if target is not None and target.type == "ARMATURE":
            row.prop_search(item, "target_bone", target.data, "bones", text="", icon="BONE_DATA")
        else:
            row.label(text="No target armature")
