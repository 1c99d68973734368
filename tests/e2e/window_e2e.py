#!/usr/bin/python3
"""End to end: the real zemo-conf in a real X window, used as a technician uses it.

Xvfb (on a free display it picks itself), Qt's xcb platform, the real
zemo-conf, libQZUSB.so and zemo-sim. The window is driven with xdotool: mouse
clicks at the controls, keys in the protocol menu, the edits and the console.
What it shows is read through its accessibility interface (AT-SPI on a private
session bus), the way assistive technology reads it; what reached the adapter
is judged by the simulator's command log. Every wait polls for a condition
with an upper bound. Every process started is stopped at the end, whatever
happens.

    /usr/bin/python3 tests/e2e/window_e2e.py BUILD_DIR

Screenshots and the processes' output land in BUILD_DIR/e2e/. The last line
says "N passed, M failed".
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

# A bound against a hang, never an expectation of speed.
BOUND = 20.0
# The same for a sequence against an adapter that does not answer: each of
# its exchanges waits for the transport's time-out.
SILENT_BOUND = 90.0

NO_ANSWER = 'Адаптер не отвечает'

QUERIES = [
    'SNUMBER=?;', 'FWVERSION=?;', 'SPEEDRS485=?;', 'SPEEDRS485QZ=?;', 'SPEEDRS232=?;', 'PARITYRS485=?;',
    'PARITYRS232=?;', 'PARITYRS485QZ=?;', 'STOPRS485=?;', 'STOPRS232=?;', 'STOPRS485QZ=?;',
    'POLLPERIODRS232=?;', 'POLLPERIODRS485=?;', 'ACTIVEPORT=?;', 'ADRRS485=?;', 'ADRRS232=?;',
    'ADRRS485QZ=?;', 'FIXWEIGHTIB=?;', 'PROTOCOL485=?;']

# An adapter configured unlike the simulator's defaults and the window's start
# state, with a Cyrillic firmware text in Windows-1251 ("Вер 2.1").
CONFIGURED = [
    b'--serial', b'4000000000', b'--firmware', b'\xc2\xe5\xf0 2.1', b'--set', b'SPEEDRS485=19200',
    b'--set', b'SPEEDRS485QZ=115200', b'--set', b'SPEEDRS232=4800', b'--set', b'PARITYRS485=2',
    b'--set', b'PARITYRS485QZ=1', b'--set', b'STOPRS485=1', b'--set', b'POLLPERIODRS485=5000',
    b'--set', b'ACTIVEPORT=0', b'--set', b'ADRRS485=12', b'--set', b'ADRRS485QZ=234',
    b'--set', b'FIXWEIGHTIB=1', b'--set', b'PROTOCOL485=8']

# What a Save sends for that adapter once "Тензо М" has been picked and the
# QZ address set to 77.
SAVED_AFTER_PRESET = [
    'SPEEDRS485=9600;', 'SPEEDRS485QZ=115200;', 'SPEEDRS232=9600;', 'PARITYRS485=0;', 'PARITYRS232=0;',
    'PARITYRS485QZ=0;', 'STOPRS485=0;', 'STOPRS232=0;', 'STOPRS485QZ=0;', 'POLLPERIODRS485=5000;',
    'POLLPERIODRS232=5000;', 'ACTIVEPORT=0;', 'ADRRS485=12;', 'ADRRS232=12;', 'ADRRS485QZ=77;',
    'PROTOCOL485=3;', 'PROTOCOL232=3;', 'FIXWEIGHTIB=1;', 'SAVECFG=1;']

# The Save stopped by the address "abc" in edAdr485, on an adapter with the
# simulator's defaults: the settings before the address go out.
STOPPED_SAVE = [
    'SPEEDRS485=9600;', 'SPEEDRS485QZ=9600;', 'SPEEDRS232=9600;', 'PARITYRS485=0;', 'PARITYRS232=0;',
    'PARITYRS485QZ=0;', 'STOPRS485=0;', 'STOPRS232=0;', 'STOPRS485QZ=0;', 'POLLPERIODRS485=1000;',
    'POLLPERIODRS232=1000;', 'ACTIVEPORT=1;']

# What the window shows for that adapter (radio groups as the index checked).
CONFIGURED_SHOWN = {
    'pSn': '4000000000', 'pFw': 'Вер 2.1', 'cbSpeedExt': '19200', 'cbSpeedQz': '115200',
    'rgParity485': 2, 'rgParityQz': 1, 'rgStop485': 1, 'rgStopQz': 0, 'sePeriod': '5', 'rgExtInt': 0,
    'edAdr485': '12', 'edAdrQz': '234', 'cbFixIB': True, 'edProtocol': 'CAS 5010A'}

# Where each control sits in the accessibility tree: the group box holding it
# (None: the window itself), its role, and its name or its place among the
# siblings of that role, in the form's order. Qt 6.4 exposes no object names.
EXTERNAL, QZ = 'Внешний интерфейс', 'Интерфейс к QZ'
CONTROLS = {
    'pSn': (None, 'label', 1), 'pFw': (None, 'label', 3), 'edProtocol': (None, 'text', 0),
    'REDbg': (None, 'text', 1), 'Button1': (None, 'push button', 'Сохранить'), 'BitBtn2': (None, 'push button', ''),
    'cbSpeedExt': (EXTERNAL, 'combo box', 0), 'rgStop485': (EXTERNAL, 'panel', 0),
    'rgParity485': (EXTERNAL, 'panel', 1), 'sePeriod': (EXTERNAL, 'spin button', 0),
    'rgExtInt': (EXTERNAL, 'panel', 2), 'edAdr485': (EXTERNAL, 'text', 0), 'cbFixIB': (EXTERNAL, 'check box', 0),
    'cbSpeedQz': (QZ, 'combo box', 0), 'rgParityQz': (QZ, 'panel', 0), 'rgStopQz': (QZ, 'panel', 1),
    'edAdrQz': (QZ, 'text', 0)}

# The centre of "Сохранить" in the window, from the form: a window held by a
# read answers no accessibility question until the read is over.
SAVE_CENTRE = (17 + 75 // 2, 365 + 25 // 2)

Atspi = None  # bound once the session bus is up


class Failure(Exception):
    pass


class Stopped(BaseException):
    """A signal to stop: not a scenario's failure, it ends the run."""


