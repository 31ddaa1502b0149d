#!/usr/bin/env python3
"""Moments side by side with restic, borg and git, on the same trees in the same run.

Run through bench/compare.sh, which installs the tools and builds moment_bench. Every command is
timed from the outside in the same way (wall time, CPU time of the process and everything it
waited for, peak resident memory), after a `sync` so no tool pays for another's unwritten data.
The trees are read once before the first timing: all figures are warm-cache figures. Tools run in
turn within each round, the order rotating from round to round.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOOLS = ["morrowen", "restic", "borg", "git"]
PEERS = TOOLS[1:]


class Run:
    def __init__(self, wall, cpu, rss_kib):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib


def timed(cmd, env, ok_codes=(0,), cwd=None):
    """Runs cmd (a list) and answers its wall time, CPU time and peak RSS.

    The command runs under GNU time, whose report of the peak RSS is the one that counts: a process
    started straight from this script would inherit this script's peak RSS (Linux keeps the
    high-water mark across fork and exec). Wall and CPU time come from this side, at microsecond
    resolution; GNU time's own share of them is a millisecond or less."""
    os.sync()
    with tempfile.NamedTemporaryFile("r") as rss:
        t0 = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", rss.name] + cmd, env=env, cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        if p.returncode not in ok_codes:
            sys.exit(f"command failed ({p.returncode}): {' '.join(cmd)}\n{err}")
        peak = int(rss.read().split()[-1])
    return Run(wall, ru.ru_utime + ru.ru_stime, peak)


def quiet(cmd, env, cwd=None):
    subprocess.run(cmd, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Tools:
    """The four programs, each with its own repository of one tree."""

    def __init__(self, work, tree, bench):
        self.work, self.tree, self.bench = work, tree, bench
        self.name = os.path.basename(tree)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": os.path.join(work, "home"),
            "RESTIC_PASSWORD": "bench",
            "RESTIC_CACHE_DIR": os.path.join(work, "cache", "restic"),
            "BORG_BASE_DIR": os.path.join(work, "cache", "borg"),
            "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes",
            "BORG_RELOCATED_REPO_ACCESS_IS_OK": "yes",
            "GIT_CONFIG_NOSYSTEM": "1",
        })
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.n = 0

    def path(self, tool):
        return os.path.join(self.work, "repos", f"{tool}-{self.name}")

    def reset(self, tool):
        """A fresh, empty repository (not timed)."""
        p = self.path(tool)
        shutil.rmtree(p, ignore_errors=True)
        shutil.rmtree(os.path.join(self.work, "cache"), ignore_errors=True)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if tool == "morrowen":
            quiet([self.bench, "init", p, self.tree], self.env)
        elif tool == "restic":
            quiet(["restic", "-r", p, "init"], self.env)
        elif tool == "borg":
            quiet(["borg", "init", "--encryption=none", p], self.env)
        elif tool == "git":
            # The repository lies outside the tree, so the tree holds nothing but the corpus.
            quiet(["git", "--git-dir", p, "--work-tree", self.tree, "init", "-q"], self.env)

    def backup(self, tool, kind="manual"):
        """One timed snapshot of the tree."""
        p = self.path(tool)
        self.n += 1
        if tool == "morrowen":
            return timed([self.bench, "take", p, self.tree, kind], self.env)
        if tool == "restic":
            return timed(["restic", "-r", p, "backup", "--compression", "off", "-q", self.tree], self.env)
        if tool == "borg":
            return timed(["borg", "create", "--compression", "none", f"{p}::s{self.n}", self.tree], self.env)
        if tool == "git":
            g = f"git --git-dir='{p}' --work-tree='{self.tree}'"
            # A commit with nothing to commit ends with status 1: that is git's no-change run.
            return timed(["sh", "-c", f"{g} add -A && {g} -c user.name=bench -c user.email=bench@example.invalid "
                                      f"commit -q -m s{self.n}"], self.env, ok_codes=(0, 1))
        raise ValueError(tool)


def rotated(items, r):
    k = r % len(items)
    return items[k:] + items[:k]


def warm(tree):
    for root, _, files in os.walk(tree):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                while fh.read(1 << 20):
                    pass


def median_run(runs):
    return Run(statistics.median(r.wall for r in runs), statistics.median(r.cpu for r in runs),
               max(r.rss_kib for r in runs))


