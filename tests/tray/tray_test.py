"""The tray, the set-up step and start at login, in the real program.

Runs under Xvfb on the private session bus of tests/session/run. The tray is
read and clicked as a notification area would: the StatusNotifierItem
properties and the dbusmenu menu over D-Bus. Each test starts the program with
its own HOME and XDG folders and ends it again.
"""
import json
import os
import shutil
import socket
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.path.realpath(os.environ.get("QVX_PROGRAM", os.path.join(ROOT, "build", "qvx_velmora_cloud")))
APP_ID = "com.qvxvelmora.cloud"
PRODUCT = "QVX Velmora Cloud"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

# The twelve positions: (type, label, enabled); None marks a separator.
EXPECTED_MENU = [
    ("Sync Status: Starting\u2026", False),
    None,
    ("Open QVX Velmora Cloud", True),
    ("Open QVX Cloud Folder", True),
    None,
    ("Pause Sync", True),
    ("Resume Sync", True),
    None,
    ("Settings", True),
    ("Logout", True),
    None,
    ("Quit", True),
]

BUS = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def pump_until(condition, timeout, step=0.05):
    """Runs GLib's default context (for the test's own bus objects) until condition() is true."""
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while True:
        while context.iteration(False):
            pass
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def call(name, path, interface, method, args=None, reply=None):
    result = BUS.call_sync(name, path, interface, method, args,
                           GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000, None)
    return result.unpack() if result is not None else None


def properties(name):
    return call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]


class Program:
    """The program in a folder of its own: HOME, XDG folders, the log and settings."""

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.config = os.path.join(root, "config")
        self.data = os.path.join(root, "data")
        for folder in (self.home, self.config, self.data):
            os.makedirs(folder, exist_ok=True)
        self.process = None
        self.stderr = None

    @property
    def data_dir(self):
        return os.path.join(self.data, "QVXVelmoraCloud")

    @property
    def autostart_dir(self):
        return os.path.join(self.config, "autostart")

    @property
    def entry(self):
        return os.path.join(self.autostart_dir, APP_ID + ".desktop")

    def log_lines(self):
        try:
            with open(os.path.join(self.data_dir, "sync.log"), encoding="utf-8") as log:
                return [line.rstrip("\n").split("] ", 1)[1] for line in log]
        except FileNotFoundError:
            return []

    def write_settings(self, **fields):
        settings = {"remembered_username": None, "sync_folder": os.path.join(self.home, "QVX Velmora Cloud"),
                    "remote_subpath": "", "paused": False, "autostart_enabled": True, "folder_confirmed": False}
        settings.update(fields)
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "settings.json"), "w", encoding="utf-8") as out:
            json.dump(settings, out, indent=2, ensure_ascii=False)

    def environment(self, extra_env=None):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"))
        env.update(extra_env or {})
        return env

    def start(self, extra_env=None):
        env = self.environment(extra_env)
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "w+b")
        self.process = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                        cwd=self.root)
        return self

    def items(self, timeout=20):
        """Both tray icons of the program, by their Id, once they are on the bus."""
        prefix = "%s-%d-" % (ITEM, self.process.pid) if self.process else ITEM + "-"

        def found():
            names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", None, "(as)")[0]
            mine = [name for name in names if name.startswith(prefix)]
            if len(mine) < 2:
                return None
            return {properties(name)["Id"]: name for name in mine}

        items = pump_until(found, timeout, step=0.1)
        if not items:
            raise AssertionError("the program showed no two tray icons in %ss: %s" % (timeout, self.stderr_text()))
        return items

    def menu_item_name(self):
        return next(name for item_id, name in self.items().items() if item_id != "main")

    def stderr_text(self):
        if self.stderr is None:
            return ""
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.stderr is not None:
            self.stderr.close()
            self.stderr = None


def menu_layout(name):
    return call(name, "/MenuBar", MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]


def menu_ids(name):
    """The dbusmenu ids of the twelve positions, from the layout."""
    return [child[0] for child in menu_layout(name)[2]]


