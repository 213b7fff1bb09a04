"""Walking Blender's parent hierarchy of objects."""

from __future__ import annotations


def descendants(obj):
    """Every object below obj, breadth first (`children_recursive` arrived only in Blender 3.1)."""
    stack = list(obj.children)
    while stack:
        current = stack.pop(0)
        yield current
        stack.extend(current.children)


def first_armature(obj):
    """The first armature below obj, or None."""
    return next((child for child in descendants(obj) if child.type == "ARMATURE"), None)
