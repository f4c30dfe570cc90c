# scripts/wine_run.py, started by scripts/wine-run (a launcher of a few
# lines, which every caller names).
#
# Runs the Windows build of velmora-update under Wine, headless, and makes it
# look like the native build to a test harness:
#   - the settings key comes from the regedit-format file named by
#     VELMORA_REGISTRY (the native build's registry store) and goes back into
#     it after the run, with "Path" in its POSIX form on the outside and its
#     Z:\ form inside Wine;
#   - each message box is read from Wine's trace, dismissed with a real key
#     press, and written to standard error in the native build's block form:
#         +-- CAPTION
#         | line 1
#         +--
#   - the program's standard output (velmora-plan writes its plan there;
#     velmora-update writes nothing) comes out on standard output; the exit
#     code is the program's.
#
# Usage (in the update folder):
#   scripts/wine-run PATH/velmora-update.exe [ARGS...]
#   scripts/wine-run PATH/velmora-plan.exe [ARGS...]
#   scripts/wine-run --setup      prepare every slot ahead of a suite
#   scripts/wine-run --teardown   stop every slot's wineserver and X server
#
# Runs in parallel: each run takes a free slot (a lock file), and each slot
# keeps its own Wine prefix, X server and running wineserver, made once and
# kept, because a cold Wine start costs seconds. Prefixes are copies of one
# template made with wineboot and set to show files whose names begin with
# a dot, as Windows does.
#
# Environment:
#   VELMORA_REGISTRY       the registry file (may be missing; left alone when
#                          the key does not exist after the run)
#   VELMORA_WINE_STATE     where slots live (default ~/.cache/velmora-wine)
#   VELMORA_WINE_SLOTS     number of slots (default 4)
#   VELMORA_WINE_LAUNCHER  the launcher (default velmora-wine-launch.exe
#                          beside the program)
#   VELMORA_WINE_WM_STATE  the helper that marks a box mapped, as a window
#                          manager would (default velmora-wine-wm-state
#                          beside this script; without it each box costs
#                          two seconds more)
#   VELMORA_WINE_SCREENSHOTS  PREFIX: save each message box, while shown,
#                          as PREFIX-1.png, PREFIX-2.png... (xwd, convert)
#   VELMORA_WINE_WINDOWS   FILE: watch the program's windows while it runs
#                          and write to FILE, each time the set of its
#                          visible windows changes, one line per visible
#                          window, "MS BOXES ID NAME" (milliseconds since
#                          the start, message boxes traced so far, X window
#                          id, name), or "MS BOXES -" when none is; and
#                          for each message box "box N ID OTHERS", OTHERS
#                          being how many other windows of the program were
#                          visible when it was found. X reuses the ids of
#                          destroyed windows: a box is the window of its id
#                          seen once its trace is counted. With
#                          VELMORA_WINE_SCREENSHOTS, the first window that
#                          is no message box is saved as PREFIX-window.png.
#   VELMORA_WINE_PID_FILE  where to write the process id of the Windows
#                          program (without blanks in its arguments, the
#                          program itself; with VELMORA_WINE_STATION, the
#                          program itself always, written once it is
#                          found, a moment after the start), so that a
#                          test can kill it
#   VELMORA_WINE_STATION   when not empty: run the program on a window
#                          station and desktop of its own, which no one
#                          sees, as a service or a program that a
#                          deployment tool starts as SYSTEM runs (through
#                          velmora-wine-station.exe beside the launcher).
#                          The exit code is still the program's, but one
#                          killed there ends with 0: Wine does not tell
#                          how it ended. A message box there could never be
#                          seen nor dismissed and would wait for ever: once
#                          traced, it is written out as usual (without its
#                          caption, which no window shows), the program is
#                          stopped and wine-run fails (125).
#   VELMORA_WINE_WINDOWS_CREATED  FILE: write to FILE, after the run, one
#                          line for each window that the program's own
#                          processes created, shown or not, message boxes
#                          and their controls included: its name, class,
#                          styles, place and parent as Wine traces them
#                          ("(null) L"STATIC" ex=00000000 style=..."). FILE
#                          is empty when the program created none. Wine's
#                          desktop process, which a program's first window
#                          may start, does not count. Costs a trace channel
#                          (+win) for this run only.
#   VELMORA_WINE_DLL_OVERRIDES  more of Wine's DLL overrides, in the form
#                          of WINEDLLOVERRIDES (version,imm32=n,b): the
#                          planted-DLL scenarios make Wine prefer DLLs on
#                          the search path to its own, as Windows does
#   VELMORA_WINE_COMPANION a Windows program and its arguments, separated
#                          by spaces, run in the same Wine beside the
#                          program: started first, awaited until it writes
#                          a line to its standard output, and killed once
#                          the program has ended. What it holds open or
#                          runs from is in use for the program, as another
#                          process's files are on Windows.
#   VELMORA_WINE_SLOT_FILE where to write the number of the slot this run
#                          takes, for a run that must meet it in one Wine
#   VELMORA_WINE_JOIN      a slot file: run in that slot's Wine, beside the
#                          run that holds it, without waiting for it (two
#                          programs that run at once on one desktop)
#   VELMORA_WINE_SAME_SLOT a slot file: run in that slot's Wine once it is
#                          free (what a program left in its Wine is seen)
#   VELMORA_WINE_BOX_GATE  FILE: before dismissing each box, write its
#                          number to FILE.shown and wait until FILE exists,
#                          so that a test can act while the box is shown
#   VELMORA_WINE_EXIT_FILE a Windows path: the program's whole exit code,
#                          in decimal, written there by the launcher (the
#                          run goes through it), since this runner's own
#                          exit status keeps only the low 8 bits
#   VELMORA_WINE_REGFILE   the registry helper (default
#                          velmora-wine-regfile beside this file)
#
# Exit codes of its own: 125 when Wine or the set-up failed.
#
# The formats of the project (the registry file, the message block, the
# characters of a text) are read and written by velmora-wine-regfile
# (tests/wine/regfile_tool.cpp, found beside this file or named by
# VELMORA_WINE_REGFILE), built from the project's own code; this file holds
# the slots, the X11 polling and the reading of Wine's trace. Standard
# library only. Every failure of its own ends the run with 125 and a
# message; an error ignored on purpose says why where it is ignored. Its
# unit tests: tests/wine/runner/.

