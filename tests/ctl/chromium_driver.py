"""Headless Chromium driven through chromedriver (WebDriver on the
loopback), for report --html's page: its test (report_browser_test.py) and
its browser figures (bench/report_browser.py). Debian's chromium and
chromium-driver; nothing of the network is used but 127.0.0.1.
"""
import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import sys
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'e2e'))
from window_e2e import wait_until  # noqa: E402,F401  (the tests' one bounded wait)

BOUND = 30  # seconds: only a bound against a hang, never a measure


def installed():
    return bool(shutil.which('chromium') and shutil.which('chromedriver'))


class Browser:
    """Headless Chromium in a WebDriver session of its own."""

    def __init__(self, work, name, scripting=True):
        self.log = open(work / f'chromedriver-{name}.log', 'w')
        self.driver = subprocess.Popen(['chromedriver', '--port=0'], stdout=subprocess.PIPE, stderr=self.log)
        try:
            self.port = None
            heard = b''
            deadline = time.monotonic() + BOUND
            # "ChromeDriver was started successfully on port N.": read from the
            # pipe itself, as the lines before it may come in the same chunk
            # (a buffered readline would hold it while select waits for more).
            while self.port is None:
                readable, _, _ = select.select([self.driver.stdout], [], [], max(0, deadline - time.monotonic()))
                if not readable:
                    raise AssertionError('chromedriver did not start')
                chunk = os.read(self.driver.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError('chromedriver ended')
                heard += chunk
                for line in heard.decode(errors='replace').split('\n')[:-1]:  # whole lines only
                    if 'started successfully on port' in line:
                        self.port = int(line.rstrip().rstrip('.').split()[-1])
            arguments = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                         '--disable-component-update', '--disable-sync', '--window-size=1280,1200',
                         f'--user-data-dir={tempfile.mkdtemp(prefix="zemo-chromium-", dir=work)}']
            if os.geteuid() == 0:
                arguments.append('--no-sandbox')  # Chromium's sandbox refuses to run as root
            if not scripting:
                arguments.append('--blink-settings=scriptEnabled=false')
            session = self.call('POST', '/session', {'capabilities': {'alwaysMatch': {
                'browserName': 'chrome', 'goog:chromeOptions': {'binary': shutil.which('chromium'), 'args': arguments}}}})
            self.session = f'/session/{session["sessionId"]}'
        except BaseException:
            self.driver.terminate()  # a session that did not start leaves no chromedriver behind
            self.driver.wait(timeout=BOUND)
            raise

    def call(self, method, path, body=None):
        request = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', method=method,
                                         data=json.dumps(body).encode() if body is not None else None,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=BOUND) as answer:
                return json.load(answer)['value']
        except urllib.error.HTTPError as error:
            raise AssertionError(f'WebDriver {method} {path}: {error.read().decode()}') from None

    def open(self, path):
        self.call('POST', self.session + '/url', {'url': path.as_uri()})

    def script(self, body, *arguments):
        return self.call('POST', self.session + '/execute/sync', {'script': body, 'args': list(arguments)})

    def async_script(self, body, *arguments):
        """`body` ends by calling its last argument with the value to give."""
        return self.call('POST', self.session + '/execute/async', {'script': body, 'args': list(arguments)})

    def element(self, css):
        found = self.call('POST', self.session + '/element', {'using': 'css selector', 'value': css})
        return self.session + '/element/' + next(iter(found.values()))

    def type(self, css, text):
        self.call('POST', self.element(css) + '/value', {'text': text})

    def click(self, css):
        self.call('POST', self.element(css) + '/click', {})

    def alert(self):
        """The text of an alert the page opened, or None."""
        try:
            return self.call('GET', self.session + '/alert/text')
        except AssertionError as error:
            if 'no such alert' in str(error):
                return None
            raise

    def screenshot(self, path):
        path.write_bytes(base64.b64decode(self.call('GET', self.session + '/screenshot')))

    def quit(self):
        try:
            self.call('DELETE', self.session)
        finally:
            self.driver.terminate()
            self.driver.wait(timeout=BOUND)
