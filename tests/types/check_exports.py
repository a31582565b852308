"""What the shared library exports of the types layer: the 157 ToString and 31 FromString
instances, and nothing of the records, the support templates or the private record helpers."""

import re
import subprocess
import sys


def main(library):
    out = subprocess.run(["nm", "-DC", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]
    ours = [s for s in symbols if "velt::iface::tincta::" in s]
    problems = []

    def count(pattern, expected, what):
        found = len({s for s in ours if re.search(pattern, s)})
        if found != expected:
            problems.append("%d %s exported, expected %d" % (found, what, expected))

    count(r" velt::iface::tincta::ToString<", 157, "ToString instances")
    count(r"velt::iface::tincta::FromString<", 31, "FromString specialisations")
    count(r"::toString(\[abi:cxx11\])?\(\) const$", 52, "toString members")
    for s in ours:
        if re.search(r"\w+Impl::|for velt::iface::tincta::\w+Impl$|::support::|"
                     r"::(initImpl|cloneImpl|deepCopyImpl)\(", s):
            problems.append("internal symbol exported: " + s)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