def wait_until(condition, what, bound=BOUND):
    """Polls condition() until it returns something true; fails after bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f'no {what} within {bound:.0f} s')
        time.sleep(0.05)


def expect(actual, expected, what):
    if actual != expected:
        raise Failure(f'{what}: expected {expected!r}, got {actual!r}')


def read_line(fd, what):
    """One line a child writes on the pipe fd, within the bound."""
    text, deadline = b'', time.monotonic() + BOUND
    while b'\n' not in text:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure(f'no {what} within {BOUND:.0f} s')
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure(f'no {what}: the pipe closed')
        text += chunk
    return text.split(b'\n', 1)[0].decode()


class Processes:
    """Every process the run starts, each leading a process group of its own,
    so that whatever it started in turn is stopped with it."""

    def __init__(self, logs):
        self.logs = logs
        self.running = []

    def start(self, name, argv, **options):
        log = open(self.logs / f'{name}.log', 'ab')
        options.setdefault('stdout', log)
        process = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL, stderr=log, **options)
        log.close()
        self.running.append(process)
        return process

    def stop(self, process):
        if process in self.running:
            self.running.remove(process)
        signal_group(process, signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            signal_group(process, signal.SIGKILL)
            process.wait(5)
        signal_group(process, signal.SIGKILL)  # whatever of its group outlived it

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def signal_group(process, sig):
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass


def xdotool(*arguments, what=None):
    """Runs xdotool within the bound; its output, empty when it failed."""
    try:
        return subprocess.run(['xdotool', *map(str, arguments)], capture_output=True, text=True,
                              timeout=BOUND).stdout
    except subprocess.TimeoutExpired:
        raise Failure(f'no {what or "answer from xdotool " + arguments[0]} within {BOUND:.0f} s') from None


def first_window(search, what, bound=BOUND):
    """The first X window that xdotool search finds with these criteria, polled
    within the bound: a window closing during a search makes xdotool fail
    (BadWindow) with no output, so a search is retried, never trusted once."""
    return wait_until(lambda: xdotool('search', *search).split(), what, bound)[0]


def start_display(processes):
    """Xvfb on a display it picks itself, which DISPLAY then names."""
    read_end, write_end = os.pipe()
    processes.start('Xvfb', ['Xvfb', '-displayfd', str(write_end), '-nolisten', 'tcp', '-screen', '0', '1024x768x24'],
                    pass_fds=(write_end,))
    os.close(write_end)
    os.environ['DISPLAY'] = ':' + read_line(read_end, 'display from Xvfb')
    os.close(read_end)


def shoot_screen(path, *areas):
    """A screenshot of the screen area covering every (x, y, width, height) given."""
    left, top = min(a[0] for a in areas), min(a[1] for a in areas)
    right, bottom = max(a[0] + a[2] for a in areas), max(a[1] + a[3] for a in areas)
    subprocess.run(['import', '-window', 'root', '-crop', f'{right - left}x{bottom - top}+{left}+{top}',
                    '+repage', str(path)], check=True, timeout=BOUND)


class Run:
    """The display, the session bus with its accessibility bus, and the build."""

    def __init__(self, build):
        self.build = build.resolve()
        self.out = self.build / 'e2e'
        shutil.rmtree(self.out, ignore_errors=True)
        (self.out / 'logs').mkdir(parents=True)
        self.processes = Processes(self.out / 'logs')
        self.runtime = Path(tempfile.mkdtemp(prefix='zemo-e2e-'))

    def start(self):
        global Atspi
        start_display(self.processes)
        read_end, write_end = os.pipe()
        self.processes.start('dbus', ['dbus-daemon', '--session', '--nofork', f'--print-address={write_end}'],
                             pass_fds=(write_end,))
        os.close(write_end)
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = read_line(read_end, 'address from the session bus')
        os.close(read_end)
        os.environ['XDG_RUNTIME_DIR'] = str(self.runtime)
        # The windows journal their reads and Saves in the run's folder, not the user's journal.
        os.environ['ZEMO_JOURNAL'] = str(self.runtime / 'journal.sqlite3')
        for variable in ('AT_SPI_BUS_ADDRESS', 'LD_LIBRARY_PATH', 'QT_QPA_PLATFORM'):
            os.environ.pop(variable, None)

        import gi
        gi.require_version('Atspi', '2.0')
        from gi.repository import Atspi as atspi
        Atspi = atspi
        # The accessibility bus comes up on this first question; a Qt
        # application started later finds it there and joins it.
        Atspi.get_desktop(0).get_child_count()

    def stop(self):
        self.processes.stop_all()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def scenario(self, name):
        return Scenario(self, name)

    def shoot(self, name, *areas):
        shoot_screen(self.out / f'{name}.png', *areas)


class Adapter:
    """zemo-sim playing one adapter in a device directory, logging every command."""

    def __init__(self, run, devices, arguments=(), sim=None, files=None):
        """files: the folder of its log and state, by default the device directory's parent."""
        files = files or devices.parent
        self.log, self.state = files / 'commands.log', files / 'sim-state'
        self.taken = 0
        read_end, write_end = os.pipe()
        env = dict(os.environ, QZUSB_DEVICE_DIR=str(devices))
        self.process = run.processes.start(
            'zemo-sim', [sim or run.build / 'bin/zemo-sim', '--state', self.state, '--log', self.log, *arguments],
            env=env, stdout=write_end)
        os.close(write_end)
        try:
            read_line(read_end, 'link from zemo-sim')  # printed once the adapter answers
        finally:
            os.close(read_end)

    def commands(self):
        return self.log.read_text(encoding='latin-1').splitlines() if self.log.exists() else []

    def take(self, count, what):
        """The next count commands, once they have all arrived and no more follow."""
        wait_until(lambda: len(self.commands()) >= self.taken + count, f'{count} commands for {what}')
        quiet_until = time.monotonic() + 0.3  # the wire stays quiet after them
        while time.monotonic() < quiet_until and len(self.commands()) == self.taken + count:
            time.sleep(0.05)
        fresh = self.commands()[self.taken:]
        self.taken += len(fresh)
        expect(len(fresh), count, f'commands for {what}')
        return fresh

    def saved(self):
        return self.state.read_text(encoding='latin-1').splitlines() if self.state.exists() else []


