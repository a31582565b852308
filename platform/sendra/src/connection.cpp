// One connection: messages and the tables of the objects that cross it.
#include <unistd.h>

#include <climits>
#include <exception>
#include <new>
#include <typeinfo>

#include "internal.h"
#include "velt/hofkit/sendra/marshallers.h"

namespace velt {
namespace hofkit {
namespace sendra {

// Carries calls between the two ends of a channel and keeps the tables that map object ids to
// proxies for remote objects and stubs for local ones. Create builds the connection and ties it to
// its channel, and Open sends the greeting before it starts serving requests. Outgoing requests
// pass through Send, while HandleRequest reads an object id, finds the stub and returns its reply.
// Where both locks are needed, countsMutex_ is taken before tablesMutex_, and factories run with
// neither held. OnLost empties the stub tables and then runs the stored callback.
ConnectionHandler::~ConnectionHandler() = default;

namespace detail {

// Object and factory change under one lock, so Get can't pair an old object with a new factory.
void ServerRegistration::Set(void* object, StubFactory factory) {
  // Destroying a factory can run the destructors of whatever it captured. If one of those came
  // back to this registration while mutex_ was held, the thread would deadlock.
  StubFactory previous;
  std::lock_guard<std::mutex> lock(mutex_);
  object_ = object;
  previous.swap(factory_);
  factory_ = std::move(factory);
  // previous is destroyed after the lock is released (declared first, destroyed last).
}

// Hands out copies, so the caller can run the factory after the lock is gone, even if Set replaces
// it meanwhile.
void ServerRegistration::Get(void*& object, StubFactory& factory) const {
  std::lock_guard<std::mutex> lock(mutex_);
  object = object_;
  factory = factory_;
}

Connection::Connection(std::shared_ptr<Channel> channel, bool isServer,
                       std::vector<std::string> modules,
                       std::shared_ptr<ServerRegistration> registration, const Settings& settings)
    : settings_(settings),
      isServer_(isServer),
      modules_(std::move(modules)),
      registration_(std::move(registration)),
      channel_(std::move(channel)) {}

std::shared_ptr<Connection> Connection::Create(int fd, bool isServer,
                                               std::vector<std::string> modules,
                                               std::shared_ptr<ServerRegistration> registration) {
  const Settings settings = ReadSettings();
  std::shared_ptr<Channel> channel;
  try {
    channel = std::make_shared<Channel>(fd, settings, isServer);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // From here on the channel owns the socket, also while an exception unwinds.
  std::shared_ptr<Connection> connection(new Connection(
      std::move(channel), isServer, std::move(modules), std::move(registration), settings));
  connection->channel_->SetOwner(connection);
  return connection;
}

Connection::~Connection() {
  channel_->Lose("the last reference to the connection went", false);
  // Objects of a connection that ends this way are dropped with the tables.
}

Channel::Hello Connection::ReceiveGreeting(std::string& why) {
  const auto start = std::chrono::steady_clock::now();
  const Channel::Hello hello = channel_->ReadHello(checksum_, why);
  if (hello != Channel::Hello::Ok) return hello;
  // The greeting and the answer to the connection request end within one connect timeout.
  if (settings_.connectTimeoutMs > 0)
    channel_->LimitFirstCall(start + std::chrono::milliseconds(settings_.connectTimeoutMs));
  return hello;
}

bool Connection::Open(const std::string& checksum) {
  checksum_ = checksum;
  // Serving starts only after the greeting went out. On failure checksum_ keeps the new value, but
  // no requests are served.
  if (!channel_->SendHello(checksum)) return false;
  channel_->ServeRequests();
  return true;
}

std::string Connection::GetProtocolChecksum() const { return checksum_; }

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size < 0 || static_cast<unsigned int>(size) > settings_.maxMessage) {
    if (size >= 0)
      SENDRA_FAIL("a message of %d bytes exceeds the limit of %u (SENDRA_MAX_MESSAGE)", size,
                  settings_.maxMessage);
    auto refused = std::make_shared<ByteStream>(0);
    refused->MarkFailed();
    return refused;
  }
  // What a request of the peer makes here counts against what the peer may make this end hold.
  if (static_cast<unsigned int>(size) >= kChargedBody && channel_->ServingHere()) {
    const std::shared_ptr<Budget>& budget = channel_->GetBudget();
    // Room is waited for while the peer's other requests give some back.
    if (!budget->ChargeWhenRoom(static_cast<unsigned int>(size))) {
      SENDRA_FAIL(
          "a message of %d bytes for the peer would make this process hold more than %zu bytes "
          "for it (twice SENDRA_MAX_MESSAGE), and no room was given back for %d ms; refused",
          size, budget->limit, kStallMs);
      auto refused = std::make_shared<ByteStream>(0);
      refused->MarkFailed();
      return refused;
    }
    return ChargedStream(budget, static_cast<unsigned int>(size), static_cast<unsigned int>(size),
                         false);
  }
  return std::make_shared<ByteStream>(static_cast<unsigned int>(size));
}

std::shared_ptr<ByteStream> Connection::Send(std::shared_ptr<ByteStream> request,
                                             bool expectReply) {
  if (!request) {
    SENDRA_FAIL("refusing to send an empty request");
    return nullptr;
  }
  if (request->Failed()) {
    SENDRA_FAIL("refusing to send a failed stream");
    return nullptr;
  }
  if (request->Size() > settings_.maxMessage) {
    SENDRA_FAIL("refusing to send %u bytes, beyond the limit of %u (SENDRA_MAX_MESSAGE)",
                request->Size(), settings_.maxMessage);
    return nullptr;
  }
  return channel_->Call(std::move(request), expectReply);
}

// Taking the pointer by value is enough: the parameter's reference goes when the call ends, and
// the stream with it if that was the last one.
void Connection::Free(std::shared_ptr<ByteStream>) {}

unsigned char Connection::GetModuleId(std::string moduleName) {
  // The bound keeps the cast exact: index 255 is the last one tried, as 256 would wrap to 0. If a
  // name is listed twice, the lower index wins.
  for (std::size_t i = 0; i < modules_.size() && i <= UCHAR_MAX; ++i) {
    if (modules_[i] == moduleName) return static_cast<unsigned char>(i);
  }
  return 0;
}

// The table holds weak pointers, so it doesn't keep a proxy alive. Without a factory this is a
// plain lookup that gives null for an unknown id.
std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  std::shared_ptr<IProxy> known;
  {
    std::lock_guard<std::mutex> lock(tablesMutex_);
    auto found = proxies_.find(objectId);
    // lock() yields a strong reference or null in one step, so a proxy found here can't die before
    // it is used below.
    if (found != proxies_.end()) known = found->second.lock();
  }
  if (known) {
    known->IncreaseReferenceCount();
    return known;
  }
  if (!factory) return nullptr;
  // Called without tablesMutex_, because the factory receives this connection and may call back
  // into it.
  std::shared_ptr<IProxy> made = factory(objectId, shared_from_this());
  if (!made) return nullptr;
  {
    std::lock_guard<std::mutex> lock(tablesMutex_);
    // A missing entry and an expired one look the same here: both lock to null and are filled with
    // the new proxy.
    std::weak_ptr<IProxy>& slot = proxies_[objectId];
    known = slot.lock();
    if (!known) slot = made;
  }
  // Another thread made one first. The one made here stands for the reference that this call
  // received and gives it back when it is dropped on return, so the counts still balance.
  if (known) return known;
  return made;
}

void Connection::RemoveProxy(int objectId) {
  std::lock_guard<std::mutex> lock(tablesMutex_);
  auto found = proxies_.find(objectId);
  // A newer proxy may already sit under this id. Erasing it while alive would let the next lookup
  // create a second proxy for the same object.
  if (found != proxies_.end() && found->second.expired()) proxies_.erase(found);
}

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* object, std::string interfaceName,
                                                   StubFactory factory) {
  // The interface name is part of the key, so one object exposed through two interfaces gets two
  // stubs with separate ids.
  StubKey key(object, std::move(interfaceName));
  int objectId = -1;
  {
    // Held from the lookup until the count is raised. Otherwise DecreaseStubReferenceCount could
    // bring the count to zero and remove the stub in between.
    std::lock_guard<std::mutex> counts(countsMutex_);
    std::shared_ptr<IStub> known;
    {
      std::lock_guard<std::mutex> tables(tablesMutex_);
      auto found = stubsByObject_.find(key);
      if (found != stubsByObject_.end()) {
        known = found->second;
      } else if (nextObjectId_ > 0) {
        // The id is claimed before the stub exists because the factory needs it. If the factory
        // fails or another thread wins, the id is simply skipped.
        objectId = nextObjectId_;
        // After INT_MAX is handed out the counter becomes -1, the test above stops matching, and
        // each later new stub fails with objectId still -1.
        nextObjectId_ = nextObjectId_ == INT_MAX ? -1 : nextObjectId_ + 1;  // ids are never reused
      }
    }
    if (known) {
      known->IncreaseReferenceCount();
      return known;
    }
  }
  if (objectId < 0) {
    SENDRA_FAIL("no object ids left on this connection");
    return nullptr;
  }
  if (!factory) {
    SENDRA_FAIL("no stub factory for a %s", key.second.c_str());
    return nullptr;
  }
  std::shared_ptr<IStub> made = factory(object, objectId, shared_from_this());
  if (!made) {
    SENDRA_FAIL("the stub factory for a %s made nothing", key.second.c_str());
    return nullptr;
  }
  std::shared_ptr<IStub> known;
  bool first = false;
  {
    std::lock_guard<std::mutex> counts(countsMutex_);
    {
      std::lock_guard<std::mutex> tables(tablesMutex_);
      // Looked up a second time, since another thread may have added a stub for this key while the
      // factory ran unlocked.
      auto found = stubsByObject_.find(key);
      if (found != stubsByObject_.end()) {
        known = found->second;
      } else if (!lost_) {
        // A stub made after the end is handed out but not kept: nothing would drop it.
        stubsByObject_.emplace(key, made);
        stubsById_.emplace(objectId, StubEntry{made, object, key.second});
        first = stubsById_.size() == 1;
      }
    }
    if (known) known->IncreaseReferenceCount();
  }
  if (known) return known;  // made (and what its factory held) goes on return, outside the locks
  // On the client side the first stub in the table turns the channel's background mode on;
  // removing the last one turns it off in DecreaseStubReferenceCount.
  if (first && !isServer_) channel_->SetBackground(true);
  return made;
}

std::shared_ptr<IStub> Connection::GetStub(int objectId) {
  // Id 0 is reserved for the server's own object, which is made on demand and kept outside
  // stubsById_. A client has none and gets null.
  if (objectId == 0) return isServer_ ? ServerStub() : nullptr;
  std::lock_guard<std::mutex> lock(tablesMutex_);
  auto found = stubsById_.find(objectId);
  return found != stubsById_.end() ? found->second.stub : nullptr;
}

std::shared_ptr<IStub> Connection::ServerStub() {
  {
    std::lock_guard<std::mutex> lock(tablesMutex_);
    if (serverStub_ || lost_) return serverStub_;
  }
  void* object = nullptr;
  StubFactory factory;
  // The registration is consulted only until a stub is kept, so a later Set doesn't alter a
  // connection that already has one. While no factory is registered nothing is stored, and the
  // next request tries again.
  if (registration_) registration_->Get(object, factory);
  if (!factory) return nullptr;
  std::shared_ptr<IStub> made = factory(object, 0, shared_from_this());
  if (!made) return nullptr;
  std::shared_ptr<IStub> result;
  {
    std::lock_guard<std::mutex> lock(tablesMutex_);
    // Two threads may both have made a stub; the first one stored is kept and returned to both. If
    // the connection was lost meanwhile, the new stub is returned but not stored.
    if (!serverStub_ && !lost_) serverStub_ = made;
    result = serverStub_ ? serverStub_ : made;
  }
  return result;
}

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, std::string) {
  if (!stub) return;
  const int objectId = stub->GetObjectId();
  StubEntry removed{nullptr, nullptr, std::string()};
  std::shared_ptr<IStub> removedByObject;
  bool none = false;
  {
    std::lock_guard<std::mutex> counts(countsMutex_);
    // Lowering the count and removing the entry happen under one hold of countsMutex_, so
    // GetOrCreateStub can't revive a stub that is on its way out.
    if (stub->DecreaseReferenceCount(count) <= 0) {
      std::lock_guard<std::mutex> tables(tablesMutex_);
      auto found = stubsById_.find(objectId);
      // Compares the stub itself as well as the id, so one that was never stored, or was already
      // dropped by DropObjects, leaves the tables alone.
      if (found != stubsById_.end() && found->second.stub == stub) {
        removed = std::move(found->second);
        stubsById_.erase(found);
        auto byObject = stubsByObject_.find(StubKey(removed.object, removed.interfaceName));
        if (byObject != stubsByObject_.end() && byObject->second == stub) {
          removedByObject = std::move(byObject->second);
          stubsByObject_.erase(byObject);
        }
        none = stubsById_.empty();
      }
    }
  }
  // The table's references go here, outside the locks; the caller's own reference keeps the stub
  // until it returns.
  removed.stub.reset();
  removedByObject.reset();
  if (none && !isServer_) channel_->SetBackground(false);
}

