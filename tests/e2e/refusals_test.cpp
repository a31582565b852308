// What the entry points refuse before any connection exists: no service to reach, and brokers
// that hold no broker. None of these starts a thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <velt/hofkit/sendra/runtime.h>
#include <velt/iface/tincta/tincta.h>

#include "recording_server.h"
#include "support.h"

namespace e2e {
namespace {

using tincta::IServer;

// Both client entry points and the registration that takes brokers run here in a runtime directory
// where nothing listens. Each refusal is judged by its null result and by the fatal records it
// leaves. The fixture sets the directory before a test body runs, and its record capture is
// uninstalled before the directory goes.
class Refusals : public ::testing::Test {
 protected:
  RuntimeDir dir;
  Records records;
};

TEST_F(Refusals, NoServiceRunningGivesNothingAndAClearReport) {
  EXPECT_FALSE(IServer::Connect());
  EXPECT_FALSE(IServer::ConnectUsingBrokers(tincta::MakeInterfaceBrokers()));
  EXPECT_EQ(velt::hofkit::sendra::LastConnectFailure().reason,
            velt::hofkit::sendra::ConnectFailure::Reason::NoSocket);
  const auto own = records.Own();
  ASSERT_EQ(own.size(), 2u);
  for (const auto& record : own) {
    EXPECT_EQ(record.message, kUnreachable);
    EXPECT_EQ(record.function, kConnectFunction);
    EXPECT_EQ(record.code, 11504);
  }
}

TEST_F(Refusals, BrokersWithoutABrokerConnectAndRegisterNothing) {
  const std::shared_ptr<tincta::InterfaceBrokers> cases[] = {
      nullptr, std::make_shared<tincta::InterfaceBrokers>()};
  for (const auto& brokers : cases) {
    SCOPED_TRACE(brokers ? "no broker" : "no brokers");
    records.Clear();
    EXPECT_FALSE(IServer::ConnectUsingBrokers(brokers));
    const auto failure = velt::hofkit::sendra::LastConnectFailure();
    EXPECT_EQ(failure.reason, velt::hofkit::sendra::ConnectFailure::Reason::Other);
    EXPECT_EQ(failure.message, "not connecting: no interface broker was given; the service at " +
                                   velt::hofkit::sendra::LocateService("TINCTA").description +
                                   " was not asked");
    auto implementation = std::make_shared<RecordingServer>("unused");
    RecordingServer::RegisterServerUsingBrokers(implementation, brokers);
    EXPECT_FALSE(dir.Listening());
    EXPECT_EQ(implementation.use_count(), 1);  // not kept either

    const auto own = records.Own();
    ASSERT_EQ(own.size(), 2u);
    for (const auto& record : own)
      EXPECT_NE(record.message.find("interface broker"), std::string::npos) << record.message;
    EXPECT_EQ(own[0].function, kConnectFunction);
    RecordingServer::UnregisterServer();
  }
}

}  // namespace
}  // namespace e2e
