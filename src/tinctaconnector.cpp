// The process-wide connector and the entry points of IServer: a client's connection with its
// checksum check, bootstrap request and version check, and the service's registration and
// withdrawal.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tovi/tovi.h>
#include <velt/hofkit/sendra/connector.h>
#include <velt/hofkit/sendra/marshallers.h>
#include <velt/hofkit/sendra/runtime.h>
#include <velt/iface/tincta/broker.h>
#include <velt/iface/tincta/interfaces.h>
#include <velt/iface/tincta/marshallers.h>

#include "connector.h"
#include "methodids.h"

namespace velt::iface::tincta {

namespace {

constexpr const char* kSource = "src/tinctaconnector.cpp";
constexpr const char* kComponent = "TINCTA";

// Connect and RegisterServer both pass this one list, so the client and the service name the same
// modules in the same order.
std::vector<std::string> ModuleList() { return {"tincta", "vendaro"}; }

void Trace(int line, const char* function) {
  if (trace_enabled(2)) tovi_trc_log(kSource, line, function, kComponent, tovi_trc_msg(""));
}

// The message goes in as the argument of "%s", not as the format. It can contain text received
// from the peer, such as its version, and a percent sign in there is then printed and not read as
// a conversion.
void Report(int line, const char* function, const std::string& message) {
  tovi_rekka_log(kSource, line, function, kComponent, tovi_rekka_fatal(1, 11504, "%s", message.c_str()));
}

// Both levels have to be there: the record of brokers and the broker inside it. Connect and
// RegisterServer ask this first, because the stub factory later dereferences brokers->broker
// without another test.
bool HoldsBroker(const std::shared_ptr<InterfaceBrokers>& brokers) {
  return brokers && brokers->broker;
}

}  // namespace

// Made in this order and destroyed in the reverse one.
std::shared_ptr<IServerConnector> serverConnector(new IServerConnector());
// Connect compares this with the version text that follows the server reference in the bootstrap
// reply.
std::string clientVersion = "12.0.0";
std::string serverVersion = "12.0.0";

// A client connects only to a service that greets with the checksum of the definition that this
// library was generated from; a service greets with it (set again at each registration).
IServerConnector::IServerConnector() { SetProtocolChecksum(kProtocolChecksum); }

// Closing the gate comes first, so no further factory call can get in; the wait then lets those
// already inside finish with the connector. The wait releases the mutex while it sleeps, which the
// leaving calls need to count themselves out. The implementation is let go only after that,
// outside the gate's mutex.
IServerConnector::~IServerConnector() {
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->open = false;
    gate->idle.wait(lock, [this] { return gate->active == 0; });
  }
  server.reset();
}

std::shared_ptr<IServer> IServerConnector::Connect(std::string text, std::shared_ptr<InterfaceBrokers> brokers) {
  static constexpr const char* kFunction = "velt::iface::tincta::IServerConnector::Connect";
  if (!HoldsBroker(brokers)) {
    RefuseConnection(nullptr, "no interface broker was given; the service at " +
                                  sendra::LocateService(kComponent).description + " was not asked");
    Report(__LINE__, kFunction, "Cannot connect to the colour service without an interface broker");
    return nullptr;
  }
  std::shared_ptr<sendra::ConnectionHandler> handler = ConnectImpl(kComponent, std::move(text), ModuleList());
  if (!handler) {
    Report(__LINE__, kFunction, "The colour service could not be reached");
    return nullptr;
  }
  std::shared_ptr<sendra::ByteStream> request = handler->Allocate(9);
  sendra::IntMarshaller::Encode(request, 0, handler);
  sendra::ByteMarshaller::Encode(request, 0, handler);
  sendra::IntMarshaller::Encode(request, 0, handler);
  // The runtime reports why, with the socket, where no answer comes.
  std::shared_ptr<sendra::ByteStream> reply = RequestConnection(handler, std::move(request));
  if (!reply) {
    Report(__LINE__, kFunction, "The colour service could not be reached");
    return nullptr;
  }
  std::shared_ptr<IServer> root = ServerMarshaller::Decode(reply, handler, std::move(brokers));
  const std::string version = sendra::StringMarshaller::Decode(reply, handler);
  const bool unreadable = reply->Failed();
  handler->Free(std::move(reply));
  if (!root || unreadable) {
    RefuseConnection(handler, unreadable
                                  ? "its answer to the connection request could not be read"
                                  : "its answer to the connection request names no server");
    Report(__LINE__, kFunction, "The colour service could not be reached");
    return nullptr;
  }
  if (version != clientVersion) {
    Report(__LINE__, kFunction,
           "Server version differs from client version (" + version + " != " + clientVersion + ")");
  }
  return root;
}

