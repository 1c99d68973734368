#!/usr/bin/python3
"""report --html's page of a large journal opened and filtered in headless
Chromium: how long until it is shown and usable, and how long a search or a
filter takes to show its rows.

    build/bin/zemo-bench-report --keep=DIR       # the journal and its page
    /usr/bin/python3 bench/report_browser.py DIR/fleet.html [--runs=N]

Each run opens the page afresh in two browsers, one with scripting and one
without, which first alternating: the one with scripting is the page as a
service manager opens it, the one without the same page and its rows with no
script (its baseline: what the script adds). Opening is read from the
browser's own timing of the navigation: the first paint with content, and
the load's end (the page parsed, laid out and its script run: the search and
filter are ready). Then, with scripting, a search for one serial number
(one row left), the search cleared (every row back), and the filter set to
those that need attention: each from the input event to the frame that shows
it. Medians over the runs, with the least and greatest, and the pairs' ratio.
"""
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'tests' / 'ctl'))
from chromium_driver import Browser, installed  # noqa: E402

TIMING = '''const navigation = performance.getEntriesByType('navigation')[0];
const paint = performance.getEntriesByName('first-contentful-paint')[0];
return [paint ? paint.startTime : null, navigation.loadEventEnd, document.querySelectorAll('#adapters > .row').length];'''

# From the input event to the frame that shows its rows: the callback of the
# next animation frame runs before that frame is drawn, a task queued from it
# after.
FILTER = '''const done = arguments[arguments.length - 1];
const form = document.getElementById('filter');
const start = performance.now();
form.elements[arguments[0]].value = arguments[1];
form.elements[arguments[0]].dispatchEvent(new Event('input', {bubbles: true}));
requestAnimationFrame(function () { setTimeout(function () {
  done([performance.now() - start, document.getElementById('shown').textContent]);
}); });'''


def figures(name, values):
    return f'{name}: median {statistics.median(values):.0f} ms, least {min(values):.0f}, greatest {max(values):.0f}'


def main():
    page = Path(sys.argv[1]).resolve()
    runs = int(next((a.split('=', 1)[1] for a in sys.argv[2:] if a.startswith('--runs=')), '7'))
    if not installed():
        print('Chromium and chromedriver are not installed (tools/deps test)')
        return 2
    work = Path(tempfile.mkdtemp(prefix='zemo-report-bench-'))
    scripted, plain = Browser(work, 'scripting'), Browser(work, 'no-scripting', scripting=False)
    opened = {'paint': [], 'load': [], 'plain paint': [], 'plain load': [], 'ratio': []}
    filtered = {'search one serial number': [], 'search cleared': [], 'those that need attention': []}
    serial = None
    try:
        for run in range(runs):
            order = [scripted, plain] if run % 2 == 0 else [plain, scripted]
            for browser in order:
                browser.open(page)
            paint, load, rows = scripted.script(TIMING)
            plain_paint, plain_load, plain_rows = plain.script(TIMING)
            assert rows == plain_rows and rows > 0, (rows, plain_rows)
            opened['paint'].append(paint)
            opened['load'].append(load)
            opened['plain paint'].append(plain_paint)
            opened['plain load'].append(plain_load)
            opened['ratio'].append(load / plain_load)
            serial = serial or scripted.script("return document.querySelector('#adapters > .row:last-of-type').id.slice(1)")
            for what, (field, value) in {'search one serial number': ('search', serial),
                                         'search cleared': ('search', ''),
                                         'those that need attention': ('state', 'attention')}.items():
                took, shown = scripted.async_script(FILTER, field, value)
                filtered[what].append(took)
            scripted.script("document.getElementById('filter').elements.state.value = ''")
        print(f'{page}: {rows} serial numbers, {page.stat().st_size / 1e6:.1f} MB, {runs} runs')
        print(figures('first paint with content', opened['paint']))
        print(figures('loaded, searchable', opened['load']))
        print(figures('without scripting: first paint', opened['plain paint']))
        print(figures('without scripting: loaded', opened['plain load']))
        ratios = opened['ratio']
        print(f'loaded with scripting / without, pairs\' ratio: median {statistics.median(ratios):.2f}, '
              f'least {min(ratios):.2f}, greatest {max(ratios):.2f}')
        for what, values in filtered.items():
            print(figures(what + ', to the frame that shows it', values))
        return 0
    finally:
        scripted.quit()
        plain.quit()


if __name__ == '__main__':
    sys.exit(main())
