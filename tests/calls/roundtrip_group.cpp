// One group of the round trip (roundtrip.h), ROUNDTRIP_GROUP of ROUNDTRIP_GROUPS: its share of
// the methods and of the interfaces' preparations. The build compiles this file once per group.
#include "roundtrip.h"

#if !defined(ROUNDTRIP_GROUP) || !defined(ROUNDTRIP_GROUPS)
#error "compiled once per group, with ROUNDTRIP_GROUP and ROUNDTRIP_GROUPS"
#endif

namespace calls_test::roundtrip {
namespace {

[[maybe_unused]] const bool registered =
    RegisterGroup<ROUNDTRIP_GROUP, ROUNDTRIP_GROUPS>(std::make_integer_sequence<int, kInterfaces>{});

}  // namespace
}  // namespace calls_test::roundtrip
