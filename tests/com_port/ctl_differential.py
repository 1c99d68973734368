#!/usr/bin/env python3
"""zemo-ctl.exe under Wine beside the Linux zemo-ctl, the same commands against
the same zemo-sim: the Linux tool by the simulator's link, the Windows one by
the COM port the Wine prefix maps to that link. Each case runs once with each
tool, each run with a zemo-sim of its own started from the same settings, and
both must give the same exit code, the same standard output and standard
error (the adapter's name and the profile's path mapped; Windows ends its
lines with CR LF) and send the adapter the same commands (zemo-sim --log).

usage: ctl_differential.py LINUX_CTL WINDOWS_CTL SIM DEVICE_DIR PORT -- WINE...
"""
import getpass
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BOUND = 60  # seconds any one step may take
NAME = 'zemo-wine'  # the Wine prefix maps PORT to DEVICE_DIR/zemo-wine-1
CHANGED = {'protocol': 'RITENVES', 'ADRRS485QZ': 234}  # unlike the simulator's start


class Failure(Exception):
    pass


def wait_until(condition, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f'waited {bound} s for {what}')
        time.sleep(0.05)


class Sim:
    """One zemo-sim adapter linked where the COM port leads, for one run."""

    def __init__(self, setup, folder, options):
        self.log = folder / 'commands.log'
        self.log.touch()
        links = folder / 'links'
        with open(links, 'w') as out:
            self.process = subprocess.Popen(
                [setup.sim, '--name', NAME, '--state', str(folder / 'state'), '--log', str(self.log), *options],
                stdout=out, env={**os.environ, 'QZUSB_DEVICE_DIR': str(setup.devices)})
        wait_until(lambda: links.read_text() or self.process.poll() is not None, 'zemo-sim\'s link')
        if self.process.poll() is not None:
            raise Failure('zemo-sim ended at start')

    def commands(self):
        return self.log.read_bytes().decode('latin-1').splitlines()  # the adapter's 8-bit bytes

    def stop(self):
        self.process.terminate()
        self.process.wait(BOUND)


