"""Definitions the generator must refuse (each with its line and no traceback) because the generated
C++ would not compile or would crash, the ones that look alike and must pass, and the command line's
own failures."""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import helpers
import checks
import model as m
import naming
import tinctagen

ROOT = "interface IServer implemented_by service { void ping(); }\n"


def _member_cases():
    """A method of every name the generated classes take, in the root and in another interface."""
    cases = []
    for name in sorted(checks.PROXY_MEMBERS | checks.FAKE_MEMBERS):
        cases.append(("member %s" % name, "interface IServer implemented_by service {\n  void %s();\n}\n" % name,
                      "t.idl:2: method '%s' of 'IServer' clashes with" % name))
    for name in naming.ROOT_ENTRY_POINTS:
        cases.append(("entry point %s" % name, "interface IServer implemented_by service {\n  void %s(int a);\n}\n"
                      % name, "t.idl:2: method '%s' of 'IServer' clashes with the static entry point" % name))
    for name in ("IProfile", "ProfileProxy", "RecordingProfile", "release"):
        cases.append(("class name %s" % name,
                      ROOT + "interface IProfile implemented_by service {\n  void %s();\n}\n" % name,
                      "t.idl:3: method '%s' of 'IProfile' clashes with" % name))
    return cases


# (case, IDL text or bytes, the start of the line that must be on stderr)
REFUSED = [
    ("value holds itself", "value Reading {\n  int v;\n  Reading previous;\n}\n" + ROOT,
     "t.idl:3: value 'Reading' holds itself through non-optional fields (Reading.previous -> Reading)"),
    ("two values hold each other", "value A {\n  int x;\n  B b;\n}\nvalue B {\n  A a;\n}\n" + ROOT,
     "t.idl:3: value 'A' holds itself through non-optional fields (A.b -> B.a -> A)"),
    ("a longer cycle beside an optional one",
     "value A { optional C c; B b; }\nvalue B { int x; C c; }\nvalue C {\n  A a;\n}\n" + ROOT,
     "t.idl:1: value 'A' holds itself through non-optional fields (A.b -> B.c -> C.a -> A)"),
    ("empty file", "", "t.idl:1: the definition declares nothing"),
    ("comments only", "// nothing yet\n/// nor here\n", "t.idl:1: the definition declares nothing"),
    ("no root interface", "\nenum E { E_A }\ninterface IProfile implemented_by service { void f(); }\n",
     "t.idl:2: the definition has no root interface"),
    ("root implemented by the client", "\ninterface IServer implemented_by client { void ping(); }\n",
     "t.idl:2: the root interface 'IServer' must be implemented_by service"),
    ("root name on a value", "value IServer { int x; }\n",
     "t.idl:1: 'IServer' is the root interface's name"),
    ("method with a type's name", "value Point { int x; }\n" + ROOT.replace("ping", "Point"),
     "t.idl:2: method 'Point' has the name of a type"),
    ("parameter with a type's name", "value Point { int x; }\n" + ROOT.replace("ping()", "ping(Point Point)"),
     "t.idl:2: parameter 'Point' has the name of a type"),
    ("parameter kSite", ROOT.replace("void ping()", "int ping(int kSite)"),
     "t.idl:1: parameter 'kSite' is reserved for the generated code"),
    ("parameter hooks_", ROOT.replace("ping()", "ping(int hooks_)"),
     "t.idl:1: parameter 'hooks_' is reserved for the generated code"),
    ("one marshaller name for two types", "value Server { int x; }\n" + ROOT,
     "t.idl:2: interface 'IServer' and 'Server' (line 1) would both have the marshaller 'ServerMarshaller'"),
    ("not UTF-8", b"enum E { E_A }\n// caf\xe9\n" + ROOT.encode(), "t.idl:2:7: the file is not UTF-8 (byte 0xe9)"),
    ("not UTF-8 after UTF-8", b"enum E { E_A }\n/// \xc3\xa9 \xff\n", "t.idl:2:7: the file is not UTF-8 (byte 0xff)"),
    ("UTF-16", ROOT.encode("utf-16"), "t.idl:1:1: the file is not UTF-8 (byte 0xff)"),
    ("a character outside the language", "enum E { E_A }\n\n  §\n", "t.idl:3:3: unexpected character '§'"),
] + _member_cases()

# Alike, and sound: the generated code builds them and constructs their values without recursion.
ACCEPTED = [
    ("value holds a list of itself and an optional self",
     "value Reading {\n  int v;\n  Readings previous;\n  vector<Reading> more;\n  optional Reading last;\n}\n"
     "list Readings = vector Reading;\n" + ROOT),
    ("optional fields break a cycle", "value A { optional B b; }\nvalue B { A a; }\n" + ROOT),
    ("the root's entry point names in another interface",
     ROOT + "interface IProfile implemented_by service { void Connect(); void UnregisterServer(); }\n"),
    ("the stub's names", ROOT + "interface IProfile implemented_by service { void Receive(); void IsValid(); }\n"),
]


