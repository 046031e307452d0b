"""The plot's label placement: labels cover neither marked points nor each other."""

from __future__ import annotations

import pytest

from skarvel.report import _area, _dollars, _Labels, _upper_hull


def test_crowded_labels_cover_no_point_and_no_other_label():
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6.4, 4.8), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.set_xscale("log")
    ax.set_xlim(0.1, 20)
    ax.set_ylim(0.5, 1.0)
    # A tight cluster of points at the cheap end, each labelled, as on real curves.
    points = [(0.2 + 0.01 * i, 0.6 + 0.004 * i) for i in range(6)]
    labels = _Labels(ax, points)
    start = len(labels.taken)
    for i, xy in enumerate(points):
        labels.add(f"model number {i}", xy, fontsize=9)
    placed = labels.taken[start:]
    for i, box in enumerate(placed):
        assert all(_area(box, other) == 0 for other in labels.taken[:start])
        assert all(_area(box, other) == 0 for other in placed[i + 1 :])


@pytest.mark.parametrize(
    ("value", "text"), [(0.2, "$0.2"), (0.05, "$0.05"), (1.0, "$1"), (20.0, "$20"), (2.5, "$2.5")]
)
def test_price_ticks_read_in_dollars(value, text):
    assert _dollars(value) == text


def test_mixing_hull_keeps_the_points_no_mix_beats():
    pts = [(1.0, 0.6), (2.0, 0.8), (4.0, 0.7), (10.0, 0.9), (12.0, 0.85)]
    assert _upper_hull(pts) == [(1.0, 0.6), (2.0, 0.8), (10.0, 0.9)]
