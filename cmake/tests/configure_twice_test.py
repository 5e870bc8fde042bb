#!/usr/bin/env python3
"""A configure run again over its own build folder writes the same compile commands, so the build
that follows rebuilds nothing (a step whose command changed would be compiled again)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
CMAKE = sys.argv[2]
SCRATCH = sys.argv[3]


def configure(build):
    subprocess.run([CMAKE, "-S", SOURCE, "-B", build, "-G", "Ninja",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        return {(e["file"], e.get("output", "")): e["command"] for e in json.load(f)}


class ConfigureTwice(unittest.TestCase):
    def test_second_configure_changes_no_compile_command(self):
        os.makedirs(SCRATCH, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=SCRATCH, prefix="configure-%d-" % os.getpid()) as build:
            first = configure(build)
            second = configure(build)
            self.assertTrue(first)
            self.assertEqual(sorted(first), sorted(second))
            changed = [f for f in first if first[f] != second[f]]
            self.assertEqual(changed, [], "compile commands that the second configure changed: %s\n"
                             "first:  %s\nsecond: %s" % (changed[:3], first[changed[0]] if changed else "",
                                                         second[changed[0]] if changed else ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
