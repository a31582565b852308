"""tinctaproxy.cpp: the proxies' bodies. A method is one call into src/detail/call.h."""

import naming
from emit import common
from emit.interfaces_h import method_decl

PATH = "src/tinctaproxy.cpp"


def _lost_text(i, meth):
    return ("The connection was lost unexpectedly during method call but '%s.%s' has a return value or out params!"
            % (i.short_name, meth.name))


def _method(w, i, meth):
    c = i.short_name + "Proxy"
    head = method_decl(meth)
    result = naming.cpp_type(meth.result)
    w.line("%s %s::%s {" % (result, c, head[len(result) + 1:]))
    args = [p.name for p in meth.in_params]
    mid = naming.method_id_name(meth)
    if meth.returns_void and meth.out_param is None:
        w.line("  detail::CallVoid(%s);" % ", ".join(["*this", mid] + args))
    else:
        w.line('  static constexpr detail::CallSite kSite{"%s",' % _lost_text(i, meth))
        w.line('                                      "%s", __LINE__};' % naming.qualified(c + "::" + meth.name))
        if meth.out_param is None:
            w.line("  return detail::Call<%s>(%s);" % (result, ", ".join(["*this", "kSite", mid] + args)))
        else:
            w.line("  return detail::CallOut<%s>(%s);"
                   % (result, ", ".join(["*this", "kSite", mid, meth.out_param.name] + args)))
    w.line("}")
    w.blank()


def emit(model):
    w = common.start(model, PATH, header=False, system_includes=["memory", "mutex", "string", "utility"],
                     includes=['#include "proxies.h"', '#include "codecs.h"', '#include "methodids.h"',
                               '#include "detail/call.h"', '#include "detail/refcount.h"'])
    common.open_namespace(w)
    for i in model.interfaces:
        c = i.short_name + "Proxy"
        common.section(w, c)
        w.line("%s::%s(int objectId, std::shared_ptr<sendra::ConnectionHandler> handler," % (c, c))
        w.line("    std::shared_ptr<InterfaceBrokers> brokers)")
        w.line("    : objectId(objectId), connectionHandler(handler), brokers(std::move(brokers)),")
        w.line('      moduleId(handler->GetModuleId("tincta")), referenceCount(1) {}')
        w.blank()
        w.line("%s::~%s() {" % (c, c))
        w.line("  try {")
        w.line("    Release();")
        w.line("  } catch (...) {")
        w.line("  }")
        w.line("}")
        w.blank()
        w.line("std::shared_ptr<sendra::ConnectionHandler> %s::GetConnectionHandler() { return connectionHandler; }" % c)
        w.line("void %s::Release() { detail::ReleaseProxy(*this, %s); }" % (c, naming.release_id_name(i)))
        w.line("int %s::GetObjectId() { return objectId; }" % c)
        w.line("void %s::IncreaseReferenceCount() {" % c)
        w.line("  std::lock_guard<std::mutex> lock(mutex);")
        w.line("  referenceCount = detail::AddCount(referenceCount, 1);")
        w.line("}")
        w.blank()
        for meth in i.methods:
            _method(w, i, meth)
    common.close_namespace(w)
    return common.finish(w, PATH, header=False)
