#!/usr/bin/env python3
"""Which sources cmake/unity_batches.py lets share a unity batch."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import unity_batches  # noqa: E402

SCENE_CONSTANT = """
namespace {
constexpr double kFocal = 500.0;
}
"""
SCENE_USER = """
#include "scene.h"
namespace {
using namespace scene;
double focal() { return kFocal; }
}
"""


class Placement(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def batches(self, files, size=16, extras=None):
        paths = []
        for name, text in files.items():
            path = os.path.join(self.dir.name, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
            paths.append((path, (extras or {}).get(name, [])))
        return [[os.path.basename(p) for p in b.sources] for b in unity_batches.place(paths, size)]

    def test_files_share_a_batch_only_when_no_name_can_change_meaning(self):
        cases = [
            # (what, files, batches)
            ("one helper name in two files",
             {"a.cpp": "namespace {\nint helper() { return 1; }\n}\n",
              "b.cpp": "namespace {\nint helper() { return 2; }\n}\n"},
             [["a.cpp"], ["b.cpp"]]),
            ("the same using-declaration twice",
             {"a.cpp": "using bv::slam::Frame;\n", "b.cpp": "using bv::slam::Frame;\n"},
             [["a.cpp", "b.cpp"]]),
            ("one name brought in from two places",
             {"a.cpp": "using bv::slam::Frame;\n", "b.cpp": "using bv::render::Frame;\n"},
             [["a.cpp"], ["b.cpp"]]),
            ("a using-declaration and a definition of its name",
             {"a.cpp": "using bv::slam::Frame;\n", "b.cpp": "struct Frame {};\n"},
             [["a.cpp"], ["b.cpp"]]),
            ("a constant that would hide what a using-directive brings in",
             {"a.cpp": SCENE_CONSTANT, "b.cpp": SCENE_USER},
             [["a.cpp"], ["b.cpp"]]),
            ("the same, the other file first",
             {"a.cpp": SCENE_USER, "b.cpp": SCENE_CONSTANT},
             [["a.cpp"], ["b.cpp"]]),
            ("a using-directive whose file names the constant only in comments and text",
             {"a.cpp": SCENE_CONSTANT,
              "b.cpp": "using namespace scene;\n// kFocal is not used\nconst char* s = \"kFocal\";\n"},
             [["a.cpp", "b.cpp"]]),
            ("a directive of std only",
             {"a.cpp": SCENE_CONSTANT,
              "b.cpp": "using namespace std;\ndouble f() { return kFocal; }\n"},
             [["a.cpp", "b.cpp"]]),
            ("macros",
             {"a.cpp": "#define CHECK_POSE(x) x\n", "b.cpp": "#define CHECK_POSE(x) (x)\n"},
             [["a.cpp"], ["b.cpp"]]),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.batches(files), expected)

    def test_names_given_by_the_target_count_as_using_declarations(self):
        extras = {"a.cpp": ["ReferenceSlot@intensity.h"], "b.cpp": ["ReferenceSlot@rgbd.h"],
                  "c.cpp": ["ReferenceSlot@intensity.h"]}
        files = {"a.cpp": "int a;\n", "b.cpp": "int b;\n", "c.cpp": "int c;\n"}
        self.assertEqual(self.batches(files, extras=extras), [["a.cpp", "c.cpp"], ["b.cpp"]])

    def test_first_fit_in_name_order_up_to_the_batch_size(self):
        files = {name: f"int {name[0]}_value;\n" for name in ["d.cpp", "a.cpp", "c.cpp", "b.cpp", "e.cpp"]}
        self.assertEqual(self.batches(files, size=2), [["a.cpp", "b.cpp"], ["c.cpp", "d.cpp"], ["e.cpp"]])

    def test_the_manifest_gives_cmake_its_batches(self):
        a = os.path.join(self.dir.name, "a.cpp")
        b = os.path.join(self.dir.name, "b.cpp")
        for path in (a, b):
            with open(path, "w", encoding="utf-8") as f:
                f.write("namespace {\nint helper() { return 1; }\n}\n")
        manifest = os.path.join(self.dir.name, "manifest.txt")
        output = os.path.join(self.dir.name, "batches.cmake")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(f"@target kv_demo 16\n{a}\t\n{b}\tFrame@x.h,Slot@y.h\n")
        unity_batches.main(manifest, output)
        with open(output, encoding="utf-8") as f:
            self.assertEqual(f.read(), f'set(_maravel_unity_kv_demo_count 2)\n'
                                       f'set(_maravel_unity_kv_demo_0 "{a}")\n'
                                       f'set(_maravel_unity_kv_demo_1 "{b}")\n')


if __name__ == "__main__":
    unittest.main()
