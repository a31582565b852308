// The client's side of connecting, against a fake service in this process that listens where the
// colour service would and answers the bootstrap request as it is told. The client goes through
// the exported entry points over a real socket, so nothing of the connector is bypassed.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <velt/hofkit/sendra/connector.h>
#include <velt/hofkit/sendra/marshallers.h>
#include <velt/hofkit/sendra/runtime.h>
#include <velt/iface/tincta/tincta.h>

#include "methodids.h"
#include "recording_server.h"
#include "support.h"

namespace e2e {
namespace {

namespace sendra = ::velt::hofkit::sendra;
using tincta::IServer;

// kShort: a reply too short to hold the root reference.
enum class Answer { kVersion, kNoReply, kDisconnect, kShort };

// Object 0 of the fake: records each request and answers the bootstrap as a service of the given
// version would, with a real implementation behind the root reference.
class BootstrapStub final : public sendra::IStub {
 public:
  // Shared by the service and its stubs, so requests stay readable after a stub is gone and those
  // of several connections end up in one list. The mutex is needed because Receive need not run on
  // the test's thread.
  struct Log {
    std::mutex mutex;
    std::vector<std::vector<unsigned char>> requests;
  };

  BootstrapStub(Answer answer, std::string version, std::shared_ptr<Log> log)
      : answer_(answer), version_(std::move(version)), log_(std::move(log)) {}

  int GetObjectId() override { return 0; }
  void* GetObjectPointer() override { return root_.get(); }
  // Logs first, then chooses by answer_: kVersion builds the full reply, kShort a truncated one,
  // and the other two return null. kDisconnect also cuts the connection, but only after logging,
  // so its request still counts in Requests().
  std::shared_ptr<sendra::ByteStream> Receive(
      std::shared_ptr<sendra::ByteStream> request,
      std::shared_ptr<sendra::ConnectionHandler> handler) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->requests.emplace_back(request->Data(), request->Data() + request->Size());
    }
    // The bytes must be copied before this, because the request is given up here and the pointer
    // is moved from.
    handler->Free(std::move(request));
    if (answer_ == Answer::kDisconnect) sendra::Disconnect(handler);
    if (answer_ == Answer::kShort) {
      // An object reference opens with a 32-bit id. These two bytes end halfway through it, so
      // neither the reference nor the version behind it can be read.
      auto reply = handler->Allocate(2);
      const unsigned char bytes[2] = {1, 0};
      reply->Write(bytes, 2);
      return reply;
    }
    if (answer_ != Answer::kVersion) return nullptr;
    // Sized for exactly the two parts written below. The reference goes first and the version
    // second, the order in which the client decodes them.
    auto reply = handler->Allocate(tincta::ServerMarshaller::SizeOf(root_) +
                                   sendra::StringMarshaller::SizeOf(version_));
    tincta::ServerMarshaller::Encode(reply, root_, handler, brokers_);
    sendra::StringMarshaller::Encode(reply, version_, handler);
    return reply;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool IsValid() override { return true; }

 private:
  const Answer answer_;
  const std::string version_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<RecordingServer> root_ = std::make_shared<RecordingServer>("fake");
  const std::shared_ptr<tincta::InterfaceBrokers> brokers_ = tincta::MakeInterfaceBrokers();
};

class FakeService final : public sendra::Connector {
 public:
  static std::shared_ptr<FakeService> Start(
      Answer answer, const std::string& version = "12.0.0",
      const std::string& checksum = tincta::kProtocolChecksum) {
    std::shared_ptr<FakeService> service(new FakeService);
    service->SetProtocolChecksum(checksum);
    auto log = service->log_;
    service->RegisterServerImpl(
        "TINCTA", false, "Server", nullptr,
        [answer, version, log](void*, int, std::shared_ptr<sendra::ConnectionHandler>) {
          return std::make_shared<BootstrapStub>(answer, version, log);
        },
        {"tincta", "vendaro"});
    return service;
  }
  ~FakeService() override { UnregisterServerImpl(); }

