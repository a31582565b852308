"""What the emitters of the wire layers share: marshaller names and signatures, and the list of
every exchanged type in the order the marshallers are declared."""

import model as m
import naming

SENDRA_FWD = "namespace velt::hofkit::sendra {\nclass ByteStream;\nclass ConnectionHandler;\nclass IProxy;\nclass IStub;\n}  // namespace velt::hofkit::sendra"

STREAM = "std::shared_ptr<sendra::ByteStream> stream"
HANDLER = "std::shared_ptr<sendra::ConnectionHandler> connectionHandler"
BROKERS = "std::shared_ptr<InterfaceBrokers> brokers"


class Exchanged:
    """One exchanged type with its marshaller: kind is enum, value, list or interface."""

    def __init__(self, kind, decl):
        self.kind = kind
        self.decl = decl

    @property
    def marshaller(self):
        if self.kind == "interface":
            return self.decl.short_name + "Marshaller"
        return self.decl.name + "Marshaller"

    @property
    def cpp(self):
        if self.kind == "interface":
            return "std::shared_ptr<%s>" % self.decl.name
        return self.decl.name

    @property
    def takes_brokers(self):
        return self.kind != "enum"

    @property
    def by_value(self):
        return self.kind in ("enum", "interface")

    def value_param(self):
        return ("%s value" if self.by_value else "const %s& value") % self.cpp

    def encode_params(self):
        parts = [STREAM, self.value_param(), HANDLER] + ([BROKERS] if self.takes_brokers else [])
        return ", ".join(parts)

    def decode_params(self):
        return ", ".join([STREAM, HANDLER] + ([BROKERS] if self.takes_brokers else []))


def exchanged(model):
    return ([Exchanged("enum", e) for e in model.enums] + [Exchanged("value", v) for v in model.values] +
            [Exchanged("list", l) for l in model.lists] + [Exchanged("interface", i) for i in model.interfaces])