def measure_tree(tools, rounds_first, rounds, with_touch, gen, results):
    name = tools.name
    # First snapshots: a fresh repository each round; the last round's repositories stay for the rest.
    first = {t: [] for t in TOOLS}
    for r in range(rounds_first):
        for t in rotated(TOOLS, r):
            tools.reset(t)
            first[t].append(tools.backup(t, "manual"))
    results.append((f"{name} first", {t: median_run(v) for t, v in first.items()}))

    # Nothing changed: ours as an automatic attempt and as a manual moment, each peer once a round.
    same = {t: [] for t in TOOLS + ["morrowen-manual"]}
    for r in range(rounds):
        for t in rotated(TOOLS + ["morrowen-manual"], r):
            if t == "morrowen-manual":
                same[t].append(tools.backup("morrowen", "manual"))
            else:
                same[t].append(tools.backup(t, "auto"))
    peers = {t: median_run(same[t]) for t in PEERS}
    results.append((f"{name} no change (auto)", {"morrowen": median_run(same["morrowen"]), **peers}))
    results.append((f"{name} no change (manual)", {"morrowen": median_run(same["morrowen-manual"]), **peers}))

    if with_touch:
        edited = {t: [] for t in TOOLS}
        for r in range(rounds):
            quiet([sys.executable, gen, "touch", tools.tree, "1", str(r + 1)], tools.env)
            warm(tools.tree)
            for t in rotated(TOOLS, r):
                edited[t].append(tools.backup(t, "auto"))
        results.append((f"{name} 1 % edited", {t: median_run(v) for t, v in edited.items()}))


TARGETS = {
    # scenario: (peer, largest ratio ours / peer)
    "src first": ("restic", 1.0),
    "src no change (auto)": ("git", 1.5),
    "src no change (manual)": ("git", 2.0),
    "src 1 % edited": ("git", 1.0),
    "media first": ("restic", 1.0),
    "media no change (auto)": ("git", 2.0),
    "media no change (manual)": ("git", 2.0),
}


def table(results):
    lines = []
    head = ("| scenario | Morrowen wall | CPU | peak RSS | restic wall (ours ÷) | borg wall (ours ÷) | "
            "git wall (ours ÷) | best peer | target | met |")
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    for scenario, runs in results:
        ours = runs["morrowen"]
        cells = [scenario, f"{ours.wall:.3f} s", f"{ours.cpu:.2f} s", f"{ours.rss_kib / 1024:.0f} MiB"]
        for p in PEERS:
            cells.append(f"{runs[p].wall:.3f} s ({ours.wall / runs[p].wall:.2f})")
        best = min(PEERS, key=lambda p: runs[p].wall)
        cells.append(f"{best} {ours.wall / runs[best].wall:.2f}")
        peer, limit = TARGETS.get(scenario, (None, None))
        rss_ok = ours.rss_kib <= runs["restic"].rss_kib
        if peer:
            ratio = ours.wall / runs[peer].wall
            cells.append(f"≤ {limit:.1f} × {peer}")
            cells.append(("yes" if ratio <= limit else f"no ({ratio:.2f})") + ("" if rss_ok else ", RSS over restic"))
        else:
            cells.append("")
            cells.append("" if rss_ok else "RSS over restic")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("| scenario | restic CPU / RSS | borg CPU / RSS | git CPU / RSS |")
    lines.append("|---|---|---|---|")
    for scenario, runs in results:
        lines.append(f"| {scenario} | " + " | ".join(
            f"{runs[p].cpu:.2f} s / {runs[p].rss_kib / 1024:.0f} MiB" for p in PEERS) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="the moment_bench executable")
    ap.add_argument("--gen", required=True, help="gen_corpus.py")
    ap.add_argument("--work", help="work folder (default: a new folder in $TMPDIR)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of the no-change and edited scenarios")
    ap.add_argument("--first-rounds", type=int, default=3, help="rounds of the first snapshots")
    ap.add_argument("--corpora", default="src,media")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args()

    work = a.work or tempfile.mkdtemp(prefix="morrowen-compare-")
    os.makedirs(work, exist_ok=True)
    versions = []
    for cmd in (["restic", "version"], ["borg", "--version"], ["git", "--version"]):
        versions.append(subprocess.run(cmd, capture_output=True, text=True).stdout.strip())
    print("work folder:", work)
    print("peers:", "; ".join(versions))
    print(f"cores: {os.cpu_count()}; rounds: first {a.first_rounds}, others {a.rounds}; medians")
    results = []
    try:
        for corpus in a.corpora.split(","):
            tree = os.path.join(work, corpus)
            if not os.path.isdir(tree):
                quiet([sys.executable, a.gen, corpus, tree], os.environ)
            warm(tree)
            tools = Tools(work, tree, os.path.abspath(a.bench))
            measure_tree(tools, a.first_rounds, a.rounds, corpus == "src", a.gen, results)
            print(f"{corpus}: done", file=sys.stderr)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    print()
    print(table(results))


if __name__ == "__main__":
    main()
