#!/usr/bin/env python3
"""Differential test: the native build against the Windows build under Wine.

Generates random scenarios (manifest bytes, installation and update trees
with attributes, backup folders for removal mode), materialises each one
twice, runs the native tool in one copy and the Windows tool through
scripts/wine-run in the other, and compares what the user would see: the
messages, the whole tree with its attributes, and the registry values. Only
the form of the installation path is normalised (POSIX against Z:\\).

A scenario is a pure function of its number, so any divergence can be run
again alone with --from N --count 1. A divergence is shrunk to a minimal
reproducer (lines, entries and attributes dropped while it still diverges)
and printed.

Usage (as an unprivileged user that can run Wine):
  differential.py --native PATH --exe PATH --wine-run PATH [--from N]
                  [--count N] [--jobs N]
Exit code 0 when every scenario agrees, differs only as KNOWN_DIFFERENCES
allows, or diverged once and agreed when run again (listed as unstable);
1 otherwise.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

SETTINGS_KEY = "HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Velmora"
RUN_TIMEOUT_SECONDS = 120
# The tool exits with 0 on every path, so any other exit code of a Windows
# run is Wine's or scripts/wine-run's own failure (Wine or regedit did not
# start or import, which happens on a loaded machine): that run is made
# again from scratch. A tool that crashed every time still shows.
WINE_ATTEMPTS = 3

# ---- Scenarios --------------------------------------------------------------
#
# A scenario is a dict of plain data:
#   args      the tool's arguments ([] or ["remove"])
#   manifest  the bytes of vlmfile.upd (None: no manifest)
#   files     {relative POSIX path (UTF-8): (content bytes, attributes)}
#             below the sandbox, "install/..." or "update/..."; content None
#             makes a folder
# Attributes are a string of letters: r read-only, h hidden, s system.

# Names that Windows-1252 can write, as manifest words (cp1252 bytes). All
# but the last few are valid 8.3 names, so that Wine's short names, which
# are not emulated, rarely come into play.
NAMES = [
    "core.dll", "a.dll", "B.DLL", "velmora.exe", "v.exe", "LICENSE",
    "notes.txt", ".txt", "caf\xe9.txt", "\x80.dll", "ab", "e.dll", "Core.Dll",
    "x.dllx", "a b.txt", "long-name.dll",
]
# Names that only exist on disk: characters Windows-1252 lacks, which a
# search hands out as their best fit ("a" for "ā") or "?".
DISK_ONLY_NAMES = ["m\u0101c.dll", "\u0101.dll", "\u4e2d.txt", "\u0141.dll"]
WILDCARDS = ["*.*", "*.dll", "a?", "?b", "*?", "*.", "LICENSE.*", "*b", "?.dll"]
FOLDERS = ["root", "root", "elmdll", "elmdll", "plugins", "Plugins", "missing",
           "elmdll\\deep", "caf\xe9"]
# Parts ending in a dot or a space, which both builds refuse.
TRIMMED_ENDINGS = [".", " .", ".."]
ACTIONS = ["", "", "", "_AddModule", "_addmodule", "other"]


def cp1252(text):
    """A word of NAMES or FOLDERS as its Windows-1252 bytes (the strings
    hold one character per byte)."""
    return text.encode("latin-1")


def disk_name(word):
    """The UTF-8 file name a Windows-1252 manifest word names."""
    return word.encode("latin-1").decode("cp1252").encode("utf-8")


def any_disk_name(rng, names):
    if rng.random() < 0.08:
        return rng.choice(DISK_ONLY_NAMES).encode("utf-8")
    return disk_name(rng.choice(names))


def random_attributes(rng):
    letters = ""
    if rng.random() < 0.12:
        letters += "r"
    if rng.random() < 0.08:
        letters += "h"
    if rng.random() < 0.04:
        letters += "s"
    return letters


def folder_path(word):
    if word == "root":
        return "install"
    return "install/" + word.replace("\\", "/")


def generate(number):
    rng = random.Random(number)
    files = {}

    def add(path, content, attributes=""):
        parts = path.split(b"/")
        for i in range(1, len(parts)):
            files.setdefault(b"/".join(parts[:i]), (None, ""))
        # Read-only is a file attribute; on a folder Windows ignores it.
        files[path] = (content, attributes if content is not None else
                       attributes.replace("r", ""))

    def content():
        return bytes(rng.choice(b"abcxyz") for _ in range(rng.randint(0, 6)))

    add(b"install", None)
    add(b"update", None)
    for folder in ["elmdll", "plugins", "caf\xe9"]:
        if rng.random() < 0.6:
            add(b"install/" + disk_name(folder), None, random_attributes(rng))
    if rng.random() < 0.05:
        add(b"install/Plugins", None)  # a case twin of "plugins"
    for _ in range(rng.randint(0, 6)):
        folder = rng.choice(["root", "elmdll", "plugins", "caf\xe9"])
        path = folder_path(folder).encode() if folder != "caf\xe9" else (
            b"install/" + disk_name(folder))
        add(path + b"/" + any_disk_name(rng, NAMES), content(),
            random_attributes(rng))

    if rng.random() < 0.2:
        args = ["remove"]
        add(b"install/Backup", None)
        for _ in range(rng.randint(0, 5)):
            name = any_disk_name(rng, NAMES + ["d.dll"])
            if rng.random() < 0.1:
                add(b"install/Backup/" + name, None)
            else:
                add(b"install/Backup/" + name, content(),
                    random_attributes(rng))
        return {"args": args, "manifest": None, "files": files}

    lines = []
    for _ in range(rng.randint(1, 6)):
        roll = rng.random()
        if roll < 0.12:
            lines.append(b"_BuildNumber " + str(rng.randint(1, 999)).encode())
            continue
        if roll < 0.2:
            name = rng.choice(WILDCARDS)
        elif roll < 0.23:
            name = rng.choice(NAMES) + rng.choice(TRIMMED_ENDINGS)
        else:
            name = rng.choice(NAMES)
        if " " in name.rstrip(" ."):
            name = name.replace(" ", "_")
        folder = rng.choice(FOLDERS)
        if rng.random() < 0.03:
            folder += rng.choice(TRIMMED_ENDINGS)
        words = [cp1252(name), cp1252(folder)]
        action = rng.choice(ACTIONS)
        if action:
            words.append(action.encode())
        lines.append(b" ".join(words))
        if rng.random() < 0.75 and not any(c in name for c in "*?") and (
                name.rstrip(". ") == name):
            add(b"update/" + disk_name(name), content(),
                random_attributes(rng))
    ending = rng.choice([b"\n", b"\r\n"])
    manifest = ending.join(lines) + (ending if rng.random() < 0.8 else b"")
    return {"args": [], "manifest": manifest, "files": files}


# ---- Known, accepted differences ---------------------------------------------
#
# The one place that lists where the builds may differ, each with its
# reason. A divergent scenario for which one of these holds is counted as
# accepted, not as a failure.


def wine_matches(mask, name):
    """Wine's FindFirstFileA matching (the native build's MatchesPattern)."""
    mask, name = mask.upper(), name.upper()
    m = n = 0
    joker = None
    retry = 0
    while n < len(name) and m < len(mask):
        if mask[m] == "*":
            while m < len(mask) and mask[m] == "*":
                m += 1
            if m == len(mask):
                return True
            joker = m
            while n < len(name) and name[n] != mask[m]:
                n += 1
            retry = n
        elif mask[m] == "?":
            m += 1
            n += 1
        elif mask[m] == name[n]:
            m += 1
            n += 1
            if m == len(mask):
                if n == len(name):
                    return True
                if joker is not None:
                    m = joker
        elif joker is not None:
            m = joker
            retry += 1
            n = retry
        else:
            return False
    while m < len(mask) and mask[m] in ".*":
        m += 1
    return n == len(name) and m == len(mask)


SHORT_NAME_INVALID = set(' "*+,./:;<=>?[\\]|')


def is_8dot3(name):
    """True when Wine gives the name no short name of its own."""
    if name in (".", ".."):
        return True
    if not name.isascii():
        return False
    base, dot, extension = name.partition(".")
    return (0 < len(base) <= 8 and len(extension) <= 3 and
            not (set(base) & SHORT_NAME_INVALID) and
            not (set(extension) & SHORT_NAME_INVALID))


def short_name(name):
    """Wine's made-up short name, with 000 for its three hash characters:
    four characters of the name, '~' up to five, the hash, and the first
    three characters of a non-empty extension after a dot not at the
    start ("x.dllx" is X~~~~???.DLL)."""
    dot = name.rfind(".")
    if dot > 0 and dot < len(name) - 1:
        base, extension = name[:dot], name[dot + 1:]
    else:
        base, extension = name, ""

    def clean(text):
        return "".join("_" if c in SHORT_NAME_INVALID or not c.isascii()
                       else c.upper() for c in text)

    head = clean(base)[:4]
    short = head + "~" * (5 - len(head)) + "000"
    if extension:
        short += "." + clean(extension)[:3]
    return short


def patterns_searched(scenario):
    if scenario["args"]:
        return ["*.dll"]  # removal mode searches Backup\*.dll
    words = scenario["manifest"].split()
    return [w.decode("latin-1").replace("/", "\\").rsplit("\\", 1)[-1]
            for w in words if b"*" in w or b"?" in w]


def installed_names(scenario):
    """Every name the installation holds or may come to hold in the run."""
    names = {path.rsplit(b"/", 1)[-1].decode("utf-8", "replace")
             for path in scenario["files"] if path.startswith(b"install/")}
    if scenario["manifest"]:
        for line in scenario["manifest"].split(b"\n"):
            words = line.split()
            if words:
                module = words[0].decode("latin-1").encode("utf-8")
                names.add(module.replace(b"/", b"\\").rsplit(b"\\", 1)[-1]
                          .decode("utf-8"))
    return names


def short_names_decide(scenario):
    """True when a pattern the tool searches with finds some installed name
    (or one the run installs) by its short name but not by its long one."""
    patterns = patterns_searched(scenario)
    for name in installed_names(scenario):
        if is_8dot3(name):
            continue
        for pattern in patterns:
            if (not wine_matches(pattern, name) and
                    wine_matches(pattern, short_name(name))):
                return True
    return False


def has_case_twins(scenario):
    seen = set()
    for path in scenario["files"]:
        folded = path.decode("utf-8", "replace").upper()
        if folded in seen:
            return True
        seen.add(folded)
    return False


KNOWN_DIFFERENCES = [
    ("8.3 short names",
     "Windows and Wine also match a pattern against each long name's short "
     "name (\"x.dllx\" is found by \"*.dll\" as X~1.DLL); the short name "
     "depends on the volume, and the native build does not make one up",
     short_names_decide),
    ("case twins",
     "two names in one folder that differ only in case cannot exist on a "
     "Windows volume; which of them a name finds differs",
     has_case_twins),
]


def accepted_by(scenario):
    for name, _reason, holds in KNOWN_DIFFERENCES:
        if holds(scenario):
            return name
    return None


# ---- Running ------------------------------------------------------------------


def registry_text(path):
    return ("REGEDIT4\r\n\r\n[%s]\r\n\"Path\"=\"%s\"\r\n\r\n" % (
        SETTINGS_KEY, path)).encode("latin-1")


def materialise(scenario, root):
    for path in sorted(scenario["files"]):
        data, _ = scenario["files"][path]
        full = os.path.join(root.encode(), path)
        if data is None:
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "wb") as out:
                out.write(data)
    if scenario["manifest"] is not None:
        with open(os.path.join(root, "update", "vlmfile.upd"), "wb") as out:
            out.write(scenario["manifest"])
    with open(os.path.join(root, "registry.reg"), "wb") as out:
        out.write(registry_text(os.path.join(root, "install")))
    # Attributes last, deepest first, so that read-only folders still let
    # their entries be made.
    for path in sorted(scenario["files"], key=len, reverse=True):
        data, attributes = scenario["files"][path]
        full = os.path.join(root.encode(), path)
        bits = (0x2 if "h" in attributes else 0) | (
            0x4 if "s" in attributes else 0)
        if bits:
            os.setxattr(full, "user.DOSATTRIB", b"0x%x" % bits)
        if "r" in attributes and data is not None:
            os.chmod(full, os.stat(full).st_mode & ~0o222)


def read_registry(path):
    """The settings key's values as {name: text}."""
    try:
        raw = open(path, "rb").read()
    except OSError:
        return None
    if raw.startswith(b"\xff\xfe"):
        text = raw[2:].decode("utf-16-le")
    else:
        text = raw.decode("latin-1")
    values = {}
    in_key = False
    for line in text.replace("\r", "").split("\n"):
        if line.startswith("["):
            in_key = line.strip().lower() == "[%s]" % SETTINGS_KEY.lower()
        elif in_key and line.startswith('"') and '"=' in line:
            name, _, value = line[1:].partition('"=')
            values[name] = value
    return values


