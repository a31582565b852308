// The process-wide connector and the interface version texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <velt/hofkit/sendra/connector.h>
#include <velt/iface/tincta/fwd.h>

namespace velt::iface::tincta {

namespace sendra = ::velt::hofkit::sendra;

class IServerConnector : public sendra::Connector {
 public:
  IServerConnector() = default;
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
};

extern std::shared_ptr<IServerConnector> serverConnector;
extern std::string clientVersion;
extern std::string serverVersion;

}  // namespace velt::iface::tincta
