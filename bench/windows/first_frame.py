#!/usr/bin/python3
"""Start to first frame under Wine on Xvfb: ZEMO.exe beside a bare Qt window
(bare-qt-window.exe: one label, the same static Qt and flags), interleaved,
bare first, after one unmeasured start of each. Both print "first frame" once
their window has been drawn (app/FirstFrame.h, with ZEMO_REPORT_FIRST_FRAME=1);
the time is from launching wine64 to reading that line. zemo-sim plays the
adapter behind the mapped COM port, which ZEMO.exe starts to read once its
window is drawn. A benchmark, not a test: it asserts no timing.

    WINEPREFIX=... /usr/bin/python3 bench/windows/first_frame.py WINDOW_BUILD ZEMO_SIM DEVICE_DIR PORT [ROUNDS]

tools/bench-windows-start runs it with the Windows stage's builds and prefix.
"""
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / 'tests/e2e'))
from window_e2e import read_line  # noqa: E402
from window_wine import WINE, Run  # noqa: E402


def first_frame(run, program):
    read_end, write_end = os.pipe()
    started = time.monotonic()
    process = run.processes.start(program.stem, [WINE, str(program)], stdout=write_end, cwd=program.parent,
                                  env=dict(os.environ, QZUSB_PORTS=run.port, ZEMO_REPORT_FIRST_FRAME='1'))
    os.close(write_end)
    try:
        line = read_line(read_end, 'first frame')
        if line.rstrip('\r') != 'first frame':  # Windows ends lines with CR LF
            raise SystemExit(f'{program.name} printed {line!r}')
        return time.monotonic() - started
    finally:
        os.close(read_end)
        run.processes.stop(process)


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    window_build = Path(sys.argv[1]).resolve()
    rounds = min(max(int(sys.argv[5]), 1), 100) if len(sys.argv) == 6 else 20
    # Its logs in a folder of its own, apart from the window tests' (e2e-wine).
    run = Run(window_build / 'first-frame', Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4], None)
    try:
        run.start()
        run.scenario('first-frame').adapter()
        zemo, bare = window_build / 'bin/ZEMO.exe', window_build / 'bin/bare-qt-window.exe'
        for program in (bare, zemo):  # Wine's files and the programs in the page cache
            first_frame(run, program)
        load_before = os.getloadavg()[0]
        times = {bare: [], zemo: []}
        for _ in range(rounds):
            for program in (bare, zemo):
                times[program].append(first_frame(run, program))
        a, b = statistics.median(times[zemo]), statistics.median(times[bare])
        print(f'{rounds} rounds, interleaved, load average {load_before:.1f} before and '
              f'{os.getloadavg()[0]:.1f} after on {os.cpu_count()} cores: start to first frame median '
              f'ZEMO.exe {a * 1000:.0f} ms, bare Qt window {b * 1000:.0f} ms, ratio {a / b:.2f}')
    finally:
        run.stop()


if __name__ == '__main__':
    main()