def snapshot(root):
    """Every entry below install and update: kind, content, attributes."""
    entries = {}
    for top in (b"install", b"update"):
        for folder, dirs, names in os.walk(os.path.join(root.encode(), top)):
            for name in sorted(dirs + names):
                full = os.path.join(folder, name)
                relative = os.path.relpath(full, root.encode())
                info = os.lstat(full)
                attributes = "" if info.st_mode & 0o222 else "r"
                try:
                    dos = os.getxattr(full, "user.DOSATTRIB")
                    bits = int(dos.split(b"\0")[0], 16)
                except (OSError, ValueError):
                    bits = 0
                attributes += ("h" if bits & 0x2 else "") + (
                    "s" if bits & 0x4 else "")
                if os.path.isdir(full):
                    entries[relative] = ("folder", attributes)
                else:
                    entries[relative] = (open(full, "rb").read(), attributes)
    return entries


def normalise(text, install):
    windows = "Z:" + install.replace("/", "\\")
    return text.replace(windows, "<install>").replace(install, "<install>")


def run_one(scenario, command, extra_environment):
    root = tempfile.mkdtemp(prefix="velmora-diff-")
    try:
        materialise(scenario, root)
        install = os.path.join(root, "install")
        environment = dict(os.environ, VELMORA_REGISTRY=os.path.join(
            root, "registry.reg"), **extra_environment)
        try:
            done = subprocess.run(
                command + scenario["args"], cwd=os.path.join(root, "update"),
                env=environment, stdin=subprocess.DEVNULL,
                capture_output=True, timeout=RUN_TIMEOUT_SECONDS)
            err = normalise(done.stderr.decode("utf-8", "replace"), install)
            outcome = (done.returncode, done.stdout, err)
        except subprocess.TimeoutExpired:
            outcome = ("timeout", b"", "")
        registry = read_registry(os.path.join(root, "registry.reg"))
        if registry and "Path" in registry:
            registry["Path"] = normalise(registry["Path"], install)
        return {"outcome": outcome, "tree": snapshot(root),
                "registry": registry}
    finally:
        for folder, dirs, names in os.walk(root):
            for name in dirs + names:
                try:
                    os.chmod(os.path.join(folder, name), 0o700)
                except OSError:
                    pass
        shutil.rmtree(root, ignore_errors=True)