def click(name, position):
    """Clicks the menu item at this position (1 to 12) as a notification area does."""
    menu_id = menu_ids(name)[position - 1]
    call(name, "/MenuBar", MENU, "Event", GLib.Variant("(isvu)", (menu_id, "clicked", GLib.Variant("s", ""), 0)))


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvx-tray-")
        self.program = Program(self.root)

    def tearDown(self):
        self.program.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, **kwargs):
        return self.program.start(**kwargs)


class TrayIcons(TrayTest):
    def test_the_menu_has_the_twelve_positions(self):
        name = self.start().menu_item_name()
        revision, (root_id, root_props, children) = call(
            name, "/MenuBar", MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        self.assertEqual(root_id, 0)
        self.assertEqual(root_props, {"children-display": "submenu"})
        self.assertEqual(len(children), 12)
        self.assertEqual(len({child[0] for child in children}), 12, "every position has an id of its own")
        for position, ((menu_id, props, grandchildren), expected) in enumerate(zip(children, EXPECTED_MENU), 1):
            with self.subTest(position=position):
                self.assertEqual(grandchildren, [])
                if expected is None:
                    self.assertEqual(props, {"type": "separator", "visible": True})
                else:
                    label, enabled = expected
                    self.assertEqual(props, {"label": label, "enabled": enabled, "visible": True})
                # The same answers item by item, as hosts ask when they update a menu.
                self.assertEqual(call(name, "/MenuBar", MENU, "GetGroupProperties",
                                      GLib.Variant("(aias)", ([menu_id], [])), "(a(ia{sv}))")[0], [(menu_id, props)])
        self.assertEqual(call(name, "/MenuBar", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (MENU, "Version")), "(v)")[0], 3)
        # The status line's text ends in the one character U+2026.
        self.assertTrue(children[0][1]["label"].encode("utf-8").endswith(b"\xe2\x80\xa6"))

    def test_two_icons_the_declared_one_without_a_menu(self):
        items = self.start().items()
        self.assertEqual(len(items), 2)
        self.assertIn("main", items)
        declared = properties(items["main"])
        menu_icon_id = next(item_id for item_id in items if item_id != "main")
        menu_icon = properties(items[menu_icon_id])

        for item in (declared, menu_icon):
            self.assertEqual(item["ToolTip"], ("", [], PRODUCT, ""))
            self.assertEqual(item["Status"], "Active")
            self.assertEqual(item["Title"], "")
        self.assertNotIn("Menu", declared)
        self.assertEqual(menu_icon["Menu"], "/MenuBar")
        introspection = call(items["main"], "/MenuBar", "org.freedesktop.DBus.Introspectable", "Introspect",
                             None, "(s)")[0]
        self.assertNotIn(MENU, introspection)

        # Both show the application icon: its pixels in ARGB, network byte order.
        icon = GdkPixbuf.Pixbuf.new_from_file(os.path.join(ROOT, "icons", "icon.png"))
        self.assertEqual((icon.get_width(), icon.get_height(), icon.get_has_alpha()), (256, 256, True))
        rgba = icon.get_pixels()
        argb = bytearray(len(rgba))
        argb[0::4], argb[1::4], argb[2::4], argb[3::4] = rgba[3::4], rgba[0::4], rgba[1::4], rgba[2::4]
        for item in (declared, menu_icon):
            [(width, height, pixels)] = item["IconPixmap"]
            self.assertEqual((width, height), (256, 256))
            self.assertEqual(bytes(pixels), bytes(argb))

    def test_without_a_session_bus_the_program_runs_on(self):
        self.start(extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-bus")})
        self.assertTrue(pump_until(lambda: "autostart enabled" in self.program.log_lines() or
                                   not self.program.running(), 20), self.program.stderr_text())
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % PRODUCT],
                               capture_output=True, text=True).stdout.split()
        self.assertEqual(len(found), 1, self.program.stderr_text())
        self.assertTrue(self.program.running())
        self.assertNotIn("tray", self.program.stderr_text())

    def test_a_notification_area_that_appears_later_learns_of_both_icons(self):
        items = self.start().items()
        registered = []
        node = Gio.DBusNodeInfo.new_for_xml(
            "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
            "<arg type='s' direction='in'/></method></interface></node>")

        def on_call(connection, sender, path, interface, method, params, invocation):
            registered.append((sender, params.unpack()[0]))
            invocation.return_value(None)

        watcher_bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        watcher_bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, None, None)
        owned = watcher_bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                      GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        self.assertEqual(owned, 1)
        try:
            self.assertTrue(pump_until(lambda: len(registered) >= 2, 10), registered)
            owners = {call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           GLib.Variant("(s)", (name,)), "(s)")[0]: item_id for item_id, name in items.items()}
            # Each icon registers itself under its own connection, where its item answers.
            self.assertEqual(sorted(owners[service] for sender, service in registered if sender == service),
                             sorted(items))
        finally:
            watcher_bus.close_sync(None)


