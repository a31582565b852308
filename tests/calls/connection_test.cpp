// Calls over an in-process pair where the runtime's threads matter: the bootstrap request, an
// implementation that throws, a callback made inside a call that calls back in turn, and a
// connection that goes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <velt/hofkit/sendra/runtime.h>

#include "connector.h"
#include "support.h"

namespace calls_test {
namespace {

using tincta::ISpotcolor;
using tincta::ISpotcolorLibrary;
using tincta::ISpotcolorLibraryListener;
using tincta::ISpotcolors;

// The implementations below override a few methods of this double and leave the others to
// Recording.
template <class I>
using Counted = Recording<I, CountingHooks>;

// Each test starts with a fresh pair whose service has no server factory; a test that needs one
// calls Connect again. The implementations refer to hooks, which is declared first and so is
// destroyed after the pair and the records.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect({}); }
  void TearDown() override {
    // Both ends are disconnected and the pair is let go before the wait for the runtime's threads,
    // so that their work is over before the fixture's members go.
    sendra::Disconnect(pair.client);
    sendra::Disconnect(pair.server);
    pair = {};
    sendra::WaitForRuntimeThreads(0);
  }
  void Connect(sendra::StubFactory serverStubFactory, void* serverObject = nullptr) {
    // SetUp has already made a pair, so a second Connect within a test takes that one down
    // completely before it makes the new one.
    if (pair.client) TearDown();
    pair = sendra::MakeInProcessPair({"vendaro", "tincta"}, std::move(serverStubFactory), serverObject);
    ASSERT_NE(pair.client, nullptr);
  }
  // A proxy in the client of an object of the service.
  template <class I>
  std::shared_ptr<I> Serve(const std::shared_ptr<I>& object) {
    // The expectation does not stop the test, so a failed transfer hands nullptr on to the caller.
    auto proxy = Transfer(pair.server, pair.client, object);
    EXPECT_NE(proxy, nullptr);
    return proxy;
  }

  CountingHooks hooks;
  sendra::InProcessPair pair;
  CapturedRecords records;
};

TEST_F(ConnectionTest, TheBootstrapRequestGivesTheRegisteredServerAndTheVersion) {
  auto server = std::make_shared<Counted<tincta::IServer>>(hooks);
  // The address registered below is taken from the IServer pointer and not from the derived one,
  // so that it is the address of the interface part of the object.
  std::shared_ptr<tincta::IServer> asServer = server;
  Connect(
      [asServer](void*, int objectId, Handler handler) {
        return MakeStub<tincta::IServer>(handler, asServer, objectId);
      },
      static_cast<void*>(asServer.get()));

  // The request is written by hand here, the same nine zero bytes that IServerConnector::Connect
  // sends, so the test sees the raw reply.
  Stream request = pair.client->Allocate(9);
  request->Write(Header(0, 0, 0).data(), 9);
  Stream reply = pair.client->Send(request, true);
  ASSERT_NE(reply, nullptr);
  // The reference has to be decoded before the version because both come from one stream. Nothing
  // remaining afterwards shows that the reply holds these two and no more.
  auto proxy = tincta::ServerMarshaller::Decode(reply, pair.client, Brokers());
  EXPECT_EQ(sendra::StringMarshaller::Decode(reply, pair.client), tincta::serverVersion);
  EXPECT_EQ(reply->Remaining(), 0u);
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->createReport("path", {}));
  // The single recorded call is the createReport made through the proxy. It shows that the
  // reference leads to the registered object and that the bootstrap request called none of its
  // recorded methods.
  EXPECT_EQ(hooks.Calls(), std::vector<int>{9});
  EXPECT_TRUE(records.Take().empty());
}

// Covers a method with a result and one without, each throwing a different exception type, and
// leaves getName working so that the test can show the connection is still usable.
struct ThrowingSpotcolor : Counted<ISpotcolor> {
  explicit ThrowingSpotcolor(CountingHooks& hooks) : Counted<ISpotcolor>(hooks) {}
  bool isChanged() override { throw std::runtime_error("broken"); }
  void notifyChanged() override { throw std::logic_error("broken too"); }
  std::string getName() override { return "still here"; }
};

TEST_F(ConnectionTest, AnImplementationThatThrowsGetsNoReplyAndTheConnectionGoesOn) {
  auto spotcolor = Serve<ISpotcolor>(std::make_shared<ThrowingSpotcolor>(hooks));
  // No reply reaches the proxy as a lost connection would.
  EXPECT_FALSE(spotcolor->isChanged());
  // The proxy cannot tell a missing reply from a lost connection, so it makes the same report and
  // returns the default, false.
  EXPECT_EQ(records.TakeMessages(),
            std::vector<std::string>{"The connection was lost unexpectedly during method call but "
                                     "'Spotcolor.isChanged' has a return value or out params!"});
  // This throws as well, but a method without a result has nothing to miss, so the proxy reports
  // nothing.
  spotcolor->notifyChanged();
  EXPECT_TRUE(records.Take().empty());
  // An answer after two exceptions shows that the service still takes and completes calls on this
  // connection.
  EXPECT_EQ(spotcolor->getName(), "still here");
  EXPECT_TRUE(sendra::IsConnected(pair.client));
}

// The service, inside a call of the client, calls the client's listener, which calls the
// service again before it returns.
struct NamedLibrary : Counted<ISpotcolorLibrary> {
  explicit NamedLibrary(CountingHooks& hooks) : Counted<ISpotcolorLibrary>(hooks) {}
  std::string getName() override { return "library"; }
};