import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

KEY = "HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Velmora"
WRAPPER_FAILED = 125
# A message box appears well within this; a program that shows none and
# does not end is stuck.
BOX_WAIT_SECONDS = 60
# Without the WM_STATE helper Wine keeps a closed box on screen for about
# 2 s (it waits for a window manager that bare Xvfb lacks). A box still
# there after this long missed its key press, which is then repeated.
KEY_RETRY_SECONDS = 4
POLL_SECONDS = 0.1
WATCH_SECONDS = 0.05
XVFB_START_POLLS = 200
SCREENSHOT_TRIES = 20
SCREENSHOT_SECONDS = 0.2
# Wine's CreateProcess returns once the new process has started, a moment
# after the process takes the program's name; a program killed in between
# makes the station helper fail to start it (126). What a user kills is a
# program that has started.
STATION_START_SECONDS = 1.0
# regedit's export of a key that exists, tried again after a pause when it
# wrote nothing (see Run.export_key).
REGEDIT_EXPORT_TRIES = 3
# regedit's import, made again when the key is not as imported after it
# (see Run.registry_in).
REGEDIT_IMPORT_TRIES = 3
REGEDIT_RETRY_SECONDS = 0.5
# A companion's complaint (or regedit's) quoted when it fails.
COMPANION_ERROR_BYTES = 300
# No Mono or Gecko: the program needs neither, and their installers would
# ask for a download.
BASE_DLL_OVERRIDES = "mscoree,mshtml="
BOX_MARK = b':MSGBOX_OnInit L"'
# Wine's desktop process creates the desktop window, #8001.
DESKTOP_WINDOW = re.compile(rb":WIN_CreateWindowEx [^ ]+ #8001 ")
CREATE_WINDOW = re.compile(rb"^[^:]*:[^:]*:trace:win:WIN_CreateWindowEx ")
# The exit codes of velmora-wine-regfile.
REGFILE_NO_KEY = 3
REGFILE_NO_VALUE = 4
PATH_VALUE = "Path"


class Failure(Exception):
    """The runner's own failure: Wine or the set-up (exit 125)."""


def die(*words):
    raise Failure(" ".join(words))


def quiet(command, **options):
    """Runs command with its output dropped; its exit code."""
    return subprocess.call(command, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, **options)


def output(command):
    """The standard output of command, whatever its exit code: xdotool fails
    when it finds no window, and xwd when the window has gone, and both
    answers are nothing. Empty when it fails to start."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout
    except OSError:
        return b""


# ---- Paths ----------------------------------------------------------------


def windows_path(posix):
    """A POSIX path in Wine's drive form: /tmp/x is Z:\\tmp\\x."""
    return "Z:" + posix.replace("/", "\\")


def posix_path(windows):
    """The POSIX path of Wine's drive form Z:\\..., or None for any other."""
    if not windows.startswith("Z:\\"):
        return None
    return windows[2:].replace("\\", "/")


def path_into_wine(value):
    """The "Path" value as the program reads it: a POSIX path in its drive
    form; None when it is no POSIX path (then it stays as it is)."""
    return windows_path(value) if value.startswith("/") else None


def path_out_of_wine(value, recorded_wine, recorded_posix):
    """The "Path" value the run left, in the native file's form: the
    recorded POSIX form when unchanged, or its drive form undone."""
    if value == recorded_wine:
        return recorded_posix
    undone = posix_path(value)
    return value if undone is None else undone


# ---- The trace --------------------------------------------------------------


def decode_box_text(line):
    """The UTF-16 units of the text that a MSGBOX_OnInit trace line shows:
    L"..." with \\n, \\r, \\t, \\", \\\\ and \\XXXX escapes, up to the
    closing quote (Wine may cut a long text and write "..." after it).
    None when the line traces no box."""
    at = line.find(BOX_MARK)
    if at < 0:
        return None
    text = line[at + len(BOX_MARK):]
    units = []
    i = 0
    simple = {ord("n"): 0x0A, ord("r"): 0x0D, ord("t"): 0x09}
    while i < len(text):
        c = text[i]
        i += 1
        if c == ord('"'):
            break
        if c != ord("\\") or i >= len(text):
            units.append(c)
            continue
        e = text[i]
        digits = text[i:i + 4]
        if e in simple:
            units.append(simple[e])
            i += 1
        elif len(digits) == 4 and re.fullmatch(rb"[0-9a-fA-F]{4}", digits):
            units.append(int(digits, 16))
            i += 4
        else:
            units.append(e)
            i += 1
    return units


def utf16le(units):
    return b"".join(bytes((u & 0xFF, u >> 8)) for u in units)


def windows_created(trace):
    """The windows that the program's own processes created, from a +pid,+win
    trace: the text after WIN_CreateWindowEx of each such line, the lines of
    Wine's desktop process left out."""
    created = []
    desktops = set()
    for line in trace.split(b"\n"):
        fields = line.split(b":")
        if (len(fields) >= 5 and fields[2] == b"trace" and fields[3] == b"win"
                and fields[4].startswith(b"WIN_CreateWindowEx ")):
            created.append((fields[0], line))
            if DESKTOP_WINDOW.search(line):
                desktops.add(fields[0])
    return [CREATE_WINDOW.sub(b"", line, count=1)
            for process, line in created if process not in desktops]


