"""tinctastub.cpp: the stubs' bodies. A case of Receive is one call into src/detail/dispatch.h."""

import naming
from emit import common

PATH = "src/tinctastub.cpp"


def emit(model):
    w = common.start(model, PATH, header=False, system_includes=["memory", "string", "utility"],
                     includes=['#include "stubs.h"', '#include "codecs.h"', '#include "methodids.h"',
                               '#include "connector.h"', '#include "detail/dispatch.h"',
                               '#include "detail/refcount.h"'])
    common.open_namespace(w)
    for i in model.interfaces:
        c, n = i.short_name + "Stub", i.short_name
        common.section(w, c)
        w.line("%s::%s(void* object, int objectId, std::shared_ptr<sendra::ConnectionHandler> connectionHandler," % (c, c))
        w.line("    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<%s> instance)" % i.name)
        w.line("    : object(object), objectId(objectId), instance(instance), connectionHandler(connectionHandler),")
        w.line('      brokers(std::move(brokers)), referenceCount(1), moduleId(this->connectionHandler->GetModuleId("tincta")) {}')
        w.line("%s::~%s() {}" % (c, c))
        w.blank()
        w.line("int %s::GetObjectId() { return objectId; }" % c)
        w.line("void* %s::GetObjectPointer() { return object; }" % c)
        w.line("void %s::IncreaseReferenceCount() { referenceCount = detail::AddCount(referenceCount, 1); }" % c)
        w.line("bool %s::IsValid() { return true; }" % c)
        w.line("std::shared_ptr<%s> %s::GetInstance() { return instance; }" % (i.name, c))
        w.blank()
        w.line("int %s::DecreaseReferenceCount(int count) {" % c)
        w.line("  referenceCount = detail::SubtractCount(referenceCount, count);")
        w.line("  if (referenceCount < 0) {")
        w.line('    detail::ReportFatal(detail::kStubSource, __LINE__, "%s", "Negative reference count");'
               % naming.qualified(c + "::DecreaseReferenceCount"))
        w.line("  }")
        w.line("  return referenceCount;")
        w.line("}")
        w.blank()
        w.line("void %s::ReleaseReference(int count) {" % c)
        w.line('  std::string interfaceName = "%s";' % n)
        w.line("  std::shared_ptr<sendra::IStub> self = shared_from_this();")
        w.line("  connectionHandler->DecreaseStubReferenceCount(std::move(self), count, std::move(interfaceName));")
        w.line("}")
        w.blank()
        w.line("std::shared_ptr<sendra::ByteStream> %s::Receive(std::shared_ptr<sendra::ByteStream> request," % c)
        w.line("    std::shared_ptr<sendra::ConnectionHandler> connectionHandler) {")
        w.line('  static constexpr const char* kFunction = "%s";' % naming.qualified(c + "::Receive"))
        w.line("  const int methodId = detail::ReadMethodId(*request);")
        w.line("  if (request->Failed()) return detail::Malformed(__LINE__, kFunction, std::move(request), connectionHandler);")
        w.line("  switch (methodId) {")
        if i.name == naming.ROOT_INTERFACE:
            w.line("    case kBootstrapId:")
            w.line("      return detail::Bootstrap(*this, serverVersion, std::move(request), connectionHandler);")
        w.line("    case %s:" % naming.release_id_name(i))
        w.line("      return detail::Release(*this, __LINE__, kFunction, std::move(request), connectionHandler);")
        for meth in i.methods:
            w.line("    case %s:" % naming.method_id_name(meth))
            w.line("      return detail::Invoke(*this, &%s::%s, __LINE__, kFunction, std::move(request), connectionHandler);"
                   % (i.name, meth.name))
        w.line("    default:")
        w.line("      return detail::Unsupported(__LINE__, kFunction);")
        w.line("  }")
        w.line("}")
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH, header=False)
