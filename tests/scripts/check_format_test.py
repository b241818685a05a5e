#!/usr/bin/env python3
"""scripts/check-format in a small git checkout: each source file and header opens with a line saying its job."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, '..', '..')

# (what, file, text, whether check-format accepts it)
OPENINGS = [
    ('header with its line after #pragma once', 'lib/misc/a.h', '#pragma once\n\n// Sums.\n\nint Sum(int a, int b);\n',
     True),
    ('header with its line before #pragma once', 'lib/misc/a.h', '// Sums.\n#pragma once\n\nint Sum(int a, int b);\n',
     True),
    ('C header with a block comment after its guard', 'apps/x/x.h',
     '#ifndef X_H\n#define X_H\n\n/* x: sums. */\n\nint Sum(int a, int b);\n\n#endif\n', True),
    ('header whose #pragma once carries a comment', 'lib/misc/a.h', '#pragma once  // included once\n\n// Sums.\n', True),
    ('header guarded with #if !defined and a valued #define', 'apps/x/x.h',
     '#if !defined(X_H)\n#define X_H 1\n\n/* x: sums. */\n\nint Sum(int a, int b);\n\n#endif\n', True),
    ('header guarded with a comment after the guard', 'apps/x/x.h',
     '#ifndef X_H /* once */\n#define X_H\n\n/* x: sums. */\n\nint Sum(int a, int b);\n\n#endif\n', True),
    ('guarded header whose first line is code', 'apps/x/x.h', '#if !defined(X_H)\n#define X_H\nint Sum(int a, int b);\n#endif\n',
     False),
    ('header without one', 'lib/misc/a.h', '#pragma once\n\n#include <cstddef>\n\n// Sums.\nint Sum(int a, int b);\n',
     False),
    ('header whose first line is code', 'platform/text/b.hpp', '#pragma once\nint Sum(int a, int b);  // sums\n', False),
    ('guarded header without one', 'apps/x/x.h', '#ifndef X_H\n#define X_H\n\nint Sum(int a, int b);\n\n#endif\n',
     False),
    ('header that is only #pragma once', 'lib/misc/a.h', '#pragma once\n', False),
    ('source file without one', 'lib/misc/a.cpp', '#include <cstddef>\n\nint Sum(int a, int b) { return a + b; }\n',
     False),
    ('source file with one', 'lib/misc/a.cpp', '// Sums.\n\nint Sum(int a, int b) {\n  return a + b;\n}\n', True),
    # Tests and benchmarks say what they check in their suite and case names.
    ('test header without one', 'tests/lib/misc/helper.h', '#pragma once\n\nint Helper();\n', True),
]


@unittest.skipIf(shutil.which('clang-format') is None, 'clang-format is not installed (./scripts/setup installs it)')
class CheckFormat(unittest.TestCase):
    def run_on(self, path, text):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'scripts'))
            shutil.copy(os.path.join(REPO, 'scripts', 'check-format'), os.path.join(root, 'scripts'))
            shutil.copy(os.path.join(REPO, '.clang-format'), root)
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w', encoding='utf-8') as fh:
                fh.write(text)
            git = ['git', '-c', f'safe.directory={root}', '-C', root]
            subprocess.run(git + ['init', '-q'], check=True)
            subprocess.run(git + ['add', '-A'], check=True)
            return subprocess.run([os.path.join(root, 'scripts', 'check-format')], capture_output=True, text=True)

    def test_each_file_opens_with_its_job(self):
        for what, path, text, accepted in OPENINGS:
            with self.subTest(what):
                run = self.run_on(path, text)
                self.assertEqual(run.returncode == 0, accepted, run.stdout + run.stderr)
                if not accepted:
                    self.assertIn(f'{path}', run.stderr)
                    self.assertIn('does not open with a comment line saying what it holds', run.stderr)


if __name__ == '__main__':
    unittest.main()
