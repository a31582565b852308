// References across a real connection in this process: identities hold both ways, and once the
// client drops its proxies the service holds no stub and no object for it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <velt/hofkit/sendra/marshallers.h>
#include <velt/hofkit/sendra/runtime.h>

#include "support.h"

namespace refs_test {
namespace {

using namespace ::velt::iface::tincta;

// Hands out one settings object while anyone holds it, and keeps the subscriber it was given.
struct Service : nulls::NullServer {
  std::shared_ptr<ISettings> getSettingsServer(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<ISettings> current = settings.lock();
    if (!current) settings = current = std::make_shared<nulls::NullSettings>();
    return current;
  }
  void subscribe(std::shared_ptr<ISubscriber> given) override {
    std::lock_guard<std::mutex> lock(mutex);
    subscriber = std::move(given);
  }
  void unsubscribe(std::shared_ptr<ISubscriber> given) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (given == subscriber) subscriber.reset();
  }
  std::shared_ptr<ISubscriber> Subscriber() {
    std::lock_guard<std::mutex> lock(mutex);
    return subscriber;
  }

  std::mutex mutex;
  std::weak_ptr<ISettings> settings;
  std::shared_ptr<ISubscriber> subscriber;
};

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = [brokers = brokers, service = std::shared_ptr<IServer>(service)](
                       void* object, int objectId, std::shared_ptr<sendra::ConnectionHandler> handler) {
      return brokers->broker->makeServerStub(object, objectId, std::move(handler), brokers, service);
    };
    pair = sendra::MakeInProcessPair({"tincta", "vendaro"}, factory, static_cast<IServer*>(service.get()));
    ASSERT_TRUE(pair.client && pair.server);
  }
  void TearDown() override {
    if (pair.client) sendra::Disconnect(pair.client);
    if (pair.server) sendra::Disconnect(pair.server);
  }

  // The bootstrap request, as a client's connect sends it: the reply names the root object.
  std::shared_ptr<IServer> Root() {
    auto request = pair.client->Allocate(9);
    sendra::IntMarshaller::Encode(*request, 0);
    sendra::ByteMarshaller::Encode(*request, 0);
    sendra::IntMarshaller::Encode(*request, 0);
    auto reply = pair.client->Send(request, true);
    if (!reply) return nullptr;
    std::shared_ptr<IServer> root = ServerMarshaller::Decode(reply, pair.client, brokers);
    pair.client->Free(reply);
    return root;
  }

  template <class M, class T>
  std::shared_ptr<sendra::ByteStream> Encode(const T& value, const std::shared_ptr<sendra::ConnectionHandler>& side) {
    auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(M::SizeOf(value)));
    M::Encode(stream, value, side, brokers);
    return stream;
  }

  Reports reports;
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  std::shared_ptr<Service> service = std::make_shared<Service>();
  sendra::InProcessPair pair;
};

