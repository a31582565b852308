#!/usr/bin/env python3
"""Writes, from the interface definition, the table of the interfaces (name without its I, whether
the service implements it, its release id) and an implementation of each that does nothing, so
that the table-driven tests reach every interface.

    gen_interface_table.py GENERATOR_DIR IDL OUTPUT
"""

import os
import sys


def main(argv):
    generator_dir, idl, output = argv[1:4]
    sys.path.insert(0, generator_dir)
    import model as m
    import naming
    import tinctagen

    built = tinctagen.load(idl, expect_totals=True)

    def param_type(p):
        t = naming.cpp_type(p.type)
        if p.out:
            return t + "&"
        return t if naming.is_small(p.type) else "const %s&" % t

    out = ["// Generated from %s by gen_interface_table.py." % os.path.basename(idl), "#pragma once", "",
           "#include <velt/iface/tincta/tincta.h>", "", "#define REFS_INTERFACES(X) \\"]
    out.append(" \\\n".join("  X(%s, %s, %d)" % (i.short_name, "true" if i.side == m.SERVICE else "false",
                                                  i.release_id) for i in built.interfaces))
    out += ["", "namespace velt::iface::tincta::nulls {", ""]
    for i in built.interfaces:
        out.append("struct Null%s : %s {" % (i.short_name, i.name))
        for meth in i.methods:
            body = "{}" if meth.returns_void else "{ return {}; }"
            out.append("  %s %s(%s) override %s" % (naming.cpp_type(meth.result), meth.name,
                                                    ", ".join(param_type(p) for p in meth.params), body))
        out += ["};", ""]
    out += ["}  // namespace velt::iface::tincta::nulls", ""]
    text = "\n".join(out)
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
