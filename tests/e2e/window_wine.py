#!/usr/bin/python3
"""End to end under Wine: the Windows ZEMO.exe and our QZUSB.dll against zemo-sim.

ZEMO.exe runs under wine64 on Xvfb (a free display it picks itself) and
reaches zemo-sim through a COM port that the Wine prefix maps to the link
zemo-sim makes (DEVICE_DIR/zemo-wine-1). Wine offers no accessibility tree:
the window is driven with xdotool at the controls' places in the form, and
judged by the simulator's command log and saved settings, and by screenshots.
Every wait polls for a condition with an upper bound; every process started
is stopped at the end.

    WINEPREFIX=... /usr/bin/python3 tests/e2e/window_wine.py BUILD ZEMO_SIM DEVICE_DIR PORT [INSTALLER]

BUILD is the window's Windows build (BUILD/bin/ZEMO.exe beside QZUSB.dll);
the prefix's server must be running. With INSTALLER, it is also installed
silently with our QZUSB.dll, the installed program started and read, and it
is uninstalled. Screenshots and logs land in BUILD/e2e-wine/; the last line
says "N passed, M failed".
"""
import contextlib
import getpass
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_e2e  # noqa: E402
from window_e2e import (BOUND, CONFIGURED, QUERIES, SAVED_AFTER_PRESET, STOPPED_SAVE,  # noqa: E402
                        Adapter, Failure, Processes, expect, first_window, run_scenarios, start_display, wait_until,
                        xdotool)
from window_e2e import NO_ANSWER, SILENT_BOUND, shoot_screen  # noqa: E402

WINE = '/usr/lib/wine/wine64'
# The client area and the controls driven, as the form places them.
CLIENT = (575, 442)
PLACES = {'BitBtn2': (243, 74, 39, 40), 'Button1': (17, 365, 75, 25), 'REDbg': (230, 367, 337, 67),
          'edAdrQz': (344, 277, 65, 21), 'edAdr485': (32, 277, 68, 21)}
STARTING_BOUND = 3 * BOUND
MAIN, BOX, DRIVER_BOX = 'ZEMO Conf', 'ZEMO', 'Velotrax Firmware Loader'


class Run(window_e2e.Run):
    """The display and the build; stopping and screenshots as on Linux."""

    def __init__(self, build, sim, devices, port, installer):
        self.build, self.sim, self.devices, self.port = build.resolve(), sim.resolve(), devices.resolve(), port
        self.installer = installer.resolve() if installer else None
        self.out = self.build / 'e2e-wine'
        shutil.rmtree(self.out, ignore_errors=True)
        (self.out / 'logs').mkdir(parents=True)
        self.processes = Processes(self.out / 'logs')
        self.runtime = Path(tempfile.mkdtemp(prefix='zemo-wine-e2e-'))

    def start(self):
        start_display(self.processes)
        self.devices.mkdir(mode=0o700, parents=True, exist_ok=True)

    def scenario(self, name):
        return Scenario(self, name)

    def program(self, path, scenario):
        """A Windows program started under Wine; it finds the adapter on the mapped port."""
        env = dict(os.environ, QZUSB_PORTS=self.port)
        return self.processes.start(scenario, [WINE, str(path)], env=env, cwd=path.parent)


def windows_named(title):
    return [int(w) for w in xdotool('search', '--onlyvisible', '--name', f'^{title}$').split()]


def window_named(title, bound=BOUND):
    """The X window titled title, once it is on screen."""
    return int(first_window(['--onlyvisible', '--name', f'^{title}$'], f'window "{title}" on screen', bound))


def wine_windows():
    """Every window of a Wine program on screen: menus are windows too."""
    return [int(w) for w in xdotool('search', '--onlyvisible', '--classname', r'\.exe$').split()]


def geometry(window):
    shell = dict(line.split('=') for line in xdotool('getwindowgeometry', '--shell', window).split())
    return int(shell['X']), int(shell['Y']), int(shell['WIDTH']), int(shell['HEIGHT'])


