#!/usr/bin/env python3
"""Writes testkit.h for the reliability tests and the fuzz targets, from the interface definition:

- Default<Name>: an implementation of I<Name> whose every method calls Called(method id) and
  answers with the default of its result, leaving out parameters alone;
- Fill(T&): a sample value of every exchanged type, with every optional field present and two
  elements in every list, so that encoded samples reach every part of a type;
- CallEveryMethod(I<Name>&): every method once, with sample arguments;
- X-macro tables of the interfaces, value classes, list types and enumerations.

    gen_testkit.py IDL OUT_HEADER
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "tinctagen"))

import kinds  # noqa: E402
import model as m  # noqa: E402
import naming  # noqa: E402
import parser  # noqa: E402


def param_type(p):
    """The parameter's C++ type as the interface declares it, without its name."""
    return naming.param_decl(p)[: -len(p.name)].rstrip()


def sample_enumerator(enum):
    return enum.enumerators[min(1, len(enum.enumerators) - 1)].name


def emit(model):
    out = []
    w = out.append
    w("// Written by gen_testkit.py from %s. Do not edit." % model.source)
    w("#pragma once")
    w("")
    w("#include <memory>")
    w("#include <string>")
    w("#include <vector>")
    w("")
    w("#include <velt/iface/tincta/tincta.h>")
    w("")

    w("// X(Name, implementedByService): the interfaces in declaration order.")
    w("#define TINCTA_TESTKIT_INTERFACES(X) \\")
    for i in model.interfaces:
        w("  X(%s, %d) \\" % (i.short_name, 1 if i.side == m.SERVICE else 0))
    w("")
    w("#define TINCTA_TESTKIT_VALUES(X) \\")
    for v in model.values:
        w("  X(%s) \\" % v.name)
    w("")
    w("#define TINCTA_TESTKIT_LISTS(X) \\")
    for l in model.lists:
        w("  X(%s) \\" % l.name)
    w("")
    w("#define TINCTA_TESTKIT_ENUMS(X) \\")
    for e in model.enums:
        w("  X(%s) \\" % e.name)
    w("")
    w("namespace velt::iface::tincta::testkit {")
    w("")

    w("// ---- implementations that answer with defaults ----")
    w("")
    for i in model.interfaces:
        cls = "Default" + i.short_name
        w("class %s : public %s {" % (cls, i.name))
        w(" public:")
        w("  virtual void Called(int) {}")
        for meth in i.methods:
            result = naming.cpp_type(meth.result)
            params = ", ".join(param_type(p) for p in meth.params)
            body = "Called(%d);" % meth.id
            if not meth.returns_void:
                body += " return %s{};" % result
            w("  %s %s(%s) override { %s }" % (result, meth.name, params, body))
        w("};")
        w("")

    w("// ---- sample values ----")
    w("")
    w("inline void Fill(int& v) { v = 7; }")
    w("inline void Fill(bool& v) { v = true; }")
    w("inline void Fill(double& v) { v = 1.5; }")
    w("inline void Fill(std::string& v) { v = \"ab\"; }")
    for name in kinds.VENDARO_ENUMS:
        w("inline void Fill(vendaro::%s& v) { v = static_cast<vendaro::%s>(1); }" % (name, name))
    for e in model.enums:
        w("inline void Fill(%s& v) { v = %s; }" % (e.name, sample_enumerator(e)))
    for i in model.interfaces:
        w("inline void Fill(std::shared_ptr<%s>& v) { v = std::make_shared<Default%s>(); }"
          % (i.name, i.short_name))
    for v in model.values:
        w("void Fill(%s& v);" % v.name)
    for l in model.lists:
        w("void Fill(%s& v);" % l.name)
    w("")
    for v in model.values:
        w("inline void Fill(%s& v) {" % v.name)
        for f in v.fields:
            w("  { %s field; Fill(field); v.%s(field); }" % (naming.cpp_type(f.type), naming.setter(f)))
        w("}")
    for l in model.lists:
        element = naming.cpp_type(l.element)
        w("inline void Fill(%s& v) {" % l.name)
        w("  for (int i = 0; i < 2; ++i) { %s element; Fill(element); v.push_back(element); }" % element)
        w("}")
    w("")

    w("// ---- every method once ----")
    w("")
    for i in model.interfaces:
        w("inline void CallEveryMethod(%s& target) {" % i.name)
        for meth in i.methods:
            w("  {")
            names = []
            for n, p in enumerate(meth.params):
                t = naming.cpp_type(p.type)
                w("    %s a%d; Fill(a%d);" % (t, n, n))
                names.append("a%d" % n)
            w("    target.%s(%s);" % (meth.name, ", ".join(names)))
            w("  }")
        w("}")
        w("")
    w("}  // namespace velt::iface::tincta::testkit")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    built = m.build(parser.parse_file(argv[1]))
    text = emit(built)
    try:
        with open(argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
