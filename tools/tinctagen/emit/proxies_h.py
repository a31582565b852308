"""proxies.h (internal): the calling side's class of every interface."""

from emit import common
from emit.interfaces_h import method_decl

PATH = "src/proxies.h"


def emit(model):
    w = common.start(model, PATH, system_includes=["memory", "mutex", "string"],
                     includes=[common.public_include("interfaces.h"), common.public_include("broker.h"),
                               "#include <velt/hofkit/sendra/connection_handler.h>",
                               "#include <velt/hofkit/sendra/iproxy.h>"])
    common.open_namespace(w)
    for i in model.interfaces:
        c = i.short_name + "Proxy"
        with w.block("class %s final : public %s, public sendra::IProxy" % (c, i.name), "};"):
            w.line(" public:")
            w.line("%s(int objectId, std::shared_ptr<sendra::ConnectionHandler> handler," % c)
            w.line("    std::shared_ptr<InterfaceBrokers> brokers);")
            w.line("~%s() override;" % c)
            w.line("%s(const %s&) = delete;" % (c, c))
            w.line("%s& operator=(const %s&) = delete;" % (c, c))
            w.blank()
            for meth in i.methods:
                w.line("%s override;" % method_decl(meth))
            w.blank()
            w.line("std::shared_ptr<sendra::ConnectionHandler> GetConnectionHandler() override;")
            w.line("virtual void Release();")
            w.line("int GetObjectId() override;")
            w.line("void IncreaseReferenceCount() override;")
            w.blank()
            w.line(" private:")
            w.line("friend struct detail::Access;")
            w.line("int objectId;")
            w.line("std::shared_ptr<sendra::ConnectionHandler> connectionHandler;")
            w.line("std::shared_ptr<InterfaceBrokers> brokers;")
            w.line("unsigned char moduleId;")
            w.line("int referenceCount;")
            w.line("std::mutex mutex;")
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH)
