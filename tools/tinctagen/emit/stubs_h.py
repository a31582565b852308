"""stubs.h (internal): the implementing side's class of every interface."""

from emit import common

PATH = "src/stubs.h"


def emit(model):
    w = common.start(model, PATH, system_includes=["memory", "string"],
                     includes=[common.public_include("interfaces.h"), common.public_include("broker.h"),
                               "#include <velt/hofkit/sendra/connection_handler.h>",
                               "#include <velt/hofkit/sendra/istub.h>"])
    common.open_namespace(w)
    for i in model.interfaces:
        c = i.short_name + "Stub"
        with w.block("class %s final : public sendra::IStub, public std::enable_shared_from_this<%s>" % (c, c), "};"):
            w.line(" public:")
            w.line("%s(void* object, int objectId, std::shared_ptr<sendra::ConnectionHandler> connectionHandler," % c)
            w.line("    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<%s> instance);" % i.name)
            w.line("~%s() override;" % c)
            w.blank()
            w.line("int GetObjectId() override;")
            w.line("void* GetObjectPointer() override;")
            w.line("std::shared_ptr<sendra::ByteStream> Receive(std::shared_ptr<sendra::ByteStream> request,")
            w.line("    std::shared_ptr<sendra::ConnectionHandler> connectionHandler) override;")
            w.line("void IncreaseReferenceCount() override;")
            w.line("int DecreaseReferenceCount(int count) override;")
            w.line("bool IsValid() override;")
            w.blank()
            w.line("void ReleaseReference(int count);")
            w.line("std::shared_ptr<%s> GetInstance();" % i.name)
            w.blank()
            w.line(" private:")
            w.line("friend struct detail::Access;")
            w.line("void* object;")
            w.line("int objectId;")
            w.line("std::shared_ptr<%s> instance;" % i.name)
            w.line("std::shared_ptr<sendra::ConnectionHandler> connectionHandler;")
            w.line("std::shared_ptr<InterfaceBrokers> brokers;")
            w.line("int referenceCount;")
            w.line("unsigned char moduleId;")
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH)