std::shared_ptr<ByteStream> Connection::HandleRequest(std::shared_ptr<ByteStream> request) {
  const int objectId = IntMarshaller::Decode(*request);
  if (request->Failed()) {
    SENDRA_FAIL("a request too short to name an object; answered with no reply");
    return nullptr;
  }
  std::shared_ptr<ByteStream> reply;
  try {
    std::shared_ptr<IStub> stub = GetStub(objectId);
    if (!stub) {
      SENDRA_FAIL(
          "a request for object %d, which this connection does not know; answered with no reply",
          objectId);
      return nullptr;
    }
    // The stub frees the request once it has decoded it; nothing here keeps it longer.
    reply = stub->Receive(std::move(request), shared_from_this());
    if (!reply) {
      SENDRA_FAIL("object %d gave no reply", objectId);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    // What a peer's request needs it may not have; the process lives on without that peer.
    SENDRA_FAIL("a request for object %d ran out of memory; closing the connection", objectId);
    channel_->Lose("no memory to run a request", false);  // reported just above
    return nullptr;
  } catch (const std::exception& error) {
    SENDRA_FAIL("a request for object %d failed with %s: %s; answered with no reply", objectId,
                typeid(error).name(), error.what());
    return nullptr;
  } catch (...) {
    SENDRA_FAIL("a request for object %d failed with an exception; answered with no reply",
                objectId);
    return nullptr;
  }
  if (reply->Failed()) {
    SENDRA_FAIL("object %d gave a failed reply; answered with no reply", objectId);
    return nullptr;
  }
  if (reply->Size() > settings_.maxMessage) {
    SENDRA_FAIL(
        "object %d gave a reply of %u bytes, beyond the limit of %u; answered with no reply",
        objectId, reply->Size(), settings_.maxMessage);
    return nullptr;
  }
  return reply;
}

void Connection::OnLost() {
  // The tables are emptied first, so the callback runs when the connection no longer holds any
  // stubs.
  DropObjects();
  std::function<void()> onLost = std::move(onLost_);
  if (onLost) onLost();
}

void Connection::DropObjects() {
  std::map<StubKey, std::shared_ptr<IStub>> byObject;
  std::unordered_map<int, StubEntry> byId;
  std::shared_ptr<IStub> server;
  {
    std::lock_guard<std::mutex> counts(countsMutex_);
    std::lock_guard<std::mutex> tables(tablesMutex_);
    // Set under the same locks as the swaps. A stub being added at that moment is either in the
    // table and swapped out, or its thread sees lost_ and doesn't store it.
    lost_ = true;
    byObject.swap(stubsByObject_);
    byId.swap(stubsById_);
    server.swap(serverStub_);
  }
  // Stubs, and the implementations that only they held, end here, outside the locks.
}

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
