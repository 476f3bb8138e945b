"""Drives the real kalvo window the way a user and a screen reader do.

A Session starts a private X server (Xvfb), a private D-Bus session with the
accessibility bus on it, kalvo-sim on loopback TCP and kalvo connected to it,
and finds the window's controls through AT-SPI by role and accessible name.
Everything it started is ended on every way out, also when a test fails or
the driver itself is killed (each child dies with its parent).

Run with Debian's /usr/bin/python3, which has python3-pyatspi.

    from kalvo_driver import Session, wait_until

    with Session(build_dir, devices="1,2") as s:
        s.wait_log("protocol opened")
        settings = s.find("tree", "Settings inspector")
        row = settings.row_of("Output voltage (V)")
        settings.cell(row, 1).click()        # opens the row's edit box
        s.type_text("50.00")
        s.key("Return")
        wait_until(lambda: s.read_register(2, "holding", 0) == 5000, "the set point")
        s.button("Move Device Id").press(opens_dialog=True)
        s.dialog("Select New Device ID").find("push button", "Cancel").press()
        s.button("Disconnect").press()
        s.check_responsive("after Disconnect")

Finding waits (up to WAIT) and, when nothing comes, fails with what it
looked for and the accessible tree around the place it looked.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

# pyatspi still calls the older names of libatspi's calls.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")

SKIP = 77  # CTest's SKIP_RETURN_CODE for the e2e tests

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# How long a step may take before the driver gives up on it. Generous: the
# window runs under AddressSanitizer on a shared two-core machine.
WAIT = 30.0
# How long the window may take to answer one accessibility call. A window
# that takes longer is frozen for its user.
ANSWER = 5.0

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


def missing_prerequisites():
    """What this machine lacks to run the window's end-to-end tests, or ''."""
    if not shutil.which("Xvfb"):
        return "Xvfb is not installed"
    if not shutil.which("dbus-daemon"):
        return "dbus-daemon is not installed"
    import importlib.util

    if importlib.util.find_spec("pyatspi") is None:
        return "python3-pyatspi is not installed (run with /usr/bin/python3)"
    return ""


class DriverError(AssertionError):
    """A control was not found, a condition did not come, or the window froze."""


class CliError(Exception):
    """kalvo-cli failed; a wait looks again (the bus may have been busy)."""


def _die_with_parent():
    # Runs in the child between fork and exec: a driver killed by CTest's
    # time-out takes its X server, buses and programs with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setsid()


def wait_until(condition, what, timeout=WAIT, describe=None, interval=0.2):
    """Polls condition() until it returns something true and returns that.

    On time-out raises DriverError naming what was awaited, with describe()
    (for instance the accessible tree near the place looked at). interval is
    the longest pause between two looks: longer for costly looks (kalvo-cli)."""
    end = time.monotonic() + timeout
    delay = min(0.02, interval)
    last_error = None
    while True:
        try:
            result = condition()
            if result:
                return result
        except DriverError:
            raise
        except Exception as e:  # a control vanished while being read: look again
            last_error = e
        if time.monotonic() > end:
            text = f"timed out after {timeout:.0f} s waiting for {what}"
            if last_error is not None:
                text += f"\nlast error: {last_error!r}"
            if describe is not None:
                try:
                    text += "\n" + describe()
                except Exception as e:
                    text += f"\n(could not describe: {e!r})"
            raise DriverError(text)
        time.sleep(delay)
        delay = min(delay * 1.5, interval)


