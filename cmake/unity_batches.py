#!/usr/bin/env python3
"""Places the sources of each target into unity batches (called by cmake/Modules.cmake).

Reads a manifest of targets and their batchable sources and writes a CMake file that sets, for
each target, the number of batches and the sources of each. A batch is one translation unit, so
two files may share one only when neither can change what the other's names mean:

- a name defined at file level in both (helpers, constants, types, macros) clashes;
- a using-declaration clashes with a definition of the same name, and with a using-declaration
  of the same name that brings in something else; the same using-declaration twice is fine;
- a file with a using-directive (other than of std) clashes with every file that defines a name
  it uses: the other file's definition, seen first, would be found instead of the one the
  directive brings in, without an error;
- names given by the target (MARAVEL_UNITY_NAMES, "name@header") count as using-declarations.

Placement is first fit in name order, so the same sources always give the same batches.

Manifest lines: "@target NAME SIZE", then one line per source: "PATH<TAB>EXTRA,EXTRA".
"""

import re
import sys

DEFINE = re.compile(r"^#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
SKIPPED = re.compile(
    r'^(#|namespace|using namespace|template|public|private|protected|extern "C"|typedef)')
TYPE = re.compile(r"^(struct|class|union|enum class|enum struct|enum)[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
ALIAS = re.compile(r"^using[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=")
USING = re.compile(r"^using[ \t]+([A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*))[ \t]*;")
OTHER = re.compile(r"([A-Za-z_:~][A-Za-z0-9_:]*)[ \t]*(\(|=|\[|\{|;)")
NOT_A_NAME = re.compile(r"::|^(static_assert|operator|decltype|sizeof|alignas|main)$|^[A-Z0-9_]+$")
DIRECTIVE = re.compile(r"^[ \t]*using[ \t]+namespace[ \t]+(?!std\b)", re.M)
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


class Source:
    """What placement needs of one file: its file-level names and, with a using-directive, the
    names it uses."""

    def __init__(self, path, extra):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.path = path
        self.defined = set()    # names defined at file level (the code base does not indent them)
        self.declared = {}      # name -> what a using-declaration brings in
        for line in text.splitlines():
            if not line or not re.match(r"[\]\[A-Za-z_#]", line[0]):
                continue
            m = DEFINE.match(line)
            if m:
                self.defined.add(m.group(1))
                continue
            if SKIPPED.match(line):
                continue
            m = TYPE.match(line) or ALIAS.match(line)
            if m:
                self.defined.add(m.group(m.lastindex))
                continue
            m = USING.match(line)
            if m:
                self.declared[m.group(2)] = m.group(1)
                continue
            m = OTHER.search(line)
            if m and not NOT_A_NAME.search(m.group(1)):
                self.defined.add(m.group(1))
        for item in extra:
            name, _, what = item.partition("@")
            self.declared[name] = what
        self.defined -= set(self.declared)
        self.uses = set()
        if DIRECTIVE.search(text):
            code = COMMENT_OR_STRING.sub(" ", text)
            self.uses = set(IDENTIFIER.findall(code)) - self.defined - set(self.declared)


class Batch:
    def __init__(self):
        self.sources = []
        self.defined = set()
        self.declared = {}
        self.uses = set()

    def clashes(self, s):
        for name in s.defined:
            if name in self.defined or name in self.declared or name in self.uses:
                return True
        for name, what in s.declared.items():
            if name in self.defined or self.declared.get(name, what) != what or name in self.uses:
                return True
        for name in s.uses:
            if name in self.defined or name in self.declared:
                return True
        return False

    def add(self, s):
        self.sources.append(s.path)
        self.defined |= s.defined
        self.declared.update(s.declared)
        self.uses |= s.uses


def place(paths, size):
    batches = []
    for path, extra in sorted(paths):
        s = Source(path, extra)
        for batch in batches:
            if len(batch.sources) < size and not batch.clashes(s):
                batch.add(s)
                break
        else:
            batch = Batch()
            batch.add(s)
            batches.append(batch)
    return batches


def main(manifest, output):
    targets = []
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("@target "):
                _, name, size = line.split(" ")
                targets.append((name, int(size), []))
            elif line:
                path, _, extra = line.partition("\t")
                targets[-1][2].append((path, [e for e in extra.split(",") if e]))
    lines = []
    for name, size, paths in targets:
        batches = place(paths, size)
        lines.append(f"set(_maravel_unity_{name}_count {len(batches)})")
        for index, batch in enumerate(batches):
            joined = ";".join(batch.sources)
            lines.append(f'set(_maravel_unity_{name}_{index} "{joined}")')
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: unity_batches.py MANIFEST OUTPUT")
    main(sys.argv[1], sys.argv[2])