class TrayMenuHandler(TrayTest):
    def make_opener(self):
        """Makes a private default handler for folders that records what it was asked to open."""
        record = os.path.join(self.root, "opened.txt")
        recorder = os.path.join(self.root, "record-open")
        with open(recorder, "w") as script:
            script.write('#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\n' % record)
        os.chmod(recorder, 0o755)
        applications = os.path.join(self.program.data, "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "qvx-test-opener.desktop"), "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                        "MimeType=inode/directory;\nNoDisplay=true\n" % recorder)
        with open(os.path.join(self.program.config, "mimeapps.list"), "w") as defaults:
            defaults.write("[Default Applications]\ninode/directory=qvx-test-opener.desktop\n")
        return record

    def test_open_brings_the_window_back(self):
        name = self.start().menu_item_name()
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % PRODUCT],
                               capture_output=True, text=True).stdout.split()
        self.assertEqual(len(found), 1, found)
        window = found[0]

        def map_state():
            info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
            return next(line.split(":", 1)[1].strip() for line in info.splitlines() if "Map State:" in line)

        # Taken off the screen from outside, as a window manager hides a window.
        subprocess.run(["xdotool", "windowunmap", "--sync", window], check=True)
        self.assertEqual(map_state(), "IsUnMapped")
        click(name, 3)
        self.assertTrue(pump_until(lambda: map_state() == "IsViewable", 5), map_state())

    def test_folder_creates_and_opens_the_sync_folder(self):
        record = self.make_opener()
        folder = os.path.join(self.program.home, "Sync \u00e9 \u65e5\u672c")
        self.program.write_settings(sync_folder=folder)
        name = self.start().menu_item_name()
        click(name, 4)
        self.assertTrue(pump_until(lambda: os.path.exists(record), 10), "the folder was not opened")
        with open(record, encoding="utf-8") as opened:
            self.assertEqual(opened.read().splitlines(), [folder])
        self.assertTrue(os.path.isdir(folder))
        self.assertTrue(self.program.running())

    def test_folder_without_a_sync_folder_does_nothing(self):
        record = self.make_opener()
        self.program.write_settings(sync_folder=None)
        name = self.start().menu_item_name()
        log_before = self.program.log_lines()
        click(name, 4)
        # What happens happens on a worker at once; a wait that outlasts it shows nothing did.
        pump_until(lambda: os.path.exists(record), 2)
        self.assertFalse(os.path.exists(record))
        self.assertEqual(self.program.log_lines(), log_before)
        self.assertTrue(self.program.running())

    def test_status_settings_and_logout_do_nothing(self):
        record = self.make_opener()
        self.program.write_settings(remembered_username="someone@example.com")
        name = self.start().menu_item_name()
        log_before = self.program.log_lines()
        for position in (1, 9, 10):
            click(name, position)
        pump_until(lambda: not self.program.running() or os.path.exists(record), 1.5)
        self.assertTrue(self.program.running())
        self.assertFalse(os.path.exists(record))
        self.assertEqual(self.program.log_lines(), log_before)
        with open(os.path.join(self.program.data_dir, "settings.json"), encoding="utf-8") as settings:
            self.assertIn("someone@example.com", settings.read(), "logout from the tray signs nobody out")
        self.assertEqual(len(menu_ids(name)), 12, "the tray still answers")

    def test_quit_ends_the_program_with_0(self):
        name = self.start().menu_item_name()
        click(name, 12)  # the click's answer arrives before the program ends
        self.assertEqual(self.program.process.wait(10), 0)


