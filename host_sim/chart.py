"""SVG chart of a session's balance curve, with the stakes as markers."""

import json
import math
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 960, 540
LEFT, RIGHT, TOP, BOTTOM = 70, 20, 64, 130  # plot margins; the stake strip sits in BOTTOM
STRIP = 70  # height of the stake strip


def _ticks(lo, hi, count=6):
    """Round numbers between lo and hi, about `count` of them."""
    if hi <= lo:
        return [lo]
    raw = (hi - lo) / count
    mag = 10 ** math.floor(math.log10(raw))
    step = next(m * mag for m in (1, 2, 5, 10) if m * mag >= raw)
    return [round(i * step, 10) for i in range(math.ceil(lo / step), math.floor(hi / step) + 1)]


def placed_stakes(markers):
    """[(spin, stake)]: each stake at the spin it was placed for.

    The session updates the chart once at set-up (stake 0), once before every bet
    with x = the spins settled so far and the stake about to be placed, and once at
    its end with the stake it would place next, which never reaches the table. A
    stake shown at x is settled as spin x + 1.
    """
    return [(x + 1, stake) for x, _, stake in markers[1:-1] if stake]


def render(title, strategy, points, markers, initial_balance, goal=None, max_loss=None):
    """The chart as SVG text.

    points: [(x, balance)], the curve; markers: [(x, balance, stake)], the stake
    about to be placed at each update (see placed_stakes). With the goal and the
    loss limit the chart draws a line at each. The data also sits in the
    <metadata> element as JSON, for tools and tests.
    """
    xs = [x for x, _ in points] or [0]
    ys = [y for _, y in points] or [initial_balance]
    levels = [initial_balance]
    if goal is not None:
        levels.append(initial_balance + goal)
    if max_loss is not None:
        levels.append(initial_balance - max_loss)
    x_lo, x_hi = min(xs), max(max(xs), 1)
    y_lo, y_hi = min(min(ys), *levels), max(max(ys), *levels)
    if y_hi == y_lo:
        y_lo, y_hi = y_lo - 1, y_hi + 1
    pad = (y_hi - y_lo) * 0.05
    y_lo, y_hi = y_lo - pad, y_hi + pad
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
    placed = placed_stakes(markers)
    s_hi = max((s for _, s in placed), default=1)
    x_end = x_hi + 0.5 if placed else x_hi  # room for the last spin's bar

    def px(x):
        return LEFT + (x - x_lo) / (x_end - x_lo) * plot_w

    def py(y):
        return TOP + (y_hi - y) / (y_hi - y_lo) * plot_h

    out = [
        (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
            f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">'
        ),
        f"<title>{escape(title)}: {escape(strategy)}</title>",
        "<metadata>"
        + escape(
            json.dumps(
                {
                    "strategy": strategy,
                    "initial_balance": initial_balance,
                    "goal": goal,
                    "max_loss": max_loss,
                    "points": [list(p) for p in points],
                    "stakes": [list(m) for m in markers],
                    "placed": [list(p) for p in placed],
                }
            )
        )
        + "</metadata>",
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
        (
            f'<text x="{LEFT}" y="28" font-size="18" font-weight="bold">{escape(title)}: '
            f"{escape(strategy)}</text>"
        ),
    ]
    if points:
        final = points[-1][1]
        out.append(
            f'<text x="{WIDTH - RIGHT}" y="28" text-anchor="end">{len(placed)} spins, '
            f"final balance {final}</text>"
        )
    for t in _ticks(y_lo, y_hi):
        y = py(t)
        out.append(
            f'<line x1="{LEFT}" y1="{y:.1f}" x2="{WIDTH - RIGHT}" y2="{y:.1f}" stroke="#e4e4e4"/>'
        )
        out.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{t:g}</text>')
    for t in _ticks(x_lo, x_hi, 10):
        x = px(t)
        out.append(f'<text x="{x:.1f}" y="{TOP + plot_h + 16}" text-anchor="middle">{t:g}</text>')
    out.append(
        f'<text x="{LEFT + plot_w / 2}" y="{TOP + plot_h + 32}" text-anchor="middle">'
        "spins settled</text>"
    )
    out.append(
        f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#888"/>'
    )
    lines = [("initial", initial_balance, "#999", "6 4", f"initial balance {initial_balance:g}")]
    if goal is not None:
        lines.append(
            (
                "goal",
                initial_balance + goal,
                "#2e8b57",
                "none",
                f"goal {initial_balance + goal:g} (+{goal:g})",
            )
        )
    if max_loss is not None:
        lines.append(
            (
                "floor",
                initial_balance - max_loss,
                "#c0392b",
                "none",
                f"loss limit {initial_balance - max_loss:g} (-{max_loss:g})",
            )
        )
    for name, level, colour, dash, text in lines:
        y = py(level)
        out.append(
            f'<line class="level" id="level_{name}" x1="{LEFT}" y1="{y:.1f}" x2="{WIDTH - RIGHT}" '
            f'y2="{y:.1f}" stroke="{colour}" stroke-width="1.5" stroke-dasharray="{dash}">'
            f"<title>{escape(text)}</title></line>"
        )
    if points:
        path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in points)
        out.append(
            f'<polyline id="balance" fill="none" stroke="#1f5fbf" stroke-width="2" points="{path}"/>'
        )
    # Stake strip: one bar per spin, at the spin the stake was placed for; its axis runs
    # from 0 at the baseline to the largest stake at the top.
    base = HEIGHT - 12
    top = base - (STRIP - 16)
    out.append(f'<text x="{LEFT - 6}" y="{top - 20}" text-anchor="end">stake</text>')
    out.append(f'<text x="{LEFT - 6}" y="{top + 4}" text-anchor="end">{s_hi:g}</text>')
    out.append(f'<text x="{LEFT - 6}" y="{base}" text-anchor="end">0</text>')
    out.append(f'<line x1="{LEFT}" y1="{top}" x2="{WIDTH - RIGHT}" y2="{top}" stroke="#eee"/>')
    out.append(f'<line x1="{LEFT}" y1="{base}" x2="{WIDTH - RIGHT}" y2="{base}" stroke="#bbb"/>')
    bar_w = max(1.0, plot_w / (x_end - x_lo) * 0.6)
    for spin, stake in placed:
        h = stake / s_hi * (STRIP - 16)
        out.append(
            f'<rect class="stake" x="{px(spin) - bar_w / 2:.1f}" y="{base - h:.1f}" width="{bar_w:.1f}" '
            f'height="{h:.1f}" fill="#d9822b"><title>spin {spin}: stake {stake}</title></rect>'
        )
    out.extend(_legend([(name, colour, dash, text) for name, _, colour, dash, text in lines]))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _legend(lines):
    """A row of keys under the title: the curve, the level lines and the stake bars."""
    keys = [("line", "#1f5fbf", "none", "balance after each spin")]
    keys += [("line", colour, dash, text) for _, colour, dash, text in lines]
    keys.append(("bar", "#d9822b", "none", "stake of each spin (below)"))
    out, x, y = ['<g id="legend">'], LEFT, 48
    for kind, colour, dash, text in keys:
        if kind == "line":
            out.append(
                f'<line x1="{x}" y1="{y - 4}" x2="{x + 22}" y2="{y - 4}" stroke="{colour}" '
                f'stroke-width="2" stroke-dasharray="{dash}"/>'
            )
        else:
            out.append(f'<rect x="{x + 6}" y="{y - 10}" width="10" height="10" fill="{colour}"/>')
        out.append(f'<text x="{x + 28}" y="{y}">{escape(text)}</text>')
        x += 40 + 6.5 * len(text)
    out.append("</g>")
    return out


