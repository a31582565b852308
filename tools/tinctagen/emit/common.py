"""What every emitter shares: the file skeleton (banner, guard, includes, namespace)."""

import naming
from writer import Writer


def public_include(name):
    """#include line of a generated public header, by base name (enums.h)."""
    return "#include <%s/%s>" % (naming.INCLUDE_DIR, name)


def start(model, path, system_includes=(), includes=(), header=True):
    """A Writer holding the banner, the include guard (for headers) and the sorted includes."""
    w = Writer()
    for line in naming.banner(model.source).splitlines():
        w.line(line)
    w.blank()
    if header:
        g = naming.guard(path)
        w.line("#ifndef " + g)
        w.line("#define " + g)
        w.blank()
    if path.startswith("include/"):
        # Before anything else: below C++17 the compiler stops here with one error that says so.
        w.line("#include <%s>" % naming.LANGUAGE_GUARD_HEADER)
        w.blank()
    for inc in sorted(set(system_includes)):
        w.line("#include <%s>" % inc)
    if system_includes:
        w.blank()
    for inc in includes:
        w.line(inc)
    if includes:
        w.blank()
    return w


def open_namespace(w):
    w.line("namespace %s {" % naming.NAMESPACE)
    w.blank()


def close_namespace(w):
    w.blank()
    w.line("}  // namespace %s" % naming.NAMESPACE)


def finish(w, path, header=True):
    if header:
        w.blank()
        w.line("#endif  // " + naming.guard(path))
    return w.text()


def section(w, title):
    """A separator between kinds of declarations."""
    w.blank()
    w.line("// ---- %s ----" % title)
    w.blank()


def uses_vendaro(refs):
    return any(r.kind == "vendaro-enum" for r in refs)
