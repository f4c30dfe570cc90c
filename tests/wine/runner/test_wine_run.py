"""Unit tests of scripts/wine_run.py, the Wine runner: its path mapping,
its reading of Wine's trace, the registry conversions and message blocks
through velmora-wine-regfile (named by VELMORA_WINE_REGFILE), and its
choice of a slot. Run by the native ctest as unit.wine_run."""

import fcntl
import os
import tempfile
import threading
import time
import unittest

import wine_run

KEY = wine_run.KEY


def helper():
    return wine_run.Regfile(os.environ["VELMORA_WINE_REGFILE"])


class PathMapping(unittest.TestCase):
    def test_posix_and_drive_forms(self):
        cases = [
            ("/tmp/x", "Z:\\tmp\\x"),
            ("/", "Z:\\"),
            ("/a b/c\xe9/", "Z:\\a b\\c\xe9\\"),
        ]
        for posix, windows in cases:
            with self.subTest(posix=posix):
                self.assertEqual(wine_run.windows_path(posix), windows)
                self.assertEqual(wine_run.posix_path(windows), posix)

    def test_only_drive_z_maps_back(self):
        for value in ["C:\\tmp\\x", "z:\\tmp", "Z:tmp", "relative", ""]:
            with self.subTest(value=value):
                self.assertIsNone(wine_run.posix_path(value))

    def test_path_value_into_wine(self):
        self.assertEqual(wine_run.path_into_wine("/srv/app"), "Z:\\srv\\app")
        # Anything else stays as the file has it.
        for value in ["C:\\app", "app", ""]:
            self.assertIsNone(wine_run.path_into_wine(value))

    def test_path_value_out_of_wine(self):
        # The recorded pair keeps the POSIX form exactly, even where mapping
        # back the drive form would not give it (a backslash in a name).
        recorded = ("Z:\\srv\\a\\b", "/srv/a\\b")
        cases = [
            ("Z:\\srv\\a\\b", "/srv/a\\b"),   # unchanged: the recorded form
            ("Z:\\srv\\other", "/srv/other"),  # changed: the drive form undone
            ("C:\\elsewhere", "C:\\elsewhere"),  # not on Z: stays
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(
                    wine_run.path_out_of_wine(value, *recorded), expected)


class TraceDecoding(unittest.TestCase):
    PREFIX = b'0024:trace:msgbox:MSGBOX_OnInit L"'

    def units(self, text):
        return [ord(c) for c in text]

    def test_escapes(self):
        cases = [
            (b'Done."', "Done."),
            (b'line 1\\nline 2"', "line 1\nline 2"),
            (b'a\\r\\nb\\tc"', "a\r\nb\tc"),
            (b'say \\"hi\\""', 'say "hi"'),
            (b'C:\\\\dir\\\\file"', "C:\\dir\\file"),
            # An escaped backslash before hex digits is no \XXXX escape.
            (b'\\\\0041"', "\\0041"),
            (b'caf\\00e9 \\20ac"', "caf\xe9 \u20ac"),
            (b'\\00C9t\\00E9"', "\xc9t\xe9"),
            (b'"', ""),
            # Wine cuts a long text and writes "..." after its quote.
            (b'abc"...', "abc"),
        ]
        for trace, text in cases:
            with self.subTest(trace=trace):
                self.assertEqual(
                    wine_run.decode_box_text(self.PREFIX + trace),
                    self.units(text))

    def test_units_beyond_the_basic_plane_stay_pairs(self):
        self.assertEqual(
            wine_run.decode_box_text(self.PREFIX + b'\\d83d\\de00"'),
            [0xD83D, 0xDE00])

    def test_a_line_without_a_box(self):
        self.assertIsNone(wine_run.decode_box_text(b"trace:win:other"))

    def test_boxes_counted_on_whole_lines_only(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "trace")
            trace = wine_run.Trace(path)
            self.assertEqual(trace.box_lines(), [])  # not yet written
            with open(path, "wb") as out:
                out.write(b"x\n" + self.PREFIX + b'one"\n' + self.PREFIX)
                out.flush()
                self.assertEqual(len(trace.box_lines()), 1)
                out.write(b'two"\nnoise\n')
                out.flush()
                self.assertEqual(trace.box_lines(),
                                 [self.PREFIX + b'one"', self.PREFIX + b'two"'])

    def test_windows_created_leave_out_the_desktop_process(self):
        trace = (b"0030:0034:trace:win:WIN_CreateWindowEx (null) #8001 ex=0\n"
                 b"0030:0034:trace:win:WIN_CreateWindowEx L\"x\" L\"y\" ex=0\n"
                 b"0040:0044:trace:win:WIN_CreateWindowEx (null) L\"STATIC\" "
                 b"ex=00000000 style=1\n"
                 b"0040:0044:trace:msgbox:MSGBOX_OnInit L\"t\"\n"
                 b"0040:0044:trace:win:other L\"a\"\n")
        self.assertEqual(wine_run.windows_created(trace),
                         [b"(null) L\"STATIC\" ex=00000000 style=1"])


class MessageBlocks(unittest.TestCase):
    def block(self, caption, units):
        return helper().block(caption, units)

    def test_blocks_as_the_native_build_draws_them(self):
        def units(text):
            return [ord(c) for c in text]
        cases = [
            (b"Velmora4 Update", units("Done."),
             b"+-- Velmora4 Update\n| Done.\n+--\n"),
            (b"C", units("a\n\nb\n"), b"+-- C\n| a\n|\n| b\n|\n+--\n"),
            (b"", [], b"+-- \n|\n+--\n"),
            (b"C", units("caf\xe9 \u20ac"),
             b"+-- C\n| caf\xc3\xa9 \xe2\x82\xac\n+--\n"),
            (b"C", [0xD83D, 0xDE00], b"+-- C\n| \xf0\x9f\x98\x80\n+--\n"),
            # Half a pair alone cannot be written: the replacement stands.
            (b"C", [0xD83D, 0x41], b"+-- C\n| \xef\xbf\xbdA\n+--\n"),
            (b"Caf\xc3\xa9", units("x"), b"+-- Caf\xc3\xa9\n| x\n+--\n"),
        ]
        for caption, text, block in cases:
            with self.subTest(text=text):
                self.assertEqual(self.block(caption, text), block)

    def test_from_the_trace_to_the_block(self):
        line = b'0024:trace:msgbox:MSGBOX_OnInit L"Copy \\"a b\\"\\nto C:\\\\x\\00e9"'
        self.assertEqual(
            self.block(b"T", wine_run.decode_box_text(line)),
            b"+-- T\n| Copy \"a b\"\n| to C:\\x\xc3\xa9\n+--\n")


class RegistryThroughTheHelper(unittest.TestCase):
    NATIVE = ("REGEDIT4\r\n\r\n[" + KEY + "]\r\n\"Path\"=\"/srv/caf\xe9\"\r\n"
              "\"Build Number\"=\"4.1.0\"\r\n\"Window\"=dword:00000003\r\n\r\n"
              "[HKEY_USERS\\.DEFAULT\\Software\\Other]\r\n\"Keep\"=\"this\"\r\n"
              ).encode("latin-1")

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.regfile = helper()

    def write(self, name, data):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def read(self, name):
        with open(os.path.join(self.folder.name, name), "rb") as data:
            return data.read()

    def test_get(self):
        native = self.write("native.reg", self.NATIVE)
        self.assertEqual(self.regfile.get(native, "path"), "/srv/caf\xe9")
        self.assertEqual(self.regfile.get(native, "Missing"), "")
        # A number is no text.
        self.assertEqual(self.regfile.get(native, "Window"), "")
        other = self.write("other.reg", b"REGEDIT4\r\n\r\n[HKEY_USERS\\X]\r\n")
        self.assertIsNone(self.regfile.get(other, "Path"))

    def test_an_unreadable_file_fails_the_run(self):
        for data in [b"this is not a registry file\n",
                     b"REGEDIT4\r\n\r\n[" + KEY.encode() + b"]\r\n\"P\"=-\r\n"]:
            with self.subTest(data=data):
                path = self.write("bad.reg", data)
                with self.assertRaises(wine_run.Failure):
                    self.regfile.get(path, "Path")
                with self.assertRaises(wine_run.Failure):
                    self.regfile.convert("import", path,
                                         self.write("out.reg", b""), None)
        with self.assertRaises(wine_run.Failure):
            self.regfile.get(os.path.join(self.folder.name, "none"), "Path")

    def test_import_deletes_the_key_first_and_maps_the_path(self):
        native = self.write("native.reg", self.NATIVE)
        target = os.path.join(self.folder.name, "import.reg")
        self.regfile.convert("import", native, target,
                             wine_run.path_into_wine("/srv/caf\xe9"))
        data = self.read("import.reg")
        self.assertTrue(data.startswith(b"\xff\xfe"))
        text = data[2:].decode("utf-16-le")
        self.assertEqual(
            text,
            "Windows Registry Editor Version 5.00\r\n\r\n[-" + KEY + "]\r\n"
            "\r\n[" + KEY + "]\r\n\"Path\"=\"Z:\\\\srv\\\\caf\xe9\"\r\n"
            "\"Build Number\"=\"4.1.0\"\r\n\"Window\"=dword:00000003\r\n\r\n"
            "[HKEY_USERS\\.DEFAULT\\Software\\Other]\r\n\"Keep\"=\"this\"\r\n"
            "\r\n")

    def test_import_without_a_file_only_deletes(self):
        target = os.path.join(self.folder.name, "import.reg")
        self.regfile.convert("import", "-", target, None)
        self.assertEqual(
            self.read("import.reg")[2:].decode("utf-16-le"),
            "Windows Registry Editor Version 5.00\r\n\r\n[-" + KEY + "]\r\n\r\n")

    def test_export_comes_back_in_the_native_form(self):
        exported = ("Windows Registry Editor Version 5.00\r\n\r\n[" + KEY +
                    "]\r\n\"Path\"=\"Z:\\\\srv\\\\caf\xe9\"\r\n"
                    "\"Build Number\"=\"4.2.1\"\r\n"
                    "\"Names\"=hex(7):61,00,00,00,00,00\r\n\r\n")
        source = self.write("export.reg",
                            b"\xff\xfe" + exported.encode("utf-16-le"))
        value = self.regfile.get(source, "Path")
        self.assertEqual(value, "Z:\\srv\\caf\xe9")
        target = os.path.join(self.folder.name, "native.reg")
        self.regfile.convert(
            "export", source, target,
            wine_run.path_out_of_wine(value, "Z:\\srv\\caf\xe9", "/srv/caf\xe9"))
        self.assertEqual(
            self.read("native.reg"),
            ("REGEDIT4\r\n\r\n[" + KEY + "]\r\n\"Path\"=\"/srv/caf\xe9\"\r\n"
             "\"Build Number\"=\"4.2.1\"\r\n"
             "\"Names\"=hex(7):61,00,00\r\n\r\n").encode("latin-1"))

    def test_export_refuses_what_one_byte_cannot_carry(self):
        exported = ("Windows Registry Editor Version 5.00\r\n\r\n[" + KEY +
                    "]\r\n\"Path\"=\"Z:\\\\\u20ac\"\r\n")
        source = self.write("export.reg",
                            b"\xff\xfe" + exported.encode("utf-16-le"))
        with self.assertRaises(wine_run.Failure):
            self.regfile.convert("export", source,
                                 os.path.join(self.folder.name, "out.reg"),
                                 None)


class SlotChoice(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        saved = dict(os.environ)
        self.addCleanup(os.environ.update, saved)
        self.held = []
        self.addCleanup(lambda: [os.close(fd) for fd in self.held])

    def hold(self, number):
        """Takes slot number the way another run would."""
        fd = os.open(os.path.join(self.folder.name, "slot%d.lock" % number),
                     os.O_WRONLY | os.O_CREAT)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.held.append(fd)
        return fd

    def release_later(self, fd, seconds):
        def release():
            time.sleep(seconds)
            self.held.remove(fd)
            os.close(fd)
        thread = threading.Thread(target=release)
        thread.start()
        self.addCleanup(thread.join)

    def test_the_first_free_slot(self):
        slots = wine_run.Slots(self.folder.name, 3)
        self.hold(0)
        slots.take()
        self.assertEqual(slots.slot, 1)
        self.assertEqual(os.environ["WINEPREFIX"],
                         os.path.join(self.folder.name, "slot1", "prefix"))
        # Held by this run now: another run takes the next one.
        other = wine_run.Slots(self.folder.name, 3)
        other.take()
        self.assertEqual(other.slot, 2)
        slots.release()
        other.release()

    def test_waits_until_a_slot_is_free(self):
        slots = wine_run.Slots(self.folder.name, 2)
        self.hold(0)
        self.release_later(self.hold(1), 0.5)
        started = time.monotonic()
        slots.take()
        self.assertEqual(slots.slot, 1)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        slots.release()

    def test_a_named_slot_is_waited_for_even_when_others_are_free(self):
        slots = wine_run.Slots(self.folder.name, 3)
        self.release_later(self.hold(2), 0.5)
        started = time.monotonic()
        slots.take("2")
        self.assertEqual(slots.slot, "2")
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        slots.release()


class StartCommand(unittest.TestCase):
    def run_of(self, arguments, station=False, exit_file=False):
        saved = dict(os.environ)
        self.addCleanup(os.environ.update, saved)
        os.environ.pop("VELMORA_WINE_STATION", None)
        os.environ.pop("VELMORA_WINE_EXIT_FILE", None)
        if station:
            os.environ["VELMORA_WINE_STATION"] = "yes"
        if exit_file:
            os.environ["VELMORA_WINE_EXIT_FILE"] = "Z:\\tmp\\.exit"
        return wine_run.Run(None, None, "/b/velmora-update.exe", arguments)

    def test_the_launcher_only_for_blanks_quotes_and_empty_words(self):
        direct = ["wine", "/b/velmora-update.exe"]
        launched = ["wine", "/b/launch.exe", "Z:\\b\\velmora-update.exe"]
        cases = [
            ([], direct),
            (["/quiet", "x"], direct + ["/quiet", "x"]),
            (["a b"], launched),
            (["a\tb"], launched),
            (['say"'], launched),
            ([""], launched),
        ]
        for arguments, command in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.run_of(arguments).start_command(
                    "/b/launch.exe", "/b/station.exe"), command)

    def test_the_launcher_for_the_whole_exit_code(self):
        # Only the launcher learns the code beyond its low 8 bits.
        self.assertEqual(
            self.run_of(["/quiet"], exit_file=True).start_command(
                "/b/launch.exe", "/b/station.exe"),
            ["wine", "/b/launch.exe", "Z:\\b\\velmora-update.exe"])

    def test_the_station_helper_runs_the_rest(self):
        self.assertEqual(
            self.run_of(["/quiet"], station=True).start_command(
                "/b/launch.exe", "/b/station.exe"),
            ["wine", "/b/station.exe", "Z:\\b\\velmora-update.exe", "/quiet"])
        self.assertEqual(
            self.run_of(["a b"], station=True).start_command(
                "/b/launch.exe", "/b/station.exe"),
            ["wine", "/b/station.exe", "Z:\\b\\launch.exe",
             "Z:\\b\\velmora-update.exe"])

    def test_the_class_pattern_escapes_the_name(self):
        self.assertEqual(wine_run.class_pattern("/b/velmora-update.exe"),
                         "^velmora-update\\.exe$")
        self.assertEqual(wine_run.class_pattern("/b/a(1)+[x].exe"),
                         "^a\\(1\\)\\+\\[x\\]\\.exe$")


if __name__ == "__main__":
    unittest.main()
