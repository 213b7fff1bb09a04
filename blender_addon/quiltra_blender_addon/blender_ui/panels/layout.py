"""Layout pieces every sidebar panel shares."""

from __future__ import annotations

CATEGORY = "💀Quiltra"
MAIN_PANEL_ID = "VIEW3D_PT_quiltra_main_panel"


class QuiltraSubPanel:
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = CATEGORY
    bl_parent_id = MAIN_PANEL_ID
    bl_options = {"DEFAULT_CLOSED"}


def indented_column(layout):
    """A row that starts with a blank icon (the indent), then an aligned column for the rest."""
    row = layout.row()
    row.label(text="", icon="BLANK1")
    return row.column(align=True)


def fold_out(layout, group, prop: str, title: str, icon: str = "NONE", boxed: bool = True):
    """The section's title row; the layout for its rows when open, else None."""
    is_open = getattr(group, prop)
    row = layout.row(align=True)
    row.prop(group, prop, text="", icon="TRIA_DOWN" if is_open else "TRIA_RIGHT", emboss=False)
    row.label(text=title, icon=icon)
    if not is_open:
        return None
    return layout.box() if boxed else layout


def labelled_row(layout, label: str, group, prop: str, factor: float = 0.5):
    split = layout.split(factor=factor)
    split.label(text=label)
    split.prop(group, prop, text="")
    return split


def operator_button(layout, idname: str, text: str, icon: str = "NONE"):
    """A button for a command, shown once the command is registered."""
    from ..operators import REGISTERED_OPERATOR_IDNAMES

    if idname in REGISTERED_OPERATOR_IDNAMES:
        layout.operator(idname, text=text, icon=icon)


def ui_properties(context):
    return context.scene.quiltra_ui_properties


def core_properties(context):
    return context.scene.quiltra_properties


