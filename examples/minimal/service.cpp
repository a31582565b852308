// A minimal colour service: serves one settings object and calls its subscribers back when the
// factory defaults are restored. Prints "ready" once registered (and on stderr where it listens)
// and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include <velt/hofkit/sendra/runtime.h>
#include <velt/iface/tincta/tincta.h>

namespace tincta = velt::iface::tincta;

namespace {

class Settings : public tincta::ISettings {
 public:
  tincta::SettingItems getSetting(const tincta::SettingKeys&) override { return {{"units", "mm"}}; }
  void setSetting(const tincta::SettingItems&) override {}
  tincta::PossibleValues getPossibleValues(const std::string&) override { return {}; }
};

// Calls come in on the runtime's threads, several at a time: the subscribers are kept under a lock.
class Server : public tincta::IServer {
 public:
  // Registration is protected in IServer, for the service's main alone.
  static void Register(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Unregister() { UnregisterServer(); }

  std::shared_ptr<tincta::ISettings> getSettingsServer(const std::string&) override {
    return settings_;
  }
  std::shared_ptr<tincta::IConfiguration> openConfiguration(const std::string&, bool,
                                                            bool) override {
    return nullptr;
  }
  void subscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override {
    if (!subscriber) return;  // a reference the runtime could not resolve arrives empty
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
  }
  // The same client object always arrives as the same proxy, so it compares equal.
  void unsubscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber),
                       subscribers_.end());
  }
  void createBackup(const std::string&, std::shared_ptr<tincta::IActionReply> reply) override {
    if (reply) reply->actionCompleted(false);
  }
  void restoreBackup(const std::string&, bool,
                     std::shared_ptr<tincta::IActionReply> reply) override {
    if (reply) reply->actionCompleted(false);
  }
  // The subscribers are called without the lock: a subscriber may call this service back.
  void restoreFactoryDefaults(tincta::Continent) override {
    std::vector<std::shared_ptr<tincta::ISubscriber>> subscribers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribers = subscribers_;
    }
    for (const auto& subscriber : subscribers) subscriber->notifyConfigurationChanged();
  }
  bool createReport(const std::string&, const tincta::CmSetNameMappingList&) override {
    return false;
  }

 private:
  const std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  std::mutex mutex_;
  std::vector<std::shared_ptr<tincta::ISubscriber>> subscribers_;
};

}  // namespace

int main() {
  // Blocked before the runtime starts its threads, which inherit the mask: the signals reach
  // sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Server::Register(std::make_shared<Server>());
  // Registering reports why it cannot listen (folder of another user, a live service there...).
  if (!velt::hofkit::sendra::IsListening("TINCTA")) {
    Server::Unregister();
    return 1;
  }
  // stdout's first line is "ready" alone, for scripts that wait for it; where clients find the
  // service goes to stderr with it.
  std::cerr << "listening at " << velt::hofkit::sendra::LocateService("TINCTA").description
            << std::endl;
  std::cout << "ready" << std::endl;

  int received = 0;
  sigwait(&stop, &received);
  Server::Unregister();
  return 0;
}