class Node:
    """One accessible object of the window (a widget, a cell, a menu item)."""

    def __init__(self, session, acc):
        self.session = session
        self.acc = acc

    @property
    def role(self):
        return self.acc.getRoleName()

    @property
    def name(self):
        return self.acc.name or ""

    @property
    def description(self):
        return self.acc.description or ""

    def children(self):
        out = []
        for i in range(self.acc.childCount):
            c = self.acc.getChildAtIndex(i)
            if c is not None:
                out.append(Node(self.session, c))
        return out

    def states(self):
        import pyatspi

        s = self.acc.getState()
        return {pyatspi.stateToString(x) for x in s.getStates()}

    def has_state(self, state):
        return state in self.states()

    @property
    def enabled(self):
        return self.has_state("enabled")

    @property
    def showing(self):
        return self.has_state("showing")

    @property
    def checked(self):
        st = self.states()
        return "checked" in st or "pressed" in st

    def __repr__(self):
        return f"[{self.role} {self.name!r}]"

    # Searching

    def find(self, role=None, name=None, timeout=WAIT, showing=True):
        """The first descendant with this role and accessible name, waited for.

        name is an exact text or a compiled regular expression."""
        def look():
            self.session.check_alive()
            return self.find_now(role, name, showing=showing)

        return wait_until(
            look,
            f"{role or 'any role'} named {_show(name)} under {self}",
            timeout,
            describe=lambda: self.session.describe_missing(self, role, name),
        )

    def find_now(self, role=None, name=None, showing=True):
        for n in self.walk(showing=showing):
            if _matches(n, role, name):
                return n
        return None

    def find_all(self, role=None, name=None, showing=True):
        return [n for n in self.walk(showing=showing) if _matches(n, role, name)]

    def walk(self, showing=True):
        """Descendants, breadth first. Item views are not entered: their cells
        are read through the table (rows(), cell()), which is one call each."""
        queue = [self]
        while queue:
            node = queue.pop(0)
            for c in node.children():
                try:
                    if showing and not c.showing:
                        continue
                    yield c
                    if c.role not in _ITEM_VIEWS:
                        queue.append(c)
                except Exception:
                    continue  # gone meanwhile

    # Acting

    def actions(self):
        try:
            a = self.acc.queryAction()
        except NotImplementedError:
            return []
        return [a.getName(i) for i in range(a.nActions)]

    def press(self, action=None, opens_dialog=False):
        """Runs the control's action as a screen reader does (doAction): its
        default one, or the one named.

        The window answers an action only once its handler has returned, so
        one that opens a modal dialog would not answer until the dialog is
        closed: pass opens_dialog=True, and the action is sent without waiting
        for its answer; wait for the dialog (Session.dialog) instead."""
        try:
            a = self.acc.queryAction()
        except NotImplementedError:
            raise DriverError(f"{self} has no actions")
        names = [a.getName(i) for i in range(a.nActions)]
        wanted = action or _DEFAULT_ACTIONS
        index = None
        for want in [wanted] if isinstance(wanted, str) else wanted:
            if want in names:
                index = names.index(want)
                break
        if index is None and action is None and names:
            index = 0
        if index is None:
            raise DriverError(f"{self} has no action {action!r}; it has {names}")
        if opens_dialog:
            self.session.send_action(self, index)
            return self
        start = time.monotonic()
        try:
            a.doAction(index)
        except Exception as e:
            raise DriverError(f"the window did not answer {names[index]} on {self} within "
                              f"{time.monotonic() - start:.1f} s: {e}")
        return self

    def center(self):
        import pyatspi

        e = self.acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if e.width <= 0 or e.height <= 0:
            raise DriverError(f"{self} has no area on the screen ({e.x},{e.y} {e.width}x{e.height})")
        return e.x + e.width // 2, e.y + e.height // 2

    def click(self, double=False):
        """A left click (or double click) in the middle of the control, through
        the X server as a mouse does."""
        import pyatspi

        x, y = self.center()
        pyatspi.Registry.generateMouseEvent(x, y, "b1d" if double else "b1c")
        return self

    def focus(self):
        self.acc.queryComponent().grabFocus()
        return self

    # Reading and typing

    def text(self):
        """The control's text: its Text interface, else its name."""
        try:
            t = self.acc.queryText()
            return t.getText(0, -1)
        except NotImplementedError:
            return self.name

    def set_text(self, text):
        """Replaces an edit box's text (EditableText), as a screen reader does."""
        try:
            e = self.acc.queryEditableText()
        except NotImplementedError:
            raise DriverError(f"{self} is not editable text")
        e.setTextContents(text)
        return self

    def table_size(self):
        t = self._table()
        return t.nRows, t.nColumns

    def cell(self, row, column):
        c = self._table().getAccessibleAt(row, column)
        if c is None:
            raise DriverError(f"{self} has no cell {row},{column}")
        return Node(self.session, c)

    def rows(self):
        """Every row of an item view as a list of its cells' texts."""
        t = self._table()
        out = []
        for r in range(t.nRows):
            row = []
            for c in range(t.nColumns):
                a = t.getAccessibleAt(r, c)
                row.append((a.name or "") if a is not None else "")
            out.append(row)
        return out

    def row_of(self, first_cell):
        """The index of the row whose first cell reads first_cell, or None."""
        t = self._table()
        for r in range(t.nRows):
            a = t.getAccessibleAt(r, 0)
            if a is not None and _name_matches(a.name or "", first_cell):
                return r
        return None

    def value_of(self, first_cell, column=1):
        """The text in `column` of the row named first_cell, or None."""
        r = self.row_of(first_cell)
        return None if r is None else self.cell(r, column).name

    def items(self):
        """The names of a list's items."""
        try:
            t = self._table()
            return [t.getAccessibleAt(r, 0).name for r in range(t.nRows)]
        except DriverError:
            return [c.name for c in self.children()]

    def _table(self):
        try:
            return self.acc.queryTable()
        except NotImplementedError:
            raise DriverError(f"{self} is not a table or list")


