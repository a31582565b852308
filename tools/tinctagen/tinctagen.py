#!/usr/bin/env python3
"""tinctagen: reads the interface definition and writes the generated C++ layers.

    tinctagen.py IDL --out DIR [--contract README] [--stamp FILE] [--expect-totals]
                                                                   generate (writes only changed files)
    tinctagen.py IDL --dump-model                                  print the resolved model
    tinctagen.py IDL --check [--expect-totals]                     parse and check only
    tinctagen.py --list-outputs                                    the files --out writes, one a line

--contract names the README whose section "The contract" opens interfaces.h (contract.py).
Errors are printed as `file:line: message` (`file:line:column: message` where the column is
known); the exit code is then 1. No input gives a traceback: a failure of the generator itself is
one line naming the file, exit code 1. Without an action (--out, --check, --dump-model,
--list-outputs) it is a usage error, exit code 2.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import checks  # noqa: E402
import contract  # noqa: E402
import emit  # noqa: E402
import model as m  # noqa: E402
import parser  # noqa: E402
from errors import IdlError, IdlErrors  # noqa: E402
from writer import write_if_changed  # noqa: E402


def load(path, expect_totals=False):
    """Parse, build and check an IDL file; raises IdlError or IdlErrors."""
    built = m.build(parser.parse_file(path))
    errors = checks.check(built, path, expect_totals)
    if errors:
        raise IdlErrors(errors)
    return built


def outputs():
    return [e.PATH for e in emit.EMITTERS]


def generate(model):
    """{relative path: text} for every output file."""
    return {e.PATH: e.emit(model) for e in emit.EMITTERS}


def write(model, out_dir):
    """Write every output under out_dir, each only if its bytes changed; returns the paths written."""
    written = []
    for path, text in generate(model).items():
        if write_if_changed(os.path.join(out_dir, path), text):
            written.append(path)
    return written


def main(argv=None):
    try:
        return run(argv)
    except Exception as e:  # the one place that turns a failure of the generator into a line
        where = _idl_argument(argv) or "tinctagen"
        sys.stderr.write("%s: the generator failed: %s: %s\n" % (where, type(e).__name__, e))
        return 1


def _idl_argument(argv):
    args = sys.argv[1:] if argv is None else argv
    for previous, arg in zip([None] + list(args), args):
        if not arg.startswith("-") and previous not in ("--out", "--contract", "--stamp"):
            return arg
    return None


def run(argv):
    ap = argparse.ArgumentParser(description="Generate the tincta C++ layers from the IDL.")
    ap.add_argument("idl", nargs="?")
    ap.add_argument("--out", help="output directory")
    ap.add_argument("--contract", help="the README whose section \"The contract\" opens interfaces.h")
    ap.add_argument("--stamp", help="file touched after a successful generation")
    ap.add_argument("--expect-totals", action="store_true",
                    help="require the totals of the real definition")
    ap.add_argument("--list-outputs", action="store_true")
    ap.add_argument("--dump-model", action="store_true")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args(argv)

    if args.list_outputs:
        sys.stdout.write("".join(p + "\n" for p in outputs()))
        return 0
    if not (args.out or args.check or args.dump_model):
        ap.error("no action: give --out DIR, --check, --dump-model or --list-outputs")
    if not args.idl:
        ap.error("an IDL file is required")
    if args.stamp and not args.out:
        ap.error("--stamp needs --out")
    try:
        built = load(args.idl, args.expect_totals)
        if args.contract:
            built.contract = contract.read(args.contract)
        if args.dump_model:
            sys.stdout.write(m.dump(built))
        if args.out:
            write(built, args.out)
            if args.stamp:
                with open(args.stamp, "w", encoding="utf-8") as f:
                    f.write(built.checksum + "\n")
    except (IdlError, IdlErrors) as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (e.filename or args.idl, e.strerror or e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