class Trace:
    """The trace file of the running program, read as it grows: the box
    lines so far, whole lines only."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.boxes = []

    def box_lines(self):
        try:
            with open(self.path, "rb") as trace:
                trace.seek(self.offset)
                data = trace.read()
        except FileNotFoundError:
            return self.boxes
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        self.boxes.extend(line for line in lines if BOX_MARK in line)
        return self.boxes


# ---- The registry helper ------------------------------------------------------


class Regfile:
    """velmora-wine-regfile, the project's own registry and text code."""

    def __init__(self, program):
        self.program = program

    def _run(self, arguments, stdin=None):
        try:
            done = subprocess.run([self.program] + arguments, input=stdin,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        except OSError as error:
            die("cannot run %s: %s" % (self.program, error.strerror))
        return done

    def get(self, path, name):
        """The text of the settings key's plain REG_SZ value name (as
        single-byte text), "" or None as the key or the value is absent."""
        done = self._run(["get", path, KEY, name])
        if done.returncode == 0:
            return done.stdout.decode("latin-1")
        if done.returncode == REGFILE_NO_KEY:
            return None
        if done.returncode == REGFILE_NO_VALUE:
            return ""
        die(done.stderr.decode(errors="replace").strip() or
            "velmora-wine-regfile get failed")

    def convert(self, command, source, target, path_value):
        arguments = [command, source, KEY, target]
        if path_value is not None:
            arguments += [PATH_VALUE, path_value.encode("latin-1")]
        done = self._run(arguments)
        if done.returncode != 0:
            die(done.stderr.decode(errors="replace").strip() or
                "velmora-wine-regfile %s failed" % command)

    def block(self, caption, units):
        done = self._run(["block", caption], stdin=utf16le(units))
        if done.returncode != 0:
            die(done.stderr.decode(errors="replace").strip() or
                "velmora-wine-regfile block failed")
        return done.stdout


# ---- Slots ------------------------------------------------------------------


class Slots:
    """The pool: each slot a lock file, a Wine prefix copied once from one
    template, an X server and a running wineserver, kept between runs
    because a cold Wine start costs seconds. Python's descriptors are not
    inherited, so no server started here keeps a slot taken."""

    def __init__(self, state_dir, count):
        self.state_dir = state_dir
        self.count = count
        self.lock = None
        self.slot = None
        self.dir = None

    def _lock_file(self, number):
        path = os.path.join(self.state_dir, "slot%s.lock" % number)
        try:
            return os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        except OSError as error:
            die("cannot open slot lock %s: %s" % (path, error.strerror))

    def take(self, number=None):
        """Takes that slot, waiting for it; otherwise the first free one."""
        if number is not None:
            lock = self._lock_file(number)
            fcntl.flock(lock, fcntl.LOCK_EX)
        else:
            while number is None:
                for i in range(self.count):
                    lock = self._lock_file(i)
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        os.close(lock)
                        continue
                    number = i
                    break
                else:
                    time.sleep(POLL_SECONDS)
        self.lock = lock
        self.enter(number)

    def enter(self, number):
        """Points Wine at the slot (taken here, or held by a joined run)."""
        self.slot = number
        self.dir = os.path.join(self.state_dir, "slot%s" % number)
        try:
            os.makedirs(self.dir, exist_ok=True)
        except OSError as error:
            die("cannot create %s: %s" % (self.dir, error.strerror))
        os.environ["WINEPREFIX"] = os.path.join(self.dir, "prefix")
        os.environ["WINEARCH"] = "win64"
        os.environ["WINEDLLOVERRIDES"] = BASE_DLL_OVERRIDES

    def release(self):
        if self.lock is not None:
            os.close(self.lock)
        self.lock = None
        self.slot = None

    def file(self, name):
        return os.path.join(self.dir, name)

    def ensure_template(self):
        template = os.path.join(self.state_dir, "template")
        lock = os.open(os.path.join(self.state_dir, "template.lock"),
                       os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.isfile(os.path.join(template, ".velmora-ready")):
                return
            # What cannot be removed makes wineboot fail, which is reported.
            shutil.rmtree(template, ignore_errors=True)
            print("wine-run: creating the Wine prefix template (once)",
                  file=sys.stderr, flush=True)
            environment = dict(os.environ, WINEPREFIX=template,
                               WINEDEBUG="-all")
            environment.pop("DISPLAY", None)
            made = (quiet(["wineboot", "-i"], env=environment) == 0 and
                    # Windows shows files whose names begin with a dot like
                    # any other; Wine hides them unless told otherwise.
                    quiet(["wine", "reg", "add", "HKCU\\Software\\Wine", "/v",
                           "ShowDotFiles", "/d", "Y", "/f"],
                          env=environment) == 0 and
                    quiet(["wineserver", "-w"], env=environment) == 0)
            if not made:
                die("wineboot failed for %s" % template)
            open(os.path.join(template, ".velmora-ready"), "w").close()
        finally:
            os.close(lock)

    def ensure_prefix(self):
        prefix = os.environ["WINEPREFIX"]
        if os.path.isfile(os.path.join(prefix, ".velmora-ready")):
            return
        self.ensure_template()
        # What cannot be removed makes the copy fail, which is reported.
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(prefix + ".new", ignore_errors=True)
        if (quiet(["cp", "-a", os.path.join(self.state_dir, "template"),
                   prefix + ".new"]) != 0):
            die("cannot copy the template")
        try:
            os.rename(prefix + ".new", prefix)
        except OSError as error:
            die("cannot copy the template: %s" % error.strerror)

    def display_alive(self):
        try:
            with open(self.file("display")):
                pass
            with open(self.file("xvfb.pid")) as pid_file:
                pid = pid_file.read().strip()
            with open("/proc/%s/comm" % pid) as comm:
                return pid != "" and comm.read().strip() == "Xvfb"
        except OSError:
            return False

    def ensure_display(self):
        if not self.display_alive():
            for name in ("display", "display.new", "xvfb.pid"):
                remove(self.file(name))
            # Xvfb picks a free display and writes its number once it
            # listens; its own session keeps it out of the test runner's
            # process group.
            with open(self.file("display.new"), "wb") as number, \
                    open(self.file("xvfb.log"), "wb") as log:
                try:
                    server = subprocess.Popen(
                        ["Xvfb", "-displayfd", str(number.fileno()),
                         "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                        pass_fds=(number.fileno(),), stdin=subprocess.DEVNULL,
                        stdout=log, stderr=subprocess.STDOUT,
                        start_new_session=True)
                except OSError as error:
                    die("Xvfb did not start: %s" % error.strerror)
            write_file(self.file("xvfb.pid"), "%d\n" % server.pid)
            for _ in range(XVFB_START_POLLS):
                if os.path.getsize(self.file("display.new")) > 0:
                    break
                time.sleep(POLL_SECONDS)
            else:
                die("Xvfb did not start (see %s)" % self.file("xvfb.log"))
            with open(self.file("display.new")) as written:
                digits = "".join(c for c in written.read() if c.isdigit())
            write_file(self.file("display"), digits)
            remove(self.file("display.new"))
        with open(self.file("display")) as display:
            os.environ["DISPLAY"] = ":" + display.read().strip()

    def ensure_server(self):
        # Persistent, but not for ever: it ends ten minutes after its last
        # client. When one runs already, this one leaves at once, failing,
        # which is no failure here.
        quiet(["wineserver", "-p600"])

    def clear_leftovers(self):
        """A run that was killed may have left its program, with a box on
        screen."""
        if os.path.exists(self.file("busy")):
            stop_wine()
            self.ensure_server()

    def setup(self):
        for i in range(self.count):
            self.take(i)
            self.ensure_prefix()
            self.ensure_display()
            self.clear_leftovers()
            self.ensure_server()
            # The first program of a fresh server starts Wine's own
            # services; this pays for it now rather than in the first test,
            # and a failure here shows again in the first run.
            quiet(["wine", "reg", "query", "HKCU\\Software\\Wine"],
                  env=dict(os.environ, WINEDEBUG="-all"))
            self.release()

    def teardown(self):
        for i in range(self.count):
            if not os.path.isdir(os.path.join(self.state_dir, "slot%d" % i)):
                continue
            self.take(i)
            if os.path.isdir(os.environ["WINEPREFIX"]):
                stop_wine()
            if self.display_alive():
                with open(self.file("xvfb.pid")) as pid_file:
                    kill(int(pid_file.read().strip()), signal.SIGTERM)
            for name in ("display", "xvfb.pid", "busy"):
                remove(self.file(name))
            self.release()


def stop_wine():
    # Both fail when no server runs, which is what they are for.
    quiet(["wineserver", "-k"])
    quiet(["wineserver", "-w"])


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        die("cannot remove %s: %s" % (path, error.strerror))


def write_file(path, text):
    try:
        with open(path, "wb") as out:
            out.write(text if isinstance(text, bytes) else text.encode())
    except OSError as error:
        die("cannot write %s: %s" % (path, error.strerror))


def read_text(path):
    """The file's text without its trailing line breaks; None when it
    cannot be read."""
    try:
        with open(path) as text:
            return text.read().rstrip("\n")
    except OSError:
        return None


def kill(pid, number):
    # The process may have ended meanwhile, which is what was wanted.
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


# ---- X11 ----------------------------------------------------------------------


def class_pattern(exe):
    """The window class of the program's windows, as xdotool's pattern."""
    name = os.path.basename(exe)
    return "^" + re.sub(r"([][\\.*^$+?(){}|])", r"\\\1", name) + "$"


def xdotool_windows(*arguments):
    return output(["xdotool", "search"] + list(arguments)).decode().split()


def window_name(window):
    return output(["xdotool", "getwindowname", window]).rstrip(b"\n")


def xwd(window):
    return output(["xwd", "-silent", "-id", window])


def save_png(picture, path):
    """True when the xwd picture was saved as a PNG at path."""
    if not picture:
        return False
    try:
        return subprocess.run(["convert", "xwd:-", "-strip", "png:" + path],
                              input=picture, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def milliseconds():
    return int(time.time() * 1000)


# ---- One run ------------------------------------------------------------------


class Run:
    """One program run in a slot: the registry in, the program with its
    boxes dismissed, the registry out."""

    def __init__(self, slots, regfile, exe, arguments):
        self.slots = slots
        self.regfile = regfile
        self.exe = exe
        self.arguments = arguments
        self.windows_exe = windows_path(exe)
        self.joining = bool(os.environ.get("VELMORA_WINE_JOIN"))
        self.station = bool(os.environ.get("VELMORA_WINE_STATION"))
        self.screenshots = os.environ.get("VELMORA_WINE_SCREENSHOTS", "")
        self.windows_file = os.environ.get("VELMORA_WINE_WINDOWS", "")
        self.windows_created = os.environ.get(
            "VELMORA_WINE_WINDOWS_CREATED", "")
        self.registry = os.environ.get("VELMORA_REGISTRY", "")
        self.box_gate = os.environ.get("VELMORA_WINE_BOX_GATE", "")
        self.pattern = class_pattern(exe)
        self.wm_state = None
        self.program = None
        self.companion = None
        self.pid_finder = None
        self.watcher = None
        self.stopping = threading.Event()
        # A failure in a thread of the run, reported once it has ended.
        self.thread_failure = None
        self.boxes_found = []
        self.boxes_lock = threading.Lock()
        self.window_lines = []
        self.recorded_path = None
        self.regedit_said = ""
        self.run_dir = None
        self.trace = None

    # -- Set-up --

    def take_slot(self):
        join = os.environ.get("VELMORA_WINE_JOIN")
        same = os.environ.get("VELMORA_WINE_SAME_SLOT")
        if join:
            # The run being joined holds the slot's lock and has set it all
            # up.
            slot = read_text(join)
            if not slot:
                die("no slot to join")
            if not os.path.isdir(os.path.join(self.slots.state_dir,
                                              "slot" + slot)):
                die("no slot %s to join" % slot)
            self.slots.enter(slot)
            self.run_dir = self.slots.file("run-join-%d" % os.getpid())
        elif same:
            slot = read_text(same)
            if not slot:
                die("no slot in %s" % same)
            self.slots.take(slot)
            self.run_dir = self.slots.file("run")
        else:
            self.slots.take()
            self.run_dir = self.slots.file("run")
        slot_file = os.environ.get("VELMORA_WINE_SLOT_FILE")
        if slot_file:
            try:
                with open(slot_file, "w") as out:
                    out.write("%s\n" % self.slots.slot)
            except OSError:
                die("cannot write the slot file")
        # What cannot be removed makes the folder's creation fail, which is
        # reported.
        shutil.rmtree(self.run_dir, ignore_errors=True)
        try:
            os.makedirs(self.run_dir)
        except OSError as error:
            die("cannot create %s: %s" % (self.run_dir, error.strerror))
        if not self.joining:
            self.slots.ensure_prefix()
            self.slots.ensure_display()
            self.slots.clear_leftovers()
            self.slots.ensure_server()
            write_file(self.slots.file("busy"), "")
        else:
            os.environ["DISPLAY"] = ":" + (read_text(
                self.slots.file("display")) or "")
        # Bare Xvfb has no window manager to draw a caption and frame; for
        # a picture of the box as users see it, Wine draws them itself. The
        # setting stays in the slot's prefix.
        # Only the pictures' frames depend on it, and they show whether it
        # took.
        if self.screenshots:
            self.regedit_quiet(["wine", "reg", "add",
                                "HKCU\\Software\\Wine\\X11 Driver", "/v",
                                "Decorated", "/d", "N", "/f"])

    def file(self, name):
        return os.path.join(self.run_dir, name)

    # -- The registry --

    def regedit_quiet(self, command):
        # regedit says nothing useful and exits 0 whatever it did: what it
        # did is looked at afterwards.
        quiet(command, env=dict(os.environ, WINEDEBUG="-all"))

    def export_key(self, path, expected=False):
        """Exports the settings key to path; False when it does not exist.
        regedit writes nothing both when the key is absent and, now and
        then on a loaded machine, when it failed: a key expected to exist is
        asked for again, a named number of times, and what regedit said
        last is kept for the message."""
        said = b""
        for attempt in range(REGEDIT_EXPORT_TRIES if expected else 1):
            if attempt > 0:
                time.sleep(REGEDIT_RETRY_SECONDS)
            remove(path)
            try:
                said = subprocess.run(
                    ["wine", "regedit", "/E", windows_path(path), KEY],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    env=dict(os.environ, WINEDEBUG="-all")).stderr
            except OSError as error:
                die("cannot run wine: %s" % error.strerror)
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return True
        self.regedit_said = said[:COMPANION_ERROR_BYTES].decode(
            errors="replace").strip()
        return False

    def regedit_failed(self, what):
        die(what + (" (regedit: %s)" % self.regedit_said
                    if self.regedit_said else ""))

    def registry_in(self):
        native = self.registry if (self.registry and
                                   os.path.isfile(self.registry)) else None
        key_expected = False
        wine_path = None
        if native:
            path = self.regfile.get(native, PATH_VALUE)
            key_expected = path is not None
            wine_path = path_into_wine(path) if path else None
            if wine_path is not None:
                self.recorded_path = (wine_path, path)
        check = self.file("check.reg")
        # A joined run shares the other run's registry, as two programs
        # share one Windows: importing would undo what that run stored
        # meanwhile.
        if self.joining:
            self.export_key(check)
            return
        imported = self.file("import.reg")
        self.regfile.convert("import", native or "-", imported, wine_path)
        # regedit says nothing and exits 0 whatever it did, so look; on a
        # loaded machine an import now and then does nothing at all, and is
        # made again, a named number of times.
        for attempt in range(REGEDIT_IMPORT_TRIES):
            if attempt > 0:
                time.sleep(REGEDIT_RETRY_SECONDS)
            self.regedit_quiet(["wine", "regedit", "/S",
                                windows_path(imported)])
            failure = self.imported_key_fault(check, key_expected, wine_path)
            if failure is None:
                return
        if failure == "absent":
            self.regedit_failed("regedit did not import %s" % self.registry)
        die(failure)

    def imported_key_fault(self, check, key_expected, wine_path):
        """What is wrong with the key after an import: None when it is as
        imported, "absent" when an expected key is missing, else why."""
        if self.export_key(check, expected=key_expected):
            if not key_expected:
                return "regedit did not delete %s" % KEY
            if (wine_path is not None and
                    (self.regfile.get(check, PATH_VALUE) or "").lower() !=
                    wine_path.lower()):
                return 'regedit did not import "Path" from %s' % self.registry
            return None
        return "absent" if key_expected else None

    def registry_out(self):
        """A key the run left as it found it leaves the file as it was, in
        its own form, as the native build leaves it."""
        if not self.registry:
            return
        exported = self.file("export.reg")
        # The program never deletes its key: a key that was there before
        # the run must be there after it.
        before = bool(read_bytes(self.file("check.reg")))
        if not self.export_key(exported, expected=before):
            if before:
                self.regedit_failed("regedit did not export %s" % KEY)
            return
        if read_bytes(exported) == read_bytes(self.file("check.reg")):
            return
        path = None
        if self.recorded_path is not None:
            value = self.regfile.get(exported, PATH_VALUE)
            if value:
                path = path_out_of_wine(value, *self.recorded_path)
        converted = self.file("registry.reg")
        self.regfile.convert("export", exported, converted, path)
        try:
            data = read_bytes(converted)
            # Rewritten in place, as the native build does.
            with open(self.registry, "wb") as out:
                out.write(data)
        except OSError as error:
            die("cannot write %s: %s" % (self.registry, error.strerror))

    # -- Boxes and windows --

    def running(self):
        return self.program.poll() is None

    def visible_box(self):
        """The first visible window of the program. A joined run shares the
        display with the run it joined: it looks for its own program's boxes
        only (started directly, so the Windows process is its own child)."""
        if self.joining:
            found = xdotool_windows("--all", "--onlyvisible", "--pid",
                                    str(self.program.pid), "--class",
                                    self.pattern)
        else:
            found = xdotool_windows("--onlyvisible", "--class", self.pattern)
        return found[0] if found else None

    def visible_windows(self):
        return xdotool_windows("--onlyvisible", "--class", self.pattern)

    def print_message(self, line, caption):
        units = decode_box_text(line)
        sys.stderr.buffer.write(self.regfile.block(caption, units))
        sys.stderr.buffer.flush()

    def take_screenshot(self, window, number):
        """Saves the box as PREFIX-N.png once Wine has painted it: the
        window exists before its text is drawn, so the picture is taken
        when two in a row agree."""
        path = "%s-%d.png" % (self.screenshots, number)
        previous = None
        for _ in range(SCREENSHOT_TRIES):
            time.sleep(SCREENSHOT_SECONDS)
            current = hashlib.md5(xwd(window)).digest()
            if current == previous:
                break
            previous = current
        if not save_png(xwd(window), path):
            print("wine-run: could not save %s" % path, file=sys.stderr,
                  flush=True)

    def dismiss_box(self, number, boxes):
        """Dismisses the box on screen; its caption, None when it never
        showed. The key goes through XTEST to the focused window, as a
        user's would: keys sent to a window directly leave later boxes
        misbehaving."""
        window = None
        waited = time.monotonic()
        while window is None:
            window = self.visible_box()
            if window is not None:
                break
            if (not self.running() or
                    time.monotonic() - waited >= BOX_WAIT_SECONDS):
                return None
            time.sleep(POLL_SECONDS)
        caption = window_name(window)
        if self.windows_file:
            others = sum(1 for w in self.visible_windows() if w != window)
            with self.boxes_lock:
                self.boxes_found.append("box %d %s %d" % (number, window,
                                                          others))
        if self.box_gate:
            write_file(self.box_gate + ".shown", "%d\n" % number)
            waited = time.monotonic()
            while not os.path.exists(self.box_gate):
                if time.monotonic() - waited >= BOX_WAIT_SECONDS:
                    return None
                time.sleep(POLL_SECONDS)
        # Wine will not take the box down before a window manager has
        # marked it mapped; bare Xvfb has none, so this does that part.
        # Without it the box only goes two seconds later.
        if self.wm_state:
            quiet([self.wm_state, window])
        if self.screenshots:
            self.take_screenshot(window, number)
        attempt = 0
        while True:
            # Whether the key arrived is seen below, whatever xdotool says.
            if self.joining:
                # Another program's box may keep the focus: the key goes to
                # this run's own box directly.
                quiet(["xdotool", "key", "--window", window, "Return"])
            else:
                quiet(["xdotool", "windowfocus", "--sync", window])
                quiet(["xdotool", "key", "Return"])
            # The next box or the end of the program shows the key arrived.
            waited = time.monotonic()
            while (len(boxes.box_lines()) <= number and self.running() and
                   time.monotonic() - waited < KEY_RETRY_SECONDS):
                time.sleep(POLL_SECONDS)
            if (len(boxes.box_lines()) > number or not self.running() or
                    self.visible_box() != window):
                break
            # Another window of the program beside the box (which the
            # program must never show) may have been taken for it: try the
            # next one.
            attempt += 1
            windows = self.visible_windows()
            if len(windows) > 1:
                window = windows[attempt % len(windows)]
        return caption

    def watch_windows(self, start):
        """Follows the program's windows (VELMORA_WINE_WINDOWS) until it
        ends. A window that is not among the boxes found while every traced
        box has been found is one of the program's own."""
        # No line until the program has shown a window.
        previous = []
        shot_taken = False
        trace = Trace(self.trace.path)
        while self.running() and not self.stopping.is_set():
            current = sorted(self.visible_windows())
            if current != previous:
                now = milliseconds() - start
                boxes = len(trace.box_lines())
                if not current:
                    self.window_lines.append("%d %d -" % (now, boxes))
                for window in current:
                    self.window_lines.append("%d %d %s %s" % (
                        now, boxes, window,
                        window_name(window).decode(errors="surrogateescape")))
                previous = current
            if self.screenshots and not shot_taken:
                for window in current:
                    with self.boxes_lock:
                        found = [line.split()[2] for line in self.boxes_found]
                    if window in found:
                        continue
                    if len(trace.box_lines()) != len(found):
                        continue
                    # Painted by now, and the bar under way.
                    time.sleep(0.3)
                    shot_taken = save_png(xwd(window),
                                          self.screenshots + "-window.png")
                    break
            time.sleep(WATCH_SECONDS)

    # -- The program --

    def start_command(self, launcher, station_helper):
        """Wine leaves arguments without blanks or quotation marks as they
        are, and then the launcher's extra process start (about half a
        second) is saved. The station helper runs the rest of its command
        line as it stands."""
        through_launcher = any(
            argument == "" or re.search(r'[ \t"]', argument)
            for argument in self.arguments)
        # Only the launcher learns the program's whole exit code: wine's own
        # exit status keeps its low 8 bits.
        if os.environ.get("VELMORA_WINE_EXIT_FILE"):
            through_launcher = True
        if self.station:
            if through_launcher:
                return ["wine", station_helper, windows_path(launcher),
                        self.windows_exe]
            return ["wine", station_helper, self.windows_exe] + self.arguments
        if through_launcher:
            return ["wine", launcher, self.windows_exe]
        return ["wine", self.exe] + self.arguments

    def start_companion(self):
        words = os.environ.get("VELMORA_WINE_COMPANION", "").split()
        if not words:
            return
        out_path = self.file("companion.out")
        err_path = self.file("companion.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                self.companion = subprocess.Popen(
                    ["wine"] + words, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=err, env=dict(os.environ, WINEDEBUG="-all"))
            except OSError as error:
                die("cannot start the companion: %s" % error.strerror)
        waited = time.monotonic()
        while os.path.getsize(out_path) == 0:
            if (self.companion.poll() is not None or
                    time.monotonic() - waited >= BOX_WAIT_SECONDS):
                self.stop_companion()
                die("the companion %s never got ready: %s" % (
                    os.environ["VELMORA_WINE_COMPANION"],
                    read_bytes(err_path)[:COMPANION_ERROR_BYTES].decode(
                        errors="replace")))
            time.sleep(POLL_SECONDS)

    def stop_companion(self):
        if self.companion is not None:
            kill(self.companion.pid, signal.SIGKILL)
            self.companion.wait()
            self.companion = None

    def find_station_program(self, mark, pid_file):
        """Writes the process id of the program started under the station
        helper: the process with this run's mark whose program is the
        Windows program. Gives up when the helper ends first."""
        wanted = self.windows_exe.lower()
        while self.running() and not self.stopping.is_set():
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == self.program.pid:
                    continue
                try:
                    with open("/proc/%s/environ" % entry, "rb") as environ:
                        if mark not in environ.read():
                            continue
                    with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                        argv0 = cmdline.read().split(b"\0")[0]
                except OSError:
                    # Another user's process, or one that ended meanwhile.
                    continue
                argv0 = os.fsdecode(argv0.replace(b'"', b""))
                if argv0.lower() == wanted:
                    self.stopping.wait(STATION_START_SECONDS)
                    try:
                        write_file(pid_file, "%s\n" % entry)
                    except Failure as failure:
                        self.thread_failure = failure
                    return
            time.sleep(WATCH_SECONDS)

    def stop_program(self):
        self.stopping.set()
        if self.program is not None:
            kill(self.program.pid, signal.SIGTERM)
        self.stop_companion()
        # It fails when no server runs, which is what it is for.
        quiet(["wineserver", "-k"])

    def write_windows_created(self):
        if not self.windows_created:
            return
        lines = windows_created(read_bytes(self.trace.path))
        try:
            with open(self.windows_created, "wb") as out:
                out.write(b"".join(line + b"\n" for line in lines))
        except OSError:
            die("cannot write %s" % self.windows_created)

    def interrupted(self, number, frame):
        self.stop_program()
        os._exit(130)

    def run(self, launcher, station_helper):
        self.take_slot()
        self.registry_in()
        command = self.start_command(launcher, station_helper)
        self.start_companion()
        # The extra overrides are the program's alone: regedit and the
        # companion run as they always do.
        overrides = BASE_DLL_OVERRIDES
        if os.environ.get("VELMORA_WINE_DLL_OVERRIDES"):
            overrides += ";" + os.environ["VELMORA_WINE_DLL_OVERRIDES"]
        debug = "-all,+msgbox"
        # Window creation is traced by the process that creates the window;
        # the process id on each line tells the program's from Wine's
        # desktop's.
        if self.windows_created:
            debug += ",+pid,+win"
        environment = dict(os.environ, WINEDLLOVERRIDES=overrides,
                           WINEDEBUG=debug,
                           # The program's command line after its own name:
                           # the arguments joined by spaces, as the native
                           # entry joins them.
                           VELMORA_WINE_COMMAND_LINE=" ".join(self.arguments))
        # Under the station helper the program is a process of its own,
        # which Wine does not start as a child of this one: it is found by
        # a mark in its environment, which Wine hands on to the processes it
        # starts.
        mark = "%d-%d." % (os.getpid(), time.time_ns())
        if self.station:
            environment["VELMORA_WINE_RUN_MARK"] = mark
        self.trace = Trace(self.file("trace"))
        with open(self.file("stdout"), "wb") as out, \
                open(self.trace.path, "wb") as err:
            try:
                self.program = subprocess.Popen(
                    command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                    env=environment)
            except OSError as error:
                die("cannot start wine: %s" % error.strerror)
        signal.signal(signal.SIGINT, self.interrupted)
        signal.signal(signal.SIGTERM, self.interrupted)
        pid_file = os.environ.get("VELMORA_WINE_PID_FILE")
        if pid_file:
            if self.station:
                self.pid_finder = threading.Thread(
                    target=self.find_station_program,
                    args=(("VELMORA_WINE_RUN_MARK=" + mark).encode(),
                          pid_file),
                    daemon=True)
                self.pid_finder.start()
            else:
                write_file(pid_file, "%d\n" % self.program.pid)
        if self.windows_file:
            self.watcher = threading.Thread(target=self.watch_windows,
                                            args=(milliseconds(),),
                                            daemon=True)
            self.watcher.start()
        self.follow_boxes()
        code = self.program.wait()
        if code < 0:
            code = 128 - code
        if self.pid_finder is not None:
            self.pid_finder.join()
            if self.thread_failure is not None:
                raise self.thread_failure
        self.stop_companion()
        if self.watcher is not None:
            self.watcher.join()
            with self.boxes_lock:
                lines = self.window_lines + self.boxes_found
            try:
                with open(self.windows_file, "w",
                          errors="surrogateescape") as out:
                    out.write("".join(line + "\n" for line in lines))
            except OSError:
                die("cannot write %s" % self.windows_file)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        self.write_windows_created()
        self.registry_out()
        sys.stdout.buffer.write(read_bytes(self.file("stdout")))
        sys.stdout.buffer.flush()
        if self.joining:
            # Left over, it is removed by the next join of this process id;
            # the run itself is done.
            shutil.rmtree(self.run_dir, ignore_errors=True)
        else:
            remove(self.slots.file("busy"))
            self.slots.release()
        return code

    def follow_boxes(self):
        """Writes each box the trace shows, dismissing it while the
        program runs, until the program has ended."""
        seen = 0
        while True:
            running = self.running()
            boxes = self.trace.box_lines()
            while seen < len(boxes):
                line = boxes[seen]
                if self.station:
                    self.print_message(line, b"")
                    self.stop_program()
                    self.write_windows_created()
                    die("message box %d is on a desktop no one sees, where "
                        "it would wait for ever: the program was stopped" %
                        (seen + 1))
                caption = b""
                if running:
                    caption = self.dismiss_box(seen + 1, self.trace)
                    if caption is None:
                        self.stop_program()
                        die("message box %d never showed (trace in %s)" % (
                            seen + 1, self.trace.path))
                self.print_message(line, caption)
                seen += 1
                boxes = self.trace.box_lines()
            if not running:
                return
            time.sleep(POLL_SECONDS)


def read_bytes(path):
    try:
        with open(path, "rb") as data:
            return data.read()
    except FileNotFoundError:
        return b""
    except OSError as error:
        die("cannot read %s: %s" % (path, error.strerror))


# ---- Entry --------------------------------------------------------------------

USAGE = ("usage: wine-run PATH/velmora-update.exe [ARGS...] | "
         "wine-run --setup | wine-run --teardown")


def check_tools(names):
    for name in names:
        if shutil.which(name) is None:
            die("%s is missing (scripts/install-deps installs it)" % name)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    if os.getuid() == 0:
        die("refusing to run as root: as root, Wine opens read-only files "
            "for writing, which Windows never does. Run as an unprivileged "
            "user (scripts/test-wine does so).")
    check_tools(["wine", "wineserver", "wineboot", "Xvfb", "xdotool", "cp"])
    if (os.environ.get("VELMORA_WINE_SCREENSHOTS") or
            os.environ.get("VELMORA_WINE_WINDOWS")):
        check_tools(["xwd", "convert"])
    state_dir = os.environ.get("VELMORA_WINE_STATE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or
        os.path.join(os.environ.get("HOME", ""), ".cache"), "velmora-wine")
    count = os.environ.get("VELMORA_WINE_SLOTS") or "4"
    if not count.isdigit() or int(count) == 0:
        die("VELMORA_WINE_SLOTS must be a positive number")
    try:
        os.makedirs(state_dir, exist_ok=True)
    except OSError:
        die("cannot create %s" % state_dir)
    slots = Slots(state_dir, int(count))
    first = argv[0] if argv else ""
    if first == "--setup":
        slots.setup()
        return 0
    if first == "--teardown":
        slots.teardown()
        return 0
    if first == "" or first.startswith("-"):
        die(USAGE)

    exe = os.path.realpath(first)
    if not os.path.exists(exe):
        die("no such program: %s" % first)
    launcher = os.environ.get("VELMORA_WINE_LAUNCHER") or os.path.join(
        os.path.dirname(exe), "velmora-wine-launch.exe")
    if not os.path.isfile(launcher):
        die("no launcher at %s (build it with the Windows build)" % launcher)
    launcher = os.path.realpath(launcher)
    station_helper = os.path.join(os.path.dirname(launcher),
                                  "velmora-wine-station.exe")
    if (os.environ.get("VELMORA_WINE_STATION") and
            not os.path.isfile(station_helper)):
        die("no station helper at %s (build it with the Windows build)" %
            station_helper)
    helper = os.environ.get("VELMORA_WINE_REGFILE") or os.path.join(
        here, "velmora-wine-regfile")
    if not os.access(helper, os.X_OK):
        die("no registry helper at %s (the native build's "
            "velmora-wine-regfile; scripts/test-wine stages it)" % helper)
    run = Run(slots, Regfile(helper), exe, argv[1:])
    run.wm_state = os.environ.get("VELMORA_WINE_WM_STATE") or os.path.join(
        here, "velmora-wine-wm-state")
    if not os.access(run.wm_state, os.X_OK):
        run.wm_state = None
    try:
        return run.run(launcher, station_helper)
    except Failure:
        if run.program is not None and run.program.poll() is None:
            run.stop_program()
        raise


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as failure:
        print("wine-run: %s" % failure, file=sys.stderr, flush=True)
        sys.exit(WRAPPER_FAILED)
    except KeyboardInterrupt:
        sys.exit(130)
