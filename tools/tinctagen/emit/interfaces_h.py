"""interfaces.h: the remote interfaces, pure virtual, in declaration order."""

import textwrap

import naming
from emit import common

PATH = "include/velt/iface/tincta/interfaces.h"

# What a user of the interfaces may count on, one paragraph a string; it stands before them in the
# header, wrapped to the line length of the sources.
CONTRACT = [
    "How the interfaces behave. A process calls the peer's objects through proxies and implements"
    " its own side's interfaces, whose methods the runtime calls when the peer asks.",

    "Threads. A call blocks its thread until the reply arrives, a void method's too; without"
    " SENDRA_CALL_TIMEOUT_MS it waits as long as the peer lives. Calls may come from any thread,"
    " several at once on one connection, and from inside a callback. A callback or request that"
    " arrives while a thread of this process waits in a call on that connection runs on that"
    " thread, nested inside its call (up to 8 levels deep; deeper ones go to a pool thread);"
    " otherwise it runs on one of the connection's pool threads (at most 32). A pool thread that"
    " is already reading the connection may take one that arrives as a call begins, so"
    " implementations must be safe on any thread, several at a time, and should not hold a lock"
    " while they call the peer: its callback may need that lock on another thread.",

    "Failures. Nothing is thrown. A call whose reply does not come (the connection is lost, or the"
    " peer's object refused the request, failed or threw) or cannot be read returns the"
    " value-initialised result (false, 0, an enumeration's 0, an empty string, list, value or"
    " pointer), leaves its out parameter as it was, and reports a fatal record of component"
    " \"TINCTA\" (severity 1, code 11504) whose function is the proxy method. A void method"
    " reports nothing. The runtime reports its own failures as records of component \"SENDRA\"."
    " Records go to the sink that tovi::SetRecordSink sets (stderr by default), from any thread.",

    "References. An empty interface reference travels as object id 0: the receiver gets an empty"
    " pointer and a record \"Failed to decode <Name>\". So does an object that is not the peer's"
    " proxy, passed where the peer implements the interface.",

    "Lost connections. When a connection ends, the calls that wait on it return at once as failed"
    " and every later call on its proxies fails at once; this process's objects that only the peer"
    " held are released.",
]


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
    for number, paragraph in enumerate(CONTRACT):
        if number:
            w.line("//")
        w.lines_of("// " + line for line in textwrap.wrap(paragraph, 97, break_on_hyphens=False))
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