def run_main(argv):
    err, out = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
        try:
            code = tinctagen.main(argv)
        except SystemExit as e:
            code = e.code
    return code, err.getvalue()


class RefusalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.old = os.getcwd()
        os.chdir(self.dir.name)

    def tearDown(self):
        os.chdir(self.old)
        self.dir.cleanup()

    def check(self, text, *extra):
        with open("t.idl", "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        return run_main(["t.idl", "--check"] + list(extra))

    def test_each_bad_definition_is_refused_with_its_line(self):
        for case, text, expected in REFUSED:
            with self.subTest(case=case):
                code, err = self.check(text)
                self.assertEqual(code, 1, err)
                self.assertTrue(any(line.startswith(expected) for line in err.splitlines()), err)
                for line in err.splitlines():
                    self.assertRegex(line, r"^t\.idl:\d+(:\d+)?: ")
                self.assertNotIn("the generator failed", err)

    def test_alike_and_sound_definitions_pass(self):
        for case, text in ACCEPTED:
            with self.subTest(case=case):
                self.assertEqual(self.check(text), (0, ""))

    def test_names_the_generated_classes_declare_are_refused(self):
        # What the proxy and the recording fake of an interface declare beyond its methods, what
        # the runtime's IProxy declares, and the root's statics: a method of any of those names is
        # refused, so that a member added to an emitter cannot slip past the checks.
        built = helpers.load(helpers.MINI)
        outputs = tinctagen.generate(built)
        root = built.types["IServer"]
        iproxy = os.path.join(helpers.GENERATOR, os.pardir, os.pardir, "platform", "sendra", "include",
                              "velt", "hofkit", "sendra", "iproxy.h")
        with open(iproxy) as f:
            bodies = [f.read()]
        bodies.append(re.search(r"^class ServerProxy .*?^};", outputs["src/proxies.h"], re.S | re.M).group(0))
        bodies.append(re.search(r"^class RecordingServer .*?^};", outputs["testing/fakes.h"], re.S | re.M).group(0))
        bodies.append(re.search(r"^struct IServer \{.*?^};", outputs["include/velt/iface/tincta/interfaces.h"],
                                re.S | re.M).group(0))
        declared = set()
        for body in bodies:
            for line in body.splitlines()[1:]:
                if not line.startswith("  ") or line.startswith("    ") or "operator" in line or "friend" in line:
                    continue
                call = re.search(r"(~?\b\w+)\(", line)
                member = None if "(" in line else re.search(r"(\w+);$", line)
                declared.update(x.group(1) for x in (call, member) if x)
        declared -= {meth.name for meth in root.methods} | {"IProxy"}
        declared = {name for name in declared if not name.startswith("~")}
        self.assertTrue({"Release", "mutex", "hooks_", "Connect", "ServerProxy"} <= declared, declared)
        checker = checks._Checker(built, "mini.idl")
        for name in sorted(declared):
            with self.subTest(name=name):
                self.assertIsNotNone(checker.method_clash(root, name))

    def test_shipped_definition_passes(self):
        self.assertEqual(run_main([helpers.REAL, "--check", "--expect-totals"]), (0, ""))

    def test_unexpected_failure_is_one_line_with_the_file(self):
        with open("t.idl", "w") as f:
            f.write(ROOT)
        with mock.patch.object(m, "build", side_effect=RuntimeError("boom")):
            code, err = run_main(["t.idl", "--check"])
        self.assertEqual((code, err), (1, "t.idl: the generator failed: RuntimeError: boom\n"))

    def test_usage_errors(self):
        with open("t.idl", "w") as f:
            f.write(ROOT)
        for argv in (["t.idl"], ["t.idl", "--expect-totals"], [], ["--check"], ["t.idl", "--check", "--stamp", "s"]):
            with self.subTest(argv=argv):
                code, err = run_main(argv)
                self.assertEqual(code, 2)
                self.assertIn("usage: ", err)

    def test_as_a_process_no_traceback(self):
        with open("t.idl", "wb") as f:
            f.write(b"enum E { E_\xff }\n")
        script = os.path.join(helpers.GENERATOR, "tinctagen.py")
        for argv, code in ((["t.idl", "--check"], 1), (["t.idl", "--out", "out"], 1), (["t.idl"], 2)):
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, script] + argv, capture_output=True, text=True)
                self.assertEqual(done.returncode, code)
                self.assertNotIn("Traceback", done.stderr)
                if code == 1:
                    self.assertEqual(done.stderr, "t.idl:1:12: the file is not UTF-8 (byte 0xff)\n")
        self.assertFalse(os.path.exists("out"))


if __name__ == "__main__":
    unittest.main()