class StartAtLogin(TrayTest):
    def entry_exec(self):
        with open(self.program.entry, encoding="utf-8") as entry:
            return [line[len("Exec="):] for line in entry.read().splitlines() if line.startswith("Exec=")]

    def test_the_entry_is_made_once(self):
        self.start().items()
        self.assertEqual(self.program.log_lines().count("autostart enabled"), 1)
        self.assertEqual(self.entry_exec(), [PROGRAM])
        first = os.stat(self.program.entry)
        info = Gio.DesktopAppInfo.new_from_filename(self.program.entry)
        self.assertEqual(info.get_commandline(), PROGRAM)

        self.program.stop()
        self.start().items()
        self.assertEqual(self.program.log_lines().count("autostart enabled"), 1, "later starts log nothing")
        self.assertEqual(os.stat(self.program.entry).st_ino, first.st_ino)
        self.assertFalse([line for line in self.program.log_lines() if line.startswith("autostart") and
                          line != "autostart enabled"])

    def test_with_the_setting_off_nothing_is_asked_or_changed(self):
        self.program.write_settings(autostart_enabled=False)
        self.start().items()
        self.assertFalse(os.path.exists(self.program.entry))
        self.program.stop()

        os.makedirs(self.program.autostart_dir)
        with open(self.program.entry, "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true --my-own\n")
        self.start().items()
        with open(self.program.entry) as entry:
            self.assertIn("Exec=/usr/bin/true --my-own", entry.read())
        self.assertEqual([line for line in self.program.log_lines() if line.startswith("autostart")], [])

    def test_failures_are_logged_and_the_program_runs_on(self):
        cases = [
            # The folder is a link to nowhere: no entry is there, and none can be made.
            ("dangling", "autostart enable failed: %s: File exists (os error 17)"),
            # The folder is a file: whether an entry is there cannot even be asked.
            ("file", "autostart is_enabled check failed: %s/" + APP_ID + ".desktop: Not a directory (os error 20)"),
        ]
        for kind, line in cases:
            with self.subTest(kind=kind):
                if os.path.lexists(self.program.autostart_dir):
                    os.remove(self.program.autostart_dir)
                if kind == "dangling":
                    os.symlink(os.path.join(self.root, "nowhere", "autostart"), self.program.autostart_dir)
                else:
                    with open(self.program.autostart_dir, "w") as blocker:
                        blocker.write("not a folder")
                log_before = self.program.log_lines()
                self.start().items()
                self.assertEqual(self.program.log_lines()[len(log_before):], [line % self.program.autostart_dir])
                self.assertTrue(self.program.running())
                self.program.stop()


WEBDRIVER_PROGRAM = os.environ.get("QVX_WEBDRIVER_PROGRAM", os.path.join(ROOT, "build-webdriver", "qvx_velmora_cloud"))


