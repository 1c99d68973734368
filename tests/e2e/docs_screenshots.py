#!/usr/bin/python3
"""The pictures of README.md and docs/, taken of the real zemo-conf as it is.

The end-to-end driver's display, session bus and scenarios (window_e2e.py),
against zemo-sim with its defaults (serial number 2140117, firmware ZEMO-2.14),
each scenario's picture checked by what the window shows before it is taken:

    /usr/bin/python3 tests/e2e/docs_screenshots.py BUILD_DIR DOCS_DIR

They land in BUILD_DIR/screenshots/ with the logs, and are copied into
DOCS_DIR only when every scenario passed.
"""
import shutil
import sys
import tempfile
from pathlib import Path

import window_e2e as e2e
from window_e2e import expect, wait_until, xdotool

# The window's pictures, each taken by the scenario named after it;
# invalid-address and no-library are the end-to-end scenarios' own.
PICTURES = ['screenshot', 'protocol-menu', 'save-and-console', 'invalid-address', 'no-library']


class Shots(e2e.Run):
    """The end-to-end run, its pictures and logs in a folder of their own."""

    def __init__(self, build):
        self.build = build.resolve()
        self.out = self.build / 'screenshots'
        shutil.rmtree(self.out, ignore_errors=True)
        (self.out / 'logs').mkdir(parents=True)
        self.processes = e2e.Processes(self.out / 'logs')
        self.runtime = Path(tempfile.mkdtemp(prefix='zemo-shots-'))


def read_at_start_up(scenario):
    adapter = scenario.adapter()
    window = scenario.window()
    window.window_id('ZEMO Conf')
    adapter.take(19, 'the start-up read')
    expect(window.values(['pSn', 'pFw']), {'pSn': '2140117', 'pFw': 'ZEMO-2.14'}, 'what the window shows')
    return adapter, window


def open_weighing_terminals(window):
    """The protocol menu opened by its button, and its weighing terminals by
    the keys; the menus' X windows."""
    window.click('BitBtn2')
    wait_until(lambda: window.showing(2), 'protocol menu on screen')
    xdotool('key', 'Down', 'Right')
    return wait_until(lambda: window.showing(3), 'weighing terminals sub-menu on screen')


def screenshot(scenario):
    _, window = read_at_start_up(scenario)
    window.shoot('screenshot')


def protocol_menu(scenario):
    _, window = read_at_start_up(scenario)
    menus = open_weighing_terminals(window)
    window.shoot('protocol-menu', *(window.geometry(w) for w in menus))


def save_and_console(scenario):
    """CAS 5010A picked from the menu, saved, and a console command answered."""
    adapter, window = read_at_start_up(scenario)
    open_weighing_terminals(window)
    xdotool('key', *['Down'] * 7, 'Return')  # the eighth weighing terminal
    wait_until(lambda: window.value('edProtocol') == 'CAS 5010A', 'protocol name "CAS 5010A"')
    window.click('Button1')
    adapter.take(38, 'the Save')
    wait_until(lambda: window.console_lines()[-1:] == ['Ready'], '"Ready" on the console')
    window.click('REDbg', at=(12, 10))  # on the first line
    xdotool('type', '--clearmodifiers', 'SNUMBER=?;')
    xdotool('key', '--clearmodifiers', 'Return')
    wait_until(lambda: window.console_lines()[-1:] == ['#SNUMBER=2140117;'], 'the answer on the console')
    window.shoot('save-and-console')


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, docs = Path(sys.argv[1]), Path(sys.argv[2])
    run = Shots(build)
    scenarios = [screenshot, protocol_menu, save_and_console, e2e.invalid_address_stops_the_save_with_a_box,
                 e2e.no_transport_library_says_so]
    status = e2e.run_scenarios(run, scenarios, 'screenshots')
    if status == 0:
        for name in PICTURES:
            shutil.copyfile(run.out / f'{name}.png', docs / f'{name}.png')
        print(f'{len(PICTURES)} pictures copied into {docs}')
    return status


if __name__ == '__main__':
    sys.exit(main())