_ITEM_VIEWS = {"table", "tree table", "tree", "list", "list box"}
_DIALOGS = {"dialog", "alert", "file chooser"}
# The roles of what a user touches; containers and labels are read through them.
_CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text",
             "password text", "slider", "spin button", "list", "list box", "tree", "tree table",
             "table", "page tab list", "page tab", "tool bar", "menu item", "check menu item",
             "radio menu item", "scroll bar"}
_DEFAULT_ACTIONS = ("Press", "press", "click", "Toggle", "toggle")


def _show(name):
    return f"/{name.pattern}/" if isinstance(name, re.Pattern) else repr(name)


def _name_matches(actual, wanted):
    if wanted is None:
        return True
    if isinstance(wanted, re.Pattern):
        return wanted.search(actual) is not None
    return actual == wanted


def _matches(node, role, name):
    if role is not None and node.role != role:
        return False
    return _name_matches(node.name, name)


class Session:
    """The programs of one end-to-end run. Use as a context manager.

    build_dir    the CMake build directory holding app/kalvo and app/kalvo-sim
    devices      the IDs to simulate and to put in the list
    settings     {key path: {value name: int or str}} written into the fresh
                 key store before kalvo starts (e.g. "use fast stop")
    connect      False starts the window without a connection
    kalvo_args   more options for kalvo
    kalvo_env    more environment for kalvo
    log_lines    lines already in kalvo's log file when it starts (a log
                 that is full from the start, as after a day's work)
    sim          the simulator to start, if not the build directory's
    sim_args     more options for it (faults: "--fault", "delay=2000")
    """

    def __init__(self, build_dir, devices="1,2", device_type="KR-4810", settings=None,
                 connect=True, screen="1280x900x24", kalvo_args=(), kalvo_env=None, sim=None,
                 log_lines=0, sim_args=()):
        self.build_dir = os.path.abspath(build_dir)
        self.devices = devices
        self.device_type = device_type
        self.settings = settings or {}
        self.connect = connect
        self.screen = screen
        self.kalvo_args = list(kalvo_args)
        self.kalvo_env = dict(kalvo_env or {})
        self.log_lines = log_lines
        self.sim_args = list(sim_args)
        self.sim = sim or os.path.join(self.build_dir, "app", "kalvo-sim")
        self.description = os.path.join(SOURCE_DIR, "examples", "kalvodef.ini")
        self.work = None
        self.port = None
        self.procs = []  # (name, Popen), started in this order
        self.env = None
        self.app = None
        self._kalvo = None
        self._a11y_bus = None

    # Start and end

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        global _started
        if _started:
            # libatspi connects to one accessibility bus per process, once.
            raise DriverError("one Session per process: put another window's test in a file "
                              "of its own (tests/e2e/test_*.py)")
        _started = True
        # Orphans of our children (the buses D-Bus starts) become ours, so
        # close() can end them too.
        _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1)
        self.work = tempfile.mkdtemp(prefix="kalvo-e2e-")
        home = os.path.join(self.work, "home")
        runtime = os.path.join(self.work, "run")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "AT_SPI", "XDG_", "QT_", "WAYLAND"))}
        # Values are typed and read with a decimal point whatever the machine.
        env.pop("LC_ALL", None)
        env.update(LANG="C.UTF-8", LC_NUMERIC="C.UTF-8")
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.env = env
        self._start_xvfb()
        self._start_dbus()
        # pyatspi reads the display and the session bus when it first talks,
        # so it may only be imported now.
        os.environ.update(DISPLAY=env["DISPLAY"],
                          DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"])
        for k in ("AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ.pop(k, None)
        os.environ["XDG_RUNTIME_DIR"] = runtime
        import pyatspi

        pyatspi.setTimeout(int(ANSWER * 1000), int(2 * ANSWER * 1000))
        # The first call starts the accessibility bus and its registry through
        # D-Bus activation; kalvo then finds them ready.
        self.desktop = Node(self, pyatspi.Registry.getDesktop(0))
        wait_until(lambda: self.desktop.acc.childCount >= 0, "the accessibility bus")
        self._start_sim()
        self._write_settings()
        self._start_kalvo()
        self.app = wait_until(self._find_app, "kalvo on the accessibility bus",
                              describe=self._startup_logs)
        return self

    def close(self):
        """Ends kalvo (as a logout does, then by force), the simulator, the
        buses and the X server. Safe to call more than once."""
        if self._a11y_bus is not None:
            try:
                self._a11y_bus.close_sync(None)
            except Exception:
                pass
            self._a11y_bus = None
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                p.wait(timeout=15 if name == "kalvo" else 5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs = []
        self._reap_orphans()
        if self.work and not os.environ.get("KALVO_E2E_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    def _reap_orphans(self):
        me = str(os.getpid())
        for _ in range(50):
            orphans = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        stat = f.read()
                except OSError:
                    continue
                if stat.rsplit(")", 1)[1].split()[1] == me:
                    orphans.append(int(pid))
            if not orphans:
                return
            for pid in orphans:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass

    def _spawn(self, name, argv, stdout=None, pass_fds=()):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=stdout if stdout is not None else log, stderr=log,
                             preexec_fn=_die_with_parent, pass_fds=pass_fds)
        log.close()
        self.procs.append((name, p))
        return p

    def _read_line(self, fd, what, timeout=WAIT):
        data = b""
        end = time.monotonic() + timeout
        while b"\n" not in data:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise DriverError(f"{what} did not start: {self.log_tail(what)}")
            chunk = os.read(fd, 256)
            if not chunk:
                raise DriverError(f"{what} ended: {self.log_tail(what)}")
            data += chunk
        os.close(fd)
        return data.split(b"\n")[0].decode().strip()

    def _start_xvfb(self):
        r, w = os.pipe()
        self._spawn("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen,
                             "-nolisten", "tcp", "-noreset"], pass_fds=(w,))
        os.close(w)
        self.env["DISPLAY"] = ":" + self._read_line(r, "Xvfb")

    def _start_dbus(self):
        r, w = os.pipe()
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nosyslog",
                             f"--print-address={w}"], pass_fds=(w,))
        os.close(w)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(r, "dbus")

    def _start_sim(self):
        self._spawn("sim", [self.sim, "--tcp", "127.0.0.1:0", "--desc", self.description,
                            "--type", self.device_type, "--ids", self.devices, *self.sim_args])
        line = wait_until(lambda: self._log_match("sim", r"^tcp: 127\.0\.0\.1:(\d+)"),
                          "kalvo-sim's port", describe=lambda: self.log_tail("sim"))
        self.port = int(line.group(1))

    def _write_settings(self):
        if not self.settings:
            return
        lines = ["; kalvo key store 1"]
        for key, values in self.settings.items():
            lines.append(f"[SOFTWARE\\VOSTRA\\Kalvo v2.x.x\\{key}]")
            for name, value in values.items():
                if isinstance(value, bool) or isinstance(value, int):
                    lines.append(f'"{name}"=dword:{int(value):08x}')
                else:
                    lines.append(f'"{name}"="{value}"')
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "kalvo")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "registry.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _start_kalvo(self):
        if self.log_lines:
            stamp = time.strftime("%d-%m-%Y %H:%M:%S:000")
            with open(self.path("kalvo-log.txt"), "w") as f:
                for i in range(self.log_lines):
                    f.write(f"{stamp} earlier entry {i}\n")
        kalvo = os.path.join(self.build_dir, "app", "kalvo")
        args = [kalvo, "-no_splash", "-no_web", "-log_file", self.path("kalvo-log.txt"),
                "-dev_file", self.description, "-add_dev", self.devices]
        if self.connect:
            args += ["-open_TCP", f"127.0.0.1;{self.port}"]
        env = dict(self.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1", **self.kalvo_env)
        saved, self.env = self.env, env
        try:
            self._kalvo = self._spawn("kalvo", args + self.kalvo_args)
        finally:
            self.env = saved

    def check_alive(self):
        """Fails at once, with kalvo's output, when kalvo has ended."""
        if self._kalvo is not None and self._kalvo.poll() is not None:
            raise DriverError(f"kalvo ended with {self._kalvo.returncode}: "
                              + self.log_tail("kalvo", 60))

    def _find_app(self):
        self.check_alive()
        for app in self.desktop.children():
            if app.acc.get_process_id() == self._kalvo.pid:
                return app
        return None

    def _startup_logs(self):
        return ("applications on the bus: "
                + ", ".join(repr(a.name) for a in self.desktop.children())
                + "\n" + self.log_tail("kalvo"))

    # Files

    def path(self, name):
        return os.path.join(self.work, name)

    def log_tail(self, name, lines=30):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                text = f.read().splitlines()
        except OSError:
            return f"(no {name} log)"
        return f"--- {name} log ---\n" + "\n".join(text[-lines:])

    def _log_match(self, name, pattern):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return re.search(pattern, f.read(), re.M)
        except OSError:
            return None

    def program_log(self):
        """kalvo's own log file (-log_file)."""
        try:
            with open(self.path("kalvo-log.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, text, timeout=WAIT):
        """Waits until kalvo's log file holds text."""
        return wait_until(lambda: text in self.program_log(), f"{text!r} in kalvo's log",
                          timeout, describe=lambda: self.program_log()[-3000:])

    def cli(self, *args, timeout=WAIT):
        """Runs kalvo-cli against the simulator and returns its output; a
        second master on the bus, so it sees what the devices really hold."""
        cli = os.path.join(self.build_dir, "app", "kalvo-cli")
        r = subprocess.run([cli, "--tcp", f"127.0.0.1:{self.port}", *args], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout)
        if r.returncode != 0:
            raise CliError(f"kalvo-cli {' '.join(args)} failed ({r.returncode}): "
                              f"{r.stdout}{r.stderr}")
        return r.stdout

    def read_register(self, device, table, address):
        """One value as the device holds it (kalvo-cli read), as an int."""
        out = self.cli("read", str(device), table, str(address), "1")
        return int(out.split()[-1])

    # The window

    def window(self):
        """The main window."""
        def look():
            self.check_alive()
            return next((w for w in self.app.children() if w.role == "frame"), None)

        return wait_until(look,
                          "kalvo's main window", describe=lambda: self.describe(self.app, 1))

    def dialog(self, name=None, timeout=WAIT):
        """A top-level dialog or message box of kalvo, waited for."""
        def look():
            for w in self.open_dialogs():
                if _name_matches(w.name, name):
                    return w
            return None

        return wait_until(look, f"a dialog named {_show(name)}", timeout,
                          describe=lambda: self.describe(self.app, 2))

    def open_dialogs(self):
        """kalvo's dialogs and message boxes open now."""
        return [w for w in self.app.children() if w.role in _DIALOGS]

    def type_in_dialog(self, caption, text, field=None):
        """Types text into the text field (the first, or the one named field)
        of the open dialog titled caption and takes it with Return, as a user
        does in a file dialog or an editable choice."""
        edit = wait_until(
            lambda: next((e for d in self.open_dialogs() if d.name == caption
                          for e in [d.find_now("text", field)] if e is not None), None),
            f"a text field in the dialog {_show(caption)}",
            describe=lambda: self.describe(self.app, 4))
        edit.set_text(text)
        edit.focus()
        self.key("Return")

    def no_dialog(self, timeout=WAIT):
        """Waits until no dialog of kalvo is open."""
        return wait_until(lambda: not self.open_dialogs(), "every dialog to close", timeout,
                          describe=lambda: self.describe(self.app, 2))

    def find(self, role=None, name=None, timeout=WAIT):
        """A control of the main window by role and accessible name."""
        return self.window().find(role, name, timeout)

    def button(self, name, timeout=WAIT):
        """A push or toggle button (toolbar buttons included) by name."""
        def look():
            w = self.window()
            for n in w.walk():
                if n.role in ("push button", "toggle button") and _name_matches(n.name, name):
                    return n
            return None

        return wait_until(look, f"a button named {_show(name)}", timeout,
                          describe=lambda: self.describe_missing(self.window(), "push button",
                                                                 name))

    def send_action(self, node, index):
        """Sends DoAction(index) to node without waiting for the answer."""
        from gi.repository import Gio, GLib

        if self._a11y_bus is None:
            session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                        "GetAddress", None, GLib.VariantType("(s)"),
                                        Gio.DBusCallFlags.NONE, int(ANSWER * 1000),
                                        None).unpack()[0]
            self._a11y_bus = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        msg = Gio.DBusMessage.new_method_call(node.acc.app.bus_name, node.acc.path,
                                              "org.a11y.atspi.Action", "DoAction")
        msg.set_body(GLib.Variant("(i)", (index,)))
        msg.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        self._a11y_bus.send_message(msg, Gio.DBusSendMessageFlags.NONE)
        self._a11y_bus.flush_sync(None)

    def key(self, keysym):
        """Presses and releases one key (an X keysym name such as 'Return')."""
        import pyatspi

        pyatspi.Registry.generateKeyboardEvent(_keysym(keysym), None, pyatspi.KEY_SYM)

    def type_text(self, text):
        """Types text into the focused control through the X server."""
        import pyatspi

        for ch in text:
            pyatspi.Registry.generateKeyboardEvent(_keysym(ch), None, pyatspi.KEY_SYM)

    def check_responsive(self, after=""):
        """Fails when the window does not answer the accessibility bus within
        ANSWER seconds: a window that does not answer is frozen for its user."""
        import pyatspi

        start = time.monotonic()
        try:
            w = self.window()
            w.acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            w.children()
        except DriverError:
            raise
        except Exception as e:
            raise DriverError(f"the window did not answer within {ANSWER:.0f} s {after} "
                              f"({time.monotonic() - start:.1f} s: {e!r})\n"
                              + self.log_tail("kalvo"))
        took = time.monotonic() - start
        if took > ANSWER:
            raise DriverError(f"the window took {took:.1f} s to answer {after}")
        if self._kalvo.poll() is not None:
            raise DriverError(f"kalvo ended {after}: " + self.log_tail("kalvo"))
        return took

    def unnamed_controls(self, root):
        """The controls under root, shown now, that a screen reader could not
        name: each with the path of roles and names that leads to it."""
        out = []

        def visit(node, path):
            for c in node.children():
                try:
                    if not c.showing:
                        continue
                    here = path + [f"{c.role} {c.name!r}"]
                    if c.role in _CONTROLS and not c.name.strip():
                        out.append(" > ".join(here))
                    if c.role not in _ITEM_VIEWS:
                        visit(c, here)
                except Exception:
                    continue  # gone meanwhile

        visit(root, [f"{root.role} {root.name!r}"])
        return out

    # Messages

    def describe(self, node, depth=3, limit=120):
        """The accessible tree under node, one line per object."""
        lines = []

        def visit(n, level):
            if len(lines) >= limit:
                return
            try:
                extra = ""
                if n.role in _ITEM_VIEWS:
                    try:
                        rows = n.rows()
                        extra = f" rows={rows[:12]}{'...' if len(rows) > 12 else ''}"
                    except Exception:
                        pass
                states = n.states()
                flags = ",".join(s for s in ("showing", "enabled", "focused", "checked")
                                 if s in states)
                lines.append(f"{'  ' * level}{n.role} {n.name!r} ({flags}){extra}")
                if level < depth and n.role not in _ITEM_VIEWS:
                    for c in n.children():
                        visit(c, level + 1)
            except Exception as e:
                lines.append(f"{'  ' * level}(gone: {e!r})")

        visit(node, 0)
        if len(lines) >= limit:
            lines.append("...")
        return "accessible tree:\n" + "\n".join(lines)

    def describe_missing(self, root, role, name):
        """What there is instead: the objects of that role, then the tree."""
        text = ""
        if role is not None:
            same = root.find_all(role, None, showing=False)
            text = f"{role} objects under {root}: " + (
                ", ".join(f"{n.name!r}{'' if n.showing else ' (hidden)'}" for n in same[:40])
                or "none") + "\n"
        return text + self.describe(root, depth=6)


_KEYSYMS = {" ": "space", ".": "period", ",": "comma", "-": "minus", "+": "plus",
            "\n": "Return", "\t": "Tab"}


def _keysym(name):
    """The keysym number of a character or a key name ('Return', 'Escape')."""
    global _x11
    if _x11 is None:
        _x11 = ctypes.CDLL("libX11.so.6")
        _x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        _x11.XStringToKeysym.restype = ctypes.c_ulong
    value = _x11.XStringToKeysym(_KEYSYMS.get(name, name).encode())
    if not value:
        raise DriverError(f"no key named {name!r}")
    return value


_x11 = None
_started = False


class WindowTestCase(unittest.TestCase):
    """Steps on one window, run in the order of their names (test_1_..., ...).

    A subclass sets SESSION, the Session's keyword arguments; the session
    starts before the first step and ends after the last. After each step
    the window must answer within ANSWER seconds."""

    SESSION = {}
    session = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session(BUILD, **cls.SESSION)
        cls.session.__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.session is not None:
            cls.session.close()

    def tearDown(self):
        took = self.session.check_responsive(after="after " + self._testMethodName)
        print(f" (answered in {took * 1000:.0f} ms)", end=" ", flush=True)


BUILD = None


def run_tests(module_name):
    """The main of a test file: --build DIR (where app/kalvo is), then
    unittest's own options (-v, -k PATTERN). Exit status SKIP when the
    machine lacks Xvfb or pyatspi."""
    import argparse

    global BUILD
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    args, rest = p.parse_known_args()
    BUILD = args.build
    missing = missing_prerequisites()
    if missing:
        print(f"skipped: {missing}")
        return SKIP
    # warnings=False keeps the filters above (unittest would reset them).
    result = unittest.main(module=sys.modules[module_name], argv=[sys.argv[0]] + rest,
                           exit=False, warnings=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1