def differences(native, wine):
    found = []
    if native["outcome"] != wine["outcome"]:
        found.append("messages/exit:\n  native: %r\n  wine:   %r" % (
            native["outcome"], wine["outcome"]))
    for path in sorted(set(native["tree"]) | set(wine["tree"])):
        a = native["tree"].get(path)
        b = wine["tree"].get(path)
        if a != b:
            found.append("tree %s: native %r, wine %r" % (
                path.decode("utf-8", "replace"), a, b))
    if native["registry"] != wine["registry"]:
        found.append("registry: native %r, wine %r" % (
            native["registry"], wine["registry"]))
    return found


class Runner:
    def __init__(self, options):
        # Each run starts in its own update folder.
        self.native = [os.path.abspath(options.native)]
        self.wine = [os.path.abspath(options.wine_run),
                     os.path.abspath(options.exe)]
        self.wine_environment = {}
        if options.wm_state:
            self.wine_environment["VELMORA_WINE_WM_STATE"] = os.path.abspath(
                options.wm_state)

    def compare(self, scenario):
        native = run_one(scenario, self.native, {})
        for _ in range(WINE_ATTEMPTS):
            wine = run_one(scenario, self.wine, self.wine_environment)
            if wine["outcome"][0] == 0:
                break
        return differences(native, wine)


