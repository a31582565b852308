// The service's root object, which the runtime hands to every client that connects.
#ifndef TINCTA_DEMO_SERVICE_SERVER_H_
#define TINCTA_DEMO_SERVICE_SERVER_H_

#include <memory>
#include <set>
#include <string>

#include "support.h"

namespace demo {

// Calls from clients arrive on several threads at once, so state that changes after construction
// needs a lock. backups_ and the listener set bring their own; the configuration_ and settings_
// pointers have none, and reassigning one while calls run would be a data race.
class DemoServer : public tincta::IServer {
 public:
  DemoServer();

  // Registration is IServer's protected business; these open it to the service's main.
  static void Publish(std::shared_ptr<DemoServer> server) { RegisterServer(std::move(server)); }
  // UnregisterServer takes no argument, so the caller need not keep the pointer it gave to
  // Publish.
  static void Withdraw() { UnregisterServer(); }

  std::shared_ptr<tincta::ISettings> getSettingsServer(const std::string& name) override;
  std::shared_ptr<tincta::IConfiguration> openConfiguration(const std::string& name, bool readOnly,
                                                            bool force) override;
  void subscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override;
  void unsubscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override;
  void createBackup(const std::string& path,
                    std::shared_ptr<tincta::IActionReply> actionReply) override;
  void restoreBackup(const std::string& path, bool overwrite,
                     std::shared_ptr<tincta::IActionReply> actionReply) override;
  void restoreFactoryDefaults(tincta::Continent continent) override;
  bool createReport(const std::string& path,
                    const tincta::CmSetNameMappingList& cmSetNames) override;

 private:
  void configurationChanged();

  // A shared pointer lets a callback hold the listener set by itself, without keeping the whole
  // server alive.
  std::shared_ptr<ListenerSet<tincta::ISubscriber>> subscribers_;
  std::shared_ptr<tincta::IConfiguration> configuration_;
  std::shared_ptr<tincta::ISettings> settings_;
  Guarded<std::set<std::string>> backups_;
};

}  // namespace demo

#endif  // TINCTA_DEMO_SERVICE_SERVER_H_
