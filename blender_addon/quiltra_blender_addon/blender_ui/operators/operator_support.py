"""What every command shares: its options, the scope object, and turning a failure into an
error report (the traceback goes to the console)."""

from __future__ import annotations

import traceback

import numpy as np

from ...core_functions.setup_scene.parent_empties import register_unlisted_data_parents
from ..visibility import scope_object

COMMAND_OPTIONS = {"REGISTER", "UNDO_GROUPED"}


class ScopeError(LookupError):
    pass


def required_scope_object(scene):
    """The scoped data parent; a scope that names no object is an error that changes nothing.

    A file opened before the add-on was enabled has not had its data parents listed yet (see
    the registration's file-load handler): they are listed here first."""
    scope = scope_object(scene)
    if scope is None:
        register_unlisted_data_parents(scene)
        scope = scope_object(scene)
    if scope is None:
        name = scene.quiltra_properties.scope_data_parent
        raise ScopeError(f"No data parent named '{name}' in the scene: load a recording first"
                         if name else "No data parent in scope: load a recording first")
    return scope


def run_reporting_errors(operator, action) -> set:
    """FINISHED when action() succeeds; otherwise the error reported and CANCELLED."""
    try:
        action()
    except Exception as e:
        traceback.print_exc()
        operator.report({"ERROR"}, str(e) or type(e).__name__)
        return {"CANCELLED"}
    return {"FINISHED"}


def typed_value(value: float) -> float:
    """The decimal a float setting shows: Blender keeps float settings in 32 bits, so 0.02
    reads back as 0.0199999995; the pure operations get the value as typed."""
    return float(str(np.float32(value)))
