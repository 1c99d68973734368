#!/usr/bin/python3
"""report --html's page in a real browser: Debian's Chromium, headless, driven
by chromedriver (WebDriver on the loopback, nothing else of the network).

The journal is made by the real zemo-ctl against zemo-sim: a box of adapters
written with a profile (one of them written wrong first, then restored), one
whose firmware keeps its QZ address, one whose write is killed before its
read-back, one only read, and one whose firmware text is markup. The page is
then opened as a service manager opens it: what it shows (the rows in their
order, the differing keys in the window's words, the timeline, the journal's
record count and chain head as zemo-ctl journal verify gives them), the search
and the filter used through the keyboard and the mouse, the firmware's markup
shown as text and never run, and the page whole with scripting off, and
printed (the print media emulated) with every timeline open.

    report_browser_test.py ZEMO_CTL ZEMO_SIM OUT_DIR [--picture]

OUT_DIR keeps the page, its screenshot (report.png) and the logs. With
--picture the markup firmware is left out: the screenshot is the README's
(tools/screenshots). Exits 77 (skipped) when Chromium or chromedriver is not
installed.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from chromium_driver import BOUND, Browser, installed, wait_until
PROFILE = {"protocol": "RITENVES", "ADRRS485QZ": 234, "SPEEDRS485": 19200}
MARKUP = '<script>alert(1)</script>'


def expect(got, wanted, what):
    if got != wanted:
        raise AssertionError(f'{what}: {got!r}, not {wanted!r}')


class Fleet:
    """zemo-sim's adapters in a device folder of the test's own, zemo-ctl
    recording into a journal of the test's own."""

    def __init__(self, ctl, sim, work):
        self.ctl, self.sim, self.work = ctl, sim, work
        self.env = dict(os.environ, QZUSB_DEVICE_DIR=str(work / 'devices'),
                        ZEMO_JOURNAL=str(work / 'journal.sqlite3'))
        (work / 'devices').mkdir()
        self.sims = []

    def start(self, base, *options, count=1):
        out = open(self.work / f'sim-{base}.out', 'w+')
        process = subprocess.Popen([self.sim, '--name', base, '--count', str(count), '--state',
                                    str(self.work / f'state-{base}'), '--log', str(self.work / f'log-{base}'),
                                    *options], env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.sims.append(process)
        # It prints each link once its adapters answer.
        wait_until(lambda: len(Path(out.name).read_text().splitlines()) >= count, f'zemo-sim {base} ready')

    def run(self, *arguments, exit=0):
        done = subprocess.run([self.ctl, *arguments], env=self.env, capture_output=True, text=True, timeout=120)
        expect(done.returncode, exit, f'zemo-ctl {" ".join(arguments)}: {done.stderr}')
        return done.stdout

    def profile(self, name, settings):
        path = self.work / name
        path.write_text(json.dumps(settings))
        path.chmod(0o600)
        return str(path)

    def kill_write(self, profile, adapter, base):
        """A write killed (kill -9) after its first set command, before its
        read-back: its outcome is unknown."""
        log = self.work / f'log-{base}'
        writing = subprocess.Popen([self.ctl, 'write', profile, adapter], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: log.exists() and any(not line.endswith('=?;') for line in log.read_text().splitlines()),
                   f'{adapter} sent a set command')
        writing.send_signal(signal.SIGKILL)
        writing.wait(timeout=BOUND)

    def stop(self):
        for process in self.sims:
            process.terminate()
            process.wait(timeout=BOUND)


# Each row as the browser shows it: id, whether it is displayed, its state
# tags, its differences.
ROWS = '''return Array.from(document.querySelectorAll('#adapters > .row')).map(function (row) {
  const cells = row.children;
  return [row.id, row.getClientRects().length > 0, cells[1].innerText.trim(), cells[6].innerText.trim(),
          cells[3].textContent];
});'''


def make_journal(fleet, picture):
    fleet.start('box', '--serial', '2140301', count=3)
    fleet.start('spare', '--serial', '2140305', '--refuse', 'ADRRS485QZ')
    fleet.start('slow', '--serial', '2140306', '--delay', '100')
    if not picture:
        fleet.start('odd', '--serial', '2140500', '--firmware', MARKUP)
    profile = fleet.profile('truck-fleet.json', PROFILE)
    fleet.run('write', fleet.profile('wrong.json', {'protocol': 'КМАЗС'}), 'box-1')
    fleet.run('restore', 'box-1', '--before-last-write')
    for adapter in ['box-1', 'box-2'] + ([] if picture else ['odd-1']):
        fleet.run('write', profile, adapter)
    fleet.run('write', profile, 'spare-1', exit=3)  # its firmware keeps its QZ address
    fleet.run('read', 'box-3')
    fleet.kill_write(profile, 'slow-1', 'slow')
    return profile


def check_page(browser, page, picture):
    browser.open(page)
    rows = browser.script(ROWS)
    ids = [row[0] for row in rows]
    expect(ids, ['s2140303', 's2140305', 's2140306', 's2140301', 's2140302'] + ([] if picture else ['s2140500']),
           'the rows, what needs attention first')
    expect(browser.script('return document.title'),
           f'ZEMO adapters: 3 of {len(ids)} need attention', 'the title')
    expect(all(row[1] for row in rows), True, 'every row shown')
    spare = rows[1]
    expect(spare[2], 'differs never read back verified', 'the state of the adapter that kept its QZ address')
    expect(spare[3], 'ADRRS485QZ: profile 234, adapter 10', 'its differing key')
    box3 = rows[0][3]
    for said in ['PROTOCOL485: profile RITENVES (42), adapter', 'SPEEDRS485: profile 19200 bit/s, adapter 9600 bit/s']:
        if said not in box3:
            raise AssertionError(f'{said!r} not in {box3!r}')
    expect(rows[2][2], 'outcome unknown never read back verified', 'the state of the killed write')
    expect(rows[3][2], 'matches', 'the state of a box adapter')

    # The timeline of the adapter written wrong, restored, then written right.
    browser.click('#s2140301 summary')
    timeline = browser.script('''return Array.from(document.querySelectorAll('#s2140301 details li'))
                                 .map(function (item) { return item.getClientRects().length > 0 ? item.innerText : ''; });''')
    expect(len(timeline), 3, 'the writes in the timeline')
    for item, said in zip(timeline, ['verified; changed', 'back to before write #', 'verified; changed']):
        if said not in item:
            raise AssertionError(f'{said!r} not in the timeline item {item!r}')
    for item, said in [(timeline[2], 'PROTOCOL485 Тензо М (3) → КМАЗС (46)'),
                       (timeline[1], 'PROTOCOL485 КМАЗС (46) → Тензо М (3)')]:
        if said not in item:
            raise AssertionError(f'{said!r} not in the timeline item {item!r}')
    return rows


def check_chain(browser, verified):
    """The journal's record count and chain head, as zemo-ctl journal verify
    --json gives them."""
    chain = browser.script("return document.getElementById('chain').innerText")
    head = verified['head']
    expect(verified['holds'], True, 'the chain holds')
    said = f"{verified['records']} records, chain head {head['hash']} (record #{head['record']}), verified as this page"
    if not chain.startswith(said):
        raise AssertionError(f'{said!r} does not begin {chain!r}')


def check_filter(browser):
    shown = lambda: [row[0] for row in browser.script(ROWS) if row[1]]
    counted = lambda: browser.script("return document.getElementById('shown').textContent")
    browser.type('#filter input[name=search]', 'spare')
    wait_until(lambda: shown() == ['s2140305'], 'only the spare adapter shown after typing "spare"')
    expect(counted(), '1 of 6 shown', 'the count')
    browser.call('POST', browser.element('#filter input[name=search]') + '/clear', {})
    browser.click('#filter select[name=state]')
    browser.click('#filter option[value=unknown]')
    wait_until(lambda: shown() == ['s2140306'], 'only the killed write shown after picking "outcome unknown"')
    browser.click('#filter option[value=attention]')
    wait_until(lambda: shown() == ['s2140303', 's2140305', 's2140306'], 'those that need attention')
    browser.type('#filter input[name=search]', '2140305')
    wait_until(lambda: shown() == ['s2140305'], 'search and filter together')


def main():
    ctl, sim, out = sys.argv[1], sys.argv[2], Path(sys.argv[3]).resolve()
    picture = '--picture' in sys.argv[4:]
    if not installed():
        print('skipped: Debian\'s chromium and chromium-driver are not installed (tools/deps test)')
        return 77
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    work = Path(tempfile.mkdtemp(prefix='zemo-report-'))
    fleet = Fleet(ctl, sim, work)
    browsers = []
    try:
        profile = make_journal(fleet, picture)
        page = out / 'fleet.html'
        fleet.run('report', profile, '--html', str(page), exit=3)
        verified = json.loads(fleet.run('journal', 'verify', '--json'))
        browser = Browser(out, 'scripting')
        browsers.append(browser)
        check_page(browser, page, picture)
        check_chain(browser, verified)
        browser.script('window.scrollTo(0, 0)')
        browser.screenshot(out / 'report.png')
        if picture:
            return 0
        rows = browser.script(ROWS)
        expect(rows[-1][4], MARKUP, 'the markup firmware, as text')
        expect(browser.script('return document.scripts.length'), 1, 'the scripts of the page')
        expect(browser.alert(), None, 'an alert')
        check_filter(browser)

        # Scripting off: every row, no form.
        quiet = Browser(out, 'no-scripting', scripting=False)
        browsers.append(quiet)
        quiet.open(page)
        rows = quiet.script(ROWS)
        expect([row[1] for row in rows], [True] * 6, 'the rows shown with scripting off')
        expect(quiet.script("return document.getElementById('filter').getClientRects().length"), 0,
               'the filter with scripting off')
        quiet.screenshot(out / 'report-no-scripting.png')
        # Printed, with no script to open them: every timeline whole.
        quiet.call('POST', quiet.session + '/goog/cdp/execute',
                   {'cmd': 'Emulation.setEmulatedMedia', 'params': {'media': 'print'}})
        printed = quiet.script('''return Array.from(document.querySelectorAll('details li'))
                                  .map(function (item) { return item.getClientRects().length > 0; });''')
        expect(printed, [True] * 7, 'the timelines printed')
        quiet.screenshot(out / 'report-printed.png')
        print(f'passed: the page, its screenshots and logs are in {out}')
        return 0
    finally:
        for browser in browsers:
            browser.quit()
        fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
