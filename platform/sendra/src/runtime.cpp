// What the runtime offers beyond the connection handler: the in-process pair and a few checks.
#include "velt/hofkit/sendra/runtime.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

// A name of digits alone is taken as the id itself, without a look into the group database. An
// empty name would pass the digit test too and read as 0, so callers must rule it out first, as
// IsPeerAdmitted does.
bool LookUpGroup(const std::string& name, gid_t& gid) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    errno = 0;
    unsigned long value = std::strtoul(name.c_str(), nullptr, 10);
    if (errno != 0 || value > static_cast<unsigned long>(static_cast<gid_t>(-1))) return false;
    gid = static_cast<gid_t>(value);
    return true;
  }
  std::vector<char> buffer(1024);
  for (;;) {
    group* entry = nullptr;
    struct group storage;
    int error = ::getgrnam_r(name.c_str(), &storage, buffer.data(), buffer.size(), &entry);
    // The buffer doubles from 1 KiB as long as the entry does not fit; the last try has 1 MiB, and
    // ERANGE then counts as a failure.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || entry == nullptr) return false;
    gid = entry->gr_gid;
    return true;
  }
}

}  // namespace detail

namespace {

bool UserInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buffer(1024);
  passwd storage;
  passwd* entry = nullptr;
  for (;;) {
    int error = ::getpwuid_r(uid, &storage, buffer.data(), buffer.size(), &entry);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || entry == nullptr) return false;
    break;
  }
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) == -1) {
    // A list that is too short comes back with the count it needs. If that count did not grow,
    // another round would change nothing, so the loop ends here.
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
  // Unused entries hold 0 and would make the user a member of group 0, so they are cut off before
  // the search.
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

InProcessPair MakeInProcessPair(std::vector<std::string> modules, StubFactory serverStubFactory,
                                void* serverObject, std::string protocolChecksum) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    SENDRA_FAIL("socketpair failed: %s", std::strerror(errno));
    return {};
  }
  auto registration = std::make_shared<detail::ServerRegistration>();
  registration->Set(serverObject, std::move(serverStubFactory));
  // The server end copies modules because the client end, created next, moves from it.
  auto server = detail::Connection::Create(fds[0], true, modules, std::move(registration));
  auto client = detail::Connection::Create(fds[1], false, std::move(modules), nullptr);
  std::string why;
  // The server opens before the client reads its greeting. When Open fails, the greeting is not
  // read and why stays empty.
  if (!server->Open(protocolChecksum) ||
      client->ReceiveGreeting(why) != detail::Channel::Hello::Ok) {
    SENDRA_FAIL("the in-process pair did not come up%s%s", why.empty() ? "" : ": ", why.c_str());
    return {};
  }
  return InProcessPair{client, server};
}

void Disconnect(const std::shared_ptr<ConnectionHandler>& handler) {
  if (auto* connection = dynamic_cast<detail::Connection*>(handler.get())) connection->Close();
}

// A null handler, or one that is not a detail::Connection, counts as connected.
bool IsConnected(const std::shared_ptr<ConnectionHandler>& handler) {
  auto* connection = dynamic_cast<detail::Connection*>(handler.get());
  return connection == nullptr || connection->IsOpen();
}

bool IsPeerAdmitted(uid_t peerUid, gid_t peerGid, const std::string& allowGroup) {
  if (peerUid == ::geteuid()) return true;
  gid_t gid;
  if (allowGroup.empty() || !detail::LookUpGroup(allowGroup, gid)) return false;
  // peerGid is a single group, so the user's full group list is searched when it does not match.
  return peerGid == gid || UserInGroup(peerUid, gid);
}

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
