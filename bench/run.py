#!/usr/bin/env python3
"""Runs every benchmark of tarrow side by side with its yardstick and prints one table.

    run.py BUILD_DIR [--runs N] [--quick] [--markdown FILE] [--only NAME]...

BUILD_DIR is a Release build with the tests (scripts/bench makes it): tarrow, fake-kaggle and
the bench/ programs. Every command runs against the fake Kaggle service on 127.0.0.1; file bytes
come from a plain static file server (bench/serve.py) that curl fetches from too. Each of our
runs is paired with a run of its yardstick (in alternating order), and the figures are medians
over the pairs: the machines are shared and noisy, so the ratio from one run is the figure that
counts. Peak memory is the largest max RSS of our runs. Nothing fails on a time: the exit
status is 0 unless a command itself failed. --quick shrinks the large inputs (1 GiB -> 64 MiB,
100 MB -> 8 MB) to try the suite out. --only runs the named benchmarks alone (pull-big,
dataset-pull, ...; see BENCHMARKS).
"""
import argparse
import glob
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

MIB = 1 << 20

# What --only selects, in the order they run.
BENCHMARKS = ("startup", "pull-big", "pull-many", "dataset-pull", "logs", "execute", "notebook",
              "completion", "editor", "dashboard")


class CommandFailed(Exception):
    pass


RSS_FILE = os.path.join(tempfile.gettempdir(), f"tarrow-bench-rss-{os.getpid()}")


def measure(argv, env, cwd=None, stdout=subprocess.DEVNULL):
    """Runs one command; (wall seconds, cpu seconds, max RSS in KiB). Raises on failure.

    The command runs under GNU time, which reports its peak memory: a child forked straight
    from this (large) Python process would count Python's pages as its own until it execs.
    Wall and cpu time come from here (GNU time's are in hundredths); they include GNU time's
    own small share, which is the same for our commands and their yardsticks."""
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", RSS_FILE] + argv, env=env,
                            cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise CommandFailed(f"{' '.join(argv)} exited {proc.returncode}: "
                            f"{err.decode(errors='replace')[-2000:]}")
    with open(RSS_FILE) as f:
        rss = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, rss


class Pairs:
    """Our runs and the yardstick's, paired."""

    def __init__(self):
        self.ours = []
        self.yard = []

    def add(self, ours, yard):
        self.ours.append(ours)
        self.yard.append(yard)

    def median(self, which, field):
        return statistics.median(run[field] for run in getattr(self, which))

    def ratio(self, field=0):
        return statistics.median(o[field] / y[field] for o, y in zip(self.ours, self.yard))

    def delta(self, field=0):
        return statistics.median(o[field] - y[field] for o, y in zip(self.ours, self.yard))

    def peak_mib(self):
        return max(run[2] for run in self.ours) / 1024


def paired(runs, ours, yard, before=None):
    """`runs` pairs of ours() and yard(), alternating which goes first; `before` runs
    ahead of each single run (to clear what the last one left)."""
    pairs = Pairs()
    for i in range(runs):
        results = {}
        for name in (("ours", "yard") if i % 2 == 0 else ("yard", "ours")):
            if before:
                before()
            results[name] = ours() if name == "ours" else yard()
        pairs.add(results["ours"], results["yard"])
    return pairs