TEST_F(PairTest, ValuesHoldingReferencesKeepTheirIdentityBothWays) {
  auto source = std::make_shared<nulls::NullSpotcolor>();
  auto target = std::make_shared<nulls::NullSpotcolor>();
  std::weak_ptr<ISpotcolor> watchedSource = source;
  std::weak_ptr<ISpotcolor> watchedTarget = target;
  ColorMapping original(3, COLORMAPPINGSOURCETYPE_SPOTCOLOR, std::nullopt, std::nullopt, source, 5, target);

  // Sent twice by the service: one stub per object, so the same ids.
  auto first = Encode<ColorMappingMarshaller>(original, pair.server);
  auto second = Encode<ColorMappingMarshaller>(original, pair.server);
  EXPECT_EQ(Hex(*first), Hex(*second));

  // The client reads proxies, one per id.
  ColorMapping a = ColorMappingMarshaller::Decode(first, pair.client, brokers);
  ColorMapping b = ColorMappingMarshaller::Decode(second, pair.client, brokers);
  ASSERT_TRUE(std::dynamic_pointer_cast<SpotcolorProxy>(a.getSourceSpotcolor()));
  ASSERT_TRUE(std::dynamic_pointer_cast<SpotcolorProxy>(a.getTargetSpotcolor()));
  EXPECT_EQ(a.getSourceSpotcolor(), b.getSourceSpotcolor());
  EXPECT_NE(a.getSourceSpotcolor(), a.getTargetSpotcolor());
  const int sourceId = ProxyIdOf(a.getSourceSpotcolor());
  const int targetId = ProxyIdOf(a.getTargetSpotcolor());

  // Passed back, the proxies write the same ids, and the service reads its own objects.
  auto back = Encode<ColorMappingMarshaller>(a, pair.client);
  EXPECT_EQ(Hex(*back), Hex(*first));
  ColorMapping returned = ColorMappingMarshaller::Decode(back, pair.server, brokers);
  EXPECT_EQ(returned.getSourceSpotcolor(), source);
  EXPECT_EQ(returned.getTargetSpotcolor(), target);

  // Only the service's stubs hold the objects now; dropping the proxies gives back both counts.
  returned = original = ColorMapping();
  source.reset();
  target.reset();
  EXPECT_FALSE(watchedSource.expired());
  a = ColorMapping();
  EXPECT_FALSE(watchedSource.expired());
  b = ColorMapping();
  EXPECT_TRUE(watchedSource.expired());
  EXPECT_TRUE(watchedTarget.expired());
  EXPECT_EQ(pair.server->GetStub(sourceId), nullptr);
  EXPECT_EQ(pair.server->GetStub(targetId), nullptr);
  EXPECT_TRUE(reports.records().empty());
}

TEST_F(PairTest, CallsBalanceTheCountsInBothDirections) {
  std::shared_ptr<IServer> root = Root();
  ASSERT_TRUE(std::dynamic_pointer_cast<ServerProxy>(root));
  const int rootId = ProxyIdOf(root);

  std::shared_ptr<ISettings> settings = root->getSettingsServer("a");
  ASSERT_TRUE(std::dynamic_pointer_cast<SettingsProxy>(settings));
  EXPECT_EQ(root->getSettingsServer("b"), settings) << "the same object arrives as the same proxy";
  const int settingsId = ProxyIdOf(settings);
  std::weak_ptr<ISettings> served = service->settings;
  EXPECT_FALSE(served.expired());

  // A callback object goes the other way: the client keeps the stub, the service the proxy.
  auto subscriber = std::make_shared<nulls::NullSubscriber>();
  root->subscribe(subscriber);
  EXPECT_TRUE(std::dynamic_pointer_cast<SubscriberProxy>(service->Subscriber()));
  EXPECT_EQ(subscriber.use_count(), 2);
  root->unsubscribe(subscriber);
  EXPECT_EQ(service->Subscriber(), nullptr);
  EXPECT_EQ(subscriber.use_count(), 1) << "the service's proxy gave both references back";

  settings.reset();
  EXPECT_TRUE(served.expired());
  EXPECT_EQ(pair.server->GetStub(settingsId), nullptr);
  root.reset();
  EXPECT_EQ(pair.server->GetStub(rootId), nullptr);
  EXPECT_TRUE(reports.records().empty());
}

// An empty reference has no id: it goes as 0, and arrives empty on either side after the
// report, never as an object (id 0 is the registered server's own stub).
TEST_F(PairTest, EmptyReferencesArriveEmpty) {
  ColorMapping mapping;
  mapping.setSourceSpotcolor(nullptr);
  const ColorMapping inClient =
      ColorMappingMarshaller::Decode(Encode<ColorMappingMarshaller>(mapping, pair.server), pair.client, brokers);
  EXPECT_TRUE(inClient.hasSourceSpotcolor());
  EXPECT_EQ(inClient.getSourceSpotcolor(), nullptr);
  EXPECT_EQ(inClient.getTargetSpotcolor(), nullptr);
  const std::shared_ptr<IServer> root =
      ServerMarshaller::Decode(Encode<ServerMarshaller>(std::shared_ptr<IServer>(), pair.client), pair.server, brokers);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(reports.messages(), (std::vector<std::string>{"Failed to decode Spotcolor", "Failed to decode Spotcolor",
                                                          "Failed to decode Server"}));
}

}  // namespace
}  // namespace refs_test
