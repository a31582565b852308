// Every method of every interface over an in-process pair, exactly as it travels (roundtrip.h).
// This file holds the fixture's set-up and the tests, one per interface; the groups of
// roundtrip_group.cpp make and check the interfaces themselves.
#include <string>
#include <vector>

#include "roundtrip.h"

namespace calls_test::roundtrip {

void RoundTrip::SetUp() {
  pair = sendra::MakeInProcessPair({"vendaro", "tincta"});
  ASSERT_NE(pair.client, nullptr);
  for (Side* side : {&client, &server}) {
    side->real = side->isServer ? pair.server : pair.client;
    side->outgoing = std::make_shared<RecordingHandler>(side->real);
    side->incoming = std::make_shared<RecordingHandler>(side->real);
  }
  // Every interface, since any method may take or return a reference of any other.
  ASSERT_EQ(Registry().size(), static_cast<std::size_t>(fakes::kInterfaceCount));
  for (auto& [index, entry] : Registry()) {
    ASSERT_TRUE(entry.prepare) << "no group prepares interface " << index;
    entry.prepare(*this);
    if (HasFatalFailure()) return;
  }
  moduleId = pair.client->GetModuleId("tincta");
  ASSERT_EQ(moduleId, 1);
}

void RoundTrip::TearDown() {
  // Proxies give their references back while the connection stands; then both ends go.
  for (Side* side : {&client, &server}) {
    side->targets.Clear();
    side->refs.Clear();
  }
  sendra::Disconnect(pair.client);
  sendra::Disconnect(pair.server);
  pair = {};
  for (Side* side : {&client, &server}) side->real.reset(), side->outgoing.reset(), side->incoming.reset();
  sendra::WaitForRuntimeThreads(0);
  EXPECT_TRUE(records.Take().empty());
}

namespace {

std::vector<fakes::InterfaceInfo> Interfaces() {
  std::vector<fakes::InterfaceInfo> all;
  fakes::ForEachInterface([&](const fakes::InterfaceInfo& info, auto) { all.push_back(info); });
  return all;
}

TEST_P(RoundTrip, EveryMethodTravelsWithItsExactWireForm) {
  int checked = 0;
  for (const auto& share : Registry().at(GetParam()).shares) checked += share(*this);
  EXPECT_EQ(checked, Interfaces().at(static_cast<std::size_t>(GetParam())).methodCount);
}

INSTANTIATE_TEST_SUITE_P(EveryInterface, RoundTrip, ::testing::Range(0, fakes::kInterfaceCount),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(Interfaces().at(static_cast<std::size_t>(param.param)).name);
                         });

// The groups together prepare every interface and check a share of each, so every method of both
// directions is checked (the test of each interface counts its methods).
TEST(RoundTripGroups, HoldEveryInterface) {
  std::vector<std::string> missing;
  int service = 0;
  int callbacks = 0;
  const std::vector<fakes::InterfaceInfo> all = Interfaces();
  for (std::size_t k = 0; k < all.size(); ++k) {
    auto found = Registry().find(static_cast<int>(k));
    if (found == Registry().end() || !found->second.prepare ||
        (found->second.shares.empty() && all[k].methodCount > 0)) {
      missing.push_back(all[k].name);
    }
    (all[k].implementedByService ? service : callbacks) += all[k].methodCount;
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(Registry().size(), all.size());
  EXPECT_EQ(fakes::kMethodCount, 284);
  EXPECT_EQ(service, 257);
  EXPECT_EQ(callbacks, 27);
}

}  // namespace
}  // namespace calls_test::roundtrip
