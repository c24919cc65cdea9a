"""The relay's targets against the other forwarders, from one bench run.

Every ratio is gavozum's figure over the best other forwarder's (direct is
no forwarder) taken within one round, then the median over the rounds, as
in the main table. The rows that must be "no worse" compare that ratio with
the same ratio in an earlier full run (BASELINE), against the forwarders
that run had, since absolute figures move with the machine's state between
runs."""

import json
import os
import statistics

# The last full run before the single-level loop, accept per thread and the
# handshake work: what "no worse" is measured against.
BASELINE = "20261215T062832Z.json"
# Two runs on a shared machine differ by this much with no change at all.
NOISE = 0.10

# key, label, better ("lower" or "higher"), bound on gavozum ÷ best peer.
RATIO_TARGETS = [
    ("rtt_p50_us", "64 B round trip p50", "lower", 0.9),
    ("rtt_p99_us", "64 B round trip p99", "lower", 1.0),
    ("cpu_us_conn", "forwarder CPU per connection", "lower", 0.75),
    ("tls_hs_s", "tcps full handshakes/s", "higher", 1.1),
    ("cpu_us_tls_hs", "forwarder CPU per tcps handshake", "lower", 0.9),
]
SYSCALLS_TARGET = 13.0
SCALE_TARGET = 0.85
NO_WORSE = [
    ("bulk1_gbit", "TCP bulk, 1 stream", "higher"),
    ("bulk4_gbit", "TCP bulk, 4 streams", "higher"),
    ("udp64_16_dps", "UDP 64 B, 16 source ports", "higher"),
    ("udp1400_16_dps", "UDP 1400 B, 16 source ports", "higher"),
    ("udp64_1_dps", "UDP 64 B, 1 source port", "higher"),
    ("udp1400_1_dps", "UDP 1400 B, 1 source port", "higher"),
    ("cpu_s_gb", "forwarder CPU per GB", "lower"),
    ("rss_tcp_pair", "memory per idle TCP pair", "lower"),
    ("rss_udp_flow", "memory per idle UDP flow", "lower"),
]


def vs_best(result, key, better, among=None):
    """Median over the rounds of gavozum ÷ the best other forwarder (of
    among, when given)."""
    ratios = []
    for rd in result.get("rounds", []):
        g = rd.get("gavozum", {}).get(key)
        others = [rd[p].get(key) for p in rd
                  if p not in ("gavozum", "direct") and (among is None or p in among)]
        others = [v for v in others if v]
        if g is None or not others:
            continue
        best = min(others) if better == "lower" else max(others)
        ratios.append(g / best)
    return statistics.median(ratios) if ratios else None


def load_baseline(results_dir):
    path = os.path.join(results_dir, BASELINE)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def mark(ok):
    return "met" if ok else "**missed**"


def section(result, baseline):
    """The targets as a Markdown table, one line per target."""
    lines = ["| target | bound | this run | |", "|---|---|---|---|"]
    for key, label, better, bound in RATIO_TARGETS:
        r = vs_best(result, key, better)
        op = "≤" if better == "lower" else "≥"
        if r is None:
            lines.append(f"| {label}, gavozum ÷ best peer | {op} {bound:.2f} | – | not measured |")
            continue
        ok = r <= bound if better == "lower" else r >= bound
        lines.append(f"| {label}, gavozum ÷ best peer | {op} {bound:.2f} | {r:.2f} | {mark(ok)} |")
    sc = result.get("syscalls", {}).get("gavozum")
    if sc:
        lines.append(f"| system calls per connection | ≤ {SYSCALLS_TARGET:.0f} | {sc['total']:.1f} | "
                     f"{mark(sc['total'] <= SYSCALLS_TARGET)} |")
    scaling = result.get("scaling", {})
    ratios = scaling.get("ratios", {}).get("conn_s", {})
    for n in scaling.get("steps", []):
        r = ratios.get(str(n), {})
        one, best = r.get("vs_n_times_one"), r.get("vs_best_peer")
        if n != scaling["steps"][0] and one is not None:
            lines.append(f"| scaling: connections/s on {n} cores ÷ ({n} × one core) | "
                         f"≥ {SCALE_TARGET:.2f} | {one:.2f} | {mark(one >= SCALE_TARGET)} |")
        if best is not None:
            lines.append(f"| scaling: connections/s on {n} core{'s' if n > 1 else ''}, "
                         f"gavozum ÷ best peer | ≥ 1.00 | {best:.2f} | {mark(best >= 1.0)} |")
    if "skipped" in scaling:
        lines.append(f"| scaling | | – | skipped: {scaling['skipped']} |")
    # Against the forwarders the earlier run had (it had no splicing column).
    among = set(baseline.get("peers", [])) if baseline else None
    for key, label, better in NO_WORSE:
        now = vs_best(result, key, better, among)
        then = vs_best(baseline, key, better) if baseline else None
        if now is None or then is None:
            lines.append(f"| {label}: gavozum ÷ best peer, no worse than before | – | "
                         f"{'–' if now is None else f'{now:.2f}'} | no earlier figure |")
            continue
        ok = now <= then * (1 + NOISE) if better == "lower" else now >= then * (1 - NOISE)
        lines.append(f"| {label}: gavozum ÷ best peer, no worse than before | {then:.2f} before | "
                     f"{now:.2f} | {mark(ok)} |")
    return "\n".join(lines)
