"""Plane geometry on (x, y) pairs for the base of support: convex hull and point in polygon."""

from __future__ import annotations

from typing import List, Sequence, Tuple

Point = Tuple[float, float]


def is_ccw(p1: Sequence[float], p2: Sequence[float], p3: Sequence[float]) -> bool:
    """True when p1 -> p2 -> p3 turns strictly counter-clockwise."""
    return (p2[0] - p1[0]) * (p3[1] - p1[1]) - (p2[1] - p1[1]) * (p3[0] - p1[0]) > 0


def convex_hull(points) -> List[Point]:
    """Counter-clockwise hull (monotone chain), collinear points dropped. Fewer than three
    distinct points give those points back, sorted."""
    ordered = sorted({(float(p[0]), float(p[1])) for p in points})
    if len(ordered) < 3:
        return ordered

    def chain(sequence):
        result: List[Point] = []
        for point in sequence:
            while len(result) >= 2 and not is_ccw(result[-2], result[-1], point):
                result.pop()
            result.append(point)
        return result

    lower = chain(ordered)
    upper = chain(reversed(ordered))
    return lower[:-1] + upper[:-1]


def is_point_inside_polygon(point: Sequence[float], polygon: Sequence[Sequence[float]]) -> bool:
    """Crossing parity: a ray to the right of the point crosses the outline an odd number of
    times. A point on a vertical edge counts as inside on the polygon's right side and outside
    on its left; horizontal edges never count."""
    x, y = float(point[0]), float(point[1])
    n = len(polygon)
    if n == 0:
        return False
    inside = False
    p1x, p1y = polygon[0][0], polygon[0][1]
    for i in range(n + 1):
        p2x, p2y = polygon[i % n][0], polygon[i % n][1]
        if min(p1y, p2y) < y <= max(p1y, p2y) and x <= max(p1x, p2x):
            if p1x == p2x or x <= (y - p1y) * (p2x - p1x) / (p2y - p1y) + p1x:
                inside = not inside
        p1x, p1y = p2x, p2y
    return inside
