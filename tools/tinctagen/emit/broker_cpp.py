"""tinctabroker.cpp: the library's own broker: one allocation per proxy or stub, no lookup."""

from emit import common, wire_common

PATH = "src/tinctabroker.cpp"


def emit(model):
    w = common.start(model, PATH, header=False, system_includes=["memory", "utility"],
                     includes=[common.public_include("broker.h"), '#include "proxies.h"', '#include "stubs.h"'])
    common.open_namespace(w)
    w.line("const unsigned char kInterfaceBrokersSignature[16] = {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};")
    w.blank()
    w.line("InterfaceBroker::InterfaceBroker() {}")
    w.line("InterfaceBroker::~InterfaceBroker() {}")
    for i in model.interfaces:
        n = i.short_name
        w.blank()
        w.line("std::shared_ptr<sendra::IProxy> InterfaceBroker::make%sProxy(int objectId, %s, %s) {"
               % (n, wire_common.HANDLER, wire_common.BROKERS))
        w.line("  return std::make_shared<%sProxy>(objectId, std::move(connectionHandler), std::move(brokers));" % n)
        w.line("}")
        w.line("std::shared_ptr<sendra::IStub> InterfaceBroker::make%sStub(void* object, int objectId, %s, %s,"
               % (n, wire_common.HANDLER, wire_common.BROKERS))
        w.line("    std::shared_ptr<%s> implementation) {" % i.name)
        w.line("  return std::make_shared<%sStub>(object, objectId, std::move(connectionHandler), std::move(brokers)," % n)
        w.line("                                  std::move(implementation));")
        w.line("}")
        w.line("std::shared_ptr<%s> InterfaceBroker::get%sInstance(std::shared_ptr<sendra::IStub> stub) {" % (i.name, n))
        w.line("  auto own = std::dynamic_pointer_cast<%sStub>(std::move(stub));" % n)
        w.line("  return own ? own->GetInstance() : nullptr;")
        w.line("}")
    w.blank()
    with w.block("std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers()"):
        w.line("auto brokers = std::make_shared<InterfaceBrokers>();")
        w.line("brokers->broker.reset(new InterfaceBroker());")
        w.line("return brokers;")
    common.close_namespace(w)
    return common.finish(w, PATH, header=False)
