// A client in this process against the test service in another one, through the library's
// exported entry points only.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velt/hofkit/sendra/iproxy.h>
#include <velt/iface/tincta/tincta.h>

#include "recording_server.h"
#include "support.h"

namespace e2e {
namespace {

namespace sendra = ::velt::hofkit::sendra;
using tincta::IServer;

class ServiceTest : public ::testing::Test {
 protected:
  // Every service must end cleanly and take its socket with it.
  void TearDown() override {
    if (!service.Running()) return;
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_FALSE(dir.Listening());
  }

  RuntimeDir dir;
  Records records;
  ServiceProcess service;
};

std::shared_ptr<tincta::ICMSet> CMSetOf(const std::shared_ptr<IServer>& server,
                                        const std::string& name) {
  auto configuration = server ? server->openConfiguration("main", false, false) : nullptr;
  auto sets = configuration ? configuration->getCMSets() : nullptr;
  return sets ? sets->get(name) : nullptr;
}

// The name of the implementation that serves the connection.
std::string Owner(const std::shared_ptr<IServer>& server) {
  auto configuration = server ? server->openConfiguration("main", false, false) : nullptr;
  return configuration ? configuration->getProfileDirectory() : "(none)";
}

class Subscriber final : public tincta::ISubscriber {
 public:
  void notifyConfigurationChanged() override { changed.Set(); }
  Event changed;
};

class ActionReply final : public tincta::IActionReply {
 public:
  void actionCompleted(bool success) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(success);
  }
  std::vector<bool> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> results_;
};

TEST_F(ServiceTest, CallsNavigationAndCallbacksCrossTheProcesses) {
  ASSERT_TRUE(service.Start());
  std::shared_ptr<IServer> server = IServer::Connect();
  ASSERT_TRUE(server);

  EXPECT_TRUE(server->createReport("report.txt", {}));
  EXPECT_TRUE(service.WaitForLine("createReport report.txt 0"));
  server->restoreFactoryDefaults(tincta::CONTINENT_US);
  EXPECT_TRUE(service.WaitForLine("restoreFactoryDefaults 1"));

  auto configuration = server->openConfiguration("main", false, false);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->getProfileDirectory(), "first");
  auto sets = configuration->getCMSets();
  ASSERT_TRUE(sets);
  EXPECT_EQ(std::vector<std::string>(sets->getNames()),
            (std::vector<std::string>{"Office", "Photo"}));
  auto office = sets->get("Office");
  ASSERT_TRUE(office);
  EXPECT_EQ(office->getDescription(), "Office of first");
  office->setDescription("changed");
  EXPECT_EQ(sets->get("Office")->getDescription(), "changed");

  // Called back while the client waits for its own call.
  auto reply = std::make_shared<ActionReply>();
  server->createBackup("backup", reply);
  EXPECT_EQ(reply->Results(), std::vector<bool>{true});

  // Called back while the client waits for nothing.
  auto subscriber = std::make_shared<Subscriber>();
  server->subscribe(subscriber);
  ASSERT_TRUE(service.Command("notify"));
  EXPECT_TRUE(service.WaitForLine("notified 1"));
  EXPECT_TRUE(subscriber->changed.WaitFor());
  server->unsubscribe(subscriber);

  EXPECT_TRUE(records.Own().empty());
}

TEST_F(ServiceTest, RegisteringAgainServesNewClientsWithTheLatestImplementation) {
  ASSERT_TRUE(service.Start("first"));
  auto early = IServer::Connect();
  ASSERT_TRUE(early);
  EXPECT_EQ(Owner(early), "first");

  ASSERT_TRUE(service.Command("register second"));
  auto late = IServer::Connect();
  ASSERT_TRUE(late);
  EXPECT_EQ(Owner(late), "second");
  EXPECT_EQ(Owner(early), "first");  // a connection keeps the objects that it was given

  // The connector let the first go; it ends with the objects of the early connection.
  early.reset();
  EXPECT_TRUE(service.WaitForLine("released first"));
  EXPECT_EQ(Owner(late), "second");
  EXPECT_TRUE(records.Own().empty());
}

TEST_F(ServiceTest, WithdrawingOrRegisteringNothingLeavesTheServiceUsable) {
  ASSERT_TRUE(service.Start("--idle"));
  ASSERT_TRUE(service.Command("unregister"));  // nothing was registered
  EXPECT_FALSE(IServer::Connect());
  // With an empty implementation the bootstrap request gets no reply.
  ASSERT_TRUE(service.Command("register-null"));
  EXPECT_FALSE(IServer::Connect());
  const auto own = records.Own();
  ASSERT_EQ(own.size(), 2u);
  for (const auto& record : own) {
    EXPECT_EQ(record.message.rfind(kUnreachable, 0), 0u) << record.message;
    EXPECT_EQ(record.function, kConnectFunction);
  }

  records.Clear();
  ASSERT_TRUE(service.Command("register first"));
  auto server = IServer::Connect();
  EXPECT_EQ(Owner(server), "first");
  server.reset();
  EXPECT_TRUE(records.Own().empty());
  EXPECT_EQ(service.Stop(/*bySignal=*/true), 0);
  EXPECT_FALSE(dir.Listening());
}