class Window:
    def __init__(self, run, program, name):
        self.run = run
        # The last scenario's program has exited, but the X server may not yet
        # have taken its windows away: a search must not find them.
        wait_until(lambda: not wine_windows(), "the last program's windows gone")
        self.process = run.program(program, name)

    def main(self):
        # A bound against a program that never shows, not an expectation: a
        # Wine program's start on a machine busy with other stages is slow.
        return window_named(MAIN, STARTING_BOUND)

    def client_origin(self):
        """Where the client area starts on screen: the X window is the client
        area when a window manager would draw the frame, else frame and
        caption are in it, the caption on top."""
        x, y, width, height = geometry(self.main())
        border = max(0, (width - CLIENT[0]) // 2)
        return x + border, y + max(0, height - CLIENT[1] - border)

    def click(self, name, at=None):
        left, top = self.client_origin()
        x, y, width, height = PLACES[name]
        dx, dy = at or (width // 2, height // 2)
        xdotool('mousemove', '--sync', left + x + dx, top + y + dy, 'click', '1')

    def type_into(self, name, text):
        self.click(name)
        xdotool('key', '--clearmodifiers', 'ctrl+a')
        xdotool('type', '--clearmodifiers', '--delay', '20', text)

    def shoot(self, name, *extra):
        self.run.shoot(name, geometry(self.main()), *extra)


class Scenario:
    def __init__(self, run, name):
        self.run, self.name = run, name
        self.dir = Path(tempfile.mkdtemp(prefix=f'{name}-', dir=run.runtime))

    def adapter(self, arguments=()):
        """zemo-sim playing one adapter at the link the prefix's COM port leads to."""
        return Adapter(self.run, self.run.devices, ['--name', 'zemo-wine', *arguments], sim=self.run.sim,
                       files=self.dir)

    def window(self, program=None):
        return Window(self.run, program or self.run.build / 'bin/ZEMO.exe', self.name)


def close_box(box):
    xdotool('windowfocus', '--sync', box)
    xdotool('key', '--clearmodifiers', 'Return')


def read_at_start(scenario, arguments=CONFIGURED, program=None):
    """An adapter and the window, once the window has read the adapter."""
    adapter = scenario.adapter(arguments)
    window = scenario.window(program)
    window.main()
    expect(adapter.take(19, 'the start-up read'), QUERIES, 'the start-up read')
    return adapter, window


def start_up_read(scenario):
    _, window = read_at_start(scenario)
    window.shoot('start-up-read')


def preset_picked_and_saved(scenario):
    adapter, window = read_at_start(scenario)
    # The list button opens the protocol menu at the pointer; the keys open
    # the weighing terminals and pick the first, "Тензо М".
    window.click('BitBtn2')
    wait_until(lambda: len(wine_windows()) == 2, 'protocol menu on screen')
    xdotool('key', 'Down', 'Right')
    menus = wait_until(lambda: (lambda shown: shown if len(shown) == 3 else None)(wine_windows()),
                       'weighing terminals sub-menu on screen')
    window.shoot('protocol-menu', *(geometry(w) for w in menus))
    xdotool('key', 'Return')
    wait_until(lambda: len(wine_windows()) == 1, 'protocol menu closed')
    window.type_into('edAdrQz', '77')
    window.click('Button1')
    expect(adapter.take(38, 'the Save'), SAVED_AFTER_PRESET + QUERIES, 'the Save')
    saved = adapter.saved()
    if not any(line.endswith(' ADRRS485QZ=77') for line in saved):
        raise Failure(f'the adapter saved no ADRRS485QZ=77: {saved!r}')
    window.shoot('saved')


def console_command(scenario):
    adapter, window = read_at_start(scenario)
    window.click('REDbg', at=(12, 10))  # on the first line
    xdotool('type', '--clearmodifiers', '--delay', '20', 'SNUMBER=?;')
    xdotool('key', '--clearmodifiers', 'Return')
    expect(adapter.take(1, 'the console command'), ['SNUMBER=?;'], 'what the console sent')
    window.shoot('console')


def invalid_address_box(scenario):
    # The simulator's defaults: protocol 3, whose address can be edited.
    adapter, window = read_at_start(scenario, arguments=())
    window.type_into('edAdr485', 'abc')
    window.click('Button1')
    box = window_named(BOX)
    expect(adapter.take(12, 'the stopped Save'), STOPPED_SAVE, 'the stopped Save')
    window.shoot('invalid-address', geometry(box))
    close_box(box)
    wait_until(lambda: not windows_named(BOX), 'error box closed by Return')
    expect(adapter.take(0, 'after the box'), [], 'commands after the box')
    expect(adapter.saved(), [], 'what the adapter saved')


def no_transport_library(scenario):
    program = Path(shutil.copy2(scenario.run.build / 'bin/ZEMO.exe', scenario.dir))  # no QZUSB.dll beside it
    Window(scenario.run, program, scenario.name)
    box = window_named(DRIVER_BOX, STARTING_BOUND)
    scenario.run.shoot('no-library', geometry(box))
    close_box(box)
    window_named(MAIN)  # the window opens once the box is closed


def installed_ctl_reads(scenario, adapter, installed):
    """zemo-ctl.exe, installed beside ZEMO.exe, reads the adapter through the
    QZUSB.dll there, started from another folder."""
    env = dict(os.environ, QZUSB_PORTS=scenario.run.port, ZEMO_JOURNAL='off')
    done = subprocess.run([WINE, str(installed / 'zemo-ctl.exe'), 'read', '--json'], env=env, cwd=scenario.dir,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND * 3)
    expect(done.returncode, 0, 'the installed zemo-ctl.exe\'s exit status')
    expect(json.loads(done.stdout)['adapter'], scenario.run.port, 'the adapter the installed zemo-ctl.exe read')
    # zemo-ctl reads both sides: the window's queries and PROTOCOL232's.
    expect(adapter.take(20, 'the read of the installed zemo-ctl.exe'), [*QUERIES, 'PROTOCOL232=?;'],
           'the installed zemo-ctl.exe\'s read')


def installed_and_started(scenario):
    run = scenario.run
    if run.installer is None:
        return 'skipped: no installer given'
    installed = Path(os.environ['WINEPREFIX']) / 'drive_c/Program Files/ZEMO Conf'
    menu = Path(os.environ['WINEPREFIX']) / 'drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/ZEMO Conf'
    setup = run.processes.start('installer', [WINE, str(run.installer), '/S', '/COMDLL'])
    expect(setup.wait(BOUND * 6), 0, 'the installer\'s exit status')
    for path in (installed / 'ZEMO.exe', installed / 'zemo-ctl.exe', installed / 'QZUSB.dll',
                 installed / 'Uninstall.exe', menu / 'ZEMO Conf.lnk'):
        if not path.exists():
            raise Failure(f'the installer put no {path}')
    adapter, window = read_at_start(scenario, program=installed / 'ZEMO.exe')
    window.shoot('installed')
    run.processes.stop(window.process)
    installed_ctl_reads(scenario, adapter, installed)
    uninstall = run.processes.start('uninstaller', [WINE, str(installed / 'Uninstall.exe'), '/S'])
    uninstall.wait(BOUND)
    # The uninstaller runs on from a copy of itself.
    wait_until(lambda: not installed.exists() and not menu.exists(), 'the program and its menu entry removed',
               bound=BOUND * 3)


# The client area above Save and the console: SN, FW, the protocol and every
# setting. The console is read as text (console_lines).
FORM = (0, 0, CLIENT[0], 360)
FIRMWARE_PANEL = (243, 15, 113, 27)  # pFw: the one control a read sets whatever the adapter answers


@contextlib.contextmanager
def environment(**variables):
    """os.environ with these variables, for the programs started meanwhile."""
    before = {name: os.environ.get(name) for name in variables}
    os.environ.update(variables)
    try:
        yield
    finally:
        for name, value in before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def reporting_window(scenario):
    """The window, saying "configuration shown" on its standard output (in
    its log) once its show handler has run and it has been drawn after it."""
    with environment(ZEMO_REPORT_FIRST_FRAME='1'):
        window = scenario.window()
    log = scenario.run.out / 'logs' / f'{scenario.name}.log'
    wait_until(lambda: log.exists() and 'configuration shown' in log.read_text(errors='replace'),
               'show handler run and the window drawn', STARTING_BOUND)
    return window


def form_picture(window, name):
    """A screenshot of the window's FORM area, once no pointer hovers over it."""
    xdotool('mousemove', '--sync', 1023, 767)
    left, top = window.client_origin()
    path = window.run.out / f'{name}.png'
    shoot_screen(path, (left + FORM[0], top + FORM[1], FORM[2], FORM[3]))
    return path


def same_picture(a, b, leaving_out=None):
    """Whether two pictures of the FORM area are equal pixel for pixel, but
    for the area leaving_out (x, y, width, height) in it."""
    def pixels(path):
        raw = bytearray(subprocess.run(['convert', str(path), 'rgb:-'], capture_output=True, check=True,
                                       timeout=BOUND).stdout)
        if leaving_out:
            x, y, width, height = leaving_out
            for row in range(y, y + height):
                start = (row * FORM[2] + x) * 3
                raw[start:start + width * 3] = bytes(width * 3)
        return raw
    return pixels(a) == pixels(b)


def console_lines(window):
    """The console's lines, copied to the clipboard and read from the X
    selection that Wine offers it as (Wine has no accessibility tree). None
    while the window takes no input (a Save in progress drops the keys)."""
    window.click('REDbg', at=(12, 10))
    xdotool('key', '--clearmodifiers', 'ctrl+a', 'ctrl+c')
    copied = subprocess.run(['xclip', '-o', '-selection', 'clipboard'], capture_output=True, timeout=BOUND)
    if copied.returncode != 0:
        return None
    return copied.stdout.decode('utf-8', 'replace').replace('\r\n', '\n').split('\n')


def adapter_in(scenario, folder, arguments=CONFIGURED):
    """zemo-sim at the mapped link, its log and state in a folder of their
    own: a scenario that plugs in one adapter after another judges each by
    its own log."""
    files = scenario.dir / folder
    files.mkdir()
    return Adapter(scenario.run, scenario.run.devices, ['--name', 'zemo-wine', *arguments], sim=scenario.run.sim,
                   files=files)


def broadcast_device_change(run):
    """WM_DEVICECHANGE for the port's arrival to every top-level window, as
    Windows sends it: Wine itself sends nothing when a COM port's device
    appears. Handled by each window before the broadcaster ends."""
    # The broadcaster is built in the x86_64 tree beside the devices folder.
    broadcaster = run.devices.parent / 'bin' / 'broadcast_device_change.exe'
    if not broadcaster.exists():
        raise Failure(f'no {broadcaster}: build the x86_64 tree first')
    sent = run.processes.start('broadcast', [WINE, str(broadcaster), run.port])
    expect(sent.wait(BOUND * 2), 0, "the broadcaster's exit status")


def pictured_at_start(scenario, picture):
    """An adapter, the window that has read it at start-up, and a picture
    of the form once it shows what it read."""
    adapter = scenario.adapter(CONFIGURED)
    window = reporting_window(scenario)
    expect(adapter.take(19, 'the start-up read'), QUERIES, 'the start-up read')
    return adapter, window, form_picture(window, picture)


def hot_plug(scenario):
    run = scenario.run
    # What the window shows of this adapter once it has read it at start-up.
    adapter, window, read_at_start = pictured_at_start(scenario, 'hot-plug-read-at-start')
    run.processes.stop(window.process)
    run.processes.stop(adapter.process)
    link = run.devices / 'zemo-wine-1'
    wait_until(lambda: not link.exists() and not link.is_symlink(), 'the adapter unplugged')

    # No device behind the port: the show handler finds nothing to open.
    window = reporting_window(scenario)
    nothing = form_picture(window, 'hot-plug-nothing')
    if same_picture(nothing, read_at_start):
        raise Failure('the window shows the configuration before an adapter is plugged in')
    print('hot-plug: started with no device behind the port, nothing read', flush=True)

    adapter = adapter_in(scenario, 'plugged-in')
    broadcast_device_change(run)
    expect(adapter.take(19, 'the read on the device-change message'), QUERIES, 'the read on the message')
    wait_until(lambda: same_picture(form_picture(window, 'hot-plug-read'), read_at_start),
               'the form as a start-up read shows it')
    print('hot-plug: the device-change message read the adapter; the form shows its configuration', flush=True)

    # Loaded: another message reads nothing. A console command after it is
    # the first command the adapter gets.
    broadcast_device_change(run)
    window.click('REDbg', at=(12, 10))
    xdotool('type', '--clearmodifiers', '--delay', '20', 'SNUMBER=?;')
    xdotool('key', '--clearmodifiers', 'Return')
    expect(adapter.take(1, 'the console command'), ['SNUMBER=?;'], 'commands after the second message')
    if not same_picture(form_picture(window, 'hot-plug-second-message'), read_at_start):
        raise Failure('the form changed after the second device-change message')
    print('hot-plug: a second message read nothing; the form unchanged', flush=True)


def lost_port(scenario):
    run = scenario.run
    adapter, window, before = pictured_at_start(scenario, 'lost-port-before')
    run.processes.stop(adapter.process)  # its pseudo-terminal goes: the port's device is gone
    window.click('Button1')
    saved = ['', 'Запись', 'Чтение', NO_ANSWER]
    wait_until(lambda: console_lines(window) == saved + [''], f'console lines {saved!r}', SILENT_BOUND)
    if window.process.poll() is not None:
        raise Failure(f'ZEMO.exe ended, status {window.process.returncode}')
    if not same_picture(form_picture(window, 'lost-port-saved'), before, leaving_out=FIRMWARE_PANEL):
        raise Failure('the settings or SN changed after the Save with no answer')
    print(f'lost port: the Save ended in "{NO_ANSWER}", ZEMO.exe runs on, the form kept', flush=True)

    window.click('BitBtn2')
    wait_until(lambda: len(wine_windows()) == 2, 'protocol menu on screen')
    xdotool('key', 'Escape')
    wait_until(lambda: len(wine_windows()) == 1, 'protocol menu closed')
    # Loaded, the window takes no notice of an adapter plugged in again: the
    # new one gets nothing, and a Save still goes to the port that went.
    adapter = adapter_in(scenario, 'plugged-in-again')
    broadcast_device_change(run)
    window.click('Button1')
    saved_twice = saved + saved[1:]
    wait_until(lambda: console_lines(window) == saved_twice + [''], f'console lines {saved_twice!r}', SILENT_BOUND)
    expect(adapter.take(0, 'the message and the Save after the adapter went'), [], 'commands to the new adapter')
    window.shoot('lost-port')
    print('lost port: the protocol menu opens, a new adapter goes unnoticed as the window has its configuration, '
          'a second Save says no answer again', flush=True)


def journal_of_the_start_up_read(scenario):
    """The start-up read recorded in the default journal, the Wine user's
    %LOCALAPPDATA%\\ZEMO\\journal.sqlite3, read with the host's SQLite."""
    journal = Path(os.environ['WINEPREFIX']) / 'drive_c/users' / getpass.getuser() / 'AppData/Local/ZEMO/journal.sqlite3'
    os.environ.pop('ZEMO_JOURNAL', None)  # the default location, whatever the caller's
    since_us = int(time.time() * 1e6)

    def recorded():
        if not journal.exists():
            return None
        db = sqlite3.connect(f'{journal.as_uri()}?mode=ro', uri=True, timeout=BOUND)
        try:
            return db.execute("SELECT program, adapter, configuration FROM records WHERE kind = 'read' AND "
                              "serial = 4000000000 AND at_us >= ? ORDER BY id DESC", (since_us,)).fetchone()
        except sqlite3.OperationalError:  # made, but its schema not yet
            return None
        finally:
            db.close()

    read_at_start(scenario)
    program, adapter, configuration = wait_until(recorded, f'the start-up read recorded in {journal}')
    expect((program, adapter), ('zemo-conf', 'COM5'), 'the record\'s program and adapter')
    values = json.loads(configuration)
    expect((values['SPEEDRS485'], values['ADRRS485QZ'], values['PROTOCOL485']), (19200, 234, 8),
           'the configuration recorded')



SCENARIOS = [start_up_read, journal_of_the_start_up_read, preset_picked_and_saved, console_command,
             invalid_address_box, no_transport_library, installed_and_started, hot_plug, lost_port]


def main():
    if len(sys.argv) not in (5, 6) or 'WINEPREFIX' not in os.environ:
        sys.exit(__doc__)
    run = Run(Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4],
              Path(sys.argv[5]) if len(sys.argv) == 6 else None)
    return run_scenarios(run, SCENARIOS, 'e2e under Wine')


if __name__ == '__main__':
    sys.exit(main())
