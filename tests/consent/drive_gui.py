#!/usr/bin/env python3
"""Drives the real consent window under Wine and Xvfb as a person would.

Property: what the person sees and can do in the consent window is exactly
the consent model's page for every step of a session; approval happens only
through the approve button; the caption's close box and Escape never close
the window while access may be live (they revoke first, and the window closes
itself once the revoke is verified); the window keeps answering (message
round trips under 100 ms for what it has to do, on a machine that may be
busy) while the controller hangs; the window fails
closed when the operator cannot be shown; and when the window goes away by
other means its revoke gives up after 2 s and says so.

The test program (gui_host.exe) shows the window with a controller scripted
through its standard input and reports, from inside the process, every
change of the window's texts, enabled states and control rectangles. This
driver finds the window with xdotool, clicks the buttons at the positions the
window placed them, presses keys, and saves a screenshot of each state with
ImageMagick's import at 96 and 144 DPI.

It runs in a Wine prefix of its own (made with wineboot, removed at the end)
so that the display settings it needs (144 DPI, Wine-drawn window frames so
the caption's close box exists without a window manager) touch no other
test. Exit status: 0 passed, 1 failed (a missing display or tool is a
failure: scripts/test provides both).
"""

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# The consent model's texts (every one of them is the model's, not ours).
HEADER = "Однократное согласие на сеанс поддержки"
OPERATOR = "Оператор: Анна Петрова."
SCOPES = "Доступ в этом сеансе: терминал, файлы, диагностика Chrome."
CONSENT = ("До нажатия «Разрешить подключение» каналы закрыты. Согласие относится только к указанному "
           "оператору и только к этому сеансу.")
APPROVE, DISCONNECT, CLOSE = "Разрешить подключение", "Отключить", "Закрыть"
TITLE = "KOVRA Zuzi 0.8.0.6 — "
AWAITING = ("согласие на сеанс поддержки", "Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.")
APPROVING = ("подключение выполняется",
             "Подключение выполняется. Каналы ещё не подтверждены; «Отключить» отменяет запуск.")
APPROVING_WAITING = ("ожидание оператора",
                     "ОЖИДАНИЕ ОПЕРАТОРА. Согласие дано; оператор ещё не подключён. «Отключить» или закрытие "
                     "окна прекращают ожидание и сеанс.")
ACTIVE = ("сеанс одобрен",
          "СЕАНС ОДОБРЕН. Состояние подключения оператора ещё не сообщено. Доступ выдан этому оператору и только "
          "на этот сеанс. «Отключить» или закрытие окна прекращают каналы.")
CONNECTED = ("сеанс поддержки активен",
             "ОПЕРАТОР ПОДКЛЮЧЁН. Сеанс поддержки активен. Доступ выдан этому оператору и только на этот сеанс. "
             "«Отключить» или закрытие окна прекращают каналы.")
CLEANING = ("очистка выполняется", "ИДЁТ ОЧИСТКА. Доступ не считается закрытым, пока очистка не подтверждена.")
UNCONFIRMED = ("отключение не подтверждено",
               "ОТКЛЮЧЕНИЕ НЕ ПОДТВЕРЖДЕНО. Очистка не завершена; доступ не считается закрытым. Нажмите "
               "«Отключить» ещё раз.")
ENDED = ("сеанс завершён", "СЕАНС ЗАВЕРШЁН. Все каналы закрыты, очистка подтверждена.")
FAILED_TITLE = "KOVRA Zuzi — согласие недоступно"
FAILED_STATUS = ("Страница согласия недоступна: не удалось показать оператора, права или основное действие. "
                 "Согласие невозможно.")
LOCAL = "Состояние подключения: {}."

# The longest operator name the consent model accepts is 80 characters.
LONG_NAME = "Щербаковская-Жемчужникова Екатерина Всеволодовна, ведущий инженер поддержки ШЩЖ"

ROUND_TRIP_LIMIT_MS = 100
WAIT = 10  # seconds any one expected change may take (the refresh timer ticks once a second)
START = 30  # seconds for the test program to start under Wine and show its first page


class Failure(Exception):
    pass


