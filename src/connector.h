// The process-wide connector and the interface version texts.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <velt/hofkit/sendra/connector.h>
#include <velt/iface/tincta/fwd.h>

namespace velt::iface::tincta {

namespace sendra = ::velt::hofkit::sendra;

class IServerConnector : public sendra::Connector {
 public:
  IServerConnector();
  ~IServerConnector() override;

  std::shared_ptr<IServer> Connect(std::string text, std::shared_ptr<InterfaceBrokers> brokers);
  std::shared_ptr<IServer> ConnectDefault(std::shared_ptr<InterfaceBrokers> brokers);
  void RegisterServer(std::shared_ptr<IServer> implementation, bool flag, std::shared_ptr<InterfaceBrokers> brokers);
  void UnregisterServer();

 private:
  std::shared_ptr<IServer> CurrentServer();

  std::shared_ptr<IServer> server;
  // Registration, withdrawal and the runtime's calls of the server stub factory may overlap.
  std::mutex serverMutex;

  // The runtime may still call the server stub factory on its threads while the library unloads:
  // the connector waits for the calls under way and the later ones find the gate closed.
  struct FactoryGate {
    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    int active = 0;
  };
  const std::shared_ptr<FactoryGate> gate = std::make_shared<FactoryGate>();
};

extern std::shared_ptr<IServerConnector> serverConnector;
extern std::string clientVersion;
extern std::string serverVersion;

}  // namespace velt::iface::tincta
