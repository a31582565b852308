// A minimal client: connects to the colour service, reads its settings, and subscribes a listener
// that the service calls back. Exit status 0 when all of it worked.
#include <atomic>
#include <iostream>
#include <memory>

#include <tovi/tovi.h>
#include <velt/iface/tincta/tincta.h>

namespace tincta = velt::iface::tincta;

namespace {

std::atomic<int> failures{0};

// The service calls it while this process waits in restoreFactoryDefaults below, so it runs
// nested on the waiting thread; a callback that comes while no thread waits runs on one of the
// runtime's threads. Code must not count on either: the count is atomic.
class Subscriber : public tincta::ISubscriber {
 public:
  void notifyConfigurationChanged() override { ++calls; }
  std::atomic<int> calls{0};
};

}  // namespace

int main() {
  // The library throws nothing: a failed call returns a default value and reports a record to the
  // sink. This one counts them and prints them as the default sink does.
  tovi::SetRecordSink([](const tovi::Record& record) {
    if (record.kind == "fatal") ++failures;
    tovi::DefaultRecordSink(record);
  });

  std::shared_ptr<tincta::IServer> server = tincta::IServer::Connect();
  if (!server) return 2;  // the reason is in the record just printed

  // Each call blocks until the service's reply arrives.
  std::shared_ptr<tincta::ISettings> settings = server->getSettingsServer("printer");
  if (!settings) return 1;
  for (const tincta::SettingItem& item : settings->getSetting({})) {
    std::cout << item.getKey() << " = " << item.getValue() << "\n";
  }

  auto subscriber = std::make_shared<Subscriber>();
  server->subscribe(subscriber);
  server->restoreFactoryDefaults(tincta::CONTINENT_EUROPE);
  server->unsubscribe(subscriber);
  std::cout << "callbacks: " << subscriber->calls << "\n";

  return subscriber->calls == 1 && failures == 0 ? 0 : 1;
}
