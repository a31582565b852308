"""Error goldens: each data/errors/<case>.idl must give exactly data/errors/<case>.txt on stderr
and exit code 1."""

import contextlib
import io
import os
import unittest

import helpers
import tinctagen


def run(argv, cwd):
    err, out = io.StringIO(), io.StringIO()
    old = os.getcwd()
    os.chdir(cwd)
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
            code = tinctagen.main(argv)
    finally:
        os.chdir(old)
    return code, out.getvalue(), err.getvalue()


class ErrorGoldenTest(unittest.TestCase):
    def test_every_case(self):
        cases = sorted(f[:-4] for f in os.listdir(helpers.ERRORS) if f.endswith(".idl"))
        self.assertTrue(cases)
        for case in cases:
            with self.subTest(case=case):
                code, _, err = run([case + ".idl", "--check"], helpers.ERRORS)
                with open(os.path.join(helpers.ERRORS, case + ".txt")) as f:
                    expected = f.read()
                self.assertEqual(code, 1)
                self.assertEqual(err, expected)

    def test_totals_are_required_only_when_asked(self):
        code, _, err = run(["mini.idl", "--check"], helpers.DATA)
        self.assertEqual((code, err), (0, ""))
        code, _, err = run(["mini.idl", "--check", "--expect-totals"], helpers.DATA)
        self.assertEqual(code, 1)
        self.assertIn("mini.idl:4: the definition has 2 enums, expected 31\n", err)
        self.assertIn("mini.idl:40: the definition's last id is 9, expected 317\n", err)

    def test_missing_file(self):
        code, _, err = run(["nowhere.idl", "--check"], helpers.DATA)
        self.assertEqual((code, err), (1, "nowhere.idl: No such file or directory\n"))

    def test_no_output_after_an_error(self):
        import tempfile

        with tempfile.TemporaryDirectory() as out:
            code, _, _ = run(["syntax.idl", "--out", out, "--stamp", os.path.join(out, "stamp")], helpers.ERRORS)
            self.assertEqual(code, 1)
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