class Window:
    """zemo-conf on the X display: found on screen by xdotool, read through AT-SPI."""

    def __init__(self, run, devices, program=None):
        self.run = run
        env = dict(os.environ, QZUSB_DEVICE_DIR=str(devices), QT_QPA_PLATFORM='xcb',
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1')
        self.process = run.processes.start('zemo-conf', [program or run.build / 'bin/zemo-conf'], env=env)
        self.app = None

    def window_id(self, title):
        """The X window of this process titled title, once it is mapped."""
        return int(first_window(self.search(title), f'window "{title}" on screen'))

    def mapped(self, title=''):
        """The X windows of this process on screen titled title, or any."""
        return [int(w) for w in xdotool('search', *self.search(title)).split()]

    def showing(self, count):
        """The X windows of this process on screen, when there are count of them (menus are windows too)."""
        shown = self.mapped()
        return shown if len(shown) == count else None

    def search(self, title):
        return ['--all', '--onlyvisible', '--pid', self.process.pid, '--name', f'^{title}$' if title else '']

    def geometry(self, window):
        shell = dict(line.split('=') for line in xdotool('getwindowgeometry', '--shell', window).split())
        return int(shell['X']), int(shell['Y']), int(shell['WIDTH']), int(shell['HEIGHT'])

    def application(self):
        if self.app is None:
            def find():
                desktop = Atspi.get_desktop(0)
                for i in range(desktop.get_child_count()):
                    app = desktop.get_child_at_index(i)
                    if app is not None and app.get_process_id() == self.process.pid:
                        return app
            self.app = wait_until(find, 'zemo-conf on the accessibility bus')
            self.app.set_cache_mask(Atspi.Cache.NONE)  # every question reaches the window
        return self.app

    def top_level(self, name):
        """The window or box named name, as assistive technology sees it; None while there is none."""
        return next((c for c in children(self.application()) if c.get_name() == name and showing(c)), None)

    def control(self, name):
        group, role, which = CONTROLS[name]
        parent = self.top_level('ZEMO Conf')
        if parent is None:
            raise Failure('the main window is not on the accessibility bus')
        if group is not None:
            parent = next((c for c in children(parent) if c.get_role_name() == 'panel' and c.get_name() == group),
                          None)
        candidates = [c for c in children(parent) if c.get_role_name() == role] if parent else []
        if isinstance(which, str):
            candidates = [c for c in candidates if c.get_name() == which]
            which = 0
        if which >= len(candidates):
            raise Failure(f'{name} ({role} in {group or "the window"}) is not in the accessibility tree')
        return candidates[which]

    def value(self, name):
        control = self.control(name)
        role = control.get_role_name()
        if role in ('text', 'spin button'):
            return Atspi.Text.get_text(control, 0, -1)
        if role == 'check box':
            return control.get_state_set().contains(Atspi.StateType.CHECKED)
        if role == 'panel':  # a radio group: the index of the button checked
            buttons = [c for c in children(control) if c.get_role_name() == 'radio button']
            return next((i for i, b in enumerate(buttons) if b.get_state_set().contains(Atspi.StateType.CHECKED)), -1)
        return control.get_name()

    def values(self, names):
        return {name: self.value(name) for name in names}

    def enabled(self, name):
        return self.control(name).get_state_set().contains(Atspi.StateType.ENABLED)

    def console_lines(self):
        lines = self.value('REDbg').split('\n')
        return lines[:-1]  # the empty paragraph after the last line break

    def click(self, name, at=None):
        """A left click at the control's centre, or at an (x, y) offset into it."""
        x, y, width, height = extents(self.control(name))
        dx, dy = at or (width // 2, height // 2)
        xdotool('mousemove', '--sync', x + dx, y + dy, 'click', '1')

    def type_into(self, name, text):
        """Clicks into an edit, selects what it holds and types text over it."""
        self.click(name)
        xdotool('key', '--clearmodifiers', 'ctrl+a')
        xdotool('type', '--clearmodifiers', text)
        wait_until(lambda: self.value(name) == text, f'"{text}" in {name}')

    def shoot(self, name, *extra):
        self.run.shoot(name, self.geometry(self.window_id('ZEMO Conf')), *extra)


def children(accessible):
    return [c for c in (accessible.get_child_at_index(i) for i in range(accessible.get_child_count())) if c]


def showing(accessible):
    return accessible.get_state_set().contains(Atspi.StateType.SHOWING)


def extents(accessible):
    box = accessible.get_extents(Atspi.CoordType.SCREEN)
    return box.x, box.y, box.width, box.height


def texts(accessible):
    """The names of the labels under accessible: what a box says."""
    found = []
    for child in children(accessible):
        if child.get_role_name() == 'label':
            found.append(child.get_name())
        found += texts(child)
    return found


class Scenario:
    """A device directory and what a scenario starts in it."""

    def __init__(self, run, name):
        self.run = run
        self.dir = Path(tempfile.mkdtemp(prefix=f'{name}-', dir=run.runtime))
        self.devices = self.dir / 'devices'
        self.devices.mkdir(mode=0o700)

    def adapter(self, arguments=()):
        return Adapter(self.run, self.devices, arguments)

    def window(self, program=None):
        return Window(self.run, self.devices, program)


def start_up_read_shows_the_configuration(scenario):
    adapter = scenario.adapter(CONFIGURED)
    window = scenario.window()
    window.window_id('ZEMO Conf')
    expect(adapter.take(19, 'the start-up read'), QUERIES, 'the start-up read')
    expect(window.values(CONFIGURED_SHOWN), CONFIGURED_SHOWN, 'what the window shows')
    expect([window.enabled(c) for c in ('sePeriod', 'edAdr485', 'edAdrQz', 'edProtocol')],
           [False, False, True, False], 'enabled: sePeriod, edAdr485, edAdrQz, edProtocol')
    window.shoot('start-up-read')


def protocol_picked_by_keyboard_and_saved(scenario):
    adapter = scenario.adapter(CONFIGURED)
    window = scenario.window()
    window.window_id('ZEMO Conf')
    adapter.take(19, 'the start-up read')

    # The list button opens the protocol menu at the pointer; the keys open
    # the weighing terminals and pick the first, "Тензо М".
    window.click('BitBtn2')
    wait_until(lambda: window.showing(2), 'protocol menu on screen')
    xdotool('key', 'Down', 'Right')
    menus = wait_until(lambda: window.showing(3), 'weighing terminals sub-menu on screen')
    window.shoot('protocol-menu', *(window.geometry(w) for w in menus))
    xdotool('key', 'Return')
    wait_until(lambda: window.value('edProtocol') == 'Тензо М', 'protocol name "Тензо М"')
    window.type_into('edAdrQz', '77')

    window.click('Button1')
    expect(adapter.take(38, 'the Save'), SAVED_AFTER_PRESET + QUERIES, 'the Save')
    wait_until(lambda: window.console_lines()[-1:] == ['Ready'], '"Ready" on the console')
    expect(window.console_lines(), ['', 'Запись', 'Чтение', 'Ready'], 'console lines')
    expect(window.values(['edProtocol', 'edAdrQz', 'cbSpeedExt']),
           {'edProtocol': 'Tenzo-M', 'edAdrQz': '77', 'cbSpeedExt': '9600'}, 'what the window shows after the Save')
    saved = adapter.saved()
    if not any(line.endswith(' ADRRS485QZ=77') for line in saved):
        raise Failure(f'the adapter saved no ADRRS485QZ=77: {saved!r}')
    window.shoot('saved')


def console_command_is_answered(scenario):
    adapter = scenario.adapter(CONFIGURED)
    window = scenario.window()
    window.window_id('ZEMO Conf')
    adapter.take(19, 'the start-up read')
    window.click('REDbg', at=(12, 10))  # on the first line
    xdotool('type', '--clearmodifiers', 'SNUMBER=?;')
    wait_until(lambda: window.value('REDbg').rstrip('\n') == 'SNUMBER=?;', 'the command typed on the console')
    xdotool('key', '--clearmodifiers', 'Return')
    expect(adapter.take(1, 'the console command'), ['SNUMBER=?;'], 'what the console sent')
    wait_until(lambda: window.console_lines()[-1:] == ['#SNUMBER=4000000000;'], 'the answer on the console')
    expect(window.console_lines(), ['SNUMBER=?;', '', '#SNUMBER=4000000000;'], 'console lines')
    # Three times more, the caret high up on the first lines: the console
    # outgrows its box, and each answer still comes into view.
    for sent in range(2, 5):
        xdotool('key', '--clearmodifiers', 'Return')
        adapter.take(1, f'console command {sent}')
        wait_until(lambda: window.console_lines().count('#SNUMBER=4000000000;') == sent, f'answer {sent} on the console')
    console = window.control('REDbg')
    text = window.value('REDbg')
    answer = text.rindex('#SNUMBER=4000000000;')
    _, top, _, height = extents(console)

    def answer_in_view():
        box = Atspi.Text.get_range_extents(console, answer, answer + 20, Atspi.CoordType.SCREEN)
        return box.height > 0 and box.y >= top and box.y + box.height <= top + height
    wait_until(answer_in_view, 'the last answer in view on the console')
    window.shoot('console')


def silent_adapter_at_start_up_is_said_after_the_window_is_drawn(scenario):
    adapter = scenario.adapter(['--silent'])
    window = scenario.window()
    # The window is on screen, drawn (a picture of many colours, not the
    # blank of a window mapped and not yet painted), while its read is still
    # waiting for answers: the picture first, then the queries counted.
    def drawn():
        window.shoot('silent-start-up')
        colours = subprocess.run(['identify', '-format', '%k', str(scenario.run.out / 'silent-start-up.png')],
                                 capture_output=True, text=True, timeout=BOUND).stdout
        return int(colours or 0) >= 8
    wait_until(drawn, 'the window drawn on screen')
    queries_by_then = len(adapter.commands())
    if queries_by_then >= len(QUERIES):
        raise Failure(f'the window was drawn only after the read: {queries_by_then} queries by then')
    expect(adapter.take(19, 'the start-up read'), QUERIES, 'the start-up read')
    wait_until(lambda: window.console_lines() == ['', NO_ANSWER], 'the adapter said not to answer', SILENT_BOUND)
    expect(window.value('pFw'), '', 'the firmware panel')


def save_with_the_adapter_unplugged_says_so(scenario):
    adapter = scenario.adapter(CONFIGURED)
    window = scenario.window()
    window.window_id('ZEMO Conf')
    adapter.take(19, 'the start-up read')
    scenario.run.processes.stop(adapter.process)  # unplugged
    window.click('Button1')
    wait_until(lambda: window.console_lines()[-1:] == [NO_ANSWER], 'the Save ending on the console', SILENT_BOUND)
    expect(window.console_lines(), ['', 'Запись', 'Чтение', NO_ANSWER], 'console lines')
    expect(window.value('pSn'), '4000000000', 'SN kept from the read')
    window.shoot('save-unplugged')


def invalid_address_stops_the_save_with_a_box(scenario):
    adapter = scenario.adapter()  # the simulator's defaults: protocol 3, whose address can be edited
    window = scenario.window()
    window.window_id('ZEMO Conf')
    adapter.take(19, 'the start-up read')
    window.type_into('edAdr485', 'abc')
    window.click('Button1')

    box_window = window.window_id('ZEMO')
    box = wait_until(lambda: window.top_level('ZEMO'), 'error box on the accessibility bus')
    expect(texts(box), ["'abc' is not a valid integer value."], 'what the error box says')
    expect(adapter.take(12, 'the stopped Save'), STOPPED_SAVE, 'the stopped Save')
    window.shoot('invalid-address', window.geometry(box_window))

    xdotool('windowfocus', '--sync', box_window)
    xdotool('key', '--clearmodifiers', 'Return')
    wait_until(lambda: not window.mapped('ZEMO'), 'error box closed by Return')
    expect(adapter.take(0, 'after the box'), [], 'commands after the box')
    expect(adapter.saved(), [], 'what the adapter saved')
    expect(window.console_lines(), ['', 'Запись'], 'console lines')


def adapter_attached_after_start_up_is_read(scenario):
    window = scenario.window()
    window.window_id('ZEMO Conf')
    expect(window.value('pSn'), '0', 'SN before an adapter is attached')
    adapter = scenario.adapter(CONFIGURED)
    wait_until(lambda: window.value('pSn') == '4000000000', 'SN of the adapter attached')
    expect(adapter.take(19, 'the read on attachment'), QUERIES, 'the read on attachment')
    expect(window.values(CONFIGURED_SHOWN), CONFIGURED_SHOWN, 'what the window shows')
    window.shoot('attached-later')


def click_during_a_failed_read_is_not_carried_out(scenario):
    adapter = scenario.adapter(['--delay', '600'])  # every answer later than the time-out
    saved_before = adapter.saved()
    window = scenario.window()
    x, y, _, _ = window.geometry(window.window_id('ZEMO Conf'))
    # About a second after the window appears, while the read waits.
    wait_until(lambda: len(adapter.commands()) >= 2, 'the start-up read under way')
    # No --sync: it waits for a motion, and the pointer may be there already,
    # left by an earlier scenario's click; the server takes the move first.
    xdotool('mousemove', x + SAVE_CENTRE[0], y + SAVE_CENTRE[1], 'click', '1')
    if len(adapter.commands()) >= len(QUERIES):
        raise Failure('the click came after the read')
    wait_until(lambda: len(adapter.commands()) >= len(QUERIES), 'the start-up read', SILENT_BOUND)

    # A console command typed once the window takes input again: what the
    # click would have done comes before it.
    def console_command_sent():
        window.click('REDbg', at=(12, 10))
        xdotool('key', '--clearmodifiers', 'ctrl+a')
        xdotool('type', '--clearmodifiers', 'SNUMBER=?;')
        xdotool('key', '--clearmodifiers', 'Return')
        try:
            return wait_until(lambda: 'SNUMBER=?;' in adapter.commands()[len(QUERIES):], 'the console command', 3)
        except Failure:
            return False  # typed while the read still held the window
    wait_until(console_command_sent, 'a console command after the read', SILENT_BOUND)
    after = adapter.commands()[len(QUERIES):]
    expect([c for c in after if re.fullmatch(r'[A-Z0-9]+=[0-9]+;', c)], [], 'set commands after the read')
    expect(adapter.saved(), saved_before, 'what the adapter saved')
    window.shoot('click-during-read')


def no_transport_library_says_so(scenario):
    installed = subprocess.run(['/sbin/ldconfig', '-p'], capture_output=True, text=True).stdout
    if 'libQZUSB.so' in installed:
        return 'skipped: a libQZUSB.so is installed system-wide, so the look-up cannot come out empty'
    alone = scenario.dir / 'alone'
    alone.mkdir()
    program = shutil.copy2(scenario.run.build / 'bin/zemo-conf', alone)  # no libQZUSB.so beside it
    window = scenario.window(program)
    title = 'Velotrax Firmware Loader'
    box_window = window.window_id(title)
    box = wait_until(lambda: window.top_level(title), 'box on the accessibility bus')
    expect(texts(box), ['Драйвер устройств WQ не установлен.'], 'what the box says')
    scenario.run.shoot('no-library', window.geometry(box_window))
    xdotool('windowfocus', '--sync', box_window)
    xdotool('key', '--clearmodifiers', 'Return')
    window.window_id('ZEMO Conf')  # the window stays once the box is closed
    expect(window.value('pSn'), '0', 'SN with no library')


SCENARIOS = [
    start_up_read_shows_the_configuration,
    protocol_picked_by_keyboard_and_saved,
    console_command_is_answered,
    silent_adapter_at_start_up_is_said_after_the_window_is_drawn,
    save_with_the_adapter_unplugged_says_so,
    invalid_address_stops_the_save_with_a_box,
    adapter_attached_after_start_up_is_read,
    click_during_a_failed_read_is_not_carried_out,
    no_transport_library_says_so,
]


def run_scenarios(run, scenarios, label):
    """Runs each scenario on run (its display started first, everything
    stopped last); prints PASS, FAIL or SKIP for each and a screenshot of
    the screen for each failure. Returns the exit status."""
    # A stop by signal runs the clean-up below as any failure does.
    def stopped(number, frame):
        raise Stopped(signal.Signals(number).name)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, stopped)
    passed = failed = skipped = 0
    try:
        run.start()
        for scenario in scenarios:
            name = scenario.__name__
            started = time.monotonic()
            processes_before = len(run.processes.running)
            try:
                outcome = scenario(run.scenario(name))
                if outcome:
                    skipped += 1
                    print(f'SKIP {name}: {outcome}', flush=True)
                else:
                    passed += 1
                    print(f'PASS {name} ({time.monotonic() - started:.1f} s)', flush=True)
            except Exception as error:  # Failure, a timeout, or a fault of the driver itself
                failed += 1
                print(f'FAIL {name}: {error}', flush=True)
                if not isinstance(error, Failure):
                    traceback.print_exc(file=sys.stdout)
                for process in run.processes.running[processes_before:]:
                    if process.poll() is not None:
                        print(f'     ({Path(process.args[-1]).name} had ended, status {process.returncode})')
                try:
                    run.shoot(f'{name}-failed', (0, 0, 1024, 768))
                except Exception as shot:  # the failure above is what counts
                    print(f'     (no screenshot: {shot})')
            finally:
                for process in run.processes.running[processes_before:]:
                    run.processes.stop(process)
    except Stopped as stop:
        failed += 1
        print(f'FAIL stopped by {stop}', flush=True)
    except Exception as error:
        failed += 1
        print(f'FAIL setting up: {error}', flush=True)
    finally:
        run.stop()
    print(f'Screenshots and logs: {run.out}')
    print(f'{label}: {passed} passed, {failed} failed' + (f', {skipped} skipped' if skipped else ''))
    return 1 if failed else 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    return run_scenarios(Run(Path(sys.argv[1])), SCENARIOS, 'e2e')


if __name__ == '__main__':
    sys.exit(main())
