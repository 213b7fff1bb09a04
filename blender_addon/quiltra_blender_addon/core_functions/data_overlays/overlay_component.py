"""The base of every viewport data overlay."""

from __future__ import annotations


class OverlayComponent:
    """Base of every overlay: the parameter it shows and its box."""

    def __init__(self, name: str, position=(10, 10), size=(200, 150)):
        self.name = name
        self.position = tuple(position)
        self.size = tuple(size)
        self.visible = True

    def draw(self):
        raise NotImplementedError(f"{type(self).__name__} does not implement draw()")
