#!/usr/bin/env python3
"""Load comparison of vexoproxy with nginx and HAProxy doing the same job, on this machine.

A backend nginx serves one file per size. Three proxies forward to it: nginx, HAProxy and
vexoproxy, each configured for vexoproxy's job (one request per client connection, a new backend
connection per request, HTTP/1.0 to the backend where the peer can, no caching, no logs). wrk loads
each with "Connection: close" in interleaved rounds; the report gives per size and target the
median requests/s, median p99 latency, errors summed over rounds, peak RSS of the proxy's
processes, the proxy's CPU time per answer (steadier than requests/s on a busy machine), and the
ratios of vexoproxy to the others.

Usage, from the repository root (Debian packages: nginx-light haproxy wrk; Python 3 stdlib):
    python3 bench/compare_local.py                       # build/vexoproxy, 1 KB and 100 KB
    python3 bench/compare_local.py --seconds 5 --rounds 2 --sizes 1024
    python3 bench/compare_local.py --bin build-other/vexoproxy --connections 128

Everything listens on 127.0.0.1. Every process started here is stopped by its PID and the
temporary folder removed, also on Ctrl-C or an error.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE = os.sysconf("SC_PAGE_SIZE")
PROXIES = ["nginx", "haproxy", "vexoproxy"]


class BenchError(Exception):
    pass


def free_ports(count):
    socks, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def descendants(root):
    """root and every process below it, from /proc."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User plus system CPU time of the processes, in seconds."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def rss(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
        except (OSError, IndexError, ValueError):
            pass
    return total


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pids = descendants(pid)
        self.peak = rss(self.pids)
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.1):
            self.peak = max(self.peak, rss(self.pids))

    def stop(self):
        self.done.set()
        self.join(2)
        return self.peak


def to_ms(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text)
    if not m:
        return None
    v = float(m.group(1))
    return v * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)]