  std::vector<std::vector<unsigned char>> Requests() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->requests;
  }

 private:
  FakeService() = default;
  const std::shared_ptr<BootstrapStub::Log> log_ = std::make_shared<BootstrapStub::Log>();
};

// Members outlive the locals of a test body, so services and proxies are gone before the record
// capture and the runtime directory.
class BootstrapTest : public ::testing::Test {
 protected:
  RuntimeDir dir;
  Records records;
};

TEST_F(BootstrapTest, TheRequestIsNineZeroBytesAndAnEqualVersionIsQuiet) {
  auto fake = FakeService::Start(Answer::kVersion, "12.0.0");
  ASSERT_TRUE(dir.Listening());
  std::shared_ptr<IServer> server = IServer::Connect();
  ASSERT_TRUE(server);
  // Nine bytes are a request header without arguments: 4 for the object id, 1 for the module id
  // and 4 for the method id, all zero here. The single entry also shows that connecting sent one
  // request.
  EXPECT_EQ(fake->Requests(),
            (std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(9, 0)}));
  EXPECT_TRUE(server->createReport("r", {}));  // the root reference names the real implementation
  EXPECT_TRUE(records.Own().empty());
}

TEST_F(BootstrapTest, AnotherVersionIsReportedOnceAndTheProxyStillReturned) {
  struct Case {
    const char* version;
    const char* message;
  };
  // The versions are compared as text: a missing third number and a trailing space both count as
  // different, and the version appears unchanged in the message.
  const Case cases[] = {
      {"12.0", "Server version differs from client version (12.0 != 12.0.0)"},
      {"12.0.0 ", "Server version differs from client version (12.0.0  != 12.0.0)"},
      {"12.0.1", "Server version differs from client version (12.0.1 != 12.0.0)"},
      {"", "Server version differs from client version ( != 12.0.0)"},
      {"%s%d%n",
       "Server version differs from client version (%s%d%n != 12.0.0)"},  // data, not a format
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    records.Clear();
    auto fake = FakeService::Start(Answer::kVersion, c.version);
    std::shared_ptr<IServer> server = IServer::Connect();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->createReport("r", {}));
    const auto own = records.Own();
    // Taken after createReport, so exactly one record also means that the call itself added none.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].message, c.message);
    EXPECT_EQ(own[0].severity, 1);
    EXPECT_EQ(own[0].code, 11504);
    EXPECT_EQ(own[0].function, kConnectFunction);
    EXPECT_EQ(own[0].sourceFile, kConnectorSource);
  }
}

