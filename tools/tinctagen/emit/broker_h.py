"""broker.h: the interface broker that makes every proxy and stub, and the brokers aggregate."""

from emit import common, wire_common

PATH = "include/velt/iface/tincta/broker.h"


def _decls(i):
    n = i.short_name
    return [
        "virtual std::shared_ptr<sendra::IProxy> make%sProxy(int objectId, %s, %s);"
        % (n, wire_common.HANDLER, wire_common.BROKERS),
        "virtual std::shared_ptr<sendra::IStub> make%sStub(void* object, int objectId, %s, %s, std::shared_ptr<%s> implementation);"
        % (n, wire_common.HANDLER, wire_common.BROKERS, i.name),
        "virtual std::shared_ptr<%s> get%sInstance(std::shared_ptr<sendra::IStub> stub);" % (i.name, n),
    ]


def emit(model):
    w = common.start(model, PATH, system_includes=["memory"],
                     includes=[common.public_include("export.h"), common.public_include("fwd.h")])
    w.lines_of(wire_common.SENDRA_FWD.splitlines())
    w.blank()
    common.open_namespace(w)
    w.line("// Makes the proxies and stubs of every connection it serves and unwraps stubs. Derive from")
    w.line("// it and pass it in InterfaceBrokers to choose the proxies or stubs of a connection.")
    with w.block("class TINCTA_API InterfaceBroker", "};"):
        w.line(" public:")
        w.line("InterfaceBroker();")
        w.line("virtual ~InterfaceBroker();")
        for i in model.interfaces:
            w.blank()
            w.lines_of(_decls(i))
    w.blank()
    w.line("// Points at a fixed 16-byte constant of the library; read by nothing.")
    w.line("TINCTA_API extern const unsigned char kInterfaceBrokersSignature[16];")
    w.blank()
    w.line("// Handed to every proxy, stub, factory and marshaller; owns the broker in use.")
    with w.block("struct InterfaceBrokers", "};"):
        w.line("const void* signature = kInterfaceBrokersSignature;")
        w.line("std::unique_ptr<InterfaceBroker> broker;")
    w.blank()
    w.line("TINCTA_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();")
    common.close_namespace(w)
    return common.finish(w, PATH)
