#!/usr/bin/env python3
"""`cmake --install` of the build into a prefix of the test's own, plain and staged through DESTDIR: the
programs, libzova.so with zova.h and its pkg-config description, from which a small client builds and runs,
and the D-Bus activation file naming the installed bremsa."""
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

CMAKE, BUILD = sys.argv[1], sys.argv[2]

PROGRAMS = ['bin/talvik', 'bin/bremsa', 'bin/kestrum', 'bin/bootstrapper']
SERVICE = 'share/dbus-1/services/com.quorvex.Bremsa.service'

CLIENT = r'''
#include <stdio.h>
#include <zova.h>

int main(void) {
  ZOVA_Connection connection = NULL;
  if (ZOVA_ConnectionCreate(&connection) != ZOVA_STATUS_OK || !connection) return 1;
  ZOVA_HandleUnref(connection);
  puts("client ran");
  return 0;
}
'''


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop('DESTDIR', None)
    if destdir:
        env['DESTDIR'] = destdir
    subprocess.run([CMAKE, '--install', BUILD, '--prefix', prefix], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def find(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    return None


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def check_tree(self, root, prefix):
        for program in PROGRAMS:
            path = os.path.join(root, program)
            self.assertTrue(os.access(path, os.X_OK), path)
        self.assertTrue(os.path.isfile(os.path.join(root, 'include/zova.h')))
        for library in ('libzova.so', 'libquenta.so'):
            self.assertIsNotNone(find(root, library), library)
        with open(os.path.join(root, SERVICE)) as f:
            service = f.read()
        self.assertIn('Name=com.quorvex.Bremsa\n', service)
        # The bus splits Exec as a shell would: the program's path is one word, blanks and all.
        execs = [line[len('Exec='):] for line in service.splitlines() if line.startswith('Exec=')]
        self.assertEqual([shlex.split(e) for e in execs], [[os.path.join(prefix, 'bin/bremsa')]], service)
        pc = find(root, 'zova.pc')
        self.assertIsNotNone(pc)
        with open(pc) as f:
            self.assertIn('prefix=' + prefix + '\n', f.read())
        return pc

    def test_prefix_installs_what_a_user_and_a_developer_need(self):
        prefix = os.path.join(self.dir, 'prefix')
        install(prefix)
        pc = self.check_tree(prefix, prefix)
        # A client built through the package description alone, with the system's compiler.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc))
        flags = subprocess.run(['pkg-config', '--cflags', '--libs', 'zova'], env=env, check=True,
                               capture_output=True, text=True).stdout.split()
        source, client = os.path.join(self.dir, 'client.c'), os.path.join(self.dir, 'client')
        with open(source, 'w') as f:
            f.write(CLIENT)
        subprocess.run(['cc', '-Wall', '-Werror', source, '-o', client] + flags, check=True)
        libdir = os.path.dirname(find(prefix, 'libzova.so'))
        ran = subprocess.run([client], env=dict(os.environ, LD_LIBRARY_PATH=libdir), capture_output=True,
                             text=True)
        self.assertEqual((ran.returncode, ran.stdout), (0, 'client ran\n'), ran.stderr)

    def test_destdir_stages_without_entering_the_files(self):
        stage = os.path.join(self.dir, 'stage')
        # A prefix holding a blank, as a user's folder may.
        install('/opt/korvane test', stage)
        self.check_tree(os.path.join(stage, 'opt/korvane test'), '/opt/korvane test')
        self.assertFalse(os.path.exists('/opt/korvane test'))


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
