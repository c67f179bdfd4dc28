#!/usr/bin/python3
"""Soak load for a line-echo server (bench/soak.sh starts the server and calls this).

Usage: soak.py PORT SERVER_PID [CLIENTS SECONDS [POOL]]

Phase 1, idle: opens CLIENTS idle connections and reads the server's threads, descriptors and
resident memory per connection (against the counts before), then closes them.
Phase 2, soak: CLIENTS concurrent connections do request/reply rounds for SECONDS: 80 % send whole
lines and check that every reply is their own line, in order; 10 % trickle each line one byte at a
time; 10 % send half a line and reset the connection (RST), then connect again. The server's RSS
is sampled every second. Afterwards the well-behaved clients close and the server's threads and
descriptors must go back to their idle counts (a thread pool of POOL threads keeps them: its
threads count as idle ones once the pool has made them).
Prints the figures and exits 1 when a check fails.
"""
import asyncio
import os
import socket
import struct
import sys
import time

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
POOL = int(sys.argv[5]) if len(sys.argv) > 5 else 0
STARTED = time.monotonic()


def threads():
    return len(os.listdir(f"/proc/{PID}/task"))


def descriptors():
    return len(os.listdir(f"/proc/{PID}/fd"))


def rss_kib():
    with open(f"/proc/{PID}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def settle(expected_threads, expected_fds, timeout=15.0):
    """Waits (bounded) until the server's counts reach the expected ones; returns the last ones."""
    deadline = time.monotonic() + timeout
    while True:
        t, f = threads(), descriptors()
        if (t, f) == (expected_threads, expected_fds) or time.monotonic() > deadline:
            return t, f
        await asyncio.sleep(0.05)


async def connect():
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return reader, writer


class Stats:
    def __init__(self):
        self.rounds = 0
        self.trickled = 0
        self.resets = 0
        self.errors = []


async def well_behaved(index, stop, stats, trickle):
    reader, writer = await connect()
    sequence = 0
    try:
        while not stop.is_set():
            line = f"client {index} round {sequence} " + "x" * (index % 50) + "\r\n"
            if trickle:
                for byte in line.encode():
                    writer.write(bytes([byte]))
                    await writer.drain()
                    await asyncio.sleep(0.002)
            else:
                writer.write(line.encode())
                await writer.drain()
            reply = await asyncio.wait_for(reader.readline(), 30)
            if reply != line.encode().replace(b"\r\n", b"\n") and reply != line.encode():
                stats.errors.append(f"client {index}: sent {line!r}, got {reply!r}")
                return
            sequence += 1
            if trickle:
                stats.trickled += 1
            else:
                stats.rounds += 1
    except Exception as error:  # noqa: BLE001 - every failure of a well-behaved client counts
        stats.errors.append(f"client {index}, round {sequence}, at {time.monotonic() - STARTED:.1f} s"
                            f"{' (stopping)' if stop.is_set() else ''}: {type(error).__name__}: {error}")
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except Exception:  # noqa: BLE001
            pass


async def resetting(index, stop, stats):
    while not stop.is_set():
        try:
            reader, writer = await connect()
            writer.write(f"client {index} half a li".encode())
            await writer.drain()
            await asyncio.sleep(0.01)
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()  # close with SO_LINGER 0: an RST mid-line
            stats.resets += 1
        except OSError as error:
            stats.errors.append(f"resetting client {index}: {error}")
            return
        await asyncio.sleep(0.05)


async def idle_phase():
    base_threads, base_fds, base_rss = threads(), descriptors(), rss_kib()
    connections = []
    for _ in range(CLIENTS):
        connections.append(await connect())
    t, f = await settle(base_threads + CLIENTS, base_fds + CLIENTS)
    await asyncio.sleep(0.5)  # let every connection thread reach its first read
    rss = rss_kib()
    print(f"idle: {CLIENTS} connections: threads {base_threads} -> {t} "
          f"({(t - base_threads) / CLIENTS:.2f} per connection), descriptors {base_fds} -> {f} "
          f"({(f - base_fds) / CLIENTS:.2f} per connection), RSS {base_rss} -> {rss} KiB "
          f"({(rss - base_rss) / CLIENTS:.1f} KiB per connection)")
    for _, writer in connections:
        writer.close()
    base_threads += min(POOL, CLIENTS)  # a pool keeps the threads it made
    t, f = await settle(base_threads, base_fds)
    return base_threads, base_fds, (t, f) == (base_threads, base_fds)


async def soak_phase(base_threads, base_fds):
    stop = asyncio.Event()
    stats = Stats()
    tasks = []
    for index in range(CLIENTS):
        kind = index % 10
        if kind == 0:
            tasks.append(asyncio.create_task(resetting(index, stop, stats)))
        else:
            tasks.append(asyncio.create_task(well_behaved(index, stop, stats, trickle=(kind == 1))))
    samples = []
    start = time.monotonic()
    while time.monotonic() - start < SECONDS:
        await asyncio.sleep(1)
        samples.append((time.monotonic() - start, rss_kib(), threads()))
    stop.set()
    await asyncio.gather(*tasks)
    elapsed = time.monotonic() - start
    t, f = await settle(base_threads, base_fds)
    first = [rss for at, rss, _ in samples if at <= 10]
    last = [rss for at, rss, _ in samples if at > SECONDS - 10]
    growth = (max(last) - max(first)) / max(first) * 100 if first and last else 0.0
    print(f"soak: {CLIENTS} clients for {elapsed:.1f} s: {stats.rounds} rounds by whole lines, "
          f"{stats.trickled} rounds trickled byte by byte, {stats.resets} resets mid-line, "
          f"{stats.rounds / elapsed + stats.trickled / elapsed:.0f} rounds/s")
    print(f"soak: peak threads {max(s[2] for s in samples)}; RSS max first 10 s {max(first)} KiB, "
          f"max last 10 s {max(last)} KiB ({growth:+.1f} %)")
    print(f"soak: afterwards threads {t} (idle {base_threads}), descriptors {f} (idle {base_fds})")
    for error in stats.errors[:10]:
        print("error:", error)
    ok = not stats.errors and (t, f) == (base_threads, base_fds) and growth <= 5.0
    print(f"soak: every well-behaved client got every reply in order: {'yes' if not stats.errors else 'NO'}; "
          f"{len(stats.errors)} errors")
    return ok


async def main():
    base_threads, base_fds, idle_ok = await idle_phase()
    ok = await soak_phase(base_threads, base_fds)
    return 0 if ok and idle_ok else 1


sys.exit(asyncio.run(main()))
