#!/usr/bin/env python3
"""Runs Vantrel's benchmarks against curl, wget, aria2 and plain libcurl on loopback nginx.

Every figure is a pair of commands, an anchor and Vantrel, run as alternating pairs (the
order flips each pair, so neither side always runs on a warmer machine). For each pair the
ratio is the anchor's wall time over Vantrel's: above 1 means Vantrel is faster. The table
shows the median ratio with its min-max spread, and for each side the median wall time,
peak RSS and CPU time (user+sys). It is printed at the end and saved as CSV.

    bench/run.py --bin BUILD_DIR [--size-mib 1024] [--pairs 5] [--only SUBSTRING]
"""
import argparse
import csv
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


class Nginx:
    def __init__(self, work, root):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(self.dir)
        self.port = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
  server {{ listen 127.0.0.1:{self.port} backlog=4096; root {root}; }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-g", "daemon off;"])
        self.base = f"http://127.0.0.1:{self.port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(self.base + "/small.bin", timeout=1).read()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class TestServer:
    """The project's test server, for answers nginx cannot give (a link that drops)."""

    def __init__(self):
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "tests", "servers", "testserver.py")
        self.proc = subprocess.Popen([sys.executable, script, "--port", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("PORT "):
                self.base = f"http://127.0.0.1:{int(line.split()[1])}"
                return
        raise RuntimeError("the test server did not start")

    def stop(self):
        self.proc.stdin.close()  # it ends at the end of its input
        self.proc.wait()


def run_once(measure, cmd, cwd):
    """Runs cmd under bench_measure; returns (wall seconds, peak RSS KiB, CPU seconds, stdout)."""
    proc = subprocess.run([measure] + cmd, cwd=cwd, capture_output=True)
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {err[-400:]}")
    last = err.strip().splitlines()[-1]
    return (field(last, "seconds"), field(last, "maxrss_kib"), field(last, "cpu_seconds"),
            proc.stdout.decode(errors="replace"))


def timed(result):
    """A figure's time: the program's own "long_seconds" where it names one, else the wall time."""
    return field(result[3], "long_seconds") or result[0]


def field(text, name):
    for token in text.split():
        if token.startswith(name + "="):
            return float(token.split("=", 1)[1])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="the build directory with bench/ and sample/")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--only", default="", help="run only the figures whose name contains this")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    b = os.path.join(bindir, "bench")

    work = tempfile.mkdtemp(prefix="vantrel-bench-")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    os.makedirs(www)
    os.makedirs(out)
    block = os.urandom(1 << 20)
    files = {"big.bin": args.size_mib << 20, "ten.bin": 10 << 20, "one.bin": 1 << 20,
             "limit.bin": 25 << 20, "hundred.bin": 100 << 20, "small.bin": 10 << 10,
             "byte.bin": 1}
    for name, size in files.items():
        with open(os.path.join(www, name), "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= len(block)
    nginx = Nginx(work, www)
    base = nginx.base
    testserver = TestServer()
    # 256 MiB over a link that drops after every 32 MiB; each side starts from no file and
    # waits 1 s between tries.
    cut = f"{testserver.base}/bytes?size={256 << 20}&seed=3&cut={32 << 20}"

    def fresh(path, cmd):
        return ["sh", "-c", 'rm -f "$0" && exec "$@"', path] + cmd
    big = base + "/big.bin"

    def many(name, n):
        return [f"{base}/{name}?{i}" for i in range(n)]

    def curl_outputs(urls, to_files):
        argv = []
        for i, u in enumerate(urls):
            argv += ["-o", os.path.join(out, f"c{i}") if to_files else "/dev/null", u]
        return argv

    def aria2_list(urls):
        path = os.path.join(work, f"aria2-{len(urls)}.txt")
        with open(path, "w") as f:
            for i, u in enumerate(urls):
                f.write(f"{u}\n  out=a{i}\n")
        return path

    hundred, thousand = many("ten.bin", 100), many("one.bin", 1000)
    seq = [base + "/small.bin"] * 1000
    limit_bps = 5 * 1024 * 1024
    aria2 = ["aria2c", "-q", "--allow-overwrite=true", "--file-allocation=none", "-x1", "-d", out]
    # (figure, bytes, anchor label, anchor command, vantrel label, vantrel command)
    cases = [
        ("100x10MiB at once, to nowhere", 100 * (10 << 20),
         "curl --parallel-max 100", ["curl", "-s", "--parallel", "--parallel-max", "100"] + curl_outputs(hundred, False),
         "platform async", [f"{b}/bench_platform", "async"] + hundred),
        ("100x10MiB at once, to memory", 100 * (10 << 20),
         "curl --parallel-max 100", ["curl", "-s", "--parallel", "--parallel-max", "100"] + curl_outputs(hundred, False),
         "library async memory", [f"{b}/bench_library", "parallel", "memory", out] + hundred),
        ("100x10MiB at once, to files", 100 * (10 << 20),
         "curl --parallel-max 100", ["curl", "-s", "--parallel", "--parallel-max", "100"] + curl_outputs(hundred, True),
         "library async files", [f"{b}/bench_library", "parallel", "file", out] + hundred),
        ("100x10MiB at once, to files (aria2)", 100 * (10 << 20),
         "aria2 -x1 -j100", aria2 + ["-j", "100", "-i", aria2_list(hundred)],
         "library async files", [f"{b}/bench_library", "parallel", "file", out] + hundred),
        ("1000x1MiB at once, to nowhere", 1000 * (1 << 20),
         "curl --parallel-max 300", ["curl", "-s", "--parallel", "--parallel-max", "300"] + curl_outputs(thousand, False),
         "platform async", [f"{b}/bench_platform", "async"] + thousand),
        ("1000x1MiB at once, to memory", 1000 * (1 << 20),
         "curl --parallel-max 300", ["curl", "-s", "--parallel", "--parallel-max", "300"] + curl_outputs(thousand, False),
         "library async memory", [f"{b}/bench_library", "parallel", "memory", out] + thousand),
        ("1000x1MiB at once, to files", 1000 * (1 << 20),
         "curl --parallel-max 300", ["curl", "-s", "--parallel", "--parallel-max", "300"] + curl_outputs(thousand, True),
         "library async files", [f"{b}/bench_library", "parallel", "file", out] + thousand),
        ("1000x1MiB at once, to files (aria2)", 1000 * (1 << 20),
         "aria2 -x1 -j1000", aria2 + ["-j", "1000", "-i", aria2_list(thousand)],
         "library async files", [f"{b}/bench_library", "parallel", "file", out] + thousand),
        ("platform async to nowhere", files["big.bin"],
         "curl -o /dev/null", ["curl", "-s", "-o", "/dev/null", big],
         "platform async", [f"{b}/bench_platform", "async", big]),
        ("platform blocking to nowhere", files["big.bin"],
         "curl -o /dev/null", ["curl", "-s", "-o", "/dev/null", big],
         "platform sync", [f"{b}/bench_platform", "sync", big]),
        ("library blocking into memory", files["big.bin"],
         "libcurl into std::vector", [f"{b}/bench_curl", "vector", big],
         "library sync memory", [f"{b}/bench_library", "sync", "memory", big]),
        ("library blocking to a file", files["big.bin"],
         "curl -o file", ["curl", "-s", "-o", os.path.join(out, "curl.bin"), big],
         "library sync file", [f"{b}/bench_library", "sync", "file", big, os.path.join(out, "lib.bin")]),
        ("library async to a file", files["big.bin"],
         "curl -o file", ["curl", "-s", "-o", os.path.join(out, "curl.bin"), big],
         "library async file", [f"{b}/bench_library", "async", "file", big, os.path.join(out, "lib.bin")]),
        ("library async to a file (wget)", files["big.bin"],
         "wget -O file", ["wget", "-q", "-O", os.path.join(out, "wget.bin"), big],
         "library async file", [f"{b}/bench_library", "async", "file", big, os.path.join(out, "lib.bin")]),
        # What a process linking this libcurl and its TLS library holds before any buffer of
        # its own: the floor under every peak RSS above.
        ("peak RSS floor, 10 KiB into memory", files["small.bin"],
         "libcurl into std::vector", [f"{b}/bench_curl", "vector", base + "/small.bin"],
         "library sync memory", [f"{b}/bench_library", "sync", "memory", base + "/small.bin"]),
        ("1000x10KiB in sequence", 1000 * files["small.bin"],
         "curl", ["curl", "-s"] + curl_outputs(seq, False),
         "platform sync", [f"{b}/bench_platform", "sync"] + seq),
        ("1000x10KiB in sequence (wget)", 1000 * files["small.bin"],
         "wget", ["wget", "-q", "-O", "/dev/null"] + seq,
         "platform sync", [f"{b}/bench_platform", "sync"] + seq),
        ("speed limit 5 MiB/s, worst 1 s window", files["limit.bin"],
         "libcurl's own limit", [f"{b}/bench_curl", "limit", base + "/limit.bin", str(limit_bps)],
         "library async limit", [f"{b}/bench_library", "async", "memory", base + "/limit.bin",
                                 "--limit", str(limit_bps / 1000.0)]),
        ("100 MiB through the sample's console", files["hundred.bin"],
         "library async file", [f"{b}/bench_library", "async", "file", base + "/hundred.bin",
                                os.path.join(out, "lib.bin")],
         "sample console", [os.path.join(bindir, "sample", "vantrel-sample"), "--console", "--url",
                            base + "/hundred.bin", "--file-to-download-into", os.path.join(out, "s.bin"),
                            "--no-http-preauth", "--no-proxy-preauth", "--connection-type", "direct"]),
        ("256 MiB cut every 32 MiB, to a file (wget)", 256 << 20,
         "wget -c -t 20", fresh(os.path.join(out, "wget-cut.bin"),
                                ["wget", "-q", "-c", "-t", "20", "--waitretry=1", "-O", os.path.join(out, "wget-cut.bin"), cut]),
         "library async retry", fresh(os.path.join(out, "lib-cut.bin"),
                                      [f"{b}/bench_library", "retry", "async", cut, os.path.join(out, "lib-cut.bin"), "20", "1000"])),
        ("256 MiB cut every 32 MiB, to a file (curl)", 256 << 20,
         # curl --retry 20 -C - takes the offset once: each retry starts again from it, and a
         # link that drops at the same place never completes; so -C - in a loop of 20.
         "curl -C - in a loop of 20", fresh(os.path.join(out, "curl-cut.bin"),
                                            ["sh", "-c", 'for i in $(seq 20); do curl -s -C - -o "$0" "$1" && exit 0; '
                                             'sleep 1; done; exit 1', os.path.join(out, "curl-cut.bin"), cut]),
         "library sync retry", fresh(os.path.join(out, "lib-cut.bin"),
                                     [f"{b}/bench_library", "retry", "sync", cut, os.path.join(out, "lib-cut.bin"), "20", "1000"])),
        # One large transfer sent after a crowd of requests has ended: timed from its own
        # send to its end ("long_seconds"), against the same program with no crowd.
        ("1 download beside 1000 ended, kept open", files["big.bin"],
         "platform async alone", [f"{b}/bench_platform", "crowd", big, base + "/byte.bin", "0", "open"],
         "platform async crowd", [f"{b}/bench_platform", "crowd", big, base + "/byte.bin", "1000", "open"]),
        ("1 download beside 1000 ended, closed", files["big.bin"],
         "platform async alone", [f"{b}/bench_platform", "crowd", big, base + "/byte.bin", "0", "closed"],
         "platform async crowd", [f"{b}/bench_platform", "crowd", big, base + "/byte.bin", "1000", "closed"]),
    ]
    if args.only:
        cases = [c for c in cases if args.only in c[0]]

    with open(os.path.join(www, "big.bin"), "rb") as f:  # into the page cache for everyone alike
        while f.read(1 << 24):
            pass

    rows = []
    try:
        for figure, nbytes, alabel, acmd, vlabel, vcmd in cases:
            sides = {"a": [], "v": []}
            ratios = []
            print(f"== {figure}", flush=True)
            for i in range(args.pairs):
                order = [("a", acmd), ("v", vcmd)] if i % 2 == 0 else [("v", vcmd), ("a", acmd)]
                got = {}
                for side, cmd in order:
                    got[side] = run_once(f"{b}/bench_measure", cmd, work)
                    sides[side].append(got[side])
                    for name in os.listdir(out):
                        os.unlink(os.path.join(out, name))
                ratios.append(timed(got["a"]) / timed(got["v"]))
            med = lambda side, k: statistics.median(timed(r) if k == 0 else r[k] for r in sides[side])
            row = {
                "figure": figure,
                "anchor": alabel,
                "vantrel": vlabel,
                "ratio_median": statistics.median(ratios),
                "ratio_min": min(ratios),
                "ratio_max": max(ratios),
                "anchor_s": med("a", 0),
                "vantrel_s": med("v", 0),
                "anchor_MBps": nbytes / med("a", 0) / 1e6,
                "vantrel_MBps": nbytes / med("v", 0) / 1e6,
                "anchor_rss_MiB": med("a", 1) / 1024,
                "vantrel_rss_MiB": med("v", 1) / 1024,
                "anchor_cpu_s": med("a", 2),
                "vantrel_cpu_s": med("v", 2),
            }
            if "worst" in figure:
                row["anchor_worst_window"] = max(field(r[3], "worst_window") or 0 for r in sides["a"])
                row["vantrel_worst_window"] = max(field(r[3], "worst_window") or 0 for r in sides["v"])
            rows.append(row)
    finally:
        nginx.stop()
        testserver.stop()
        shutil.rmtree(work, ignore_errors=True)

    header = f"# {os.cpu_count()} cores, {cpu_model()}; {args.pairs} alternating pairs per figure, medians"
    print("\n" + header)
    fmt = "{:<40} {:<26} {:>6} {:>12} {:>9} {:>9} {:>9} {:>9} {:>8} {:>8}"
    print(fmt.format("figure", "anchor", "ratio", "min-max", "anchor s", "ours s",
                     "anch MiB", "ours MiB", "anch cpu", "ours cpu"))
    for r in rows:
        print(fmt.format(r["figure"], r["anchor"], f"{r['ratio_median']:.2f}",
                         f"{r['ratio_min']:.2f}-{r['ratio_max']:.2f}", f"{r['anchor_s']:.3f}",
                         f"{r['vantrel_s']:.3f}", f"{r['anchor_rss_MiB']:.1f}", f"{r['vantrel_rss_MiB']:.1f}",
                         f"{r['anchor_cpu_s']:.2f}", f"{r['vantrel_cpu_s']:.2f}"))
        if "anchor_worst_window" in r:
            print(f"{'':<40} worst 1 s window over the limit: anchor {r['anchor_worst_window']:.3f}, "
                  f"ours {r['vantrel_worst_window']:.3f}")
    path = os.path.join(bindir, "bench.csv")
    keys = list(dict.fromkeys(k for r in rows for k in r))
    with open(path, "w", newline="") as f:
        f.write(header + "\n")
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{v:.4f}" if isinstance(v, float) else v) for k, v in r.items()})
    print(f"\nsaved {path}")


if __name__ == "__main__":
    sys.exit(main())
