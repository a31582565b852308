// The README's code as a user's project compiles it: every C++ block of the README stands here as
// it stands there (readme_snippets.py compares them), joined by the little that makes one program
// of them. The install check builds it against the installed package; nothing runs it.
#include <velt/iface/tincta/tincta.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tincta = velt::iface::tincta;
namespace sendra = velt::hofkit::sendra;

namespace {

class Server : public tincta::IServer {
 public:
  static void Register(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Unregister() { UnregisterServer(); }

  void subscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override {
    if (!subscriber) return;  // a reference that could not be resolved arrives empty
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
  }
  void unsubscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber),
                       subscribers_.end());
  }
  void restoreFactoryDefaults(tincta::Continent) override {
    for (const auto& subscriber : Subscribers()) subscriber->notifyConfigurationChanged();
  }

  // The rest of IServer: this service has no settings, configurations, backups or reports.
  std::shared_ptr<tincta::ISettings> getSettingsServer(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<tincta::IConfiguration> openConfiguration(const std::string&, bool,
                                                            bool) override {
    return nullptr;
  }
  void createBackup(const std::string&, std::shared_ptr<tincta::IActionReply> reply) override {
    if (reply) reply->actionCompleted(false);
  }
  void restoreBackup(const std::string&, bool,
                     std::shared_ptr<tincta::IActionReply> reply) override {
    if (reply) reply->actionCompleted(false);
  }
  bool createReport(const std::string&, const tincta::CmSetNameMappingList&) override {
    return false;
  }

 private:
  // A copy taken under the lock, without the subscribers whose client is gone.
  std::vector<std::shared_ptr<tincta::ISubscriber>> Subscribers() {
    auto gone = [](const std::shared_ptr<tincta::ISubscriber>& subscriber) {
      auto* proxy = dynamic_cast<sendra::IProxy*>(subscriber.get());
      return proxy != nullptr && !sendra::IsConnected(proxy->GetConnectionHandler());
    };
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(), gone),
                       subscribers_.end());
    return subscribers_;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<tincta::ISubscriber>> subscribers_;
};

int ServiceMain() {
  Server::Register(std::make_shared<Server>());  // listens at <runtime dir>/TINCTA.sock
  if (!sendra::IsListening("TINCTA")) return 1;  // the reason was reported
  // ... serve until told to stop ...
  Server::Unregister();
  return 0;
}

class Subscriber : public tincta::ISubscriber {
 public:
  void notifyConfigurationChanged() override { ++calls; }
  std::atomic<int> calls{0};
};

int ClientMain() {
  static std::atomic<int> failures{0};
  tovi::SetRecordSink([](const tovi::Record& record) {
    if (record.kind == "fatal") ++failures;  // record.component, .code, .function, .message
    tovi::DefaultRecordSink(record);
  });

  std::shared_ptr<tincta::IServer> server = tincta::IServer::Connect();
  if (!server) return 1;  // no service answered; the record says why
  if (std::shared_ptr<tincta::ISettings> settings = server->getSettingsServer("printer")) {
    for (const tincta::SettingItem& item : settings->getSetting({})) {
      std::cout << item.getKey() << " = " << item.getValue() << "\n";
    }
  }

  auto subscriber = std::make_shared<Subscriber>();
  server->subscribe(subscriber);
  server->restoreFactoryDefaults(tincta::CONTINENT_EUROPE);  // the callback runs within it
  server->unsubscribe(subscriber);

  // Still there? A proxy names its connection (see "Lost connections").
  auto* proxy = dynamic_cast<sendra::IProxy*>(server.get());
  const bool lost = proxy != nullptr && !sendra::IsConnected(proxy->GetConnectionHandler());
  return lost || failures > 0 ? 1 : 0;
}

}  // namespace

// Both programs in one: the first argument says which.
int main(int argc, char** argv) {
  return argc > 1 && std::string(argv[1]) == "service" ? ServiceMain() : ClientMain();
}
