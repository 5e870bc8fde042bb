#!/usr/bin/python3
"""What the reach scan takes as named at run time: the functions moc's output references count as
reached only for these names."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "reach")


def load_reach():
    loader = importlib.machinery.SourceFileLoader("reach", SCRIPT)
    spec = importlib.util.spec_from_loader("reach", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


FILES = {
    "app/qml/View.qml": "Item { level: 3; onClicked: controller.fooSlot(); }\n",
    "app/widget.h": ("class W : public QObject {\n"
                     "    Q_PROPERTY(int level READ level WRITE setLevel NOTIFY levelChanged)\n"
                     "    Q_PROPERTY(int other READ other WRITE setOther)\n"
                     "};\n"),
    "app/widget.cpp": ('void W::go() {\n'
                       '    connect(this, SIGNAL(started()), this, SLOT(onStarted()));\n'
                       '    QMetaObject::invokeMethod(root, "viaString");\n'
                       '}\n'),
    "libs/plain.cpp": 'const char* key = "notInvoked";\n',
    "libs/slots.cpp": 'int slotIndex(const QMetaObject* m) { return m->indexOfSlot("bySignature(int)"); }\n',
    "libs/meta.cpp": ('QVariant background(QObject* o) { return o->property("tint"); }\n'
                      'void mark(QObject* o) { o->setProperty("flagged", true); }\n'
                      'const char* other = "notAProperty";\n'),
    "libs/meta.h": ("class M : public QObject {\n"
                    "    Q_PROPERTY(QColor tint READ tint WRITE setTint)\n"
                    "    Q_PROPERTY(bool flagged READ flagged WRITE setFlagged RESET clearFlagged)\n"
                    "};\n"),
    "app/tests/check.qml": "Item { onDone: testOnlySlot() }\n",
    "sdk/engine/script.js": "function run() { engine.scriptedSlot(); }\n",
}


class RunTimeNames(unittest.TestCase):
    def test_names_come_from_qml_scripts_connect_strings_and_invoked_literals(self):
        reach = load_reach()
        with tempfile.TemporaryDirectory() as root:
            for rel, text in FILES.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            names = reach.run_time_names(root)
        for named in ("fooSlot", "level", "W::level", "W::setLevel", "started", "onStarted", "viaString",
                      "scriptedSlot", "bySignature", "tint", "M::tint", "M::setTint", "flagged", "M::setFlagged",
                      "M::clearFlagged"):
            self.assertIn(named, names)
        # A property QML does not name, a property's accessors go by their class, a literal no
        # call by name is near (also in a source that reads a property by name), a test's QML.
        for unnamed in ("W::setOther", "setOther", "setLevel", "W::setTint", "notInvoked", "notAProperty",
                        "testOnlySlot"):
            self.assertNotIn(unnamed, names)


if __name__ == "__main__":
    unittest.main()
