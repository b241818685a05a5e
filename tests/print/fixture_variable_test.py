#!/usr/bin/env python3
"""The print suites that read the shared fixtures, run with TEST_FIXTURES_DIR unset, empty or naming a folder
without them: each fails its test with a message naming the variable, never by a signal and never by reading
a file of the same name elsewhere.

Arguments: one <program>:<gtest filter> per suite, the filter naming a test that reads a fixture."""
import os
import subprocess
import sys
import tempfile
import unittest

SUITES = [(os.path.abspath(p), t) for p, t in (a.rsplit(':', 1) for a in sys.argv[1:])]


class FixtureVariable(unittest.TestCase):
    def test_a_missing_fixture_folder_fails_with_its_message(self):
        self.assertTrue(SUITES, 'no suites given')
        with tempfile.TemporaryDirectory() as tmp:
            # The suites run from a folder holding a print/ of its own: one that joined an empty variable's
            # text blindly would read these planted jobs instead of failing.
            os.makedirs(os.path.join(tmp, 'print'))
            for job in ('order_job.txt', 'notes_job.txt'):
                with open(os.path.join(tmp, 'print', job), 'w') as f:
                    f.write('not a print job\n')
            values = {'unset': None, 'empty': '', 'root': '/', 'missing': os.path.join(tmp, 'no-such-folder')}
            for program, test in SUITES:
                for name, value in values.items():
                    with self.subTest(program=os.path.basename(program), value=name):
                        env = dict(os.environ)
                        env.pop('TEST_FIXTURES_DIR', None)
                        if value is not None:
                            env['TEST_FIXTURES_DIR'] = value
                        run = subprocess.run([program, '--gtest_filter=' + test], env=env, cwd=tmp,
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
                        out = run.stdout.decode('utf-8', 'replace')
                        if '[  SKIPPED ]' in out and run.returncode == 0:
                            continue  # no virtual display on this machine
                        self.assertEqual(run.returncode, 1, out[-3000:])
                        self.assertIn('TEST_FIXTURES_DIR is ', out, out[-3000:])
                        self.assertIn('[  FAILED  ] ' + test, out, out[-3000:])


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
