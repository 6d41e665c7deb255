#!/usr/bin/env python3
"""One real attended session with the shipped program under Wine and Xvfb.

Property: the program a person starts shows the consent window and reaches
nobody before the click on "Разрешить подключение"; after it, and only
after it, the device registers with consent at the real kovra-relay, an
OpenSSH operator gets in through the relay and works in the terminal, the
exchange folder and the browser diagnosis; "Отключить" ends all of it with a
verified cleanup, the window closes and the process exits 0 with nothing of
the session left running. It fails safe where it cannot go on: an
unreachable relay is said in the window and the program still closes
cleanly; a build without relay settings, and a second start while one runs,
each show their box and exit with their code before any consent window.

The parts are the real ones: kovra-zuzi.exe built with the lab settings
(tests/fixtures/lab; relay on 127.0.0.1 at a fixed port), the native
kovra-relay with the lab keys, stock OpenSSH (ssh, sftp) with a fresh key as
the operator, the real ConPTY terminal. Two stand-ins, for what Wine lacks:
there is no Windows PowerShell under Wine, so the prefix gets the console
program tests/fixtures/proc_child.exe installed at the PowerShell path (as
scripts/run-main does for the self-check); and there is no Chrome, so the
browser diagnosis must give its honest "unavailable" verdict.

The person is played through the X server: xdotool finds the windows by
their titles and clicks the buttons where the window placed them. What the
window shows is read from outside the program by window_probe.exe, as any
program on the same desktop can read it (titles, control texts, enabled
states, rectangles; the open message boxes; the prefix's processes). The
screenshots of the live session are taken with ImageMagick's import.

Everything runs in a Wine prefix of its own (made here, removed at the end).
Exit status: 0 passed, 1 failed (also without a display: the suite needs one).
"""

import argparse
import fcntl
import json
import os
import pty
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

# Nothing is written into the source tree (the driver runs from it).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "consent"))
import drive_gui  # noqa: E402  (the consent window's own driver: texts, xdotool, screenshots)
from drive_gui import (APPROVE, CLOSE, DISCONNECT, HEADER, SCOPES, AWAITING, ACTIVE, CONNECTED,  # noqa: E402
                       LOCAL, Failure)

VERSION = "0.8.0.6"
TITLE = f"KOVRA Zuzi {VERSION} — "
# The remote support service names the operator before any invite arrives.
OPERATOR = "Оператор: Оператор поддержки КОВРА."
NOT_CONFIGURED = "KOVRA Zuzi — сборка не настроена"
NOT_CONFIGURED_TEXT = ("remote: build is not configured: в сборке не задан адрес ретранслятора. Соберите "
                       "kovra-zuzi.exe с -DKOVRA_RELAY_ADDRESS=host:port")
ALREADY_RUNNING = "KOVRA Zuzi — уже запущен"
ALREADY_RUNNING_TEXT = ("KOVRA Zuzi уже запущен. Второй экземпляр не создаётся. Закройте текущее окно и запустите "
                        "программу снова.")
RELAY_UNREACHABLE = ("Не удалось связаться с ретранслятором. Проверьте подключение к интернету и повторите "
                     "попытку.")

WINE_SERVICES = {"services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe", "explorer.exe"}

WAIT = 15     # seconds for any one expected change of the window
START = 60    # seconds for the program to start under Wine and show its window
SESSION = 90  # seconds for one operator command (ssh through the relay into Wine)