class Service:
    """The fake Kaggle service and the static file server, with their scenario and files."""

    def __init__(self, build, work, quick):
        self.build = build
        self.work = work
        self.quick = quick
        self.procs = []
        self.files = os.path.join(work, "files")
        os.makedirs(self.files, exist_ok=True)

    def start_process(self, argv):
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline().strip()
        if not line.startswith("http://127.0.0.1:"):
            raise CommandFailed(f"{argv[0]} did not start")
        return line

    def stop(self):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()

    def make_files(self, data_dir):
        """The large inputs, made once and kept in data_dir between runs."""
        os.makedirs(data_dir, exist_ok=True)
        big = 64 * MIB if self.quick else 1024 * MIB
        self.big_size = big
        self.big = self.cached(data_dir, f"big-{big}.bin", lambda path: write_random(path, big))
        self.zip = self.cached(data_dir, f"data-{big}.zip", lambda path: write_zip(path, big))
        for name in (self.big, self.zip):
            link = os.path.join(self.files, os.path.basename(name))
            if not os.path.exists(link):
                os.symlink(name, link)
        self.small = []
        small_dir = os.path.join(self.files, "small")
        os.makedirs(small_dir, exist_ok=True)
        rng = random.Random(4)
        for i in range(200):
            name = f"part-{i:03d}.csv"
            with open(os.path.join(small_dir, name), "wb") as f:
                f.write(rng.randbytes(4096))
            self.small.append("small/" + name)

    @staticmethod
    def cached(data_dir, name, make):
        path = os.path.join(data_dir, name)
        if not os.path.exists(path):
            print(f"making {name} (kept in {data_dir} for later runs)", file=sys.stderr)
            make(path + ".part")
            os.rename(path + ".part", path)
        return path

    def start(self):
        self.files_url = self.start_process([sys.executable,
                                             os.path.join(os.path.dirname(__file__), "serve.py"),
                                             self.files])
        self.log_bytes = (8 if self.quick else 100) * 1000 * 1000
        line = "x" * 90
        events = []
        total = 0
        t = 0.0
        while total < self.log_bytes:
            data = f"{len(events):08d} {line}\n"
            events.append({"stream_name": "stdout", "time": t, "data": data})
            total += len(data)
            t += 0.001
        scenario = {
            "credentials": {"username": "bench", "key": "bench-key-0123456789"},
            "kernels": [
                {"ref": "bench/big", "statuses": ["COMPLETE"],
                 "outputs": [{"name": "big.bin",
                              "url": self.files_url + "/" + os.path.basename(self.big)}]},
                {"ref": "bench/many", "statuses": ["COMPLETE"],
                 "outputs": [{"name": name.split("/")[1], "url": self.files_url + "/" + name}
                             for name in self.small]},
                {"ref": "bench/log", "statuses": ["COMPLETE"], "log": events},
                {"ref": "bench/quick", "statuses": ["COMPLETE"]},
            ],
            "datasets": [
                {"ref": "bench/data", "archive_url":
                    self.files_url + "/" + os.path.basename(self.zip)},
            ],
        }
        path = os.path.join(self.work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        del events, scenario
        self.api_url = self.start_process([os.path.join(self.build, "fake-kaggle"), path])


def write_random(path, size):
    rng = random.Random(1)
    with open(path, "wb") as f:
        block = rng.randbytes(4 * MIB)
        for i in range(size // len(block)):
            f.write(block[i % 7:] + block[:i % 7])


def write_zip(path, size):
    """A zip of eight members adding up to `size`: lines of text, compressing about 3:1."""
    rng = random.Random(2)
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
             for _ in range(5000)]
    lines = b"".join(b" ".join(rng.choices(words, k=12)) + b"\n" for _ in range(40000))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for member in range(8):
            with archive.open(f"data/part-{member}.txt", "w", force_zip64=True) as out:
                left = size // 8
                while left > 0:
                    piece = lines[:left]
                    out.write(piece)
                    left -= len(piece)


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    load = os.getloadavg()[0]
    return (f"{cpu}, {os.cpu_count()} cores, {mem:.0f} GiB, {platform.system()} "
            f"{platform.release()}, load average {load:.1f} at the start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--markdown")
    parser.add_argument("--only", action="append", choices=BENCHMARKS,
                        help="run this benchmark alone (may be given more than once)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tarrow = os.path.join(build, "tarrow")
    runs = args.runs
    rows = []

    def want(name):
        return not args.only or name in args.only

    def row(name, ours, yard, ratio, peak, target):
        rows.append((name, ours, yard, ratio, peak, target))
        print(f"  {name}: {ours} | {yard} | {ratio} | {peak}", file=sys.stderr, flush=True)

    work = tempfile.mkdtemp(prefix="tarrow-bench-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "KAGGLE_CONFIG_DIR": os.path.join(home, ".kaggle"),
        "TARROW_CONFIG_DIR": os.path.join(home, "config"),
        "TARROW_DATA_DIR": os.path.join(home, "data"),
        "LANG": "C.UTF-8",
        "NO_COLOR": "1",
    }
    service = Service(build, work, args.quick)
    described = machine()
    try:
        print(f"machine: {described}", file=sys.stderr)
        # ---- start-up: no network at all ----
        if want("startup"):
            for argv in (["--version"], ["--help"], ["commands"]):
                # Many pairs: each takes milliseconds, and the difference sought is a few.
                pairs = paired(runs * 30, lambda: measure([tarrow] + argv, env),
                               lambda: measure(["/bin/true"], env))
                row(f"start-up: `{' '.join(argv)}`", f"{pairs.median('ours', 0) * 1000:.1f} ms",
                    f"{pairs.median('yard', 0) * 1000:.1f} ms",
                    f"+{pairs.delta() * 1000:.1f} ms", f"{pairs.peak_mib():.1f} MiB",
                    "within 3 ms; peak ≤ 6 MiB")

        service.make_files(os.path.join(build, "bench-data"))
        service.start()
        env.update({"TARROW_KAGGLE_ENDPOINT": service.api_url, "KAGGLE_USERNAME": "bench",
                    "KAGGLE_KEY": "bench-key-0123456789"})
        out = os.path.join(work, "out")

        def clear():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

        big_label = "64 MiB" if args.quick else "1 GiB"
        if want("pull-big"):
            big_url = service.files_url + "/" + os.path.basename(service.big)
            pairs = paired(runs, lambda: measure([tarrow, "pull", "bench/big", "--output-dir", out],
                                                 env),
                           lambda: measure(["curl", "-s", "-f", "-o", os.path.join(out, "big.bin"),
                                            big_url], env), before=clear)
            row(f"`pull` of one {big_label} output file", f"{pairs.median('ours', 0):.2f} s",
                f"{pairs.median('yard', 0):.2f} s (curl)", f"{pairs.ratio():.2f}×",
                f"{pairs.peak_mib():.1f} MiB", "≤ 1.0× curl; peak ≤ 32 MiB")

        if want("pull-many"):
            url_list = os.path.join(work, "urls.txt")
            with open(url_list, "w") as f:
                for name in service.small:
                    f.write(f'url = "{service.files_url}/{name}"\n'
                            f'output = "{os.path.join(out, name.split("/")[1])}"\n')
            # Three times the pairs: a pair takes a fraction of a second, and its ratio moves.
            pairs = paired(runs * 3, lambda: measure([tarrow, "pull", "bench/many", "--output-dir",
                                                     out], env),
                           lambda: measure(["curl", "-s", "-f", "-K", url_list], env), before=clear)
            row("`pull` of 200 output files of 4 KiB", f"{pairs.median('ours', 0) * 1000:.0f} ms",
                f"{pairs.median('yard', 0) * 1000:.0f} ms (curl, one process)",
                f"{pairs.ratio():.2f}×", f"{pairs.peak_mib():.1f} MiB", "≤ 1.3×")

        if want("dataset-pull"):
            zip_url = service.files_url + "/" + os.path.basename(service.zip)
            zip_copy = os.path.join(work, "data.zip")

            def curl_unzip():
                wall1, cpu1, rss1 = measure(["curl", "-s", "-f", "-o", zip_copy, zip_url], env)
                wall2, cpu2, rss2 = measure(["unzip", "-q", "-o", zip_copy, "-d", out], env)
                os.remove(zip_copy)
                return wall1 + wall2, cpu1 + cpu2, max(rss1, rss2)

            pairs = paired(runs, lambda: measure([tarrow, "dataset", "pull", "bench/data", "--dest",
                                                  out], env), curl_unzip, before=clear)
            row(f"`dataset pull` of a {big_label} zip with extraction",
                f"{pairs.median('ours', 0):.2f} s", f"{pairs.median('yard', 0):.2f} s (curl, unzip)",
                f"{pairs.ratio():.2f}×", f"{pairs.peak_mib():.1f} MiB", "≤ 0.7×; peak ≤ 32 MiB")

        if want("logs"):
            log_mb = service.log_bytes / 1e6
            body = json.dumps({"userName": "bench", "kernelSlug": "log"})
            pairs = paired(runs, lambda: measure([tarrow, "logs", "bench/log"], env),
                           lambda: measure(["curl", "-s", "-f", "-u", "bench:bench-key-0123456789",
                                            "-H", "Content-Type: application/json", "-d", body,
                                            "-o", "/dev/null", service.api_url +
                                            "/v1/kernels.KernelsApiService/ListKernelSessionOutput"],
                                           env))
            row(f"`logs` of a {log_mb:.0f} MB run log", f"{pairs.median('ours', 0):.2f} s",
                f"{pairs.median('yard', 0):.2f} s (curl)", f"{pairs.ratio():.1f}×",
                f"{pairs.peak_mib():.1f} MiB ({pairs.peak_mib() * MIB / service.log_bytes:.2f}× "
                "the log)", "peak ≤ 1.5× the log; wall ≤ 10× curl")

        if want("execute"):
            project = os.path.join(work, "project")
            os.makedirs(project)
            with open(os.path.join(project, "kernel-metadata.json"), "w") as f:
                json.dump({"id": "bench/quick", "title": "quick", "code_file": "quick.ipynb",
                           "language": "python", "kernel_type": "notebook", "is_private": True,
                           "enable_gpu": False, "enable_internet": True, "dataset_sources": [],
                           "competition_sources": [], "kernel_sources": []}, f)
            with open(os.path.join(project, "quick.ipynb"), "w") as f:
                json.dump({"cells": [{"cell_type": "code", "metadata": {}, "outputs": [],
                                      "execution_count": None, "source": ["print(1)\n"]}],
                           "metadata": {}, "nbformat": 4, "nbformat_minor": 5}, f)
            # The yardstick pays what any client of the service pays: loading libcurl with its
            # TLS libraries and one small exchange with the same fake service.
            status_body = json.dumps({"userName": "bench", "kernelSlug": "quick"})
            # Three times the pairs: a few milliseconds of processor time move from run to run.
            pairs = paired(runs * 3, lambda: measure([tarrow, "execute", "--no-pull", "--interval",
                                                      "1", "--dir", project], env),
                           lambda: measure(["curl", "-s", "-f", "-u", "bench:bench-key-0123456789",
                                            "-H", "Content-Type: application/json", "-d",
                                            status_body, "-o", "/dev/null", service.api_url +
                                            "/v1/kernels.KernelsApiService/GetKernelSessionStatus"],
                                           env))
            row("`execute --no-pull`, a run that completes at once",
                f"{pairs.median('ours', 1) * 1000:.1f} ms cpu",
                f"{pairs.median('yard', 1) * 1000:.1f} ms cpu (curl, one small answer)",
                f"+{pairs.delta(1) * 1000:.1f} ms", f"{pairs.peak_mib():.1f} MiB",
                "cpu ≤ 10 ms above the yardstick")

        if want("notebook"):
            notebook = os.path.join(work, "big.ipynb")
            write_notebook(notebook, (4 if args.quick else 50) * 1000 * 1000)
            # A safe copy: each copy synced before the next, as a program that keeps the user's
            # only copy must. Each run starts without the copies, as ours starts without a record.
            copies = [os.path.join(work, "copy1.ipynb"), os.path.join(work, "copy2.ipynb")]

            def remove_copies():
                for copy in copies:
                    if os.path.exists(copy):
                        os.remove(copy)
            pairs = paired(runs, lambda: measure([os.path.join(build, "bench", "notebook_bench"),
                                                  notebook], env),
                           lambda: measure(["sh", "-c", 'cp "$0" "$1" && sync "$1" && '
                                            'cp "$0" "$2" && sync "$2"', notebook, *copies], env),
                           before=remove_copies)
            row(f"inject + restore of a {4 if args.quick else 50} MB notebook (with the undo record)",
                f"{pairs.median('ours', 0) * 1000:.0f} ms ({pairs.median('ours', 1) * 1000:.0f} ms cpu)",
                f"{pairs.median('yard', 0) * 1000:.0f} ms ({pairs.median('yard', 1) * 1000:.0f} ms cpu)"
                " (`cp` then `sync`, twice)", f"{pairs.ratio():.2f}× ({pairs.ratio(1):.2f}× cpu)",
                f"{pairs.peak_mib():.1f} MiB", "≤ 2×")

        if want("completion"):
            completion = run_text([os.path.join(build, "bench", "completion_bench")], env)
            summary = [line for line in completion.splitlines() if line.startswith("summary:")]
            median, worst = (summary[0].split("median ")[1].split(",")[0],
                             summary[0].split("worst ")[1]) if summary else ("?", "?")
            row("completion analysis per key over every prefix of every command line",
                f"{median} median, {worst} worst", "none", "", "", "≤ 50 µs median, ≤ 1 ms worst")

        if want("editor"):
            editor = run_text([os.path.join(build, "bench", "lineedit_bench")], env)
            row("line editor redraw per key", editor_figures(editor), "none", "", "",
                "≤ 200 µs median, ≤ 2 ms worst")

        if want("dashboard"):
            dashboards = sorted(glob.glob(os.path.join(build, "bench", "dashboard*_bench")))
            if dashboards:
                dashboard = dashboards[0]
                text = run_text([dashboard], env)
                last = " ".join(text.strip().splitlines()[-1].split()) if text.strip() else "?"
                row("dashboard idle CPU over 10 s", last, "none", "", "",
                    "≤ 1 % of a core")
            else:
                row("dashboard idle CPU over 10 s", "— (no benchmark program yet)", "none", "", "",
                    "≤ 1 % of a core")
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(RSS_FILE):
            os.remove(RSS_FILE)

    header = ("benchmark", "ours", "yardstick (same run)", "ratio", "peak RSS", "target")
    table = [header, tuple("---" for _ in header)] + rows
    text = "\n".join("| " + " | ".join(cells) + " |" for cells in table)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(f"Machine: {described}\n\n{text}\n")


def run_text(argv, env):
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    return result.stdout


def editor_figures(text):
    """The slowest case's median and the worst single key of the line editor's benchmark
    (rows "case  median  p99  worst"), or its per-key lines in the older form."""
    cases = []
    for line in text.splitlines():
        match = re.match(r"^(\S.*?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)(\s+OVER)?$", line)
        if match:
            cases.append((match.group(1).strip(), float(match.group(2)), float(match.group(4))))
    if not cases:
        return "; ".join(" ".join(line.split()) for line in text.splitlines()
                         if "per key" in line) or "?"
    slowest = max(cases, key=lambda case: case[1])
    worst = max(cases, key=lambda case: case[2])
    return (f"{slowest[1]:.1f} µs median ({slowest[0]}), {worst[2]:.0f} µs worst "
            f"({worst[0]}), {len(cases)} cases")


def write_notebook(path, size):
    """A notebook of about `size` bytes: code cells with outputs, as Jupyter writes them."""
    cells = []
    total = 0
    i = 0
    while total < size:
        source = [f"values_{i} = [x * x for x in range({i})]\n", f"print(len(values_{i}))\n"]
        outputs = [{"name": "stdout", "output_type": "stream",
                    "text": [f"{j} squared is {j * j}\n" for j in range(40)]}]
        cell = {"cell_type": "code", "execution_count": i + 1, "metadata": {},
                "outputs": outputs, "source": source}
        total += len(json.dumps(cell, indent=1))
        cells.append(cell)
        i += 1
    with open(path, "w") as f:
        json.dump({"cells": cells, "metadata": {"kernelspec": {"name": "python3"}},
                   "nbformat": 4, "nbformat_minor": 5}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    try:
        main()
    except CommandFailed as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