class WebDriver:
    """WebKit's WebDriver, which starts the program and runs script in its page."""

    def __init__(self, root, env):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.log = open(os.path.join(root, "webdriver.log"), "wb")
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        if not pump_until(self.ready, 10):
            raise AssertionError("WebKitWebDriver did not start")

    def ready(self):
        try:
            return self.request("GET", "/status", timeout=1)["ready"]
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.load(answer)["value"]

    def start_program(self, binary):
        options = {"binary": binary, "args": []}
        self.session = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": options}}}, timeout=60)["sessionId"]

    def invoke(self, command, args=None):
        """A command through the page's own bridge, as the page calls it."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__BRIDGE__.core.invoke(arguments[0], arguments[1])"
                  ".then(value => done({value}), error => done({error: String(error)}));")
        return self.request("POST", "/session/%s/execute/async" % self.session,
                            {"script": script, "args": [command, args or {}]}, timeout=30)

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session, timeout=10)
            except (OSError, ValueError):
                pass  # a program that has ended already
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class EngineRunning(TrayTest):
    """The program started by WebDriver, and its engine started through the page's bridge, with a
    scripted rclone whose passes take PASS_SCRIPT's time."""

    PASS_SCRIPT = ""

    def setUp(self):
        super().setUp()
        self.standin = os.path.join(self.root, "standin")
        tools = os.path.join(self.root, "bin")
        os.makedirs(self.standin)
        os.makedirs(tools)
        os.symlink(os.path.join(ROOT, "tests", "unit", "fixtures", "engine", "rclone-standin"),
                   os.path.join(tools, "rclone"))
        with open(os.path.join(self.standin, "obscured"), "w") as obscured:
            obscured.write("obscured-password\n")
        with open(os.path.join(self.standin, "default"), "w") as default:
            default.write(self.PASS_SCRIPT)
        # The program runs as the wrapper's child, so its exit code can be read.
        self.exit_code = os.path.join(self.root, "exit-code")
        wrapper = os.path.join(self.root, "program")
        with open(wrapper, "w") as script:
            script.write('#!/bin/sh\n"%s" "$@"\necho $? > "%s"\n' % (os.path.realpath(WEBDRIVER_PROGRAM),
                                                                      self.exit_code))
        os.chmod(wrapper, 0o755)
        self.program.write_settings(autostart_enabled=False)
        env = self.program.environment({"PATH": tools + ":" + os.environ["PATH"], "QVX_STANDIN_DIR": self.standin})
        self.driver = WebDriver(self.root, env)
        self.driver.start_program(wrapper)
        self.menu = self.program.menu_item_name()
        self.assertEqual(self.driver.invoke("start_sync", {"webdavUser": "u", "webdavPass": "p"}), {"value": None})

    def tearDown(self):
        # Whatever the driver leaves running must not take the next test's start over.
        names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None,
                     "(as)")[0]
        pids = {int(name.split("-")[1]) for name in names if name.startswith(ITEM + "-")}
        self.driver.stop()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().tearDown()

    def calls(self):
        return sorted(int(name[4:]) for name in os.listdir(self.standin) if name.startswith("call"))

    def ended(self, call):
        return os.path.exists(os.path.join(self.standin, "call%d" % call, "ended"))

    def status(self):
        return self.driver.invoke("get_sync_status")["value"]["status"]


class PauseAndResume(EngineRunning):
    PASS_SCRIPT = "sleep 2\nexit 0\n"  # long enough for a click to land inside a pass

    def test_pause_and_resume(self):
        self.assertTrue(pump_until(lambda: self.calls() == [1], 10), "the engine ran no pass")
        click(self.menu, 6)  # Pause Sync, while the first pass runs
        self.assertTrue(pump_until(lambda: self.ended(1), 10))
        # The pass finishes; the engine then shows that it is paused and starts no other.
        self.assertTrue(pump_until(lambda: self.status() == "paused", 5), self.status())
        pump_until(lambda: len(self.calls()) > 1, 3)
        self.assertEqual(self.calls(), [1])
        self.assertEqual(self.status(), "paused")

        click(self.menu, 7)  # Resume Sync: the next pass comes at the engine's next check,
        # long before the wait between passes (15 s) would have ended.
        self.assertTrue(pump_until(lambda: self.calls() == [1, 2], 5), self.calls())
        self.assertNotEqual(self.status(), "paused")


class QuitDuringAPass(EngineRunning):
    PASS_SCRIPT = 'echo $$ > "$dir/call$n/pid"\nexec sleep 60\n'

    def tearDown(self):
        for pid in self.pass_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().tearDown()

    def pass_pids(self):
        pids = []
        for call in self.calls():
            try:
                with open(os.path.join(self.standin, "call%d" % call, "pid")) as pid:
                    pids.append(int(pid.read()))
            except (FileNotFoundError, ValueError):
                pass
        return pids

    def test_quit_during_a_pass_ends_with_0(self):
        self.assertTrue(pump_until(lambda: len(self.pass_pids()) == 1, 10), "the engine ran no pass")
        click(self.menu, 12)
        self.assertTrue(pump_until(lambda: os.path.exists(self.exit_code) and os.path.getsize(self.exit_code), 5),
                        "the program did not end")
        with open(self.exit_code) as code:
            self.assertEqual(code.read().strip(), "0")
        os.kill(self.pass_pids()[0], 0)  # the pass (rclone) was still under way, and is left alone


if __name__ == "__main__":
    unittest.main(verbosity=2)
