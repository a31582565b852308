"""tinctamarshaller.cpp: the 151 marshallers. Every body is one call into src/detail/codec.h."""

from emit import common, wire_common

PATH = "src/tinctamarshaller.cpp"


def emit(model):
    w = common.start(model, PATH, header=False, system_includes=["memory"],
                     includes=[common.public_include("marshallers.h"), '#include "codecs.h"'])
    common.open_namespace(w)
    for t in wire_common.exchanged(model):
        c, brokers = t.marshaller, ("brokers" if t.takes_brokers else "detail::NoBrokers()")
        w.line("void %s::Encode(%s) {" % (c, t.encode_params()))
        w.line("  detail::EncodeTop(stream, value, connectionHandler, %s);" % brokers)
        w.line("}")
        w.line("%s %s::Decode(%s) {" % (t.cpp, c, t.decode_params()))
        w.line("  return detail::DecodeTop<%s>(stream, connectionHandler, %s);" % (t.cpp, brokers))
        w.line("}")
        w.line("int %s::SizeOf(%s) { return detail::SizeOfTop(value); }" % (c, t.value_param()))
        w.blank()
    common.close_namespace(w)
    return common.finish(w, PATH, header=False)