def render_odds(title, rows, sessions=10000):
    """A bar chart of estimates, each with its ±2 sd band and the exact value, as SVG text.

    rows: [{"label", "estimate", "sd", "exact" (or None), "picked", "eligible"}],
    percentages and percentage points. The rows also sit in <metadata> as JSON.
    """
    width, height = WIDTH, 420
    left, right, top, bottom = 70, 20, 60, 70
    plot_w, plot_h = width - left - right, height - top - bottom
    # The axis spans the eligible rows' bands and exact values, so that a band of a
    # point or two stays visible; it starts above 0 when they all lie well above it.
    shown = [r for r in rows if r["eligible"]]
    lows = [
        min(r["estimate"] - 2 * r["sd"], r["exact"] if r["exact"] is not None else 100)
        for r in shown
    ]
    highs = [max(r["estimate"] + 2 * r["sd"], r["exact"] or 0) for r in shown]
    y_hi = min(100.0, math.ceil(max(highs, default=1) + 4))
    y_lo = max(0.0, math.floor((min(lows, default=0) - 5) / 10) * 10)
    if y_hi - y_lo < 1:
        y_lo, y_hi = max(0.0, y_hi - 1), max(1.0, y_hi)
    ticks = _ticks(y_lo, y_hi)

    def py(v):
        return top + plot_h - (min(max(v, y_lo), y_hi) - y_lo) / (y_hi - y_lo) * plot_h

    slot = plot_w / max(1, len(rows))
    bar = slot * 0.5
    out = [
        (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">'
        ),
        f"<title>{escape(title)}</title>",
        "<metadata>" + escape(json.dumps({"sessions": sessions, "rows": rows})) + "</metadata>",
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="26" font-size="17" font-weight="bold">{escape(title)}</text>',
        f'<text x="{left}" y="46" fill="#444">bars: estimate of {sessions} simulated sessions; '
        "shaded: estimate ± 2 sampling sd; black line: exact value"
        + (f"; the axis starts at {y_lo:g} %" if y_lo > 0 else "")
        + "</text>",
    ]
    for t in ticks:
        y = py(t)
        out.append(
            f'<line x1="{left}" y1="{y:.1f}" x2="{width - right}" y2="{y:.1f}" stroke="#e4e4e4"/>'
        )
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{t:g} %</text>')
    out.append(
        f'<rect x="{left}" y="{top}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#888"/>'
    )
    for i, r in enumerate(rows):
        cx = left + slot * (i + 0.5)
        x = cx - bar / 2
        est, sd, exact = r["estimate"], r["sd"], r["exact"]
        fill = "#1f5fbf" if r["picked"] else "#7fa6dd"
        label = escape(str(r["label"]))
        weight = ' font-weight="bold"' if r["picked"] else ""
        if r["eligible"]:
            out.append(
                f'<rect class="estimate" x="{x:.1f}" y="{py(est):.1f}" width="{bar:.1f}" '
                f'height="{py(y_lo) - py(est):.1f}" fill="{fill}"><title>base unit {label}: '
                f"estimate {est:.2f} %</title></rect>"
            )
            lo, hi = max(0.0, est - 2 * sd), min(100.0, est + 2 * sd)
            out.append(
                f'<rect class="band" x="{x - 4:.1f}" y="{py(hi):.1f}" width="{bar + 8:.1f}" '
                f'height="{max(1.0, py(lo) - py(hi)):.1f}" fill="#d9822b" fill-opacity="0.55">'
                f"<title>{lo:.2f} % to {hi:.2f} %</title></rect>"
            )
        else:
            out.append(
                f'<text x="{cx:.1f}" y="{py(y_lo) - 6:.1f}" text-anchor="middle" fill="#888">'
                "not eligible</text>"
            )
        if exact is not None:
            out.append(
                f'<line class="exact" x1="{x - 8:.1f}" y1="{py(exact):.1f}" x2="{x + bar + 8:.1f}" '
                f'y2="{py(exact):.1f}" stroke="black" stroke-width="2.5"><title>exact '
                f"{exact:.2f} %</title></line>"
            )
        top_text = max(est + 2 * sd if r["eligible"] else 0, exact or 0)
        out.append(
            f'<text x="{cx:.1f}" y="{py(top_text) - 6:.1f}" text-anchor="middle">{est:.2f}</text>'
        )
        out.append(
            f'<text x="{cx:.1f}" y="{top + plot_h + 18}" text-anchor="middle"{weight}>'
            f"{label}</text>"
        )
    out.append(
        f'<text x="{left + plot_w / 2}" y="{top + plot_h + 40}" text-anchor="middle">'
        "base unit (bold: the search's pick)</text>"
    )
    out.append("</svg>")
    return "\n".join(out) + "\n"