class Setup:
    def __init__(self, argv):
        split = argv.index('--')
        self.linux_ctl, self.windows_ctl, self.sim, devices, self.port = argv[1:split]
        self.wine = argv[split + 1:]
        self.devices = Path(devices)
        self.devices.mkdir(mode=0o700, parents=True, exist_ok=True)
        # In the build tree: a journal is refused in a folder that others may
        # change, or below one (as /tmp).
        self.folder = Path(tempfile.mkdtemp(prefix='ctl-differential-', dir=self.devices.parent))
        # zemo-ctl.exe's journals in the Wine user's own temporary folder on
        # drive C: through drive Z:, a build tree below /tmp is below a folder
        # that Wine says Everyone may change, and the journal refuses it.
        prefix = next(Path(a.split('=', 1)[1]) for a in self.wine if a.startswith('WINEPREFIX='))
        windows_temp = prefix / 'drive_c' / 'users' / getpass.getuser() / 'AppData' / 'Local' / 'Temp'
        windows_temp.mkdir(parents=True, exist_ok=True)
        self.windows_folder = Path(tempfile.mkdtemp(prefix='ctl-differential-', dir=windows_temp))
        self.drive_c = prefix / 'drive_c'
        self.runs = 0
        self.profiles = []

    def tool(self, windows, journal='off'):
        """The command line and environment that run one of the two tools."""
        if windows:
            return [*self.wine, self.windows_ctl], {**os.environ, 'QZUSB_PORTS': self.port, 'ZEMO_JOURNAL': journal}
        return [self.linux_ctl], {**os.environ, 'QZUSB_DEVICE_DIR': str(self.devices), 'ZEMO_JOURNAL': journal}

    def path(self, path, windows):
        """A file's path as the tool takes it: Wine's drive Z: is the root."""
        return 'Z:' + str(path).replace('/', '\\') if windows else str(path)

    def journal(self, windows):
        """A fresh journal for this run, as the tool takes its path."""
        if not windows:
            return str(self.folder / f'run-{self.runs}' / 'journal.sqlite3')
        folder = self.windows_folder / f'run-{self.runs}'
        folder.mkdir()
        return 'C:\\' + str((folder / 'journal.sqlite3').relative_to(self.drive_c)).replace('/', '\\')

    def mapped(self, text, windows):
        """Output with the adapter's name (and the column it pads) and the
        profiles' paths made alike."""
        text = text.replace('\r\n', '\n')
        if windows:
            for path in self.profiles:  # as given, and in a JSON string
                text = text.replace(self.path(path, True), str(path))
                text = text.replace(json.dumps(self.path(path, True))[1:-1], str(path))
        text = text.replace(self.port if windows else f'{NAME}-1', 'ADAPTER')
        text = re.sub(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z', 'TIME', text)  # when each ran
        return re.sub('ADAPTER +', 'ADAPTER ', text)

    def run(self, windows, steps, sim_options=(), during=None, after=None):
        """Runs the tool once for each step's arguments, against one fresh
        zemo-sim and into one fresh journal; what came of each, mapped."""
        self.runs += 1
        folder = self.folder / f'run-{self.runs}'
        folder.mkdir()
        sim = Sim(self, folder, sim_options)
        try:
            command, environment = self.tool(windows, self.journal(windows))
            results = []
            for step, arguments in enumerate(steps):
                arguments = [self.path(a, windows) if isinstance(a, Path) else a for a in arguments]
                arguments = [(self.port if windows else f'{NAME}-1') if a == 'ADAPTER' else a for a in arguments]
                out, err = folder / f'out-{step}', folder / f'err-{step}'
                with open(out, 'wb') as out_file, open(err, 'wb') as err_file:
                    process = subprocess.Popen([*command, *arguments], stdout=out_file, stderr=err_file,
                                               env=environment)
                    try:
                        if during and step == len(steps) - 1:
                            during(process, sim, err)
                        status = process.wait(BOUND)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.wait()
                results.append({'exit': status, 'out': self.mapped(out.read_bytes().decode(), windows),
                                'err': self.mapped(err.read_bytes().decode(), windows)})
            return {'exit': [r['exit'] for r in results], 'out': [r['out'] for r in results],
                    'err': [r['err'] for r in results], 'commands': sim.commands(),
                    'after': after(sim) if after else None}
        finally:
            sim.stop()


def profile(setup, name, content):
    path = setup.folder / name
    path.write_text(json.dumps(content))
    setup.profiles.append(path)
    return path


def read_back(setup):
    """The Linux tool's read of the adapter after the run, as JSON."""
    def read(_):
        command, environment = setup.tool(False)
        done = subprocess.run([*command, 'read', '--json'], capture_output=True, env=environment, timeout=BOUND)
        return json.loads(done.stdout) if done.returncode == 0 else done.returncode
    return read


def interrupt(times):
    """Ctrl-C (SIGINT; Wine hands it to the console control handler as
    CTRL_C_EVENT) once the write has sent its first setting, and again once
    the tool has said that it is stopping."""
    def during(process, sim, err):
        wait_until(lambda: any(c.startswith('ADRRS485QZ=234') for c in sim.commands()), 'the first setting sent')
        process.send_signal(signal.SIGINT)
        if times > 1:
            wait_until(lambda: b'stopping' in err.read_bytes(), 'the tool saying it stops')
            process.send_signal(signal.SIGINT)
    return during


def check(name, linux, windows, expected_exits, extra=None, compared=('exit', 'out', 'err', 'commands')):
    problems = []
    for key in compared:
        if linux[key] != windows[key]:
            problems.append(f'{key}: Linux {linux[key]!r}, Windows {windows[key]!r}')
    if linux['exit'] != expected_exits:
        problems.append(f'exit {linux["exit"]}, expected {expected_exits}')
    if extra:
        problems += [p for p in (extra(linux), extra(windows)) if p]
    print(('FAIL ' if problems else 'ok   ') + name, flush=True)
    for problem in problems:
        print('     ' + problem, flush=True)
    return not problems


def main():
    setup = Setup(sys.argv)
    changed = profile(setup, 'changed.json', CHANGED)
    wrong = profile(setup, 'wrong.json', {'ADRRS485Q': 234})

    def held(key, value):
        def check_held(result):
            read = result['after']
            ok = isinstance(read, dict) and read.get(key) == value
            return None if ok else f'{key} read back by the Linux tool after the run: {read!r}'
        return check_held

    def nothing_sent(result):
        return f'sent {result["commands"]!r}' if result['commands'] else None

    def finished(result):
        return None if 'verified' in result['out'][-1] else 'the adapter started was not finished'

    def stopped_at_once(result):
        said = result['out'][-1] + result['err'][-1]
        return None if 'stopped' in said else 'no stop at once said'

    slow = ['--delay', '100']
    # name, each step's arguments and exit code, zemo-sim's options, a further check, the run's hooks
    cases = [
        ('read --json', [(['read', '--json'], 0)], [], None, {}),
        ('write a changed profile, read back by the Linux tool', [(['write', changed], 0)], [],
         held('ADRRS485QZ', 234), {'after': read_back(setup)}),
        ('write --json', [(['write', changed, '--json'], 0)], [], None, {}),
        ('diff', [(['diff', changed], 3)], [], None, {}),
        ('diff --json', [(['diff', changed, '--json'], 3)], [], None, {}),
        ('send', [(['send', 'SNUMBER=?;'], 0)], [], None, {}),
        ('send, Cyrillic: refused', [(['send', 'ЖЖ=?;'], 3)], [], None, {}),
        ('presets --json', [(['presets', '--json'], 0)], [], None, {}),
        ('a wrong profile: nothing sent', [(['write', wrong], 2)], [], nothing_sent, {}),
        ('a silent adapter', [(['read'], 3)], ['--silent'], None, {}),
        ('the journal: a write, its history, restored before it, the report',
         [(['write', changed], 0), (['history', '--json'], 0), (['restore', 'ADAPTER', '--before-last-write'], 0),
          (['history', 'ADAPTER'], 0), (['report', changed, '--json'], 3)], [], held('ADRRS485QZ', 10),
         {'after': read_back(setup)}),
        ('a write told to stop: the adapter started finished', [(['write', changed], 130)], slow, finished,
         {'during': interrupt(1)}),
    ]
    passed = True
    for name, steps, options, extra, hooks in cases:
        arguments, exits = [step[0] for step in steps], [step[1] for step in steps]
        results = [setup.run(windows, arguments, options, **hooks) for windows in (False, True)]
        passed = check(name, *results, exits, extra) and passed
    # Stopped at once: how far the write got depends on when the second
    # Ctrl-C comes, so only the outcome is compared.
    results = [setup.run(windows, [['write', changed]], slow, during=interrupt(2)) for windows in (False, True)]
    passed = check('a write told to stop twice: stopped at once', *results, [130], stopped_at_once, ('exit',)) and passed
    if passed:  # kept to be looked at otherwise
        shutil.rmtree(setup.folder)
        shutil.rmtree(setup.windows_folder)
    return 0 if passed else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except Failure as failure:
        print(f'FAIL {failure}')
        sys.exit(1)