def page(state_pair, local="не сообщено", buttons="A-C"):
    """A predicate: the page shows this state's title and status line, the
    fixed texts, the local status and these enabled buttons (A, D, C)."""
    title, status = state_pair

    def check(s):
        c = s["controls"]
        got = {
            "title": s["title"], "header": c["header"]["text"], "operator": c["operator"]["text"],
            "scopes": c["scopes"]["text"], "status": c["status"]["text"], "local": c["local"]["text"],
            "buttons": buttons_of(s), "labels": [c[b]["text"] for b in ("approve", "disconnect", "close")],
        }
        want = {
            "title": TITLE + title, "header": HEADER, "operator": OPERATOR, "scopes": SCOPES, "status": status,
            "local": LOCAL.format(local), "buttons": buttons, "labels": [APPROVE, DISCONNECT, CLOSE],
        }
        return [k for k in want if got[k] != want[k]], got, want

    check.name = title
    return check


def buttons_of(s):
    c = s["controls"]
    return "".join(letter if c[name] and c[name]["enabled"] else "-"
                   for letter, name in (("A", "approve"), ("D", "disconnect"), ("C", "close")))


class Host:
    """One run of the test program: its reports, and commands to it."""

    def __init__(self, driver, args):
        self.driver = driver
        self.proc = subprocess.Popen(["wine", driver.host, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=driver.env, text=True, encoding="utf-8",
                                     bufsize=1)
        self.events = queue.Queue()
        self.seen = []  # event kinds, for failure reports
        self.state = None
        self.exit = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def _next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return None, False
        try:
            ev = self.events.get(timeout=left)
        except queue.Empty:
            return None, False
        if ev is None:
            return None, False
        self.seen.append(ev.get("event"))
        if ev.get("event") == "state":
            self.state = ev
        if ev.get("event") == "exit":
            self.exit = ev
        return ev, True

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait(self, pred, what, timeout=WAIT):
        """Waits until the reported state satisfies pred (a page() check or a
        function returning bool); fails with the difference."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            if self.state is not None:
                r = pred(self.state)
                if isinstance(r, tuple):
                    missing, got, want = r
                    if not missing:
                        return self.state
                    last = {k: (got[k], want[k]) for k in missing}
                elif r:
                    return self.state
            _, alive = self._next(deadline)
            if not alive:
                raise Failure(f"{what}: not reached within {timeout}s; last difference (got, want): "
                              f"{json.dumps(last, ensure_ascii=False) if last else self.state}; "
                              f"events so far {self.seen[-8:]}, program exit status {self.proc.poll()}")

    def report(self):
        """A fresh report with the round-trip figures and the close box."""
        self.send("report")
        deadline = time.monotonic() + WAIT
        while True:
            ev, alive = self._next(deadline)
            if not alive:
                raise Failure("no report")
            if ev.get("event") == "state" and "rtMaxMs" in ev:
                return ev

    def names(self):
        self.send("names")
        deadline = time.monotonic() + WAIT
        while True:
            ev, alive = self._next(deadline)
            if not alive:
                raise Failure("no accessible names")
            if ev.get("event") == "names":
                return ev["names"]

    def wait_exit(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while self.exit is None:
            _, alive = self._next(deadline)
            if not alive and self.exit is None:
                raise Failure(f"the window did not close within {timeout}s")
        return self.exit

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Driver:
    def __init__(self, host, shots, env, screen):
        self.host = host
        self.screen = screen
        self.shots = shots
        self.env = env
        self.dpi = 96
        self.failures = []

    def x(self, *args, timeout=WAIT):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=timeout)
        return r.stdout.strip()

    def window_id(self):
        """The X window of the consent window, found by its title."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            ids = self.x("search", "--onlyvisible", "--name", "^KOVRA Zuzi").split()
            if ids:
                return ids[-1]
            time.sleep(0.1)
        raise Failure("xdotool found no window titled KOVRA Zuzi")

    def click_at(self, x, y):
        # Other tests may show windows on the same display: ours goes on
        # top first. No --sync on the move: xdotool would wait forever when
        # the pointer is already there; the server takes the move and the
        # click in order anyway.
        self.x("windowraise", self.window_id())
        self.x("mousemove", str(x), str(y), "click", "1")

    def click(self, state, control):
        """Clicks the middle of a control where the window placed it."""
        rect = state["controls"][control]["rect"]
        self.click_at(rect[0] + rect[2] // 2, rect[1] + rect[3] // 2)

    def press(self, h, state, target, pred, what):
        """Clicks a button and waits for the page it leads to. A busy X
        server under Wine now and then loses a click; like a person, the
        driver clicks again, but only while the page is still exactly as it
        was before the click: same title, same enabled buttons (a click
        that did arrive changes them; the status texts may change on their
        own meanwhile, with each second's poll). Lost clicks are counted
        and printed."""
        before = (state["title"], buttons_of(state))
        for attempt in range(3):
            if isinstance(target, str):
                self.click(state, target)
            else:
                self.click_at(*target)
            try:
                return h.wait(pred, what, timeout=3 if attempt < 2 else WAIT)
            except Failure:
                now = (h.state["title"], buttons_of(h.state))
                if attempt == 2 or now != before:
                    raise
                self.lost_clicks += 1

    def keys(self, state, *keys):
        # Without a window manager the window gets the keyboard when it is
        # clicked: click the header (a static, which does nothing).
        self.click(state, "header")
        self.x("key", "--delay", "80", *keys)

    def shot(self, name):
        # The pointer goes off the window, so no button is shown hovered.
        self.x("mousemove", str(self.screen[0] - 1), str(self.screen[1] - 1))
        time.sleep(0.3)
        os.makedirs(os.path.join(self.shots, str(self.dpi)), exist_ok=True)
        path = os.path.join(self.shots, str(self.dpi), name + ".png")
        # A window that has just appeared may not have painted yet: capture
        # until two captures in a row agree (raw pixels, which carry no
        # time stamp), at most a few seconds, and keep the last one.
        wid = self.window_id()
        last = None
        for _ in range(20):
            now = subprocess.run(["import", "-window", wid, "ppm:-"], env=self.env, check=True, timeout=WAIT,
                                 capture_output=True).stdout
            if now == last:
                break
            last = now
            time.sleep(0.2)
        subprocess.run(["convert", "ppm:-", path], input=last, env=self.env, check=True, timeout=WAIT,
                       capture_output=True)

    def exists(self):
        return bool(self.x("search", "--onlyvisible", "--name", "^KOVRA Zuzi"))

    def run(self, name, body, *args):
        h = Host(self, args)
        began = time.monotonic()
        try:
            body(h)
            print(f"  ok   {self.dpi} dpi: {name} ({time.monotonic() - began:.1f}s)", flush=True)
        except (Failure, subprocess.SubprocessError) as e:
            print(f"  FAIL {self.dpi} dpi: {name}: {e}", flush=True)
            self.failures.append(f"{self.dpi} dpi: {name}")
        finally:
            h.stop()

    # The scenarios. Each starts the test program afresh.

    def approve_then_close_while_live(self, h):
        s = h.wait(page(AWAITING), "the first page", timeout=START)
        if s["focus"] != "close" or s["default"] != "close":
            raise Failure(f"focus {s['focus']} and default button {s['default']}: want close for both")
        c = s["controls"]
        if c["codes"]["text"] or c["note"]["text"] or c["consent"]["text"] != CONSENT:
            raise Failure("the consent line, or an empty codes line and note, are not as rendered")
        if s["dpi"] != self.dpi:
            raise Failure(f"the window runs at {s['dpi']} DPI, want {self.dpi}")
        # What a screen reader announces for each control is its text.
        names = h.names()
        want = {"window": s["title"], "approve": APPROVE, "disconnect": DISCONNECT, "close": CLOSE,
                "operator": OPERATOR, "scopes": SCOPES, "status": AWAITING[1], "header": HEADER}
        for control, text in want.items():
            got = names.get(control)
            if not isinstance(got, dict) or got.get("name") != text:
                raise Failure(f"screen-reader name of {control}: {got}, want {text!r}")
        self.shot("awaiting")

        self.press(h, s, "approve", page(APPROVING, buttons="-DC"), "approving after the click on approve")
        self.shot("approving")
        h.send("release-approve")
        h.wait(page(ACTIVE, buttons="-DC"), "approved")
        h.send("status 2")
        s = h.wait(page(CONNECTED, local="оператор подключён", buttons="-DC"), "operator connected")
        self.shot("approved")

        # The caption's close box while access is live: the window stays and
        # revokes first.
        box = h.report()["closeBox"]
        if not box:
            raise Failure("no close box in the caption")
        self.press(h, s, box, page(CLEANING, local="очистка не подтверждена", buttons="--C"),
                   "cleanup after the close box")
        time.sleep(1.5)
        s = h.report()
        if h.exit is not None or not self.exists() or s["disconnects"] != 1:
            raise Failure(f"the close box closed a live window (exit {h.exit}, disconnects {s['disconnects']})")
        self.shot("closing")
        h.send("release-disconnect")
        ex = h.wait_exit()
        if ex["error"] != "":
            raise Failure(f"the window closed after a verified revoke with {ex['error']!r}, want no error")

    def approve(self, h):
        """From the first page to an approved session."""
        s = h.wait(page(AWAITING), "the first page", timeout=START)
        self.press(h, s, "approve", page(APPROVING, buttons="-DC"), "approving")
        h.send("release-approve")
        return h.wait(page(ACTIVE, buttons="-DC"), "approved")

    def close(self, h, s):
        """Closes a window that has nothing to revoke; its run's result."""
        self.press(h, s, "close", lambda st: h.exit is not None, "the window closed")
        return h.exit

    def disconnect_verified(self, h):
        s = self.approve(h)
        self.press(h, s, "disconnect", page(CLEANING, local="очистка не подтверждена", buttons="--C"),
                   "cleanup after disconnect")
        h.send("status 5")
        s = h.wait(page(ENDED, local="очистка подтверждена", buttons="--C"), "verified cleanup")
        self.shot("disconnected-verified")
        h.send("release-disconnect")
        time.sleep(0.3)
        if self.close(h, s)["error"] != "":
            raise Failure("an ended session closed with an error")

    def disconnect_unverified_then_escape(self, h):
        s = self.approve(h)
        h.send("disconnect-result fail")
        self.press(h, s, "disconnect", page(CLEANING, local="очистка не подтверждена", buttons="--C"),
                   "cleanup after disconnect")
        h.send("release-disconnect")
        s = h.wait(page(UNCONFIRMED, local="очистка не подтверждена", buttons="-DC"), "unverified cleanup")
        self.shot("disconnected-unverified")

        # Escape asks to close: access is not proven closed, so it revokes
        # again and the window stays until that is verified.
        h.send("disconnect-result ok")
        self.keys(s, "Escape")
        h.wait(lambda st: st["disconnects"] == 2, "a second revoke after Escape")
        h.wait(page(CLEANING, local="очистка не подтверждена", buttons="--C"), "cleanup after Escape")
        if h.exit is not None:
            raise Failure("Escape closed a window whose cleanup was not verified")
        h.send("release-disconnect")
        if h.wait_exit()["error"] != "":
            raise Failure("a verified revoke after Escape closed with an error")

    def failed_approval_by_keyboard(self, h):
        h.send("approve-result fail")
        s = h.wait(page(AWAITING), "the first page", timeout=START)
        # Tab from the default button (close) wraps to approve; Space presses it.
        self.keys(s, "Tab")
        s = h.wait(lambda st: st["focus"] == "approve", "focus on approve after Tab")
        if s["default"] == "approve" and s["focus"] != "approve":
            raise Failure("approve became the default button")
        self.x("key", "space")
        h.wait(page(APPROVING, buttons="-DC"), "approving after Space")
        h.send("release-approve")
        # A failed approval is revoked by the window itself.
        h.wait(lambda st: st["disconnects"] == 1, "the automatic revoke of a failed approval")
        h.send("release-disconnect")
        s = h.wait(page(AWAITING), "back to asking after the verified revoke")
        if s["approves"] != 1 or s["focus"] != "close" or s["default"] != "close":
            raise Failure(f"approves {s['approves']}, focus {s['focus']}, default {s['default']}")
        # Enter presses the default button: close, never approve.
        self.keys(s, "Return")
        ex = h.wait_exit()
        if ex["error"] != "":
            raise Failure(f"Enter closed with {ex['error']!r}")

    def hanging_approval_keeps_the_window_answering(self, h):
        s = h.wait(page(AWAITING), "the first page", timeout=START)
        s = self.press(h, s, "approve", page(APPROVING, buttons="-DC"), "approving")
        h.send("rt-reset")
        # The approval hangs past any sensible limit; meanwhile the person
        # moves the mouse and the keyboard focus, and the controller's status
        # keeps being shown.
        h.send("status 1")
        h.wait(page(APPROVING_WAITING, local="ожидание оператора", buttons="-DC"), "status shown during the hang")
        # At a person's pace: a click, a key or a move every 0.3 s.
        end = time.monotonic() + 3
        while time.monotonic() < end:
            self.keys(s, "Tab")
            time.sleep(0.3)
            self.x("mousemove", str(s["controls"]["close"]["rect"][0] + 5),
                   str(s["controls"]["close"]["rect"][1] + 5))
            time.sleep(0.3)
        self.check_round_trips(h.report(), "while the approval hangs", 50)

        # Disconnect cancels the approval (which ignores it and keeps
        # hanging): the revoke still completes, approve stays off until the
        # approval has returned.
        h.send("rt-reset")
        self.press(h, s, "disconnect", page(CLEANING, local="очистка не подтверждена", buttons="--C"),
                   "cleanup after disconnect")
        h.send("release-disconnect")
        h.wait(page(AWAITING, buttons="--C"), "asking again, approve off while the approval runs")
        self.check_round_trips(h.report(), "after the revoke, the approval still hanging", 5)
        h.send("release-approve")
        s = h.wait(page(AWAITING), "approve on again once the approval returned")
        if self.close(h, s)["error"] != "":
            raise Failure("closing an idle window gave an error")

    def check_round_trips(self, r, when, least):
        # Every probe took under the limit for what the window had to do: a
        # slow probe is divided by how much slower the machine ran a
        # reference thread at the time (RoundTrips in gui_host.cpp). A loop
        # blocked by the controller stays slow after that.
        figures = (f"{r['rtCount']} round trips {when}, slowest {r['rtMaxMs']} ms; {r['rtSlow']} over "
                   f"{ROUND_TRIP_LIMIT_MS} ms, of which {r['rtSlowUnexplained']} still over it for the machine's "
                   f"speed at the time (worst {r['rtSlowJudgedMaxMs']} ms); the machine ran up to {r['slowdownMax']}x "
                   f"slower than when quiet")
        self.round_trips.append(figures)
        if r["rtCount"] < least or r["rtSlowUnexplained"] > 0:
            raise Failure(figures)

    def fails_closed_without_the_operator(self, h):
        def failed(st):
            c = st["controls"]
            return (st["title"] == FAILED_TITLE and c["operator"] is None and c["status"]["text"] == FAILED_STATUS
                    and buttons_of(st) == "--C")

        s = h.wait(failed, "the fail-closed page", timeout=START)
        self.shot("fail-closed")
        self.click(s, "approve")
        time.sleep(1.5)
        s = h.report()
        if s["approves"] != 0 or not failed(s):
            raise Failure("a click on approve in a failed-closed page did something")
        if self.close(h, s)["error"] != "":
            raise Failure("closing a failed-closed page gave an error")

    def exit_revoke_gives_up_after_two_seconds(self, h):
        self.approve(h)
        h.send("end-session")  # the user logs off: the window goes without asking
        ex = h.wait_exit()
        want = "consent cleanup is not verified: teardown timed out"
        if ex["error"] != want or not ex["unverified"]:
            raise Failure(f"exit revoke reported {ex['error']!r}, want {want!r}")
        # Measured inside the program, from the window's WM_DESTROY to its
        # return.
        took = ex["teardownMs"] / 1000
        if not 1.9 <= took <= 3.0:
            raise Failure(f"the window took {took:.2f}s to go, want the 2 s revoke limit and little more")
        self.exit_revoke_seconds.append(took)

    def long_operator_name_is_shown_whole(self, h):
        def shown(st):
            c = st["controls"]
            return (st["title"] == TITLE + AWAITING[0] and c["operator"]["text"] == f"Оператор: {LONG_NAME}."
                    and c["status"]["text"] == AWAITING[1] and buttons_of(st) == "A-C")

        s = h.wait(shown, "the page with the long name", timeout=START)
        # The window checks that each of these texts fits its place whole
        # (it fails closed otherwise); the operator's row has grown past one
        # line and the rows below it moved down, nothing overlapping.
        c = s["controls"]
        op, scopes, consent = c["operator"]["rect"], c["scopes"]["rect"], c["consent"]["rect"]
        if op[1] + op[3] > scopes[1] or scopes[1] + scopes[3] > consent[1]:
            raise Failure(f"rows overlap: operator {op}, scopes {scopes}, consent {consent}")
        self.shot("long-operator")
        self.close(h, s)

    def all(self):
        self.round_trips = []
        self.exit_revoke_seconds = []
        self.lost_clicks = 0
        self.run("approve, operator connects, the close box revokes first", self.approve_then_close_while_live)
        self.run("disconnect with verified cleanup", self.disconnect_verified)
        self.run("disconnect with unverified cleanup, then Escape", self.disconnect_unverified_then_escape)
        self.run("failed approval by keyboard, automatic revoke, Enter closes", self.failed_approval_by_keyboard)
        self.run("hanging approval, the window keeps answering", self.hanging_approval_keeps_the_window_answering,
                 "--approve-hang")
        self.run("operator control missing: fails closed", self.fails_closed_without_the_operator,
                 "--refuse-control", "302")
        self.run("exit revoke gives up after 2 s", self.exit_revoke_gives_up_after_two_seconds,
                 "--disconnect-noreturn")
        self.run("the longest operator name is shown whole", self.long_operator_name_is_shown_whole,
                 "--operator", LONG_NAME)
        if self.lost_clicks:
            print(f"  {self.dpi} dpi: {self.lost_clicks} click(s) lost by the X server and repeated", flush=True)
        for figures in self.round_trips:
            print(f"  {self.dpi} dpi: {figures}", flush=True)
        if self.exit_revoke_seconds:
            print(f"  window gone after the log-off with a hanging revoke at {self.dpi} dpi: "
                  f"{self.exit_revoke_seconds[0]:.2f} s", flush=True)


def reg_add(env, key, name, kind, value):
    subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"], env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                   check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True, help="gui_host.exe")
    ap.add_argument("--shots", required=True, help="folder for the screenshots")
    ap.add_argument("--dpi", type=int, action="append", help="96, 144 (default both)")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("FAILED: no display: run under Xvfb (xvfb-run), as scripts/test does")
        return 1
    for tool in ("wine", "wineboot", "wineserver", "xdotool", "import"):
        if not shutil.which(tool):
            print(f"{tool} is missing")
            return 1
    # The window at 144 DPI is 1080 x 680 pixels and must be seen whole.
    geometry = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, timeout=WAIT)
    screen = tuple(int(v) for v in geometry.stdout.split()[:2]) if geometry.returncode == 0 else (0, 0)
    if screen[0] < 1100 or screen[1] < 720:
        print(f"the display is {screen[0]}x{screen[1]}; the window needs 1100x720 "
              "(Xvfb -screen 0 1280x1024x24, as scripts/test starts it)")
        return 1

    prefix = tempfile.mkdtemp(prefix="kovra-consent-wine.")
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    failures = []
    try:
        # The server forks into the background and keeps the streams it was
        # given: they go nowhere, so nothing waits for them to close.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot", "--init"], env=env, timeout=180, **quiet)
        # One wineserver for the whole run (each start of the test program is
        # then quick); ended with the prefix below.
        subprocess.run(["wineserver", "-p"], env=env, timeout=30, **quiet)
        # Without a window manager Wine draws the window frames itself, so the
        # caption and its close box are real and clickable.
        reg_add(env, r"HKCU\Software\Wine\X11 Driver", "Decorated", "REG_SZ", "N")
        for dpi in args.dpi or [96, 144]:
            reg_add(env, r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", str(dpi))
            d = Driver(args.host, args.shots, env, screen)
            d.dpi = dpi
            d.all()
            failures += d.failures
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=30, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print(f"passed; screenshots in {args.shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
