#!/usr/bin/env python3
"""Times velmora-update.exe under Wine against plain copy loops.

    python3 bench/bench_wine.py [--runs N] [--long-runs N] [--work DIR]
                                [--build-dir DIR] [--tool EXE] [--also NAME=EXE]

Builds the Windows programs with MinGW (velmora-update.exe and the plain
loops of bench/plain_copy_loop.cpp, into build/bench-win), generates its
own data under a scratch folder on the real disk (/var/tmp by default) and
runs, interleaved and repeated, in one Wine prefix prepared the way the
suite prepares its own (scripts/wine-run: a prefix from wineboot, a
headless X server, a running wineserver), as an unprivileged user:

  Many files  30 modules, 29 of 4 MiB and one of 128 MiB, into elmdll; 15
              replace installed DLLs (the big one among them) and are
              backed up, 15 are added: 45 copies, 428 MiB.
  Long        one module of 2 GiB added to elmdll: the progress window is
              shown for most of the run.

Contenders, on the same data and the same copies, in the same order:

  velmora-update.exe   the tool, as users run it;
  loop in place        CopyFileA over each destination, nothing flushed;
  loop atomic          per file: CopyFileA to a temporary, FlushFileBuffers,
                       MoveFileExA(REPLACE_EXISTING | WRITE_THROUGH).

Each run is timed from the start of Wine to the moment the program shows
its last message box (velmora-update's summary; the loops show one when
done), read from Wine's +msgbox trace; the program is then stopped. Every
run is checked: each installed module and each backup must hold exactly
the bytes it should (a hash of the whole file), and no temporary file may
be left; a run that fails the check ends the benchmark with an error, it
is never counted as a time.

Run as root, it runs Wine as the user velmora-wine (created as
scripts/test-wine does), since Wine run as root opens read-only files for
writing. The machine is shared: compare the ratios, measured side by side,
not the times. Python standard library only.
"""

import argparse
import fcntl
import hashlib
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024
FILL_BLOCK_BYTES = 1 * MIB
HASH_BLOCK_BYTES = 8 * MIB
HEADER_BYTES = 64
WINE_USER = "velmora-wine"
SETTINGS_KEY = r"HKEY_USERS\.DEFAULT\Software\Corvane\Velmora"
# The update of many files: its shape is the one of the issue that asked
# for this benchmark.
MANY_COUNT = 30
MANY_REPLACED = 15
MANY_SMALL_BYTES = 4 * MIB
MANY_BIG_BYTES = 128 * MIB
LONG_BYTES = 2048 * MIB
# Update folders, pristine old modules, the installation with its new
# modules and backups.
NEEDED_FREE_BYTES = 6 * 1024 * MIB
# A program that shows no box within this is stuck.
RUN_TIMEOUT_SECONDS = 300
TARGET_MANY = 1.0
TARGET_LONG = 1.05
TOOL = "velmora-update.exe"
LOOP_INPLACE = "loop in place"
LOOP_ATOMIC = "loop atomic"
TEMPORARY_PREFIXES = (".velmora-copy-", ".loop-")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Case:
    """One update: its folder, its modules, and what each must hold."""

    def __init__(self, name, scratch, sizes, replaced):
        self.name = name
        self.update = os.path.join(scratch, "update-" + name.split()[0].lower())
        self.install = os.path.join(scratch, "install")
        self.elmdll = os.path.join(self.install, "elmdll")
        self.backup = os.path.join(self.install, "Backup")
        self.pristine = os.path.join(scratch, "pristine")
        self.sizes = sizes
        self.replaced_count = replaced
        self.prefix = name.split()[0][0].lower()
        self.expected = {}  # path -> sha1 of what it must hold after a run
        self.list_file = os.path.join(self.update, "copies.txt")

    def module(self, index):
        kind = "m" if index < self.replaced_count else "a"
        return "%s%s%02d.dll" % (self.prefix, kind, index)

    def replaced(self):
        return [self.module(i) for i in range(self.replaced_count)]

    def added(self):
        return [self.module(i) for i in range(self.replaced_count, len(self.sizes))]

    def copies(self):
        """The tool's copies in its order: each entry's backup, then its install."""
        result = []
        for i in range(len(self.sizes)):
            name = self.module(i)
            if i < self.replaced_count:
                result.append((os.path.join(self.elmdll, name),
                               os.path.join(self.backup, name)))
            result.append((os.path.join(self.update, name),
                           os.path.join(self.elmdll, name)))
        return result