TEST_F(ServiceTest, WithdrawalMakesTheConnectedClientsLaterCallsFailCleanly) {
  ASSERT_TRUE(service.Start());
  auto server = IServer::Connect();
  auto office = CMSetOf(server, "Office");
  ASSERT_TRUE(office);

  ASSERT_TRUE(service.Command("unregister"));
  EXPECT_TRUE(service.WaitForLine("released first"));
  EXPECT_FALSE(server->createReport("late", {}));
  EXPECT_EQ(office->getDescription(), "");
  server->restoreFactoryDefaults(tincta::CONTINENT_EUROPE);  // has nothing to miss
  office.reset();
  server.reset();

  const auto own = records.Own();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].message,
            "The connection was lost unexpectedly during method call but 'Server.createReport' has "
            "a return "
            "value or out params!");
  EXPECT_EQ(own[0].function, "velt::iface::tincta::ServerProxy::createReport");
  EXPECT_EQ(own[1].function, "velt::iface::tincta::CMSetProxy::getDescription");

  // The service takes new clients once it registers again.
  records.Clear();
  ASSERT_TRUE(service.Command("register again"));
  EXPECT_EQ(Owner(IServer::Connect()), "again");
  EXPECT_TRUE(records.Own().empty());
}

TEST_F(ServiceTest, AServiceThatDiedLeavesNothingToConnectTo) {
  ASSERT_TRUE(service.Start());
  service.Kill();
  ASSERT_TRUE(dir.Listening());  // its socket is left behind
  EXPECT_FALSE(IServer::Connect());
  const auto messages = records.OwnMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], kUnreachable);
}

// A service that returns from main while still registered leaves the withdrawal to the
// library's teardown, which must cope with clients that are connecting at that moment.
TEST_F(ServiceTest, EndingWhileClientsConnectIsClean) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(service.Start());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&stop] {
        while (!stop) {
          if (auto server = IServer::Connect()) server->createReport("busy", {});
        }
      });
    }
    for (int call = 0; call < 8; ++call) ASSERT_TRUE(service.WaitForLine("createReport busy 0"));
    EXPECT_EQ(service.Stop(), 0);
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_FALSE(dir.Listening());
  }
}

// Counts the CMSet proxies that it makes; everything else is inherited.
class CMSetBroker final : public tincta::InterfaceBroker {
 public:
  explicit CMSetBroker(Event& destroyed) : destroyed_(destroyed) {}
  ~CMSetBroker() override { destroyed_.Set(); }

  std::shared_ptr<sendra::IProxy> makeCMSetProxy(
      int objectId, std::shared_ptr<sendra::ConnectionHandler> handler,
      std::shared_ptr<tincta::InterfaceBrokers> brokers) override {
    auto made = InterfaceBroker::makeCMSetProxy(objectId, std::move(handler), std::move(brokers));
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(made.get());
    return made;
  }
  std::vector<sendra::IProxy*> Made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  Event& destroyed_;
  std::mutex mutex_;
  std::vector<sendra::IProxy*> made_;
};

TEST_F(ServiceTest, ADerivedBrokerMakesEveryCMSetProxyOfItsConnection) {
  ASSERT_TRUE(service.Start());
  Event destroyed;
  auto brokers = std::make_shared<tincta::InterfaceBrokers>();
  auto* broker = new CMSetBroker(destroyed);
  brokers->broker.reset(broker);

  auto server = IServer::ConnectUsingBrokers(brokers);
  ASSERT_TRUE(server);
  auto sets = server->openConfiguration("main", false, false)->getCMSets();
  ASSERT_TRUE(sets);
  auto office = sets->get("Office");
  auto photo = sets->get("Photo");
  ASSERT_TRUE(office && photo);
  EXPECT_EQ(broker->Made(),
            (std::vector<sendra::IProxy*>{dynamic_cast<sendra::IProxy*>(office.get()),
                                          dynamic_cast<sendra::IProxy*>(photo.get())}));
  EXPECT_EQ(photo->getDescription(), "Photo of first");

  // Another connection, with the default brokers, leaves it alone.
  {
    auto other = CMSetOf(IServer::Connect(), "Office");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getDescription(), "Office of first");
  }
  EXPECT_EQ(broker->Made().size(), 2u);

  // The connection's proxies share the brokers; the broker goes with the last of them, once.
  brokers.reset();
  office.reset();
  photo.reset();
  sets.reset();
  EXPECT_EQ(destroyed.Count(), 0);
  server.reset();
  EXPECT_EQ(destroyed.Count(), 1);
  EXPECT_TRUE(records.Own().empty());
}

}  // namespace
}  // namespace e2e