# ---- Shrinking ----------------------------------------------------------------


def smaller(scenario):
    """Scenarios one step smaller: a manifest line, an entry or an
    attribute less."""
    if scenario["manifest"]:
        lines = scenario["manifest"].replace(b"\r", b"").split(b"\n")
        lines = [line for line in lines if line]
        for i in range(len(lines)):
            rest = lines[:i] + lines[i + 1:]
            yield dict(scenario, manifest=b"\n".join(rest) + b"\n")
    files = scenario["files"]
    for path in sorted(files, key=len, reverse=True):
        if path in (b"install", b"update"):
            continue
        if any(other.startswith(path + b"/") for other in files):
            continue
        rest = {p: v for p, v in files.items() if p != path}
        yield dict(scenario, files=rest)
    for path, (data, attributes) in sorted(files.items()):
        for letter in attributes:
            rest = dict(files)
            rest[path] = (data, attributes.replace(letter, ""))
            yield dict(scenario, files=rest)


def shrink(runner, scenario, budget):
    """Greedy: take the first smaller scenario that still diverges."""
    progress = True
    while progress and budget > 0:
        progress = False
        for candidate in smaller(scenario):
            budget -= 1
            if runner.compare(candidate):
                scenario = candidate
                progress = True
                break
            if budget <= 0:
                break
    return scenario