def quiet():
    return dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Probe:
    """window_probe.exe, started once: one question, one JSON answer."""

    def __init__(self, exe, env):
        self.proc = subprocess.Popen(["wine", exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, encoding="utf-8", bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.pid = self.ask("pid")["pid"]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def ask(self, command, timeout=START):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        if line is None:
            raise Failure(f"the window probe gave no answer to {command!r}")
        return json.loads(line)

    def procs(self):
        """The prefix's processes, pid -> exe name, without the probe."""
        return {p["pid"]: p["exe"] for p in self.ask("procs")["procs"] if p["pid"] != self.pid}

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


class Relay:
    """The real kovra-relay with the lab keys, an operator "alice" with a
    fresh OpenSSH key, and what the operator runs against it."""

    def __init__(self, exe, lab, host_key_line, port, scratch):
        self.exe, self.port, self.dir = exe, port, os.path.join(scratch, "relay")
        os.makedirs(self.dir)
        # The tools refuse keys others can read; git keeps no modes.
        for name in ("relay-host.key", "issuer.key", "device.password"):
            dst = self.file(name)
            shutil.copyfile(os.path.join(lab, name), dst)
            os.chmod(dst, 0o600)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "alice", "-f", self.file("alice")],
                       check=True, timeout=30, **quiet())
        with open(self.file("alice.pub")) as f, open(self.file("operators"), "w") as ops:
            ops.write(f.read())
        with open(self.file("known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{port} {host_key_line}\n")
        with open(self.file("alice.config"), "w") as f:
            f.write(f"Host *\n  IdentityFile {self.file('alice')}\n  IdentitiesOnly yes\n  BatchMode yes\n"
                    f"  StrictHostKeyChecking yes\n  UserKnownHostsFile {self.file('known_hosts')}\n"
                    f"  GlobalKnownHostsFile /dev/null\n  ConnectTimeout 10\n  LogLevel ERROR\n")
        self.proc = None

    def file(self, name):
        return os.path.join(self.dir, name)

    def address(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        log = open(self.file("relay.log"), "ab")
        self.proc = subprocess.Popen(
            [self.exe, "serve", "--host-key", self.file("relay-host.key"), "--operators", self.file("operators"),
             "--device-password-file", self.file("device.password"), "--issuer-key", self.file("issuer.key"),
             "--listen", self.address()], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        # Listening once it says so (a probing connection would show up in
        # its log as a refused login).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"kovra-relay ended at start with {self.proc.returncode}: {self.log()}")
            if f"kovra-relay listening on {self.address()}" in self.log():
                return
            time.sleep(0.05)
        raise Failure(f"kovra-relay is not listening on {self.address()} after 20 s: {self.log()}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        try:
            with open(self.file("relay.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def command(self, cmd):
        """ssh as alice running a relay command."""
        return subprocess.run(["ssh", "-F", self.file("alice.config"), "-p", str(self.port), "operator@127.0.0.1",
                               cmd], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=SESSION)

    def consented(self):
        """The codes `devices` lists (the devices registered with consent)."""
        out = self.command("devices").stdout
        return [line.split()[0] for line in out.splitlines()[1:] if line.split() and line.split()[0].isdigit()]

    def device_config(self, code):
        """An ssh_config for the device behind the relay: one control master
        carries every channel (the session admits one connection)."""
        path = self.file("device.config")
        with open(self.file("alice.config")) as common, open(path, "w") as f:
            f.write(f"Host kovra-dev\n  HostName {code}\n  User kovra\n  ProxyJump operator@{self.address()}\n"
                    f"  HostKeyAlias kovra-{code}\n  ControlPath {self.file('cm')}\n" + common.read())
        return path


class Session(drive_gui.Driver):
    """The person at the Wine desktop, with the consent window's own driver's
    hands (xdotool clicks, screenshots)."""

    def __init__(self, args, env, screen, scratch):
        super().__init__(args.exe, args.shots, env, screen)
        self.args = args
        self.scratch = scratch
        self.probe = None
        self.relay = None
        self.procs = []
        self.figures = []
        self.lost_clicks = 0

    # --- the program and its windows

    def start(self, exe):
        p = subprocess.Popen(["wine", exe], env=self.env, **quiet())
        self.procs.append(p)
        return p

    def exit_code(self, p, what, timeout=60):
        try:
            return p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the program did not exit within {timeout}s")

    def consent(self):
        return self.probe.ask("consent")

    def wait_page(self, pred, what, timeout=WAIT):
        """Waits until the consent window's texts satisfy pred; fails with
        what it last showed."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            s = self.consent()
            if s["found"]:
                last = s
                if pred(s):
                    return s
            time.sleep(0.1)
        raise Failure(f"{what}: not shown within {timeout}s; the window showed "
                      f"{json.dumps(describe(last), ensure_ascii=False) if last else 'no consent window'}")

    def click(self, state, control):
        rect = state["controls"][control]["rect"]
        self.click_at(rect[0] + rect[2] // 2, rect[1] + rect[3] // 2)

    def press(self, state, control, pred, what, timeout=WAIT):
        """Clicks a button and waits for what it leads to. A busy X server
        under Wine now and then loses a click: like a person, click again,
        but only while the window still shows exactly what it showed before
        (so a click that did arrive is never repeated)."""
        before = describe(state)
        for attempt in range(3):
            self.click(state, control)
            try:
                return self.wait_page(pred, what, timeout=3 if attempt < 2 else timeout)
            except Failure:
                if attempt == 2:
                    raise
                if describe(self.consent()) != before:
                    # The click arrived; what it leads to takes longer.
                    return self.wait_page(pred, what, timeout=timeout)
                self.lost_clicks += 1

    def close_window(self, state, p, what):
        """Clicks "Закрыть" until the window is gone (a lost click is
        repeated), then returns the program's exit code."""
        for _ in range(3):
            self.click(state, "close")
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and p.poll() is None and self.consent()["found"]:
                time.sleep(0.1)
            if not self.consent()["found"] or p.poll() is not None:
                break
        return self.exit_code(p, what)

    def find_box(self, title, timeout=START):
        """A message box, found by its title with xdotool, and its text as
        the probe reads it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ids = self.x("search", "--onlyvisible", "--name", "^" + title + "$").split()
            if ids:
                for b in self.probe.ask("boxes")["boxes"]:
                    if b["title"] == title and b["text"] and b["ok"]:
                        return ids[-1], b
            time.sleep(0.2)
        raise Failure(f"no box titled {title!r} within {timeout}s (boxes open: {self.probe.ask('boxes')['boxes']})")

    def dismiss(self, box, p, what):
        """Presses the box's OK button; the program's exit code."""
        r = box["ok"]
        for _ in range(3):
            self.x("mousemove", str(r[0] + r[2] // 2), str(r[1] + r[3] // 2), "click", "1")
            try:
                return p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        return self.exit_code(p, what)

    def started_since(self, baseline):
        """The prefix's processes that were not running at the baseline,
        except Wine's own services (they start on first use, for example of
        the network, and serve the prefix until its server ends)."""
        return {pid: exe for pid, exe in self.probe.procs().items()
                if pid not in baseline and exe.lower() not in WINE_SERVICES}

    # --- the cases

    def flagship(self):
        relay = self.relay
        baseline = self.probe.procs()
        began = time.monotonic()
        p = self.start(self.args.exe)
        s = self.wait_page(lambda st: page_is(st, AWAITING, "не сообщено", "A-C"), "the consent page", START)
        shown = time.monotonic() - began
        self.figures.append(f"start to consent window shown under Wine: {shown:.2f} s")
        if not self.x("search", "--onlyvisible", "--name", "^" + TITLE + AWAITING[0] + "$"):
            raise Failure("xdotool does not see the consent window by its title")
        # Nothing has reached the relay while the person only looks: its log
        # has its own start and the operator's `devices`, no device login and
        # no connection of any other kind (and once approved, exactly one
        # device login: a connection made any time before the click would be
        # a second).
        others = [line for line in relay.log().splitlines()
                  if "kovra-relay listening on" not in line and "operator alice" not in line]
        if others or relay.consented():
            raise Failure(f"the program reached the relay before the click: {others}")
        self.shot("awaiting")

        clicked = time.monotonic()
        self.press(s, "approve", lambda st: buttons(st) == "-DC", "approve taken")
        # The relay logs a registration once it has answered it.
        deadline = time.monotonic() + 60
        while ", consent true" not in relay.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        registered = time.monotonic() - clicked
        logins = relay.log().count("device logged in")
        if logins != 1:
            raise Failure(f"{logins} device logins by the registration, want the one after the click: {relay.log()}")
        codes = relay.consented()
        if len(codes) != 1 or f"registered as {codes[0]} (" not in relay.log():
            raise Failure(f"`devices` lists {codes} after the click, want the one device: {relay.log()}")
        code = codes[0]
        self.figures.append(f"approve click to registered with consent under Wine: {registered:.2f} s "
                            "(to the relay's log line)")

        # The operator: connect, then every channel through one master.
        c = relay.command("connect " + code)
        known = [line.strip() for line in c.stdout.splitlines() if line.strip().startswith(f"kovra-{code} ssh-")]
        if c.returncode != 0 or len(known) != 1:
            raise Failure(f"connect {code}: exit {c.returncode}: {c.stdout}{c.stderr}")
        with open(relay.file("known_hosts"), "a") as f:
            f.write(known[0] + "\n")
        self.wait_page(lambda st: page_is(st, ACTIVE, None, "-DC") or page_is(st, CONNECTED, None, "-DC")
                       or st["title"] == TITLE + "ожидание оператора", "the approved session")
        cfg = relay.device_config(code)
        master = subprocess.Popen(["ssh", "-F", cfg, "-N", "-o", "ControlMaster=yes", "kovra-dev"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(master)
        deadline = time.monotonic() + SESSION
        while not os.path.exists(relay.file("cm")) and time.monotonic() < deadline:
            if master.poll() is not None:
                raise Failure(f"ssh -J to the device ended with {master.returncode}: {master.stderr.read()}")
            time.sleep(0.05)
        if not os.path.exists(relay.file("cm")):
            raise Failure(f"ssh -J to the device did not get in within {SESSION}s: {relay.log()}")

        # The terminal (the stand-in at the PowerShell path): a command's
        # output, then the shell's exit code as ssh's.
        t = Terminal(cfg)
        t.wait_for("ready")
        t.type("Write-Output ('kovra-' + 'wine-e2e')")
        t.wait_for("kovra-wine-e2e")
        t.type("exit 7")
        if t.wait_exit() != 7:
            raise Failure(f"the terminal's exit code reached ssh as {t.proc.returncode}, want 7: {t.output()}")
        # A second terminal stays open with a grandchild of the shell: the
        # disconnect has to end both.
        held = Terminal(cfg)
        self.procs.append(held.proc)
        held.wait_for("ready")
        held.type("spawn")
        held.wait_for("spawned")
        shells = [pid for pid, exe in self.probe.procs().items() if exe.lower() == "powershell.exe"]
        if len(shells) != 2:
            raise Failure(f"want the shell and its grandchild running, the prefix runs {self.probe.procs()}")

        # Files: a put and a get, byte-exact, and the file on the prefix's disk.
        data = os.urandom(1 << 20)
        up, down = os.path.join(self.scratch, "upload.bin"), os.path.join(self.scratch, "download.bin")
        with open(up, "wb") as f:
            f.write(data)
        batch = os.path.join(self.scratch, "batch")
        with open(batch, "w") as f:
            f.write(f"put {up} report.bin\nget report.bin {down}\n")
        r = subprocess.run(["sftp", "-F", cfg, "-b", batch, "kovra-dev"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=SESSION)
        if r.returncode != 0:
            raise Failure(f"sftp: exit {r.returncode}: {r.stderr}")
        on_disk = os.path.join(self.args.localappdata, "KOVRA Zuzi", "exchange", "report.bin")
        for path in (down, on_disk):
            with open(path, "rb") as f:
                if f.read() != data:
                    raise Failure(f"{path} differs from what was put")

        # The browser diagnosis: one verdict line. There is no Chrome under
        # Wine: the honest answer is that the browser is unavailable, found
        # nowhere it is installed.
        r = subprocess.run(["ssh", "-F", cfg, "-s", "kovra-dev", "kovra-chrome"], input="https://example.com/\n",
                           capture_output=True, text=True, timeout=SESSION)
        lines = r.stdout.splitlines()
        try:
            verdict = json.loads(lines[0]) if len(lines) == 1 else None
        except ValueError:
            verdict = None
        if (not verdict or verdict.get("schema") != "kovra-zuzi/chromediag-v1" or verdict.get("status") != "unavailable"
                or verdict.get("navigation", {}).get("code") != "chrome-not-found"):
            raise Failure(f"the browser diagnosis answered {r.stdout!r} (exit {r.returncode}, {r.stderr!r}), "
                          "want one line with the unavailable verdict")
        self.figures.append(f"browser verdict under Wine: {verdict['status']} / {verdict['navigation']['code']}")

        s = self.wait_page(lambda st: page_is(st, CONNECTED, "оператор подключён", "-DC"), "operator connected")
        self.shot("session-connected")

        # Disconnect. The service tells the window of a verified cleanup by
        # its Disconnect returning without error (its status never says
        # "cleanup verified" by itself): the window then says the channels
        # are closed and asks again, approve enabled, and only then.
        s = self.press(s, "disconnect", lambda st: page_is(st, AWAITING, "не сообщено", "A-C"),
                       "the verified cleanup after Отключить (channels closed, asking again)", timeout=60)
        self.shot("session-ended")
        # What that page claims, checked where it happened: the shell and its
        # grandchild are gone, the operator's connection is closed, the relay
        # holds the device without consent.
        shells = [exe for exe in self.probe.procs().values() if exe.lower() == "powershell.exe"]
        if shells:
            raise Failure(f"after the verified cleanup the prefix still runs {shells}")
        if held.wait_exit(timeout=WAIT) is None:
            raise Failure("the operator's terminal stayed open after the disconnect")
        if code in relay.consented():
            raise Failure("the relay still lists the device with consent after the disconnect")
        registrations = [line for line in relay.log().splitlines() if f"registered as {code} (" in line]
        if len(registrations) < 3 or not registrations[-1].endswith(", consent false"):
            raise Failure(f"no registration without consent after the disconnect: {relay.log()}")
        try:
            master.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the operator's ssh -J connection stayed open after the disconnect")

        rc = self.close_window(s, p, "closing after the session")
        if rc != 0:
            raise Failure(f"the program exited {rc} after a verified cleanup, want 0")
        left = self.started_since(baseline)
        if left:
            raise Failure(f"processes of the session still run in the prefix: {left}")

    def second_instance(self):
        first = self.start(self.args.exe)
        s = self.wait_page(lambda st: page_is(st, AWAITING, "не сообщено", "A-C"), "the first instance", START)
        second = self.start(self.args.exe)
        _, box = self.find_box(ALREADY_RUNNING)
        if box["text"] != ALREADY_RUNNING_TEXT or box["pid"] == s["pid"]:
            raise Failure(f"the second start's box says {box['text']!r} (from pid {box['pid']})")
        rc = self.dismiss(box, second, "the second instance")
        if rc != 2:
            raise Failure(f"the second instance exited {rc}, want 2")
        if not self.consent()["found"] or first.poll() is not None:
            raise Failure("the first instance's window went away with the second one")
        rc = self.close_window(s, first, "closing the first instance")
        if rc != 0:
            raise Failure(f"the first instance, closed without a session, exited {rc}, want 0")

    def unconfigured(self):
        p = self.start(self.args.unconfigured)
        _, box = self.find_box(NOT_CONFIGURED)
        # The configuration error's text alone: what is missing, and how to
        # build it in.
        if box["text"] != NOT_CONFIGURED_TEXT:
            raise Failure(f"the box says {box['text']!r}, want {NOT_CONFIGURED_TEXT!r}")
        if self.consent()["found"]:
            raise Failure("a consent window is shown by a build without relay settings")
        rc = self.dismiss(box, p, "the unconfigured build")
        if rc != 1:
            raise Failure(f"the unconfigured build exited {rc}, want 1")
        if self.consent()["found"]:
            raise Failure("a consent window appeared after the box")

    def relay_unreachable(self):
        baseline = self.probe.procs()
        p = self.start(self.args.exe)
        s = self.wait_page(lambda st: page_is(st, AWAITING, "не сообщено", "A-C"), "the consent page", START)
        self.press(s, "approve", lambda st: buttons(st) == "-DC" or RELAY_UNREACHABLE in shown_text(st),
                   "approve taken")
        s = self.wait_page(lambda st: RELAY_UNREACHABLE in shown_text(st) and buttons(st)[2] == "C",
                           "the relay problem in the window", timeout=60)
        self.shot("relay-unreachable")
        # The failed approval is revoked by the window itself; then closing
        # ends the program the way any verified end does.
        s = self.wait_page(lambda st: buttons(st) == "A-C", "asking again after the failed approval", timeout=60)
        rc = self.close_window(s, p, "closing after the relay problem")
        if rc != 0:
            raise Failure(f"closing after an unreachable relay exited {rc}, want 0 (nothing to clean up)")
        left = self.started_since(baseline)
        if left:
            raise Failure(f"processes still run in the prefix: {left}")

    def case(self, name, body):
        began = time.monotonic()
        try:
            body()
            print(f"  ok   {name} ({time.monotonic() - began:.1f}s)", flush=True)
        except (Failure, subprocess.SubprocessError, OSError, ValueError) as e:
            print(f"  FAIL {name}: {e}", flush=True)
            print(f"       relay log:\n{indent(self.relay.log())}", flush=True)
            self.failures.append(name)
        finally:
            self.end_leftovers()

    def end_leftovers(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.procs = []
        # A failed case may leave the program or a box behind: end every
        # Windows process of this prefix but the probe before the next case.
        for pid, exe in self.probe.procs().items():
            if exe.lower() in ("kovra-zuzi-lab.exe", "kovra-zuzi-lab-unconfigured.exe", "powershell.exe"):
                subprocess.run(["wine", "taskkill", "/f", "/pid", str(pid)], env=self.env, timeout=30, **quiet())


class Terminal:
    """ssh into the device's terminal through the control master, in a real
    pseudo-terminal of 100 x 30 (ssh asks for the device's terminal in the
    size of its own)."""

    def __init__(self, cfg):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.proc = subprocess.Popen(["ssh", "-F", cfg, "-t", "kovra-dev"], stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.buf = b""
        self.chunks = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                b = os.read(self.master, 4096)
            except OSError:  # EIO: ssh has gone and the terminal is closed
                b = b""
            if not b:
                break
            self.chunks.put(b)
        self.chunks.put(None)
        os.close(self.master)

    def output(self):
        return self.buf.decode("utf-8", "replace")

    def type(self, line):
        os.write(self.master, line.encode() + b"\r")

    def wait_for(self, text, timeout=SESSION):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.buf:
            left = deadline - time.monotonic()
            try:
                b = self.chunks.get(timeout=max(left, 0.01)) if left > 0 else None
            except queue.Empty:
                b = None
            if b is None:
                raise Failure(f"the terminal did not show {text!r} within {timeout}s; it showed {self.output()!r}")
            self.buf += b

    def wait_exit(self, timeout=SESSION):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def buttons(s):
    c = s["controls"]
    return "".join(letter if c[name] and c[name]["enabled"] else "-"
                   for letter, name in (("A", "approve"), ("D", "disconnect"), ("C", "close")))


def shown_text(s):
    return "\n".join(c["text"] for c in s["controls"].values() if c)


def page_is(s, state_pair, local, want_buttons):
    """The page of this state: its title and status line, the fixed texts,
    the local status (None: any) and the enabled buttons."""
    c = s["controls"]
    title, status = state_pair
    return (s["title"] == TITLE + title and c["header"]["text"] == HEADER and c["operator"]["text"] == OPERATOR
            and c["scopes"]["text"] == SCOPES and c["status"]["text"] == status
            and (local is None or c["local"]["text"] == LOCAL.format(local)) and buttons(s) == want_buttons
            and [c[b]["text"] for b in ("approve", "disconnect", "close")] == [APPROVE, DISCONNECT, CLOSE])


def describe(s):
    if not s or not s.get("found"):
        return None
    return {"title": s["title"], "buttons": buttons(s),
            **{k: v["text"] for k, v in s["controls"].items() if v and k in ("operator", "scopes", "local", "status")}}


def indent(text):
    return "\n".join("       | " + line for line in text.splitlines()[-40:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="kovra-zuzi.exe built with the lab settings")
    ap.add_argument("--unconfigured", required=True, help="the same built without relay settings")
    ap.add_argument("--probe", required=True, help="window_probe.exe")
    ap.add_argument("--stand-in", required=True, help="proc_child.exe, installed at the PowerShell path")
    ap.add_argument("--relay", required=True, help="the native kovra-relay")
    ap.add_argument("--lab", required=True, help="tests/fixtures/lab (keys)")
    ap.add_argument("--relay-host-key", required=True, help="the lab relay's host key line")
    ap.add_argument("--port", type=int, required=True, help="the relay port compiled into --exe")
    ap.add_argument("--shots", required=True, help="folder for the screenshots")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("FAILED: no display: run under Xvfb (xvfb-run), as scripts/test does")
        return 1
    if not (os.path.isfile(args.relay) and os.access(args.relay, os.X_OK)):
        print(f"FAILED: the native kovra-relay is missing at {args.relay}: build the native tree first "
              "(cmake --build --preset native --target kovra-relay, as scripts/test does before this tree) or "
              "configure this tree with -DKOVRA_NATIVE_RELAY=<path>")
        return 1
    for tool in ("wine", "wineboot", "wineserver", "xdotool", "import", "convert", "ssh", "sftp", "ssh-keygen"):
        if not shutil.which(tool):
            print(f"FAILED: {tool} is missing")
            return 1
    geometry = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, timeout=WAIT)
    screen = tuple(int(v) for v in geometry.stdout.split()[:2]) if geometry.returncode == 0 else (0, 0)

    began = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="kovra-windowe2e.")
    prefix = os.path.join(scratch, "prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    session = None
    try:
        subprocess.run(["wineboot", "--init"], env=env, timeout=180, **quiet())
        subprocess.run(["wineserver", "-p"], env=env, timeout=30, **quiet())
        # Without a window manager Wine draws the frames itself (as in the
        # consent window's own test and its pictures).
        drive_gui.reg_add(env, r"HKCU\Software\Wine\X11 Driver", "Decorated", "REG_SZ", "N")
        # Wine has no Windows PowerShell: the stand-in console program takes
        # its place, so the terminal starts a real console program in a real
        # pseudo-console.
        shell_dir = os.path.join(prefix, "drive_c", "windows", "system32", "WindowsPowerShell", "v1.0")
        os.makedirs(shell_dir, exist_ok=True)
        shutil.copyfile(args.stand_in, os.path.join(shell_dir, "powershell.exe"))
        local = subprocess.run(["wine", "cmd", "/c", "echo %LOCALAPPDATA%"], env=env, capture_output=True, text=True,
                               timeout=60).stdout.strip()
        args.localappdata = subprocess.run(["winepath", "-u", local], env=env, capture_output=True, text=True,
                                           timeout=60).stdout.strip()
        print(f"  prefix ready in {time.monotonic() - began:.1f}s (LOCALAPPDATA {local})", flush=True)

        session = Session(args, env, screen, scratch)
        session.probe = Probe(args.probe, env)
        session.relay = Relay(args.relay, args.lab, args.relay_host_key, args.port, scratch)
        session.relay.start()
        session.case("one attended session: consent, terminal, files, browser verdict, verified cleanup, exit 0",
                     session.flagship)
        session.case("a second start while one runs: its box, exit 2", session.second_instance)
        session.case("a build without relay settings: its box, exit 1, no window", session.unconfigured)
        session.relay.stop()
        session.case("the relay unreachable: the problem in the window, a clean close", session.relay_unreachable)
        for figure in session.figures:
            print(f"  {figure}", flush=True)
        if session.lost_clicks:
            print(f"  {session.lost_clicks} click(s) lost by the X server and repeated", flush=True)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        if session:
            if session.relay:
                session.relay.stop()
            if session.probe:
                session.probe.stop()
        subprocess.run(["wineserver", "-k"], env=env, timeout=30, **quiet())
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"  whole run: {time.monotonic() - began:.1f}s", flush=True)
    if session.failures:
        print("FAILED: " + "; ".join(session.failures))
        return 1
    print(f"passed; screenshots in {args.shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
