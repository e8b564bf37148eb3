#!/usr/bin/python3
"""trnctl station --web with two fixtures on two trnsims, as an operator uses it.

Headless Chromium (Selenium) clicks and types on the page; each trnsim presses
the buttons the station asks for through its command input.  Exit 77 when
Chromium, its driver or Selenium is missing.  With --screenshot FILE, the
first case also saves the page with one slot at a prompt and one at PASS.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

ARGS = None
WAIT_S = 30  # generous: catches a hang, never a timing


class Sim:
    """A trnsim whose buttons the test presses when the station asks."""

    def __init__(self, link):
        self.link = link
        self.proc = subprocess.Popen([ARGS.trnsim, '--quiet', '--link', link], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()  # its slave path: the link is there

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Station:
    """trnctl station --web on a free port, fixtures A and B on two trnsims,
    and a thread that works each button prompt on the slots in `pressing`."""

    def __init__(self, tmp, *extra, fixtures=None, listen='127.0.0.1:0'):
        self.tmp, self.db = tmp, os.path.join(tmp, 'records.db')
        self.sims = {n: Sim(os.path.join(tmp, 'port' + n)) for n in 'AB'} if fixtures is None else {}
        fx = fixtures or ['%s=%s' % (n, s.link) for n, s in self.sims.items()]
        self.proc = subprocess.Popen(
            [ARGS.trnctl, 'station', '--web', '--listen', listen, '--db', self.db,
             '--station', 'line-1', '--operator', 'ann', '--button-timeout', '20',
             '--answer-timeout', '60', *extra] + [a for f in fx for a in ('--fixture', f)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.match(r'trnctl: station at http://[0-9.]+:(\d+)/$', line)
        assert m, line + self.proc.stderr.read()
        self.port = int(m.group(1))
        self.base = 'http://127.0.0.1:%d' % self.port
        self.pressing, self.done = set(), threading.Event()
        if self.sims:
            threading.Thread(target=self.press, daemon=True).start()

    def press(self):
        worked = set()
        while not self.done.wait(0.1):
            try:
                slots = self.state()['slots']
            except OSError:
                continue
            for s in slots:
                p = s['prompt']
                if s['name'] in self.pressing and p and p['kind'] == 'button' and p['id'] not in worked:
                    worked.add(p['id'])
                    verb, undo, name = re.match(r'(press|plug) and (release|unplug) (.+)', p['text']).groups()
                    self.sims[s['name']].send('%s %s' % (verb, name))
                    self.sims[s['name']].send('%s %s' % (undo, name))

    def request(self, method, path, body=None, headers=None, ip='127.0.0.1'):
        c = http.client.HTTPConnection(ip, self.port, timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        out = r.status, r.read().decode()
        c.close()
        return out

    def state(self):
        return json.loads(self.request('GET', '/api/state')[1])

    def state_with(self, headers):
        return json.loads(self.request('GET', '/api/state', None, headers)[1])

    def post(self, path, obj, origin=True):
        h = {'Content-Type': 'application/json'}
        if origin:
            h['Origin'] = self.base
        return self.request('POST', path, json.dumps(obj), h)

    def stop(self, sig=signal.SIGTERM):
        """The exit status and standard output."""
        self.done.set()
        self.proc.send_signal(sig)
        out = self.proc.stdout.read()
        status = self.proc.wait(timeout=WAIT_S)
        self.proc.stdout.close()
        self.proc.stderr.close()
        for s in self.sims.values():
            s.stop()
        return status, out.splitlines()

    def records(self):
        r = subprocess.run([ARGS.trnctl, 'records', '--db', self.db, '--json'], capture_output=True,
                           text=True, timeout=60, check=True)
        return [json.loads(line) for line in r.stdout.splitlines()]


def browser(width=1280, height=800):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which('chromium')
    for flag in ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
                 '--disable-background-networking', '--window-size=%d,%d' % (width, height)]:
        opts.add_argument(flag)
    profile = tempfile.mkdtemp(prefix='trn-station-profile-')
    opts.add_argument('--user-data-dir=' + profile)
    d = webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=opts)
    d.profile_dir = profile
    return d


class StationPage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='trn-station-')
        self.station = None
        self.d = browser()

    def tearDown(self):
        self.d.quit()
        shutil.rmtree(self.d.profile_dir, ignore_errors=True)
        if self.station and self.station.proc.poll() is None:
            self.station.stop(signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *extra):
        self.station = Station(self.tmp, *extra)
        self.d.get(self.station.base + '/')
        self.wait(lambda d: d.find_element(By.CSS_SELECTOR, 'body[data-ready]'))
        return self.station

    def wait(self, until, d=None):
        return WebDriverWait(d or self.d, WAIT_S, poll_frequency=0.05).until(until)

    def slot(self, name, d=None):
        return (d or self.d).find_element(By.CSS_SELECTOR, '[data-slot="%s"]' % name)

    def wait_state(self, name, *states, d=None):
        return self.wait(lambda d: self.slot(name, d).get_attribute('data-state') in states and
                         self.slot(name, d), d)

    def click(self, name, label, d=None):
        """Clicks the slot's button with this label, once it shows."""
        b = self.wait(lambda d: next((b for b in self.slot(name, d).find_elements(By.TAG_NAME, 'button')
                                      if b.is_displayed() and b.text == label), False), d)
        b.click()

    def answer_until_verdict(self, name, label='Yes'):
        while True:
            s = self.wait_state(name, 'prompt', 'pass', 'fail', 'error', 'aborted')
            if s.get_attribute('data-state') != 'prompt':
                return s
            if s.find_elements(By.CSS_SELECTOR, '.answers .yes'):
                pid = s.find_element(By.CSS_SELECTOR, '[data-prompt-id]').get_attribute('data-prompt-id')
                self.click(name, label)
                self.wait(lambda d: pid not in self.slot(name, d).get_attribute('innerHTML'))
            else:
                time.sleep(0.05)  # a button step: trnsim works it

    def test_two_units_then_fail_and_retest_in_the_other_slot(self):
        st = self.start()
        st.pressing.update('AB')
        # A scanner types into the focused field; focus then moves to B's.
        self.d.switch_to.active_element.send_keys('SN-1\n')
        self.wait_state('A', 'testing', 'prompt')
        self.wait(lambda d: d.switch_to.active_element.get_attribute('aria-label') == 'DUT id for B')
        self.d.switch_to.active_element.send_keys('SN-2\n')
        self.wait_state('B', 'prompt')
        a = self.answer_until_verdict('A')
        self.assertEqual('pass', a.get_attribute('data-state'))
        self.assertIn('PASS  SN-1  (try 1): all 32 steps passed', a.text)
        if ARGS.screenshot:
            self.d.set_window_size(1280, 800)
            self.d.save_screenshot(ARGS.screenshot)
        self.assertEqual('pass', self.answer_until_verdict('B').get_attribute('data-state'))

        # A No fails the unit, naming the step; the retest in B is try 2 and
        # shows the earlier outcome while it runs.
        self.d.switch_to.active_element.send_keys('SN-3\n')  # no field has focus: a scanner's keys
        self.wait_state('A', 'testing', 'prompt')
        self.assertEqual('fail', self.answer_until_verdict('A', 'No').get_attribute('data-state'))
        self.assertIn('failed steps: membrane-green', self.slot('A').text)
        field = self.slot('B').find_element(By.TAG_NAME, 'input')
        field.click()
        field.send_keys('SN-3\n')
        self.wait(lambda d: 'Tested before: FAIL (try 1), failed: membrane-green' in self.slot('B').text)
        self.answer_until_verdict('B')
        self.assertIn('PASS  SN-3  (try 2)', self.slot('B').text)
        self.assertEqual([{'name': 'A', 'dut': 'SN-3', 'outcome': 'fail', 'try': 1},
                          {'name': 'B', 'dut': 'SN-3', 'outcome': 'pass', 'try': 2}],
                         [{'name': s['name'], **{k: s['verdict'][k] for k in ('dut', 'outcome', 'try')}}
                          for s in st.state()['slots'] if s['verdict']['dut'] == 'SN-3'])
        status, out = st.stop(signal.SIGINT)
        self.assertEqual(130, status)
        self.assertEqual(['SN-1 pass 1', 'SN-2 pass 1', 'SN-3 fail 1', 'SN-3 pass 2'], sorted(out))
        runs = {(r['dut'], r['try']): r for r in st.records()}
        self.assertEqual('B', runs[('SN-3', 2)]['options']['fixture'])
        self.assertEqual(st.sims['B'].link, runs[('SN-3', 2)]['device'])
        self.assertEqual('A', runs[('SN-3', 1)]['options']['fixture'])

    def test_reload_two_tabs_hangup_and_abort(self):
        st = self.start()
        st.pressing.add('A')
        self.assertEqual(200, st.post('/api/slots/A/scan', {'dut': 'SN-7'})[0])
        self.assertEqual((409, '{"error":"slot is busy"}'), st.post('/api/slots/A/scan', {'dut': 'X'}))
        self.assertIn('under test in slot A', st.post('/api/slots/B/scan', {'dut': 'SN-7'})[1])
        first = self.wait_state('A', 'prompt').find_element(By.CSS_SELECTOR, '[data-prompt-id]')
        pid = first.get_attribute('data-prompt-id')
        self.d.refresh()
        self.wait(lambda d: self.slot('A', d).find_element(By.CSS_SELECTOR, '[data-prompt-id]')
                  .get_attribute('data-prompt-id') == pid)
        # A second tab answers first; the first tab's answer is told so.
        other = browser()
        try:
            other.get(st.base + '/')
            self.wait_state('A', 'prompt', d=other)
            self.click('A', 'Yes', d=other)
            self.wait(lambda d: pid not in self.slot('A', d).get_attribute('innerHTML'))
            self.d.execute_script("sendAnswer(arguments[0], 'yes', page.slots.get('A'))", pid)
            self.wait(lambda d: 'already answered' in self.slot('A', d).text)
        finally:
            other.quit()
            shutil.rmtree(other.profile_dir, ignore_errors=True)

        # B's board hangs up mid-test: B shows ERROR, A goes on to PASS.
        self.assertEqual(200, st.post('/api/slots/B/scan', {'dut': 'SN-8'})[0])
        self.wait_state('B', 'prompt')
        st.sims['B'].send('hangup')
        self.click('B', 'Yes')
        self.assertIn('Do not scrap the unit', self.wait_state('B', 'error').text)
        # With no field focused, a lone y answers the oldest open prompt.
        pid = self.wait_state('A', 'prompt').find_element(By.CSS_SELECTOR, '[data-prompt-id]').get_attribute('data-prompt-id')
        self.d.execute_script('document.activeElement.blur()')
        webdriver.ActionChains(self.d).send_keys('y').perform()
        self.wait(lambda d: pid not in self.slot('A', d).get_attribute('innerHTML'))
        self.assertEqual('pass', self.answer_until_verdict('A').get_attribute('data-state'))

        # Abort asks for a confirmation, then ends the run as aborted.
        st.sims['B'].send('reconnect')
        self.slot('B').find_element(By.TAG_NAME, 'input').send_keys('SN-8\n')
        self.wait_state('B', 'prompt')
        self.click('B', 'Abort')
        self.click('B', 'Confirm abort')
        self.assertIn('ABORTED  SN-8  (try 2): the test was stopped (aborted from the page)',
                      self.wait_state('B', 'aborted').text)
        status, out = st.stop()
        self.assertEqual((130, ['SN-8 error 1', 'SN-7 pass 1', 'SN-8 aborted 2']), (status, out))

    def test_post_rules_ctrl_c_and_sizes(self):
        st = self.start('--no-visual')
        cases = [  # (origin header, body, status)
            (None, {'dut': 'SN-9'}, 403),
            ('http://evil.example', {'dut': 'SN-9'}, 403),
            (st.base, 'x' * 5000, 413),
            (st.base, 'not json', 400),
        ]
        for origin, body, want in cases:
            h = {'Origin': origin} if origin else {}
            text = body if isinstance(body, str) else json.dumps(body)
            self.assertEqual(want, st.request('POST', '/api/slots/A/scan', text, h)[0], (origin, body))
        self.assertEqual(404, st.post('/api/slots/Z/scan', {'dut': 'a'})[0])
        self.assertEqual(404, st.post('/api/prompts/0/answer', {'answer': 'yes'})[0])
        self.assertEqual('idle', st.state()['slots'][0]['state'])

        # Ctrl-C with both slots testing: each run aborted and recorded.
        for n in 'AB':
            self.assertEqual(200, st.post('/api/slots/%s/scan' % n, {'dut': 'U' + n})[0])
        for n in 'AB':
            self.wait_state(n, 'prompt')
        status, out = st.stop(signal.SIGINT)
        self.assertEqual((130, ['UA aborted 1', 'UB aborted 1']), (status, sorted(out)))
        self.assertEqual({'interrupted'}, {r['reason'] for r in st.records()})

        for args in (['-d', '/dev/null', 'station', '--web', '--fixture', 'A=/x'],
                     ['station', '--web', '--fixture', 'bad name=/x'],
                     ['station', '--web', '--fixture', 'A=/x', '--fixture', 'A=/y'],
                     ['station', '--fixture', 'A=/x']):
            self.assertEqual(2, subprocess.run([ARGS.trnctl, *args], capture_output=True).returncode, args)

        # With the token, another PC sees the page but changes nothing; the
        # station PC's script needs no Origin with a bearer token.  That PC
        # is an address of a network namespace of the test's own.
        r = subprocess.run(['unshare', '-n', sys.executable, os.path.abspath(__file__), '--trnctl',
                            ARGS.trnctl, '--trnsim', ARGS.trnsim, '--another-pc', self.tmp],
                           capture_output=True, text=True, timeout=120)
        if 'unshare failed' in r.stderr or r.returncode == 77:
            print('skipped the view from another PC: no network namespace here (%s)' % r.stderr.strip())
        else:
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)

        # A run that cannot be recorded (the database held by another
        # writer past its busy timeout) ends the station with 1.
        st = self.station = Station(self.tmp, fixtures=['A=/dev/null-a'])
        holder = sqlite3.connect(st.db, isolation_level=None)
        holder.execute('BEGIN EXCLUSIVE')
        self.assertEqual(200, st.post('/api/slots/A/scan', {'dut': 'SN-10'})[0])
        self.assertEqual(1, st.proc.wait(timeout=WAIT_S))
        self.assertIn('database is locked: nothing tested', st.proc.stderr.read())
        holder.close()
        st.stop()

        # Eight slots fit a 1920x1080 screen, four a 1280x800 one.
        for count, w, h in [(8, 1920, 1080), (4, 1280, 800)]:
            st = self.station = Station(self.tmp, fixtures=['F%d=/dev/null-%d' % (i, i) for i in range(count)])
            d = browser(w, h)
            try:
                d.get(st.base + '/')
                self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, '[data-slot]')) == count, d)
                inside = d.execute_script(
                    'return [...document.querySelectorAll("[data-slot]")].every(e => {'
                    ' const r = e.getBoundingClientRect(); return r.bottom <= innerHeight &&'
                    ' r.right <= innerWidth && r.height > 150; })')
                self.assertTrue(inside, (count, w, h))
            finally:
                d.quit()
                shutil.rmtree(d.profile_dir, ignore_errors=True)
            st.stop()


