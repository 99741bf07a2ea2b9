#!/usr/bin/env python3
"""Hostile but well-formed clients against bench/http's fixed-page server: the memory it holds
and whether new clients get in. Loopback only; every loop is bounded in count and time. As
root it runs in a network namespace of its own.

  bench/http/hostile.py heads [clients]     unfinished heads of up to 1,040,000 bytes (1000)
  bench/http/hostile.py slow [clients]      pipelined requests for a 20 MB page, never read (100)
  bench/http/hostile.py resets [clients]    reset in the middle of the 20 MB page (10000)
  bench/http/hostile.py fdlimit [clients]   idle keep-alive clients past a limit of 2000
                                            descriptors, then 20 new ones (3000)

Environment: BUILD (build/release), SERVER_CORES (2-5), CLIENT_CORES (8-13).
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if os.geteuid() == 0 and not os.environ.get("BENCH_NETNS"):
    os.environ["BENCH_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, *sys.argv])

probe = sys.argv[1] if len(sys.argv) > 1 else "heads"
defaults = {"heads": 1000, "slow": 100, "resets": 10000, "fdlimit": 3000}
if probe not in defaults:
    sys.exit(__doc__)
count = int(sys.argv[2]) if len(sys.argv) > 2 else defaults[probe]
port = 15403
server_bin = os.path.join(os.environ.get("BUILD", os.path.join(root, "build/release")),
                          "bench/http/http_page_server")
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

command = ["taskset", "-c", os.environ.get("SERVER_CORES", "2-5"), server_bin,
           f"127.0.0.1:{port}"]
if probe == "fdlimit":
    command = ["prlimit", "--nofile=2000:2000"] + command
server = subprocess.Popen(command, stderr=subprocess.DEVNULL)


def cores(spec):
    """The CPUs of a taskset-style list such as "8-13" or "2,4-5"."""
    result = set()
    for part in spec.split(","):
        first, _, last = part.partition("-")
        result.update(range(int(first), int(last or first) + 1))
    return result


os.sched_setaffinity(0, cores(os.environ.get("CLIENT_CORES", "8-13")))


def rss():
    """The server's resident and peak memory in MiB."""
    with open(f"/proc/{server.pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return f"RSS {int(fields['VmRSS'].split()[0]) >> 10} MiB (peak {int(fields['VmHWM'].split()[0]) >> 10} MiB)"


def connect(timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def get_home(s):
    """Asks for /home on s; True when the answer starts with 200."""
    s.send(b"GET /home HTTP/1.1\r\nHost: a\r\n\r\n")
    try:
        return s.recv(100).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


try:
    for _ in range(100):
        try:
            connect().close()
            break
        except OSError:
            time.sleep(0.05)
    print(f"{probe}, {count} clients; at start: {rss()}")
    if probe == "heads":
        clients = [connect() for _ in range(count)]
        for s in clients:
            s.setblocking(False)
            s.send(b"GET /home HTTP/1.1\r\nHost: a\r\n")
        sent = [0] * count
        line = b"X-Pad: " + b"x" * 990 + b"\r\n"
        refused = 0
        active = set(range(count))
        deadline = time.time() + 60
        while active and time.time() < deadline:
            for i in list(active):
                try:
                    sent[i] += clients[i].send(line)
                    if sent[i] >= 1_040_000:
                        active.discard(i)
                except BlockingIOError:
                    pass
                except OSError:
                    active.discard(i)
                try:
                    if clients[i].recv(4096).startswith(b"HTTP/1.1 431"):
                        refused += 1
                except (BlockingIOError, OSError):
                    pass
        time.sleep(1)
        print(f"sent {sum(sent) >> 20} MiB of head; {refused} answered 431; {rss()}")
    elif probe == "slow":
        clients = [connect() for _ in range(count)]
        for s in clients:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            try:
                s.send(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n" * 10)
            except BlockingIOError:
                pass
        time.sleep(3)
        print(f"while they stall: {rss()}")
        for s in clients:
            reset(s)
        time.sleep(2)
        print(f"after they left: {rss()}")
    elif probe == "resets":
        done, start = 0, time.time()
        while done < count and time.time() - start < 120:
            batch = [connect() for _ in range(min(200, count - done))]
            for s in batch:
                s.send(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n")
            for s in batch:
                s.recv(65536)
                reset(s)
            done += len(batch)
        time.sleep(2)
        print(f"{done} reset in {time.time() - start:.0f} s; then {rss()}")
    elif probe == "fdlimit":
        held, served = [], 0
        start = time.time()
        for _ in range(count):
            if time.time() - start > 60:
                break
            s = connect()
            served += get_home(s)
            held.append(s)
        print(f"{len(held)} clients held idle, {served} of them served")
        slowest, ok = 0.0, 0
        for _ in range(20):
            t = time.time()
            s = connect()
            ok += get_home(s)
            slowest = max(slowest, time.time() - t)
            held.append(s)
        print(f"then 20 new clients: {ok} served, the slowest in {slowest * 1000:.0f} ms")
finally:
    server.kill()
    server.wait()
