#!/usr/bin/env python3
"""tinctagen: reads the interface definition and writes the generated C++ layers.

    tinctagen.py IDL --out DIR [--contract README] [--stamp FILE] [--expect-totals]
                                                                   generate (writes only changed files)
    tinctagen.py IDL --dump-model                                  print the resolved model
    tinctagen.py IDL --check [--expect-totals]                     parse and check only
    tinctagen.py --list-outputs                                    the files --out writes, one a line

--contract names the README whose section "The contract" opens interfaces.h (contract.py).
Errors are printed as `file:line: message`; the exit code is then 1.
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
    if not args.idl:
        ap.error("an IDL file is required")
    try:
        built = load(args.idl, args.expect_totals)
        if args.contract:
            built.contract = contract.read(args.contract)
    except (IdlError, IdlErrors) as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (e.filename or args.idl, e.strerror))
        return 1
    if args.dump_model:
        sys.stdout.write(m.dump(built))
    if args.out:
        write(built, args.out)
        if args.stamp:
            with open(args.stamp, "w", encoding="utf-8") as f:
                f.write(built.checksum + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
