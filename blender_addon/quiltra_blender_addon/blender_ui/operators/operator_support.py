"""What every command shares: its options, the scope object and its armature, and turning a
failure into an error report of one line naming the cause (a refusal logs that line, any other
error its traceback), with the selection and the active object put back."""

from __future__ import annotations

import traceback

import numpy as np

from ...core_functions.setup_scene.parent_empties import register_unlisted_data_parents
from ...utilities.object_hierarchy import first_armature
from ...utilities.error_text import error_cause
from ...utilities.refusal import CommandRefused
from ...utilities.selection import Selection
from ..visibility import scope_object

COMMAND_OPTIONS = {"REGISTER", "UNDO_GROUPED"}


class ScopeError(CommandRefused, LookupError):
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


def required_armature(data_parent):
    """The recording's rig; a scope without one is refused before anything changes."""
    armature = first_armature(data_parent)
    if armature is None:
        raise CommandRefused(f"No armature found for the data parent: {data_parent.name}")
    return armature


def report_error(operator, error: BaseException) -> None:
    """One line to the user; the console gets that line for a refusal, the traceback (of the
    error being handled) for anything else."""
    cause = error_cause(error)
    if isinstance(error, CommandRefused):
        print(cause)
    else:
        traceback.print_exc()
    operator.report({"ERROR"}, cause)


def run_reporting_errors(operator, action) -> set:
    """FINISHED when action() succeeds; otherwise the selection and the active object as they
    were, the error reported and CANCELLED."""
    selection = Selection()
    try:
        action()
    except Exception as e:
        selection.restore()
        report_error(operator, e)
        return {"CANCELLED"}
    return {"FINISHED"}


def typed_value(value: float) -> float:
    """The decimal a float setting shows: Blender keeps float settings in 32 bits, so 0.02
    reads back as 0.0199999995; the pure operations get the value as typed."""
    return float(str(np.float32(value)))