def write_module(path, size, label, fill):
    """Writes a module of `size` bytes; returns the sha1 of its content."""
    digest = hashlib.sha1()
    header = label.encode().ljust(HEADER_BYTES, b".")[:min(size, HEADER_BYTES)]
    with open(path, "wb") as out:
        out.write(header)
        digest.update(header)
        left = size - len(header)
        while left > 0:
            chunk = fill[:min(left, len(fill))]
            out.write(chunk)
            digest.update(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def hash_file(path):
    digest = hashlib.sha1()
    buffer = bytearray(HASH_BLOCK_BYTES)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while True:
            got = f.readinto(buffer)
            if not got:
                break
            digest.update(view[:got])
    return digest.hexdigest()


def generate(case):
    for folder in (case.update, case.elmdll, case.pristine):
        os.makedirs(folder, exist_ok=True)
    fill = os.urandom(FILL_BLOCK_BYTES)
    lines = []
    for i, size in enumerate(case.sizes):
        name = case.module(i)
        new = write_module(os.path.join(case.update, name), size, "new " + name, fill)
        case.expected[os.path.join(case.elmdll, name)] = new
        if i < case.replaced_count:
            old = write_module(os.path.join(case.pristine, name), size, "old " + name,
                               fill)
            case.expected[os.path.join(case.backup, name)] = old
            lines.append("%s elmdll\n" % name)
        else:
            lines.append("%s elmdll _AddModule\n" % name)
    with open(os.path.join(case.update, "vlmfile.upd"), "w", newline="\r\n") as out:
        out.writelines(lines)
    # The loops' steps: the Backup folder, then the tool's copies.
    with open(case.list_file, "w", newline="\r\n") as out:
        if case.replaced_count:
            out.write("D\t%s\n" % windows_path(case.backup))
        for source, target in case.copies():
            out.write("C\t%s\t%s\n" % (windows_path(source), windows_path(target)))


def remove_if_present(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def reset(case, in_place):
    """Puts the old installation back. The atomic contenders replace files by
    renaming, so hard links to the pristine modules serve them without a
    byte written; the in-place loop writes into its targets, which then
    must be copies of their own."""
    if os.path.isdir(case.backup):
        shutil.rmtree(case.backup)
    for name in os.listdir(case.elmdll):
        if name.startswith(TEMPORARY_PREFIXES):
            os.unlink(os.path.join(case.elmdll, name))
    for name in case.replaced():
        target = os.path.join(case.elmdll, name)
        remove_if_present(target)
        if in_place:
            shutil.copyfile(os.path.join(case.pristine, name), target)
        else:
            os.link(os.path.join(case.pristine, name), target)
    for name in case.added():
        remove_if_present(os.path.join(case.elmdll, name))
    os.sync()


def verify(case, who):
    """Returns what is wrong after a run: every file byte for byte, no
    temporary left."""
    problems = []
    for path, digest in sorted(case.expected.items()):
        if not os.path.isfile(path):
            problems.append("%s missing" % os.path.relpath(path, case.install))
        elif hash_file(path) != digest:
            problems.append("%s not what it should be" %
                            os.path.relpath(path, case.install))
    for folder in (case.elmdll, case.backup):
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.startswith(TEMPORARY_PREFIXES):
                    problems.append("temporary %s left" % name)
    return problems


class Wine:
    """One prefix, display and wineserver, prepared by scripts/wine-run in a
    state folder of the benchmark's own, and held (its slot lock) while the
    benchmark runs."""

    def __init__(self, state, wine_run, wm):
        self.state = state
        self.wine_run = wine_run
        self.wm_program = wm
        self.env = dict(os.environ, VELMORA_WINE_STATE=state, VELMORA_WINE_SLOTS="1")

    def start(self):
        subprocess.run([self.wine_run, "--setup"], env=self.env, check=True)
        slot = os.path.join(self.state, "slot0")
        self.lock = open(os.path.join(self.state, "slot0.lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        with open(os.path.join(slot, "display")) as f:
            display = f.read().strip()
        self.env.update(WINEPREFIX=os.path.join(slot, "prefix"), WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=":" + display)
        # A desktop has a window manager; bare Xvfb needs its stand-in.
        self.wm = subprocess.Popen([self.wm_program], env=self.env,
                                   stdout=subprocess.PIPE, text=True)
        if self.wm.stdout.readline().strip() != "ready":
            sys.exit("bench: %s did not start" % self.wm_program)

    def quiet(self, argv):
        subprocess.run(["wine"] + argv, env=dict(self.env, WINEDEBUG="-all"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)

    def stop(self):
        self.wm.kill()
        self.wm.wait()
        fcntl.flock(self.lock, fcntl.LOCK_UN)
        self.lock.close()
        subprocess.run([self.wine_run, "--teardown"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run_to_box(self, argv, cwd, watch_window=None):
        """Starts argv under Wine in cwd and returns (seconds to its first
        message box, the box's text, whether watch_window was seen), then
        stops the program."""
        env = dict(self.env, WINEDEBUG="-all,+msgbox")
        start = time.perf_counter()
        process = subprocess.Popen(["wine"] + argv, cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        watcher = None
        if watch_window:
            watcher = subprocess.Popen(
                ["bash", "-c", 'until xdotool search --onlyvisible --name "$0" '
                 '>/dev/null 2>&1; do sleep 0.2; done; date +%s.%N', watch_window],
                env=self.env, stdout=subprocess.PIPE, text=True)
        elapsed = None
        box_at = None
        text = ""
        deadline = start + RUN_TIMEOUT_SECONDS
        for raw in process.stderr:
            line = raw.decode("utf-8", "replace")
            if "MSGBOX_OnInit" in line:
                elapsed = time.perf_counter() - start
                box_at = time.time()
                text = line.split("MSGBOX_OnInit", 1)[1].strip()
                break
            if time.perf_counter() > deadline:
                break
        process.send_signal(signal.SIGKILL)
        process.stderr.close()
        process.wait()
        seen = False
        if watcher:
            if watcher.poll() is None:
                watcher.kill()
            out, _ = watcher.communicate()
            # The summary box has the same caption, but Wine traces it
            # before it maps it: a window seen before the trace is the
            # progress window.
            seen = bool(out and out.strip()) and box_at is not None and \
                float(out.strip()) < box_at
        return elapsed, text, seen


def build(build_dir):
    """Builds the Windows programs, and the window manager's stand-in for the
    machine itself."""
    subprocess.run(["cmake", "-S", ROOT, "--preset", "windows", "-B", build_dir],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "velmora-update",
                    "velmora-bench-loop"], check=True, stdout=subprocess.DEVNULL)
    wm = os.path.join(build_dir, "velmora-bench-wm")
    subprocess.run(["g++", "-O2", "-Wall", "-Wextra", "-Werror",
                    os.path.join(ROOT, "bench", "wm_stand_in.cpp"), "-lX11", "-o", wm],
                   check=True)
    return (os.path.join(build_dir, "velmora-update.exe"),
            os.path.join(build_dir, "velmora-bench-loop.exe"), wm)


def as_wine_user(args, tools, loop, wm):
    """As root: stages what the run needs where the user can read it and
    runs this script again as that user."""
    if subprocess.run(["id", WINE_USER], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        print("bench: creating the user %s" % WINE_USER, file=sys.stderr)
        subprocess.run(["useradd", "--create-home", "--user-group", "--shell",
                        "/usr/sbin/nologin", WINE_USER], check=True)
    user = pwd.getpwnam(WINE_USER)
    stage = tempfile.mkdtemp(prefix="velmora-bench-wine.", dir=args.work)
    try:
        staged = []
        for name, path in tools:
            copy = os.path.join(stage, "%d-%s" % (len(staged), os.path.basename(path)))
            shutil.copyfile(path, copy)
            staged.append("%s=%s" % (name, copy))
        shutil.copyfile(loop, os.path.join(stage, "velmora-bench-loop.exe"))
        shutil.copyfile(wm, os.path.join(stage, "velmora-bench-wm"))
        for script in (os.path.abspath(__file__), os.path.join(ROOT, "scripts", "wine-run"),
                       os.path.join(ROOT, "scripts", "wine_run.py")):
            shutil.copy(script, stage)
        for entry in os.listdir(stage):
            os.chmod(os.path.join(stage, entry), 0o755)
        os.chown(stage, user.pw_uid, user.pw_gid)
        argv = ["runuser", "-u", WINE_USER, "--", "env", "HOME=" + user.pw_dir,
                "TMPDIR=/tmp", "/usr/bin/python3", os.path.join(stage, "bench_wine.py"),
                "--inner", stage, "--runs", str(args.runs),
                "--long-runs", str(args.long_runs), "--work", stage]
        if args.skip_long:
            argv.append("--skip-long")
        for item in staged:
            argv += ["--contender", item]
        return subprocess.run(argv).returncode
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def summarize(cases, contenders, times, tools):
    print("\n%-11s %-22s %9s %9s %9s %9s" %
          ("case", "contender", "median", "min", "max", "spread"))
    medians = {}
    for case in cases:
        for who in contenders:
            runs = times[(case.name, who)]
            median = statistics.median(runs)
            medians[(case.name, who)] = median
            print("%-11s %-22s %6.0f ms %6.0f ms %6.0f ms %6.0f ms" %
                  (case.name, who, median * 1000, min(runs) * 1000, max(runs) * 1000,
                   (max(runs) - min(runs)) * 1000))
    print("\nMedian time as a ratio to each loop:")
    for case in cases:
        for who in tools:
            mine = medians[(case.name, who)]
            print("  %-11s %-22s %.2f x %s, %.2f x %s" %
                  (case.name, who, mine / medians[(case.name, LOOP_ATOMIC)], LOOP_ATOMIC,
                   mine / medians[(case.name, LOOP_INPLACE)], LOOP_INPLACE))
    print("\nTargets (%s):" % tools[0])
    met = 0
    total = 0
    for case in cases:
        mine = medians[(case.name, tools[0])]
        loop = medians[(case.name, LOOP_ATOMIC)]
        target = TARGET_MANY if case.name == "Many files" else TARGET_LONG
        total += 1
        ok = mine <= target * loop
        met += ok
        print("  %-4s %-11s at most %.2f x %s: %.2f x" %
              ("ok" if ok else "MISS", case.name, target, LOOP_ATOMIC, mine / loop))
        if case.name == "Many files":
            runs = times[(case.name, tools[0])]
            loops = times[(case.name, LOOP_ATOMIC)]
            spread = max(runs) - min(runs)
            loop_spread = max(loops) - min(loops)
            total += 1
            ok = spread <= loop_spread
            met += ok
            print("  %-4s %-11s spread no wider than %s's: %.0f ms against %.0f ms" %
                  ("ok" if ok else "MISS", case.name, LOOP_ATOMIC, spread * 1000,
                   loop_spread * 1000))
    print("\n%d of %d targets met" % (met, total))


def inner(args):
    stage = args.inner
    tools = []
    for item in args.contender:
        name, _, path = item.partition("=")
        tools.append((name, path))
    loop = os.path.join(stage, "velmora-bench-loop.exe")
    scratch = os.path.join(stage, "data")
    os.makedirs(scratch)
    free = shutil.disk_usage(scratch).free
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", scratch], capture_output=True,
                             text=True).stdout.strip()
    cases = [Case("Many files", scratch,
                  [MANY_BIG_BYTES] + [MANY_SMALL_BYTES] * (MANY_COUNT - 1), MANY_REPLACED)]
    if not args.skip_long:
        cases.append(Case("Long", scratch, [LONG_BYTES], 0))
    print("velmora-update.exe under Wine: data on %s (%s, %d MiB free), %d cores, "
          "%d timed rounds (Long: %d)" % (scratch, fs_type, free // MIB,
                                          os.cpu_count() or 1, args.runs,
                                          args.long_runs), flush=True)
    for case in cases:
        generate(case)

    wine = Wine(os.path.join(stage, "wine"), os.path.join(stage, "wine-run"),
                os.path.join(stage, "velmora-bench-wm"))
    wine.start()
    try:
        wine.quiet(["reg", "add", SETTINGS_KEY, "/v", "Path", "/d",
                    windows_path(cases[0].install), "/f"])
        names = [name for name, _ in tools]
        contenders = names + [LOOP_INPLACE, LOOP_ATOMIC]
        argv_of = dict(tools)
        times = {(c.name, who): [] for c in cases for who in contenders}
        window_seen = {}
        load_before = os.getloadavg()[0]
        started = time.perf_counter()
        # Round 0 warms Wine and the caches, untimed; the order of the
        # contenders rotates from round to round.
        for case in cases:
            rounds = args.runs if case.name == "Many files" else args.long_runs
            for round_index in range(rounds + 1):
                shift = round_index % len(contenders)
                for who in contenders[shift:] + contenders[:shift]:
                    reset(case, who == LOOP_INPLACE)
                    if who == LOOP_INPLACE:
                        argv = [loop, "inplace", windows_path(case.list_file)]
                    elif who == LOOP_ATOMIC:
                        argv = [loop, "atomic", windows_path(case.list_file)]
                    else:
                        argv = [argv_of[who]]
                    watch = None
                    if round_index == 0 and case.name == "Long" and who in names:
                        watch = "^Velmora4 Update$"
                    elapsed, text, seen = wine.run_to_box(argv, case.update, watch)
                    if watch:
                        window_seen[who] = seen
                    problems = verify(case, who)
                    if elapsed is None:
                        problems.insert(0, "no message box within %d s" %
                                        RUN_TIMEOUT_SECONDS)
                    if problems:
                        sys.exit("bench: %s on %s FAILED (box %s): %s" %
                                 (who, case.name, text[:200], "; ".join(problems[:5])))
                    if round_index > 0:
                        times[(case.name, who)].append(elapsed)
                print("  %s: round %d of %d done" % (case.name, round_index, rounds),
                      flush=True)
        total = time.perf_counter() - started
        load_after = os.getloadavg()[0]
    finally:
        wine.stop()
    summarize(cases, contenders, times, names)
    for who, seen in window_seen.items():
        print("progress window of %s during Long: %s" %
              (who, "shown" if seen else "NOT SEEN"))
    print("%.0f s of runs; load average %.1f before, %.1f after" %
          (total, load_before, load_after))
    if max(load_before, load_after) > (os.cpu_count() or 1):
        print("note: the machine was busy with other work; the times are noisy")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=7,
                        help="timed rounds of Many files (default 7)")
    parser.add_argument("--long-runs", type=int, default=3,
                        help="timed rounds of Long (default 3)")
    parser.add_argument("--skip-long", action="store_true", help="only Many files")
    parser.add_argument("--work", default="/var/tmp",
                        help="folder on the real disk for the data (default /var/tmp)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench-win"),
                        help="Windows build folder (default build/bench-win)")
    parser.add_argument("--tool", help="time this velmora-update.exe instead of "
                        "building one")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=EXE",
                        help="time another velmora-update.exe beside it, "
                        "under NAME (repeatable)")
    parser.add_argument("--inner", help=argparse.SUPPRESS)
    parser.add_argument("--contender", action="append", default=[],
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runs < 1 or args.long_runs < 1:
        sys.exit("bench: --runs and --long-runs must be at least 1")
    if args.inner:
        return inner(args)

    for program in ("cmake", "wine", "wineserver", "Xvfb", "xdotool", "x86_64-w64-mingw32-g++"):
        if shutil.which(program) is None:
            sys.exit("bench: %s is missing; scripts/install-deps installs it" % program)
    free = shutil.disk_usage(args.work).free
    if free < NEEDED_FREE_BYTES:
        sys.exit("bench: %s has %d MiB free, %d MiB needed" %
                 (args.work, free // MIB, NEEDED_FREE_BYTES // MIB))
    built, loop, wm = build(os.path.abspath(args.build_dir))
    tools = [(TOOL, os.path.abspath(args.tool) if args.tool else built)]
    for item in args.also:
        name, sep, path = item.partition("=")
        if not sep or not os.path.isfile(path):
            sys.exit("bench: --also takes NAME=EXE, an existing program")
        tools.append((name, os.path.abspath(path)))
    if os.getuid() == 0:
        return as_wine_user(args, tools, loop, wm)
    stage = tempfile.mkdtemp(prefix="velmora-bench-wine.", dir=args.work)
    try:
        shutil.copyfile(loop, os.path.join(stage, "velmora-bench-loop.exe"))
        shutil.copy(wm, stage)
        shutil.copy(os.path.join(ROOT, "scripts", "wine-run"), stage)
        shutil.copy(os.path.join(ROOT, "scripts", "wine_run.py"), stage)
        args.inner = stage
        args.contender = ["%s=%s" % item for item in tools]
        return inner(args)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
