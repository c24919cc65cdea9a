#!/usr/bin/env python3
"""A demo relay node: what sits at the other end of Gavo Zum's route header.

Standard library only; an example for people who build relay nodes, not part
of the product. For each TCP connection it reads the route header that
gavozum sends before the client's first byte, checks that it is well formed,
prints one decoded line, then connects to the final endpoint named in the
header and passes the rest of the connection on, in both directions, half-
closes included. A connection whose header is malformed is printed and closed.

Route header (all integers unsigned little-endian; an IPv4 address is its
32-bit value stored little-endian, so its octets arrive last first):

    offset 0   2 bytes  total length, 14 + 10 * N
    offset 2   1 byte   N, the number of nodes (1 to 18 when a header is sent)
    offset 3   1 byte   reserved, 0
    offset 4   4 bytes  client id (low 32 bits)
    offset 8   4 bytes  final endpoint address
    offset 12  2 bytes  final endpoint port
    then N times 10 bytes: node in-address (4), in-port (2), out-address (4)

A real node would pass the traffic on to the next node of the path (or use
its out-address to leave towards the endpoint); this one is the whole path.

    demo_node.py [--host 127.0.0.1] --port PORT
"""

import argparse
import ipaddress
import socket
import struct
import sys
import threading

FIXED = 14
PER_NODE = 10
MAX_NODES = 18


class HeaderError(Exception):
    pass


class NoHeader(Exception):
    """The connection ended before its first byte: a probe, not traffic."""


def ipv4(raw):
    """Four octets as the header carries them (last first) to dotted text."""
    return str(ipaddress.IPv4Address(bytes(reversed(raw))))


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise HeaderError(f"connection ended after {len(data)} of {n} header bytes")
        data += chunk
    return data


def read_header(conn):
    """Reads and checks one route header; returns it decoded as a dict."""
    first = conn.recv(1)
    if not first:
        raise NoHeader()
    first += recv_exactly(conn, 1)
    (length,) = struct.unpack("<H", first)
    if length < FIXED + PER_NODE or (length - FIXED) % PER_NODE or length > FIXED + PER_NODE * MAX_NODES:
        raise HeaderError(f"length {length} is not 14 + 10 * N with N from 1 to {MAX_NODES}")
    raw = first + recv_exactly(conn, length - 2)
    count, reserved, client_id = struct.unpack_from("<BBI", raw, 2)
    if count != (length - FIXED) // PER_NODE:
        raise HeaderError(f"node count {count} does not match length {length}")
    if reserved != 0:
        raise HeaderError(f"reserved byte is {reserved}, not 0")
    (endpoint_port,) = struct.unpack_from("<H", raw, 12)
    nodes = []
    for i in range(count):
        at = FIXED + PER_NODE * i
        (in_port,) = struct.unpack_from("<H", raw, at + 4)
        nodes.append((ipv4(raw[at:at + 4]), in_port, ipv4(raw[at + 6:at + 10])))
    return {"client": client_id, "endpoint": (ipv4(raw[8:12]), endpoint_port), "nodes": nodes,
            "raw": raw}


def describe(h):
    nodes = "; ".join(f"node {i + 1} in {a}:{p} out {o}" for i, (a, p, o) in enumerate(h["nodes"]))
    return (f"client {h['client']} -> endpoint {h['endpoint'][0]}:{h['endpoint'][1]} "
            f"via {nodes} (header {len(h['raw'])} bytes: {h['raw'].hex(' ').upper()})")


def pump(src, dst):
    """Copies src to dst until src ends, then half-closes dst."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(conn, peer):
    with conn:
        try:
            conn.settimeout(10)  # for the header only
            h = read_header(conn)
            conn.settimeout(None)
        except NoHeader:
            return
        except (HeaderError, OSError) as e:
            print(f"node: refused {peer[0]}:{peer[1]}: malformed route header: {e}", flush=True)
            return
        print(f"node: {describe(h)}", flush=True)
        try:
            upstream = socket.create_connection(h["endpoint"], timeout=10)
            upstream.settimeout(None)
        except OSError as e:
            print(f"node: cannot reach {h['endpoint'][0]}:{h['endpoint'][1]}: {e}", flush=True)
            return
        with upstream:
            back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
            back.start()
            pump(conn, upstream)
            back.join()


def main():
    parser = argparse.ArgumentParser(description="demo relay node for Gavo Zum's route header")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    listener = socket.create_server((args.host, args.port))
    print(f"node: listening on {args.host}:{args.port}", flush=True)
    try:
        while True:
            conn, peer = listener.accept()
            threading.Thread(target=serve, args=(conn, peer), daemon=True).start()
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
