"""The relay's targets against the other forwarders, from one bench run.

Every ratio is gavozum's figure over the best other forwarder's (direct is
no forwarder) taken within one round, then the median over the rounds, as
in the main table. The rows that must be "no worse" compare with an earlier
full run (BASELINE): gavozum ÷ direct for throughput, gavozum's own figure
for CPU per GB and memory (see NO_WORSE)."""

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
# key, label, better, basis: "direct" compares gavozum ÷ direct (the same
# load without a forwarder) within a round, so that a run on other hardware
# still compares; "own" compares gavozum's own figure. Not the ratio to the
# other forwarders: between two runs their figures moved by up to two times
# on their own (other kernel, other settings).
NO_WORSE = [
    ("bulk1_gbit", "TCP bulk, 1 stream", "higher", "direct"),
    ("bulk4_gbit", "TCP bulk, 4 streams", "higher", "direct"),
    ("udp64_16_dps", "UDP 64 B, 16 source ports", "higher", "direct"),
    ("udp1400_16_dps", "UDP 1400 B, 16 source ports", "higher", "direct"),
    ("udp64_1_dps", "UDP 64 B, 1 source port", "higher", "direct"),
    ("udp1400_1_dps", "UDP 1400 B, 1 source port", "higher", "direct"),
    ("cpu_s_gb", "forwarder CPU s per GB", "lower", "own"),
    ("rss_tcp_pair", "memory per idle TCP pair, bytes", "lower", "own"),
    ("rss_udp_flow", "memory per idle UDP flow, bytes", "lower", "own"),
]


def vs_best(result, key, better):
    """Median over the rounds of gavozum ÷ the best other forwarder."""
    ratios = []
    for rd in result.get("rounds", []):
        g = rd.get("gavozum", {}).get(key)
        others = [rd[p].get(key) for p in rd if p not in ("gavozum", "direct")]
        others = [v for v in others if v]
        if g is None or not others:
            continue
        best = min(others) if better == "lower" else max(others)
        ratios.append(g / best)
    return statistics.median(ratios) if ratios else None


def own(result, key, basis):
    """gavozum ÷ direct within each round, or gavozum's own figure: the
    median over the rounds."""
    xs = []
    for rd in result.get("rounds", []):
        g = rd.get("gavozum", {}).get(key)
        if g is None:
            continue
        if basis == "direct":
            d = rd.get("direct", {}).get(key)
            if d:
                xs.append(g / d)
        else:
            xs.append(g)
    return statistics.median(xs) if xs else None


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
    for key, label, better, basis in NO_WORSE:
        now = own(result, key, basis)
        then = own(baseline, key, basis) if baseline else None
        what = f"{label}{', gavozum ÷ direct' if basis == 'direct' else ''}, no worse than before"
        fmt = (lambda v: f"{v:.2f}") if basis == "direct" or key == "cpu_s_gb" else (lambda v: f"{v:.0f}")
        if now is None or then is None:
            lines.append(f"| {what} | – | {'–' if now is None else fmt(now)} | no earlier figure |")
            continue
        ok = now <= then * (1 + NOISE) if better == "lower" else now >= then * (1 - NOISE)
        lines.append(f"| {what} | {fmt(then)} before | {fmt(now)} | {mark(ok)} |")
    return "\n".join(lines)
