"""Paths and small helpers shared by the generator's tests."""

import os
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.dirname(TESTS)
DATA = os.path.join(TESTS, "data")
ERRORS = os.path.join(DATA, "errors")
GOLDEN = os.path.join(TESTS, "golden")
MINI = os.path.join(DATA, "mini.idl")
REAL = os.path.join(GENERATOR, os.pardir, os.pardir, "idl", "tincta.idl")

if GENERATOR not in sys.path:
    sys.path.insert(0, GENERATOR)

import model  # noqa: E402
import parser  # noqa: E402


def build(text, filename="test.idl"):
    """Parse and build IDL text (no checks)."""
    return model.build(parser.parse(text, filename))


def load(path, expect_totals=False):
    import tinctagen

    return tinctagen.load(path, expect_totals)
