"""interfaces.h: the remote interfaces, pure virtual, in declaration order."""

import naming
from emit import common

PATH = "include/velt/iface/tincta/interfaces.h"

# The header opens with the contract, the README's own text (contract.py), under this line.
LEAD = "How the interfaces behave; the README's section \"The contract\" says the same:"


def method_decl(meth):
    return "%s %s(%s)" % (naming.cpp_type(meth.result), meth.name,
                          ", ".join(naming.param_decl(p) for p in meth.params))


def _root_statics(w, i):
    """The connector's entry points; their bodies come with the connector."""
    w.blank()
    w.line("  TINCTA_API static std::shared_ptr<%s> Connect();" % i.name)
    w.line("  TINCTA_API static std::shared_ptr<%s> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);"
           % i.name)
    w.blank()
    w.line(" protected:")
    w.line("  TINCTA_API static void RegisterServer(std::shared_ptr<%s> server);" % i.name)
    w.line("  TINCTA_API static void RegisterServerUsingBrokers(std::shared_ptr<%s> server, "
           "std::shared_ptr<InterfaceBrokers> brokers);" % i.name)
    w.line("  TINCTA_API static void UnregisterServer();")


def emit(model):
    refs = [r for m in model.methods for r in [m.result] + [p.type for p in m.params]]
    includes = [common.public_include("values.h")]
    if common.uses_vendaro(refs):
        includes.append("#include <%s>" % naming.VENDARO_HEADER)
    w = common.start(model, PATH, system_includes=["memory", "string"], includes=includes)
    if model.contract:
        w.line("// " + LEAD)
        w.line("//")
        w.lines_of("// " + line if line else "//" for line in model.contract)
        w.blank()
    common.open_namespace(w)
    for i in model.interfaces:
        w.doc(i.doc)
        w.line("// %s: release id %d, implemented by the %s" % (i.name, i.release_id, i.side))
        w.line("struct %s {" % i.name)
        with w.indent():
            for meth in i.methods:
                w.doc(meth.doc)
                w.line("virtual %s = 0;  // %d" % (method_decl(meth), meth.id))
            w.line("virtual ~%s() {}" % i.name)
        if i.name == naming.ROOT_INTERFACE:
            _root_statics(w, i)
        w.line("};")
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH)