TEST_F(BootstrapTest, NoAnswerToTheBootstrapGivesNothingAndAClearReport) {
  using Reason = sendra::ConnectFailure::Reason;
  const struct {
    Answer answer;
    Reason reason;
    const char* says;
  } cases[] = {
      {Answer::kNoReply, Reason::Other,
       "refused the connection request (it answered without a reply)"},
      {Answer::kDisconnect, Reason::Closed,
       "ended before the service answered the connection request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    records.Clear();
    auto fake = FakeService::Start(c.answer);
    EXPECT_FALSE(IServer::Connect());
    EXPECT_FALSE(IServer::ConnectUsingBrokers(tincta::MakeInterfaceBrokers()));
    EXPECT_EQ(fake->Requests().size(), 2u);
    const auto own = records.Own();
    ASSERT_EQ(own.size(), 2u);
    for (const auto& record : own) {
      EXPECT_EQ(record.message.rfind(kUnreachable, 0), 0u) << record.message;
      EXPECT_EQ(record.function, kConnectFunction);
    }
    const sendra::ConnectFailure failure = sendra::LastConnectFailure();
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_NE(
        failure.message.find("the service at " + sendra::LocateService("TINCTA").description + " "),
        std::string::npos)
        << failure.message;
    EXPECT_NE(failure.message.find(c.says), std::string::npos) << failure.message;
  }
}

// A reply that cannot be read fails the connect; its version is not compared.
TEST_F(BootstrapTest, AReplyWithoutARootReferenceGivesNothing) {
  auto fake = FakeService::Start(Answer::kShort);
  EXPECT_FALSE(IServer::Connect());
  EXPECT_EQ(records.OwnMessages(),
            (std::vector<std::string>{"Failed to decode Server", kUnreachable}));
  const sendra::ConnectFailure failure = sendra::LastConnectFailure();
  EXPECT_EQ(failure.reason, sendra::ConnectFailure::Reason::Other);
  EXPECT_EQ(failure.message, "not connecting to the service at " +
                                 sendra::LocateService("TINCTA").description +
                                 ": its answer to the connection request could not be read");
}

// A service of another interface definition, or one whose checksum was replaced on the way, gets
// no request at all: the same method ids would name other methods there.
TEST_F(BootstrapTest, AServiceOfAnotherDefinitionGetsNothing) {
  for (const std::string& checksum :
       {std::string("0123456789ABCDEF0123456789ABCDEF"), std::string(32, '0'), std::string()}) {
    SCOPED_TRACE(checksum);
    records.Clear();
    auto fake = FakeService::Start(Answer::kVersion, "12.0.0", checksum);
    EXPECT_FALSE(IServer::Connect());
    EXPECT_TRUE(fake->Requests().empty());
    EXPECT_EQ(records.OwnMessages(), std::vector<std::string>{kUnreachable});
    const sendra::ConnectFailure failure = sendra::LastConnectFailure();
    EXPECT_EQ(failure.reason, sendra::ConnectFailure::Reason::DefinitionDiffers);
    const std::string shown = checksum.empty() ? "empty" : "\"" + checksum + "\"";
    EXPECT_NE(
        failure.message.find(sendra::LocateService("TINCTA").description +
                             ": the interface definitions differ (the service's protocol "
                             "checksum is " +
                             shown + ", this program's is \"" + tincta::kProtocolChecksum + "\")"),
        std::string::npos)
        << failure.message;
  }
}

// The entry points trace only when level 2 is enabled: connecting in both ways and withdrawing,
// never registering.
TEST_F(BootstrapTest, EntryPointsTraceOnlyWhenEnabled) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    tovi::SetTraceLevel(level);
    records.Clear();
    {
      auto fake = FakeService::Start(Answer::kVersion);
      EXPECT_TRUE(IServer::Connect());
      EXPECT_TRUE(IServer::ConnectUsingBrokers(tincta::MakeInterfaceBrokers()));
    }
    // The fake has already withdrawn at the end of the block above, so this registration does not
    // meet it.
    auto implementation = std::make_shared<RecordingServer>("traced");
    RecordingServer::RegisterServer(implementation);
    RecordingServer::RegisterServerUsingBrokers(implementation, tincta::MakeInterfaceBrokers());
    RecordingServer::UnregisterServer();
    tovi::SetTraceLevel(0);

    std::vector<std::string> functions;
    for (const auto& trace : records.Own("trace")) {
      functions.push_back(trace.function);
      EXPECT_EQ(trace.sourceFile, kConnectorSource);
      EXPECT_EQ(trace.message, "");
    }
    if (level < 2) {
      EXPECT_TRUE(functions.empty());
    } else {
      // Both registrations are silent, and the fake withdraws through UnregisterServerImpl, not
      // through UnregisterServer, so the last entry comes from the explicit call alone.
      EXPECT_EQ(functions,
                (std::vector<std::string>{"velt::iface::tincta::IServer::Connect",
                                          "velt::iface::tincta::IServer::ConnectUsingBrokers",
                                          "velt::iface::tincta::IServer::UnregisterServer"}));
    }
    EXPECT_TRUE(records.Own().empty());
  }
}

}  // namespace
}  // namespace e2e
