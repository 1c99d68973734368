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
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_e2e  # noqa: E402
from window_e2e import (BOUND, CONFIGURED, QUERIES, SAVED_AFTER_PRESET, STOPPED_SAVE,  # noqa: E402
                        Adapter, Failure, Processes, expect, first_window, run_scenarios, start_display, wait_until,
                        xdotool)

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


SCENARIOS = [start_up_read, preset_picked_and_saved, console_command, invalid_address_box, no_transport_library,
             installed_and_started]


def main():
    if len(sys.argv) not in (5, 6) or 'WINEPREFIX' not in os.environ:
        sys.exit(__doc__)
    run = Run(Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4],
              Path(sys.argv[5]) if len(sys.argv) == 6 else None)
    return run_scenarios(run, SCENARIOS, 'e2e under Wine')


if __name__ == '__main__':
    sys.exit(main())