def describe(scenario):
    lines = ["  arguments: %r" % scenario["args"]]
    if scenario["manifest"] is not None:
        lines.append("  vlmfile.upd: %r" % scenario["manifest"])
    for path, (data, attributes) in sorted(scenario["files"].items()):
        kind = "folder" if data is None else "file %r" % data
        lines.append("  %s: %s%s" % (path.decode("utf-8", "replace"), kind,
                                     " [%s]" % attributes if attributes else ""))
    return "\n".join(lines)


# ---- Main -----------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--native", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wm-state", default="")
    parser.add_argument("--from", dest="first", type=int, default=1,
                        help="number of the first scenario")
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--shrink-budget", type=int, default=60,
                        help="comparisons spent shrinking each divergence")
    options = parser.parse_args()
    runner = Runner(options)

    numbers = range(options.first, options.first + options.count)
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        results = list(pool.map(lambda n: (n, runner.compare(generate(n))),
                                numbers))
    failures = 0
    accepted = {}
    unstable = []
    for number, found in results:
        if not found:
            continue
        if not runner.compare(generate(number)):
            # Not reproducible: shown as it was, never shrunk or accepted,
            # and not failed either, since a run on a loaded machine can
            # lose a message box or a registry import.
            unstable.append(number)
            print("UNSTABLE scenario %d: diverged once, agreed when run "
                  "again:\n  %s\n" % (number, "\n  ".join(found)))
            continue
        scenario = generate(number)
        known = accepted_by(scenario)
        if known:
            accepted.setdefault(known, []).append(number)
            continue
        failures += 1
        minimal = shrink(runner, scenario, options.shrink_budget)
        print("DIVERGENCE in scenario %d (run again: --from %d --count 1)"
              % (number, number))
        print("minimal reproducer:\n" + describe(minimal))
        print("differences:\n  " + "\n  ".join(runner.compare(minimal)))
        print()
    print("differential: scenarios %d..%d: %d agree, %d accepted (%s), "
          "%d unstable%s, %d diverge" % (
              options.first, options.first + options.count - 1,
              options.count - failures - len(unstable) -
              sum(map(len, accepted.values())),
              sum(map(len, accepted.values())),
              "; ".join("%s: %s" % (name, " ".join(map(str, numbers)))
                        for name, numbers in sorted(accepted.items()))
              or "none", len(unstable),
              "".join(" %d" % n for n in unstable), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
