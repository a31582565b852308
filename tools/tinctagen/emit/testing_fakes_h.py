"""testing/fakes.h (test support, a header only): a sample value of every exchanged type, a
recording implementation of every interface and the table of every method, for the tests that
send each method across a connection. Nothing of the library includes it."""

import model as m
import naming
from emit import common
from emit.interfaces_h import method_decl

PATH = "testing/fakes.h"

_FIXED = r"""// Sample<T>(refs, seed): a value of T that changes with the seed, so that two arguments of one
// type differ. Numbers, texts (with an embedded NUL and a non-ASCII byte), lists (two or three
// elements) and enumerations with more than one enumerator are never their default; optional
// fields are present but for one in five; consecutive seeds give both booleans. Interface
// references come from refs.Ref<I>(seed).
template <class T, class = void>
struct Sampler;

template <class T, class Refs>
T Sample(Refs& refs, int seed) {
  return Sampler<T>::Make(refs, seed);
}

template <>
struct Sampler<int> {
  template <class Refs>
  static int Make(Refs&, int seed) {
    return seed % 2 != 0 ? -(seed * 7 + 3) : seed * 7 + 3;
  }
};

template <>
struct Sampler<bool> {
  template <class Refs>
  static bool Make(Refs&, int seed) {
    return seed % 2 != 0;
  }
};

template <>
struct Sampler<double> {
  template <class Refs>
  static double Make(Refs&, int seed) {
    return (seed % 2 != 0 ? -0.5 : 0.25) + seed;
  }
};

template <>
struct Sampler<std::string> {
  template <class Refs>
  static std::string Make(Refs&, int seed) {
    std::string text = "s" + std::to_string(seed);
    text.push_back('\0');
    text += "\xc3\xa9";
    return text;
  }
};

// The sibling library's enumerations (this library's own are specialised below).
template <class E>
struct Sampler<E, std::enable_if_t<std::is_enum_v<E>>> {
  template <class Refs>
  static E Make(Refs&, int seed) {
    return static_cast<E>(1 + seed % 2);
  }
};

template <class I>
struct Sampler<std::shared_ptr<I>> {
  template <class Refs>
  static std::shared_ptr<I> Make(Refs& refs, int seed) {
    return refs.template Ref<I>(seed);
  }
};

// Vectors and the list classes derived from them.
template <class L>
struct Sampler<L, std::enable_if_t<std::is_base_of_v<std::vector<typename L::value_type>, L>>> {
  template <class Refs>
  static L Make(Refs& refs, int seed) {
    L list;
    const int count = 2 + seed % 2;
    for (int i = 0; i < count; ++i) list.push_back(Sample<typename L::value_type>(refs, seed + i));
    return list;
  }
};

// Whether the optional field at index is set in the sample of that seed.
inline bool SampleHas(int seed, int index) {
  return (seed + index) % 5 != 4;
}

"""


def _enum_sampler(w, e):
    n = len(e.enumerators)
    w.line("template <>")
    with w.block("struct Sampler<%s>" % e.name, "};"):
        w.line("template <class Refs>")
        if n > 2:
            with w.block("static %s Make(Refs&, int seed)" % e.name):
                w.line("return static_cast<%s>(1 + seed %% %d);" % (e.name, n - 1))
        else:
            with w.block("static %s Make(Refs&, int)" % e.name):
                w.line("return static_cast<%s>(%d);" % (e.name, n - 1))
    w.blank()


def _value_sampler(w, v):
    w.line("template <>")
    with w.block("struct Sampler<%s>" % v.name, "};"):
        w.line("template <class Refs>")
        with w.block("static %s Make(Refs& refs, int seed)" % v.name):
            w.line("%s value;" % v.name)
            for f in v.fields:
                put = "value.%s(Sample<%s>(refs, seed + %d));" % (naming.setter(f), naming.cpp_type(f.type),
                                                                  7 * (f.index + 1))
                if f.optional:
                    w.line("if (SampleHas(seed, %d)) %s" % (f.index, put))
                else:
                    w.line(put)
            w.line("return value;")
    w.blank()


def _fake(w, i):
    c = "Recording" + i.short_name
    w.line("template <class Hooks>")
    with w.block("class %s : public %s" % (c, i.name), "};"):
        w.line(" public:")
        w.line("explicit %s(Hooks& hooks) : hooks_(hooks) {}" % c)
        w.blank()
        for meth in i.methods:
            result = naming.cpp_type(meth.result)
            args = ["static_cast<%s&>(*this)" % i.name, str(meth.id)]
            if meth.out_param is not None:
                call = "CallOut<%s>" % result
                args.append(meth.out_param.name)
            else:
                call = "Call<%s>" % result
            args += [p.name for p in meth.in_params]
            w.line("%s override {" % method_decl(meth))
            w.line("  %shooks_.template %s(%s);" % ("" if meth.returns_void else "return ", call, ", ".join(args)))
            w.line("}")
        w.blank()
        w.line(" protected:")
        w.line("Hooks& hooks_;")
    w.blank()


