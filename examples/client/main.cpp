// The demo client: connects to the colour service, prints what it finds, and shows the
// service calling the client's listeners back.
//
// Exit status: 0 done, 1 something went wrong on the way, 2 the service could not be reached.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

#include <velt/hofkit/sendra/runtime.h>

#include "format.h"
#include "walk.h"

namespace demo {

namespace {

constexpr std::chrono::seconds kCallbackTimeout{10};

// What the listeners heard, in the order it arrived. A callback that the service makes while
// the main thread waits in a call on the connection runs nested on the main thread, inside that
// call; one that comes while no call waits (or that a runtime thread already reading the
// connection picks up) runs on one of the runtime's threads. So the events are kept under a
// lock, and the main thread waits here for a callback that may come after its call returned.
class Events {
 public:
  void post(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    arrived_.notify_all();
  }

  // Takes the event off the list once it has arrived; false when it has not within the timeout.
  bool waitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + kCallbackTimeout;
    while (true) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (*it == event) {
          events_.erase(it);
          return true;
        }
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> events_;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class DefaultsListener : public tincta::IColorDefaultsListener {
 public:
  explicit DefaultsListener(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void notifyColorDefaultsChanged() override { events_->post("notifyColorDefaultsChanged()"); }

 private:
  std::shared_ptr<Events> events_;
};

class CMSetsListener : public tincta::ICMSetsListener {
 public:
  explicit CMSetsListener(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void notifyCMSetRenamed(const std::string& oldName, const std::string& newName) override {
    events_->post("notifyCMSetRenamed(" + Quoted(oldName) + ", " + Quoted(newName) + ")");
  }
  void notifyCMSetRemoved(const std::string& name) override {
    events_->post("notifyCMSetRemoved(" + Quoted(name) + ")");
  }

 private:
  std::shared_ptr<Events> events_;
};

class ActionReply : public tincta::IActionReply {
 public:
  explicit ActionReply(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void actionCompleted(bool success) override {
    events_->post(std::string("actionCompleted(") + (success ? "true" : "false") + ")");
  }

 private:
  std::shared_ptr<Events> events_;
};

// Waits for each expected callback and prints it; reports the first that does not come.
bool Expect(Events& events, std::initializer_list<std::string> expected) {
  for (const std::string& event : expected) {
    if (!events.waitFor(event)) {
      std::cerr << "tincta-demo-client: no callback " << event << " within "
                << kCallbackTimeout.count() << " s\n";
      return false;
    }
    Line(2, "<- " + event);
  }
  return true;
}

bool Step(const std::string& call, bool result) {
  Line(1, "-> " + call + (result ? "" : "  FAILED"));
  if (!result) std::cerr << "tincta-demo-client: " << call << " failed\n";
  return result;
}

// Copies the default CM set, makes the copy the default, renames and removes it: the CM sets
// tell their listener, and the defaults, which follow the renamed and the removed set, tell
// theirs. The original default is restored at the end.
bool ShowCallbacks(tincta::IServer& server, tincta::IConfiguration& configuration) {
  Heading("Callbacks");
  auto defaults = configuration.getColorDefaults();
  auto cmSets = configuration.getCMSets();
  if (!defaults || !cmSets) {
    std::cerr << "tincta-demo-client: the colour defaults or the CM sets are not available\n";
    return false;
  }
  auto events = std::make_shared<Events>();
  auto defaultsListener = std::make_shared<DefaultsListener>(events);
  auto cmSetsListener = std::make_shared<CMSetsListener>(events);
  defaults->subscribe(defaultsListener);
  cmSets->subscribeListener(cmSetsListener);
  Line(1, "Subscribed an IColorDefaultsListener and an ICMSetsListener.");

  const std::string original = defaults->getDefaultCMSet();
  const std::string copy = "Demo set";
  const std::string renamed = "Demo set (renamed)";
  auto showDefault = [&] { Line(2, "   default CM set is now " + defaults->getDefaultCMSet()); };

  bool ok =
      Step("copy(" + Quoted(original) + ", " + Quoted(copy) + ")", cmSets->copy(original, copy));
  if (ok) {
    defaults->setDefaultCMSet(copy);
    Step("setDefaultCMSet(" + Quoted(copy) + ")", true);
    ok = Expect(*events, {"notifyColorDefaultsChanged()"});
    if (ok) showDefault();
  }
  if (ok) {
    ok = Step("rename(" + Quoted(copy) + ", " + Quoted(renamed) + ")",
              cmSets->rename(copy, renamed)) &&
         Expect(*events, {"notifyCMSetRenamed(" + Quoted(copy) + ", " + Quoted(renamed) + ")",
                          "notifyColorDefaultsChanged()"});
    if (ok) showDefault();
  }
  if (ok) {
    ok = Step("remove(" + Quoted(renamed) + ")", cmSets->remove(renamed)) &&
         Expect(*events,
                {"notifyCMSetRemoved(" + Quoted(renamed) + ")", "notifyColorDefaultsChanged()"});
    if (ok) showDefault();
  }
  if (ok && defaults->getDefaultCMSet() != original) {
    defaults->setDefaultCMSet(original);
    Step("setDefaultCMSet(" + Quoted(original) + ")", true);
    ok = Expect(*events, {"notifyColorDefaultsChanged()"});
    if (ok) showDefault();
  }

  defaults->unsubscribe(defaultsListener);
  cmSets->unsubscribeListener(cmSetsListener);
  Line(1, "Unsubscribed both listeners.");

  if (ok) {
    server.createBackup("/tmp/colour-backup.tar", std::make_shared<ActionReply>(events));
    Step("createBackup(\"/tmp/colour-backup.tar\", reply)", true);
    ok = Expect(*events, {"actionCompleted(true)"});
  }
  return ok;
}

// What to do about a failed connect, from the runtime's own account of it.
void ExplainConnectFailure() {
  namespace sendra = ::velt::hofkit::sendra;
  using Reason = sendra::ConnectFailure::Reason;
  const sendra::ConnectFailure failure = sendra::LastConnectFailure();
  std::cerr << "tincta-demo-client: the colour service is not reachable: " << failure.message
            << "\n";
  switch (failure.reason) {
    case Reason::NoRuntimeDir:
    case Reason::NoSocket:
      std::cerr << "Start tincta-demo-service first, with the same runtime dir.\n";
      break;
    case Reason::NobodyListens:
      std::cerr << "A service was there and has ended: start tincta-demo-service again.\n";
      break;
    case Reason::NotTrusted:
      std::cerr << "The runtime dir or the service there is not to be trusted (see above); give "
                   "both programs a folder of your own in SENDRA_RUNTIME_DIR.\n";
      break;
    case Reason::NoAnswer:
      std::cerr << "A service is there but does not answer; it may be stuck or overloaded.\n";
      break;
    case Reason::Closed:
      std::cerr << "The service turned the connection away: run both programs as the same user "
                   "(or one the service admits with SENDRA_ALLOW_GROUP), and see its log.\n";
      break;
    case Reason::BadGreeting:
      std::cerr << "What listens at that socket is not a colour service of this library: check "
                   "SENDRA_RUNTIME_DIR, and what else may use that folder.\n";
      break;
    case Reason::DefinitionDiffers:
      std::cerr << "The service was built from another revision of the interface definition: "
                   "build tincta-demo-client and tincta-demo-service from the same one.\n";
      break;
    case Reason::None:
    case Reason::Other:
      break;
  }
}

}  // namespace

}  // namespace demo

int main() {
  namespace tincta = ::velt::iface::tincta;
  namespace sendra = ::velt::hofkit::sendra;

  demo::WatchFailedCalls();
  std::shared_ptr<tincta::IServer> server = tincta::IServer::Connect();
  if (!server) {
    demo::ExplainConnectFailure();
    return 2;
  }
  std::cout << "Connected to the colour service.\n";

  auto configuration = server->openConfiguration("demo", false, false);
  if (!configuration) {
    std::cerr << "tincta-demo-client: the service opened no configuration\n";
    return 1;
  }
  demo::ShowConfiguration(*configuration);
  if (auto settings = server->getSettingsServer("printer")) demo::ShowSettings(*settings);

  bool ok = demo::ShowCallbacks(*server, *configuration);
  configuration->close();
  // What was printed after a failed call is not the service's answer; a lost connection fails
  // every call after it.
  auto* proxy = dynamic_cast<sendra::IProxy*>(server.get());
  if (proxy != nullptr && !sendra::IsConnected(proxy->GetConnectionHandler())) {
    std::cerr << "tincta-demo-client: the connection to the colour service was lost\n";
    ok = false;
  }
  if (demo::FailedCalls() > 0) {
    std::cerr << "tincta-demo-client: " << demo::FailedCalls()
              << " calls failed; their results above are not the service's\n";
    ok = false;
  }
  std::cout << (ok ? "\nDone.\n" : "\nStopped early; see above.\n") << std::flush;
  return ok ? 0 : 1;
}
