#!/usr/bin/env python3
"""Writes the X-macro tables of every exchanged type that holds no interface reference, read from
the interface definition, so that the table-driven tests cover each of them.

    gen_type_table.py GENERATOR_DIR IDL OUTPUT
"""

import os
import sys


def main(argv):
    generator_dir, idl, output = argv[1:4]
    sys.path.insert(0, generator_dir)
    import model as m
    import tinctagen

    def holds_reference(decl):
        if isinstance(decl, m.Interface):
            return True
        if isinstance(decl, m.Value):
            return any(f.type.decl is not None and holds_reference(f.type.decl) for f in decl.fields)
        if isinstance(decl, m.ListType):
            return decl.element.decl is not None and holds_reference(decl.element.decl)
        return False

    def table(name, entries):
        return "#define %s(X) \\\n%s\n" % (name, " \\\n".join("  X(%s)" % e for e in entries))

    built = tinctagen.load(idl, expect_totals=True)
    text = "// Generated from %s by gen_type_table.py.\n#pragma once\n\n" % os.path.basename(idl)
    text += table("MARSHAL_ENUMS", [e.name for e in built.enums]) + "\n"
    text += table("MARSHAL_VALUES", [v.name for v in built.values if not holds_reference(v)]) + "\n"
    text += table("MARSHAL_LISTS", [l.name for l in built.lists if not holds_reference(l)])
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