def emit(model):
    w = common.start(model, PATH, system_includes=["memory", "string", "tuple", "type_traits", "vector"],
                     includes=[common.public_include("tincta.h")])
    w.line("namespace %s::testing {" % naming.NAMESPACE)
    w.blank()
    for line in _FIXED.splitlines():
        w.line(line)
    w.blank()
    for e in model.enums:
        _enum_sampler(w, e)
    # Every value class is declared before it is sampled, so the order of the model does.
    for v in model.values:
        _value_sampler(w, v)

    common.section(w, "recording implementations")
    w.line("// Every method hands its object, its id and its arguments to the hooks, which give the result")
    w.line("// and fill the out parameter:")
    w.line("//   template <class R, class I, class... A> R Call(I& self, int methodId, const A&... args);")
    w.line("//   template <class R, class I, class O, class... A>")
    w.line("//   R CallOut(I& self, int methodId, O& out, const A&... args);")
    for i in model.interfaces:
        _fake(w, i)
    w.line("template <class I, class Hooks>")
    w.line("struct RecordingOf;")
    for i in model.interfaces:
        w.line("template <class Hooks>")
        w.line("struct RecordingOf<%s, Hooks> {" % i.name)
        w.line("  using type = Recording%s<Hooks>;" % i.short_name)
        w.line("};")

    common.section(w, "the interfaces and their methods")
    w.line("template <class I>")
    w.line("struct Tag {")
    w.line("  using type = I;")
    w.line("};")
    w.blank()
    w.line("struct InterfaceInfo {")
    w.line("  const char* name;  // without the leading I")
    w.line("  int releaseId;")
    w.line("  int methodCount;")
    w.line("  bool implementedByService;")
    w.line("};")
    w.blank()
    w.line("struct MethodInfo {")
    w.line("  const char* interfaceName;  // without the leading I")
    w.line("  const char* name;")
    w.line("  int id;")
    w.line("  int position;")
    w.line("};")
    w.blank()
    w.line("inline constexpr int kInterfaceCount = %d;" % len(model.interfaces))
    w.line("inline constexpr int kMethodCount = %d;" % len(model.methods))
    w.blank()
    w.line("// f(InterfaceInfo, Tag<I>) for every interface, in declaration order.")
    w.line("template <class F>")
    with w.block("void ForEachInterface(F&& f)"):
        for i in model.interfaces:
            w.line('f(InterfaceInfo{"%s", %d, %d, %s}, Tag<%s>{});'
                   % (i.short_name, i.release_id, len(i.methods), "true" if i.side == m.SERVICE else "false",
                      i.name))
    w.blank()
    w.line("// f(MethodInfo, &I::method) for every method, in declaration order.")
    w.line("template <class F>")
    with w.block("void ForEachMethod(F&& f)"):
        for meth in model.methods:
            i = meth.interface
            w.line('f(MethodInfo{"%s", "%s", %d, %d}, &%s::%s);'
                   % (i.short_name, meth.name, meth.id, meth.position, i.name, meth.name))
    w.blank()
    w.line("// The same, one interface at a time, for a test that spreads the methods over several")
    w.line("// translation units: f(MethodInfo, &I::method, std::integral_constant<int, position>) for the")
    w.line("// methods of I alone, the position known at compile time so that f can pick its share.")
    for i in model.interfaces:
        w.line("template <class F>")
        with w.block("void ForEachMethodOf(Tag<%s>, F&& f)" % i.name):
            for meth in i.methods:
                w.line('f(MethodInfo{"%s", "%s", %d, %d}, &%s::%s, std::integral_constant<int, %d>{});'
                       % (i.short_name, meth.name, meth.id, meth.position, i.name, meth.name, meth.position))
    w.blank()
    w.line("// The Tags of the interfaces in declaration order: std::tuple_element_t<k, InterfaceTags> is")
    w.line("// the k-th (from 0), the one that ForEachInterface names k-th; kMethodCounts[k] its methods.")
    w.line("using InterfaceTags = std::tuple<")
    for number, i in enumerate(model.interfaces):
        w.line("    Tag<%s>%s" % (i.name, "," if number + 1 < len(model.interfaces) else ">;"))
    w.line("inline constexpr int kMethodCounts[] = {%s};" % ", ".join(str(len(i.methods)) for i in model.interfaces))
    w.blank()
    w.line("}  // namespace %s::testing" % naming.NAMESPACE)
    return common.finish(w, PATH)
