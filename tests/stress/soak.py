#!/usr/bin/python3
"""Soak: the Linux service under churn for a long run (600 s by default).

TCP clients connect, move data both ways, verify it and disconnect, as many at
a time as the machine holds; UDP sources come and go at a steady rate, each
opening a flow that lives until the 90-second idle time-out. Every second the
service's descriptors, threads and resident memory are sampled; the curves
are drawn to build/soak/soak.png and kept in build/soak/soak.json.

The run fails when data comes back wrong, when the relay stops, when the stop
at the end is slow or unclean, or when a curve is not flat after warm-up.
Flat: after the warm-up (the UDP idle time-out and a margin: until then the
flows, and with them descriptors and memory, still grow), the rest is cut in
thirds and the last third's maximum may exceed the first third's maximum by at
most a small margin (descriptors 5 % + 64, threads 0, resident memory
10 % + 16 MiB). A run too short to leave a minute after the warm-up checks
everything but the curves, and says so."""

import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stresslib import ROOT, Load, Service, free_port, tcp_endpoint, write_config  # noqa: E402

UDP_IDLE = 90
WARMUP = UDP_IDLE + 30
MIN_MEASURED = 60
MARGINS = {"fds": (0.05, 64), "threads": (0.0, 0), "rss_kib": (0.10, 16 * 1024)}


def flat(samples, warmup):
    """Per metric: (ok, first third's max, last third's max)."""
    rest = [s for s in samples if s["t"] >= warmup]
    out = {}
    if len(rest) < 6:
        return {k: (True, None, None) for k in MARGINS}
    third = len(rest) // 3
    for key, (rel, absolute) in MARGINS.items():
        first = max(s[key] for s in rest[:third])
        last = max(s[key] for s in rest[-third:])
        out[key] = (last <= first * (1 + rel) + absolute, first, last)
    return out


def draw(samples, warmup, figures, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = [s["t"] for s in samples]
    fig, axes = plt.subplots(3, 1, figsize=(10, 9), sharex=True)
    for ax, key, label, scale in ((axes[0], "fds", "open descriptors", 1),
                                  (axes[1], "threads", "threads", 1),
                                  (axes[2], "rss_kib", "resident memory (MiB)", 1 / 1024)):
        ax.plot(t, [s[key] * scale for s in samples], linewidth=1)
        ax.axvline(warmup, color="grey", linestyle="--", linewidth=0.8)
        ax.set_ylabel(label)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
    axes[2].set_xlabel("seconds")
    axes[0].set_title(f"gavozum soak: {figures['tcp_per_second']} TCP pairs/s, "
                      f"{figures['udp_per_second']} new UDP flows/s "
                      f"(warm-up until the dashed line)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("SOAK_SECONDS", 600)))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "soak"))
    parser.add_argument("--tcp-concurrency", type=int, default=64)
    parser.add_argument("--tcp-bytes", type=int, default=4096)
    parser.add_argument("--udp-rate", type=int, default=40,
                        help="new UDP sources a second (flows live 90 s each)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="gavo-soak-")

    tcp_load, udp_load = Load(header_skip=24), Load(header_skip=24)
    listen, udp_listen = free_port(), free_port(socket.SOCK_DGRAM)
    config = write_config(folder, "soak.json", 11, [
        tcp_endpoint(listen, tcp_load.hop_tcp, nodes=[("127.0.0.1", tcp_load.hop_tcp, "10.0.0.9")]),
        tcp_endpoint(udp_listen, udp_load.hop_udp, kind="udp",
                     nodes=[("127.0.0.1", udp_load.hop_udp, "10.0.0.9")]),
    ])
    svc = Service(config, folder)
    failures = []
    results = {}
    samples = []
    try:
        svc.start()
        t0 = time.monotonic()
        stop_sampling = threading.Event()

        def sampler():
            while not stop_sampling.is_set():
                try:
                    s = svc.sample()
                except OSError:
                    break
                s["t"] = round(time.monotonic() - t0, 2)
                samples.append(s)
                stop_sampling.wait(1.0)

        def run(name, fn):
            try:
                results[name] = fn()
            except Exception as e:  # reported below as a failure
                results[name] = {"error": str(e)}

        threads = [threading.Thread(target=sampler, daemon=True),
                   threading.Thread(target=run, args=("tcp", lambda: tcp_load.churn(
                       listen, args.seconds, args.tcp_concurrency, args.tcp_bytes))),
                   threading.Thread(target=run, args=("udp", lambda: udp_load.udpchurn(
                       udp_listen, args.seconds, args.udp_rate, 64)))]
        for th in threads:
            th.start()
        for th in threads[1:]:
            th.join()
        stop_sampling.set()
        threads[0].join()

        tcp, udp = results.get("tcp", {}), results.get("udp", {})
        if "error" in tcp or tcp.get("bad") or tcp.get("stuck") or not tcp.get("done"):
            failures.append(f"TCP churn: {tcp}")
        # Loopback may drop a datagram under load; wrong bytes are never fine.
        if "error" in udp or udp.get("bad") or udp.get("lost", 0) > max(10, udp.get("ok", 0) // 100):
            failures.append(f"UDP churn: {udp}")

        t_stop = time.monotonic()
        code = svc.stop(timeout=30)
        stop_seconds = time.monotonic() - t_stop
        if code != 0 or stop_seconds > 2:
            failures.append(f"stop: exit code {code} after {stop_seconds:.2f} s")
        lines = svc.dump()
        stops = [l for l in lines if "Stopping proxy" in l]
        if stops:
            failures.append(f"a relay stopped: {stops[:3]}")
    finally:
        svc.kill()
        tcp_load.quit()
        udp_load.quit()

    warmup = WARMUP
    judged = args.seconds >= WARMUP + MIN_MEASURED
    verdict = flat(samples, warmup) if judged else {k: (True, None, None) for k in MARGINS}
    if not judged:
        print(f"curves not judged: the run needs at least {WARMUP + MIN_MEASURED} s "
              f"for that, {WARMUP} s of warm-up and a minute after it")
    for key, (ok, first, last) in verdict.items():
        if not ok:
            failures.append(f"{key} not flat after warm-up: first third max {first}, "
                            f"last third max {last}")
    figures = {
        "seconds": args.seconds,
        "tcp_per_second": results.get("tcp", {}).get("per_second", 0),
        "udp_per_second": results.get("udp", {}).get("per_second", 0),
        "tcp": results.get("tcp"), "udp": results.get("udp"),
        "flat": ({k: {"ok": v[0], "first_third_max": v[1], "last_third_max": v[2]}
                  for k, v in verdict.items()} if judged else "not judged: run too short"),
        "warmup_seconds": warmup, "failures": failures,
    }
    with open(os.path.join(args.out, "soak.json"), "w") as f:
        json.dump({"figures": figures, "samples": samples}, f, indent=1)
    png = os.path.join(args.out, "soak.png")
    draw(samples, warmup, figures, png)
    print(json.dumps(figures, indent=1))
    print(f"curves: {png}")
    if failures:
        print("SOAK FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