RULE_COLOURS = {"simulator": "#1f5fbf", "live": "#d9822b"}


def rules_rows(figures):
    """The chart's data: one row per candidate with both rule sets' odds and expected net."""
    return [
        {
            "base_unit": f.base_unit,
            "eligible": f.eligible,
            **{
                rules: {"percentage": getattr(f, rules).percentage, "net": getattr(f, rules).net}
                for rules in ("simulator", "live")
            },
        }
        for f in figures
    ]


def render_rules(title, figures, pick, live_label):
    """Exact odds and expected net against the base unit under both rule sets, as SVG text.

    figures: [odds.Candidate], in the host's order; pick: the index of the module's pick
    (None where no search picked one).
    Two panels share the base-unit axis: the odds of reaching the goal (top) and the
    expected net of a session (bottom). The rows also sit in <metadata> as JSON.
    """
    from host_sim import odds

    rows = rules_rows(figures)
    sim_best, live_best = odds.best(figures, "simulator"), odds.best(figures, "live")
    width, height = WIDTH, 560
    left, right, top = 80, 20, 84
    panel_h, gap = 170, 60
    plot_w = width - left - right
    slot = plot_w / max(1, len(rows))
    labels = {"simulator": odds.SIMULATOR_RULES, "live": live_label}
    out = [
        (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">'
        ),
        f"<title>{escape(title)}</title>",
        "<metadata>"
        + escape(json.dumps({"rows": rows, "pick": pick, "labels": labels}))
        + "</metadata>",
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="26" font-size="17" font-weight="bold">{escape(title)}</text>',
        f'<text x="{left}" y="46" fill="#444">'
        + ("bold base unit: the module's pick; " if pick is not None else "")
        + "ringed: the best exact odds under that rule set; grey: not considered by the search"
        "</text>",
    ]
    x = left
    for rules, colour in RULE_COLOURS.items():  # the legend
        out.append(
            f'<line x1="{x}" y1="62" x2="{x + 22}" y2="62" stroke="{colour}" stroke-width="2.5"/>'
            f'<circle cx="{x + 11}" cy="62" r="3.5" fill="{colour}"/>'
            f'<text x="{x + 28}" y="66">{escape(labels[rules])}</text>'
        )
        x += 60 + 6.5 * len(labels[rules])

    def cx(i):
        return left + slot * (i + 0.5)

    panels = [
        ("percentage", "exact odds of reaching the goal", "%", top),
        ("net", "expected net of a session", "", top + panel_h + gap),
    ]
    for key, name, unit, y0 in panels:
        values = [
            r[rules][key] for r in rows for rules in RULE_COLOURS if r[rules][key] is not None
        ]
        lo, hi = (min(values, default=0.0), max(values, default=1.0))
        if key == "percentage":
            lo, hi = max(0.0, math.floor(lo / 10) * 10), min(100.0, math.ceil(hi / 10) * 10)
        else:
            step = 10 ** math.floor(math.log10(max(abs(lo), abs(hi), 1e-9)))
            lo, hi = math.floor(min(lo, 0.0) / step) * step, math.ceil(max(hi, 0.0) / step) * step
        if hi - lo < 1e-9:
            lo, hi = lo - 1, hi + 1

        def py(v, y0=y0, lo=lo, hi=hi):
            return y0 + panel_h - (v - lo) / (hi - lo) * panel_h

        out.append(f'<g id="panel_{key}">')
        for t in _ticks(lo, hi, 5):
            out.append(
                f'<line x1="{left}" y1="{py(t):.1f}" x2="{width - right}" y2="{py(t):.1f}" '
                f'stroke="{"#aaa" if t == 0 else "#e4e4e4"}"/>'
                f'<text x="{left - 6}" y="{py(t) + 4:.1f}" text-anchor="end">{t:g}'
                f"{' ' + unit if unit else ''}</text>"
            )
        out.append(
            f'<rect x="{left}" y="{y0}" width="{plot_w}" height="{panel_h}" fill="none" '
            f'stroke="#888"/><text x="{left + 6}" y="{y0 + 16}" font-weight="bold">'
            f"{escape(name)}</text>"
        )
        for rules, colour in RULE_COLOURS.items():
            best = sim_best if rules == "simulator" else live_best
            points = [(i, r[rules][key]) for i, r in enumerate(rows) if r[rules][key] is not None]
            path = " ".join(f"{cx(i):.1f},{py(v):.1f}" for i, v in points)
            out.append(
                f'<polyline class="{rules}" fill="none" stroke="{colour}" '
                f'stroke-width="{4 if rules == "simulator" else 2}" '
                f'points="{path}"/>'
            )
            for i, v in points:
                shown = f"{v:.2f} %" if key == "percentage" else f"{v:+.2f}"
                out.append(
                    f'<circle class="{rules}" cx="{cx(i):.1f}" cy="{py(v):.1f}" r="4" '
                    f'fill="{colour if rows[i]["eligible"] else "#bbb"}"><title>base unit '
                    f"{escape(str(rows[i]['base_unit']))}, {escape(labels[rules])}: {shown}"
                    "</title></circle>"
                )
                if best is not None and figures[i] is best and key == "percentage":
                    out.append(
                        f'<circle class="best {rules}" cx="{cx(i):.1f}" cy="{py(v):.1f}" r="8" '
                        f'fill="none" stroke="{colour}" stroke-width="2"/>'
                        f'<text x="{cx(i):.1f}" y="{py(v) - 12:.1f}" text-anchor="middle" '
                        f'fill="{colour}">{v:.2f} %</text>'
                    )
        out.append("</g>")
    axis_y = top + 2 * panel_h + gap
    for i, r in enumerate(rows):
        weight = ' font-weight="bold"' if i == pick else ""
        fill = "" if r["eligible"] else ' fill="#888"'
        out.append(
            f'<text x="{cx(i):.1f}" y="{axis_y + 18}" text-anchor="middle"{weight}{fill}>'
            f"{escape(str(r['base_unit']))}</text>"
        )
    out.append(
        f'<text x="{left + plot_w / 2}" y="{axis_y + 40}" text-anchor="middle">base unit</text>'
    )
    out.append("</svg>")
    return "\n".join(out) + "\n"