struct NotifyingSpotcolors : Counted<ISpotcolors> {
  explicit NotifyingSpotcolors(CountingHooks& hooks) : Counted<ISpotcolors>(hooks), library(std::make_shared<NamedLibrary>(hooks)) {}
  void subscribe(std::shared_ptr<ISpotcolorLibraryListener> added) override {
    std::lock_guard<std::mutex> lock(mutex);
    listener = std::move(added);
  }
  bool contains(const std::string&) override {
    // The listener is copied under the lock and called without it. The mutex is not recursive, so
    // a callback that came back into subscribe while it was held would block.
    std::shared_ptr<ISpotcolorLibraryListener> current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = listener;
    }
    // False means that no listener is stored, so the test's expectation of true also proves that
    // subscribe arrived.
    if (!current) return false;
    current->libraryAdded(library);
    return true;
  }
  std::mutex mutex;
  std::shared_ptr<ISpotcolorLibraryListener> listener;
  std::shared_ptr<ISpotcolorLibrary> library;
};

struct AskingListener : Counted<ISpotcolorLibraryListener> {
  explicit AskingListener(CountingHooks& hooks) : Counted<ISpotcolorLibraryListener>(hooks) {}
  void libraryAdded(std::shared_ptr<ISpotcolorLibrary> library) override {
    std::string name = library ? library->getName() : "<none>";
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(std::move(name));
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

TEST_F(ConnectionTest, ACallbackInsideACallCallsTheServiceAndEverythingCompletes) {
  auto service = std::make_shared<NotifyingSpotcolors>(hooks);
  auto spotcolors = Serve<ISpotcolors>(service);
  auto listener = std::make_shared<AskingListener>(hooks);
  spotcolors->subscribe(listener);
  // Each contains nests three calls: contains to the service, libraryAdded back to the client, and
  // getName to the service again. A runtime that could not serve a call while waiting for a reply
  // would hang here.
  EXPECT_TRUE(spotcolors->contains("x"));
  EXPECT_TRUE(spotcolors->contains("y"));
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    // One name per contains, and both are the text of NamedLibrary, so the innermost call reached
    // the real object each time.
    EXPECT_EQ(listener->names, (std::vector<std::string>{"library", "library"}));
  }
  EXPECT_TRUE(records.Take().empty());
  std::lock_guard<std::mutex> lock(service->mutex);
  service->listener.reset();  // its release goes while the connection stands
}

TEST_F(ConnectionTest, AfterThePeerWentCallsWithAResultReportAndGiveDefaults) {
  auto spotcolors = Serve<ISpotcolors>(std::make_shared<Counted<ISpotcolors>>(hooks));
  auto library = Serve<ISpotcolorLibrary>(std::make_shared<NamedLibrary>(hooks));
  // Only the service's end goes. The client keeps its handler and its proxies, and the calls below
  // are made on those.
  sendra::Disconnect(pair.server);

  // The out parameter starts as a valid proxy, so the comparison after the call can show that it
  // was left alone and not emptied.
  std::shared_ptr<ISpotcolorLibrary> out = library;
  EXPECT_FALSE(spotcolors->addLibrary("name", out));
  EXPECT_EQ(out, library);
  auto taken = records.Take();
  // This check stops the test if the count is wrong, since the lines below read the first record.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].message,
            "The connection was lost unexpectedly during method call but 'Spotcolors.addLibrary' has a return "
            "value or out params!");
  EXPECT_EQ(taken[0].function, "velt::iface::tincta::SpotcolorsProxy::addLibrary");

  CountingHooks listenerHooks;
  spotcolors->subscribe(std::make_shared<Counted<ISpotcolorLibraryListener>>(listenerHooks));
  // The implementation would have answered "library"; the empty text is the proxy's default for a
  // lost reply.
  EXPECT_EQ(library->getName(), "");
  EXPECT_EQ(records.TakeMessages().size(), 1u);  // getName's; subscribe noticed nothing
}

// How a client learns that the service went, as the README tells it: a client whose listener the
// service holds reads its connection meanwhile, so the proxies' connection says so as it happens,
// and at trace level 1 the runtime says why.
TEST_F(ConnectionTest, AClientWithAListenerLearnsOfTheLossAsItHappens) {
  auto service = std::make_shared<NotifyingSpotcolors>(hooks);
  auto spotcolors = Serve<ISpotcolors>(service);
  spotcolors->subscribe(std::make_shared<AskingListener>(hooks));
  auto* proxy = dynamic_cast<sendra::IProxy*>(spotcolors.get());
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(sendra::IsConnected(proxy->GetConnectionHandler()));

  CapturedRecords everything(true);
  tovi::SetTraceLevel(1);
  sendra::Disconnect(pair.server);  // the client's end sees what it sees when the service exits
  // The runtime's reader notices it on its own thread; bounded only so that a fault cannot hang
  // the test.
  bool told = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!told || sendra::IsConnected(proxy->GetConnectionHandler())) &&
         std::chrono::steady_clock::now() < giveUp) {
    for (const tovi::Record& record : everything.Take()) {
      told = told || (record.kind == "trace" && record.component == "SENDRA" &&
                      record.message == "connection ended: peer closed the connection");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tovi::SetTraceLevel(0);
  EXPECT_TRUE(told);
  EXPECT_FALSE(sendra::IsConnected(proxy->GetConnectionHandler()));
  std::lock_guard<std::mutex> lock(service->mutex);
  service->listener.reset();
}

}  // namespace
}  // namespace calls_test
