// The wire numbering that proxies and stubs use, and the protocol checksum.
#include <cstring>

#include <gtest/gtest.h>

#include "methodids.h"

namespace types_test {
namespace {

namespace tincta = ::velt::iface::tincta;

// Numbers run on across interfaces instead of restarting for each: ICMSet begins at 131 and
// IActionReply at 316. A method inserted or moved earlier in the sequence would shift later ones,
// and the build stops here.
static_assert(tincta::kIServer_release == 1);
static_assert(tincta::kIServer_getSettingsServer == 2);
static_assert(tincta::kIServer_createReport == 9);
static_assert(tincta::kICMSet_release == 131);
static_assert(tincta::kICMSet_isG7 == 152);
static_assert(tincta::kIActionReply_release == 316);
static_assert(tincta::kIActionReply_actionCompleted == 317);
static_assert(tincta::kBootstrapId == 0);

TEST(Numbering, ProtocolChecksumIs32UpperCaseHexDigits) {
  // Checked first, because an empty string would pass the loop below.
  ASSERT_EQ(std::strlen(tincta::kProtocolChecksum), 32u);
  for (const char* c = tincta::kProtocolChecksum; *c; ++c) {
    EXPECT_TRUE((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F')) << *c;
  }
}

}  // namespace
}  // namespace types_test
