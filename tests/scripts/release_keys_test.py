#!/usr/bin/python3
"""The configure-time check of the compiled-in release keys
(cmake/ReleaseKeys.cmake), run in CMake's script mode on a table of values:
a real minisign public key is accepted, alone or with a second one, and
every wrong key fails with a message that names it.

    release_keys_test.py <cmake> <source folder>
"""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = sys.argv.pop(1) if len(sys.argv) > 2 else "cmake"
SOURCE = os.path.realpath(sys.argv.pop(1) if len(sys.argv) > 1 else ".")
CHECK = os.path.join(SOURCE, "cmake", "ReleaseKeys.cmake")


def check(keys):
    result = subprocess.run([CMAKE, "-DTKV_RELEASE_KEYS=" + keys, "-P", CHECK],
                            capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout + result.stderr


def make_key(folder, name):
    pub = os.path.join(folder, name + ".pub")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", os.path.join(folder, name + ".key")],
                   check=True, capture_output=True, timeout=60)
    with open(pub) as f:
        return f.read().splitlines()[1]


class ReleaseKeyOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.a = make_key(cls.work.name, "a")
        cls.b = make_key(cls.work.name, "b")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_accepted_values(self):
        for keys in ["", self.a, self.a + "," + self.b, " %s , %s " % (self.a, self.b)]:
            with self.subTest(keys=keys):
                code, output = check(keys)
                self.assertEqual(code, 0, output)

    def test_refused_keys_are_named(self):
        a = self.a
        for keys, named in [
            (a[:-1], a[:-1]),                       # 41 bytes and a bit
            (a + "A", a + "A"),                     # too long
            (a[:-2] + "==", a[:-2] + "=="),         # padding: not 42 bytes
            ("RU" + a[2:], "RU" + a[2:]),           # "ED" is a signature's algorithm
            (a[:10] + "-" + a[11:], a[:10] + "-" + a[11:]),  # not base64
            (a + ",", '""'),                         # an empty second key
            (a + "," + self.b + "," + a, "3 keys"),  # more than two
            ("untrusted comment: minisign public key", "untrusted comment"),
        ]:
            with self.subTest(keys=keys):
                code, output = check(keys)
                self.assertNotEqual(code, 0, output)
                self.assertIn("TKV_RELEASE_KEYS", output)
                self.assertIn(named, output)


if __name__ == "__main__":
    unittest.main()