def parse_wrk(out):
    """requests/s, p99 in ms and the error count from wrk --latency output."""
    rps = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if not rps or not p99:
        raise BenchError("cannot read wrk's output:\n" + out[-1500:])
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return float(rps.group(1)), to_ms(p99.group(1)), errors


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="vexo-bench-")
        os.chmod(self.tmp, 0o755)  # nginx workers may run as an unprivileged user
        self.procs = []  # (name, Popen)
        self.ports = {}

    # -- processes -----------------------------------------------------------------------------
    def spawn(self, name, argv, cwd=None):
        log = open(os.path.join(self.tmp, name + ".log"), "wb")
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 cwd=cwd, start_new_session=True)
        finally:
            log.close()
        self.procs.append((name, p))
        return p

    def log_tail(self, name):
        try:
            with open(os.path.join(self.tmp, name + ".log"), errors="replace") as f:
                return "".join(f.readlines()[-10:])
        except OSError:
            return ""

    def wait_port(self, name, p, port, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if p.poll() is not None:
                raise BenchError(f"{name} exited ({p.returncode}):\n{self.log_tail(name)}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise BenchError(f"{name} does not accept on port {port}:\n{self.log_tail(name)}")

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGTERM)
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait(5)
                except ProcessLookupError:
                    pass
            if name == "vexoproxy" and p.returncode not in (0, None):
                print(f"note: vexoproxy exited with status {p.returncode}", file=sys.stderr)
        self.procs = []
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- set-up --------------------------------------------------------------------------------
    def write(self, rel, data):
        path = os.path.join(self.tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        with open(path, "wb") as f:
            f.write(data)
        return path

    def nginx(self, name, server_block):
        conf = f"""daemon off;
master_process on;
worker_processes {self.args.workers};
worker_rlimit_nofile 16384;
pid {self.tmp}/{name}.pid;
error_log {self.tmp}/{name}.err error;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    default_type application/octet-stream;
    keepalive_timeout 0;
    client_body_temp_path {self.tmp}/{name}_tmp/body;
    proxy_temp_path {self.tmp}/{name}_tmp/proxy;
    fastcgi_temp_path {self.tmp}/{name}_tmp/fastcgi;
    uwsgi_temp_path {self.tmp}/{name}_tmp/uwsgi;
    scgi_temp_path {self.tmp}/{name}_tmp/scgi;
{server_block}
}}
"""
        os.makedirs(os.path.join(self.tmp, name + "_tmp"), exist_ok=True)
        path = self.write(name + ".conf", conf)
        return self.spawn(name, ["nginx", "-p", self.tmp + "/", "-e",
                                 os.path.join(self.tmp, name + ".err"), "-c", path])

    def setup(self):
        a = self.args
        backend, ng, hap, vexo, admin = free_ports(5)
        self.ports = {"nginx": ng, "haproxy": hap, "vexoproxy": vexo}
        self.files = {}
        for size in a.sizes:
            data = bytes((i * 31 + 7) % 256 for i in range(size))
            self.write(f"www/f{size}", data)
            os.chmod(os.path.join(self.tmp, f"www/f{size}"), 0o644)
            self.files[size] = data
        os.chmod(os.path.join(self.tmp, "www"), 0o755)

        p = self.nginx("backend", f"""    sendfile on;
    server {{ listen 127.0.0.1:{backend}; root {self.tmp}/www; location / {{ }} }}""")
        self.wait_port("backend", p, backend)

        p = self.nginx("nginx", f"""    server {{
        listen 127.0.0.1:{ng};
        location / {{
            proxy_pass http://127.0.0.1:{backend};
            proxy_http_version 1.0;
            proxy_buffering on;
            proxy_max_temp_file_size 0;
        }}
    }}""")
        self.wait_port("nginx", p, ng)

        cfg = self.write("haproxy.cfg", f"""global
    nbthread {a.workers}
    maxconn 8192
defaults
    mode http
    option httpclose
    http-reuse never
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend fe
    bind 127.0.0.1:{hap}
    default_backend be
backend be
    server s1 127.0.0.1:{backend}
""")
        p = self.spawn("haproxy", ["haproxy", "-db", "-f", cfg])
        self.wait_port("haproxy", p, hap)

        crlf = lambda lines: "".join(line + "\r\n" for line in lines)
        self.write("vexo/data/settings.ini", crlf([
            f"serviceport={vexo}", f"adminport={admin}", "adminpass=", "rulecounter=1",
            "useragent=Mozilla/3.0 (compatible; vexo Reverse Proxy)", "changeuseragent=f",
            "bindto=127.0.0.1"]))
        self.write("vexo/data/rules/list", (1).to_bytes(4, "little") * 2)
        self.write("vexo/data/rules/1.txt", crlf([
            "name=everything", "address=http://127.0.0.1", f"port={backend}", "descr=",
            "requestmod=", "responsemod=", "conditionidCOUNT=0", "requestidCOUNT=0",
            "responseidCOUNT=0", "enabled=t", "changelocation=t", "password="]))
        self.write("vexo/data/rules/1.act", b"")
        appdir = os.path.join(self.tmp, "vexo")
        p = self.spawn("vexoproxy", [os.path.abspath(a.bin), "--headless", "--appdir", appdir])
        self.wait_port("vexoproxy", p, vexo)

        for name in PROXIES:
            for size in a.sizes:
                self.preflight(name, size)

    def preflight(self, name, size):
        """One GET through the proxy must give status 200 and the exact file."""
        s = socket.create_connection(("127.0.0.1", self.ports[name]), timeout=10)
        s.sendall(f"GET /f{size} HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0]
        if b" 200 " not in status + b" " or body != self.files[size]:
            raise BenchError(f"{name}: GET /f{size} gave {status!r} and {len(body)} bytes")

    # -- load ----------------------------------------------------------------------------------
    def proxy_pid(self, name):
        return next(p.pid for n, p in self.procs if n == name)

    def measure(self, name, size, seconds):
        url = f"http://127.0.0.1:{self.ports[name]}/f{size}"
        sampler = RssSampler(self.proxy_pid(name))
        cpu0 = cpu_seconds(sampler.pids)
        sampler.start()
        try:
            out = subprocess.run(["wrk", "-t1", f"-c{self.args.connections}", f"-d{seconds}s",
                                  "--latency", "--timeout", "10s", "-H", "Connection: close", url],
                                 capture_output=True, text=True, timeout=seconds + 60)
        finally:
            peak = sampler.stop()
        cpu = cpu_seconds(sampler.pids) - cpu0
        for n, p in self.procs:
            if n == name and p.poll() is not None:
                raise BenchError(f"{name} exited with status {p.returncode} during the load:\n"
                                 f"{self.log_tail(name)}")
        if out.returncode != 0:
            raise BenchError(f"wrk against {name} failed:\n{out.stdout}{out.stderr}")
        rps, p99, errors = parse_wrk(out.stdout)
        answers = rps * seconds
        return {"rps": rps, "p99": p99, "errors": errors, "rss": peak,
                "cpu_us": cpu * 1e6 / answers if answers else 0.0}

    def run(self):
        a = self.args
        print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs; wrk -t1 -c{a.connections} "
              f"-d{a.seconds}s -H 'Connection: close'; {a.rounds} interleaved rounds; sizes {a.sizes}",
              flush=True)
        results = {}
        for size in a.sizes:
            for name in PROXIES:  # warm-up, not counted
                self.measure(name, size, 2)
            for rnd in range(1, a.rounds + 1):
                for name in PROXIES:
                    time.sleep(a.pause)
                    r = self.measure(name, size, a.seconds)
                    results.setdefault((size, name), []).append(r)
                    print(f"size {size:>7} round {rnd}/{a.rounds} {name:9s} {r['rps']:9.0f} req/s  "
                          f"p99 {r['p99']:7.2f} ms  errors {r['errors']}", flush=True)
        self.report(results)

    def report(self, results):
        a = self.args
        for size in a.sizes:
            print(f"\n{size}-byte file, median of {a.rounds} rounds")
            print(f"{'target':10s} {'req/s':>9s} {'p99 ms':>8s} {'errors':>7s} {'peak RSS MiB':>13s} "
                  f"{'CPU us/req':>11s}")
            med = {}
            for name in PROXIES:
                rs = results[(size, name)]
                med[name] = statistics.median(r["rps"] for r in rs)
                print(f"{name:10s} {med[name]:9.0f} {statistics.median(r['p99'] for r in rs):8.2f} "
                      f"{sum(r['errors'] for r in rs):7d} {max(r['rss'] for r in rs) / 2**20:13.1f} "
                      f"{statistics.median(r['cpu_us'] for r in rs):11.1f}")
            p99 = {n: statistics.median(r["p99"] for r in results[(size, n)]) for n in PROXIES}
            print(f"ratio size={size} vexoproxy/nginx={med['vexoproxy'] / med['nginx']:.2f} "
                  f"vexoproxy/haproxy={med['vexoproxy'] / med['haproxy']:.2f} "
                  f"p99 vexoproxy/nginx={p99['vexoproxy'] / p99['nginx']:.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default="build/vexoproxy", help="vexoproxy executable (default build/vexoproxy)")
    p.add_argument("--seconds", type=int, default=10, help="seconds per wrk run (default 10)")
    p.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    p.add_argument("--connections", type=int, default=64, help="wrk connections (default 64)")
    p.add_argument("--sizes", default="1024,102400", help="file sizes in bytes (default 1024,102400)")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="nginx worker processes and HAProxy threads (default: CPU count)")
    p.add_argument("--pause", type=float, default=1.0, help="idle seconds before each run (default 1)")
    a = p.parse_args()
    a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    if a.seconds < 1 or a.rounds < 1 or a.connections < 1 or not a.sizes:
        p.error("--seconds, --rounds and --connections must be at least 1, --sizes not empty")
    missing = [t for t in ("wrk", "nginx", "haproxy") if not shutil.which(t)]
    if missing:
        print("missing: " + " ".join(missing) + " (Debian packages wrk nginx-light haproxy)",
              file=sys.stderr)
        return 2
    if not os.access(a.bin, os.X_OK):
        print(f"{a.bin}: not an executable; build it first (see README.md)", file=sys.stderr)
        return 2

    bench = Bench(a)

    def interrupted(signo, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    try:
        bench.setup()
        bench.run()
        return 0
    except BenchError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        bench.stop_all()


if __name__ == "__main__":
    sys.exit(main())