def view_from_another_pc(tmp):
    """In a network namespace of its own: the station listening beyond the
    loopback with a token, and another PC's requests from 192.0.2.2 there."""
    t = unittest.TestCase()
    ip = '192.0.2.2'
    for cmd in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'addr', 'add', ip + '/32', 'dev', 'lo']):
        try:
            if subprocess.run(cmd, capture_output=True).returncode != 0:
                return 77
        except OSError:
            return 77
    token = os.path.join(tmp, 'token')
    with open(os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), 'w') as f:
        f.write('a-token-of-24-characters\n')
    st = Station(tmp, '--token-file', token, '--host', ip, listen='0.0.0.0:0', fixtures=['A=/dev/null-a'])
    try:
        bearer = {'Authorization': 'Bearer a-token-of-24-characters'}
        t.assertEqual((200, '{"controls":false}'), st.request('GET', '/api/session', None, bearer, ip))
        t.assertEqual(403, st.request('POST', '/api/operator', '{"operator":"bob"}', bearer, ip)[0])
        t.assertEqual(401, st.post('/api/operator', {'operator': 'bob'})[0])
        t.assertEqual(200, st.request('POST', '/api/operator', '{"operator":"bob"}', bearer)[0])
        t.assertEqual('bob', st.state_with(bearer)['operator'])
    finally:
        st.stop()
    return 0


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument('--trnctl', required=True)
    p.add_argument('--trnsim', required=True)
    p.add_argument('--screenshot')
    p.add_argument('--another-pc', metavar='TMP')
    ARGS, rest = p.parse_known_args()
    if ARGS.another_pc:
        return view_from_another_pc(ARGS.another_pc)
    if webdriver is None or not shutil.which('chromium') or not shutil.which('chromedriver'):
        print('skipped: Chromium, chromedriver or python3-selenium is missing')
        return 77
    if ARGS.screenshot:
        rest += ['StationPage.test_two_units_then_fail_and_retest_in_the_other_slot']
    r = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if r.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
