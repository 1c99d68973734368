#!/usr/bin/python3
"""Start to first frame of ZEMO.exe under Wine, beside Wine starting a bare
console program (com_port_bench.exe with no port named, which stops at once),
interleaved; zemo-sim plays the adapter behind the mapped COM port, which
ZEMO.exe starts to read once its window is drawn. ZEMO_REPORT_FIRST_FRAME=1 makes ZEMO.exe
print "first frame" once its window has been drawn. A benchmark, not a test.

    WINEPREFIX=... /usr/bin/python3 bench/windows/first_frame.py WINDOW_BUILD WIN64_BUILD ZEMO_SIM DEVICE_DIR PORT [ROUNDS]
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / 'tests/e2e'))
from window_e2e import BOUND, read_line  # noqa: E402
from window_wine import WINE, Run  # noqa: E402


def first_frame(run, program):
    read_end, write_end = os.pipe()
    started = time.monotonic()
    process = run.processes.start('ZEMO', [WINE, str(program)], stdout=write_end, cwd=program.parent,
                                  env=dict(os.environ, QZUSB_PORTS=run.port, ZEMO_REPORT_FIRST_FRAME='1'))
    os.close(write_end)
    try:
        line = read_line(read_end, 'first frame')
        if line.rstrip('\r') != 'first frame':  # Windows ends lines with CR LF
            raise SystemExit(f'ZEMO.exe printed {line!r}')
        return time.monotonic() - started
    finally:
        os.close(read_end)
        run.processes.stop(process)


def bare_start(program):
    started = time.monotonic()
    subprocess.run([WINE, str(program)], capture_output=True, timeout=BOUND, env=dict(os.environ, QZUSB_PORTS=''))
    return time.monotonic() - started


def main():
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    window_build, win64 = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    rounds = min(max(int(sys.argv[6]), 1), 100) if len(sys.argv) == 7 else 10
    run = Run(window_build, Path(sys.argv[3]), Path(sys.argv[4]), sys.argv[5], None)
    try:
        run.start()
        run.scenario('first-frame').adapter()
        program, bare = window_build / 'bin/ZEMO.exe', win64 / 'bin/com_port_bench.exe'
        zemo, plain = [], []
        for _ in range(rounds):
            zemo.append(first_frame(run, program))
            plain.append(bare_start(bare))
        a, b = statistics.median(zemo), statistics.median(plain)
        print(f'{rounds} rounds, interleaved: ZEMO.exe start to first frame median {a * 1000:.0f} ms, '
              f'Wine starting a bare console program median {b * 1000:.0f} ms, ratio {a / b:.2f}')
    finally:
        run.stop()


if __name__ == '__main__':
    main()