std::shared_ptr<IServer> IServerConnector::ConnectDefault(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

// Returns its own shared reference, taken under the lock, so the implementation stays alive for
// the caller even if UnregisterServer or a new registration replaces it meanwhile.
std::shared_ptr<IServer> IServerConnector::CurrentServer() {
  std::lock_guard<std::mutex> lock(serverMutex);
  return server;
}

void IServerConnector::RegisterServer(std::shared_ptr<IServer> implementation, bool flag,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  if (!HoldsBroker(brokers)) {
    Report(__LINE__, "velt::iface::tincta::IServerConnector::RegisterServer",
           "Cannot register the colour service without an interface broker");
    return;
  }
  void* object = nullptr;
  {
    // The address is taken under the same lock as the assignment, so it belongs to this
    // implementation even if another thread registers at the same time. An empty implementation
    // gives a null address.
    std::lock_guard<std::mutex> lock(serverMutex);
    server = std::move(implementation);
    object = server.get();
  }
  SetProtocolChecksum(kProtocolChecksum);
  // The factory reads the implementation registered at the moment the runtime calls it.
  IServerConnector* connector = this;
  // The connector is captured as a plain pointer and does not live longer because of the factory.
  // The gate is captured as a shared copy, so a call that comes after the connector's destruction
  // can still lock it and find it closed.
  sendra::StubFactory serverStubFactory =
      [connector, gate = gate, brokers = std::move(brokers)](
          void* address, int objectId,
          std::shared_ptr<sendra::ConnectionHandler> handler) -> std::shared_ptr<sendra::IStub> {
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      // Test and count happen under one lock. Otherwise the destructor could see no active call in
      // between and finish while this one goes on to use the connector.
      if (!gate->open) return nullptr;
      ++gate->active;
    }
    // Counts the call out on every way out of the factory: with a stub, with nullptr or by an
    // exception. A missed count would leave the destructor waiting forever.
    struct Leave {
      FactoryGate& gate;
      ~Leave() {
        std::lock_guard<std::mutex> lock(gate.mutex);
        // With two calls inside, the first to leave takes the count from 2 to 1 and wakes nobody;
        // the second takes it to 0 and wakes the destructor.
        if (--gate.active == 0) gate.idle.notify_all();
      }
    } leave{*gate};
    std::shared_ptr<IServer> current = connector->CurrentServer();
    // Nothing is registered any more, for example after UnregisterServer, so no stub is made.
    if (!current) return nullptr;
    return brokers->broker->makeServerStub(address, objectId, std::move(handler), brokers, std::move(current));
  };
  RegisterServerImpl(kComponent, flag, "Server", object, std::move(serverStubFactory), ModuleList());
}

// The runtime's registration is withdrawn before the reference is dropped. A factory call that
// still comes in afterwards finds no server and returns nullptr.
void IServerConnector::UnregisterServer() {
  UnregisterServerImpl();
  std::lock_guard<std::mutex> lock(serverMutex);
  server.reset();
}

std::shared_ptr<IServer> IServer::Connect() {
  Trace(__LINE__, "velt::iface::tincta::IServer::Connect");
  return serverConnector->ConnectDefault(MakeInterfaceBrokers());
}

// The caller's brokers go on unchecked from here; Connect reports a missing broker and returns
// nullptr.
std::shared_ptr<IServer> IServer::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  Trace(__LINE__, "velt::iface::tincta::IServer::ConnectUsingBrokers");
  return serverConnector->ConnectDefault(std::move(brokers));
}

void IServer::RegisterServer(std::shared_ptr<IServer> implementation) {
  serverConnector->RegisterServer(std::move(implementation), false, MakeInterfaceBrokers());
}

void IServer::RegisterServerUsingBrokers(std::shared_ptr<IServer> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers) {
  serverConnector->RegisterServer(std::move(implementation), false, std::move(brokers));
}

void IServer::UnregisterServer() {
  Trace(__LINE__, "velt::iface::tincta::IServer::UnregisterServer");
  serverConnector->UnregisterServer();
}

}  // namespace velt::iface::tincta
