// Small helpers shared by the demo service's objects.
#ifndef TINCTA_DEMO_SERVICE_SUPPORT_H_
#define TINCTA_DEMO_SERVICE_SUPPORT_H_

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <velt/hofkit/sendra/iproxy.h>
#include <velt/hofkit/sendra/runtime.h>
#include <velt/iface/tincta/tincta.h>

namespace demo {

namespace tincta = ::velt::iface::tincta;
namespace vendaro = ::velt::iface::vendaro;

// An object's state behind its own mutex. The runtime calls objects from several threads at
// once, so every access goes through here; nothing outside the object is called under the lock.
template <typename State>
class Guarded {
 public:
  explicit Guarded(State state = State()) : state_(std::move(state)) {}

  template <typename F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(state_);
  }

  template <typename T>
  T get(T State::*field) {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.*field;
  }

  template <typename T, typename V>
  void set(T State::*field, V&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.*field = std::forward<V>(value);
  }

  State snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  State state_;
};

// Subscribed callback objects. A callback travels to the client over the connection that may
// be carrying the very call which caused it, and the client may call back in from it, so the
// set is copied under the lock and the listeners are called without it. A listener whose client
// is gone (it exited or was killed without unsubscribing) can never hear anything again: it is
// dropped at the next subscription or notification, so that what the runtime holds for that
// connection goes and no notification walks it.
template <typename Listener>
class ListenerSet {
 public:
  // An unresolved reference arrives empty; there is nothing to call then.
  void add(std::shared_ptr<Listener> listener) {
    if (!listener) return;
    std::vector<std::shared_ptr<Listener>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone = takeUnreachable();
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
      listeners_.push_back(std::move(listener));
    }
  }

  void remove(const std::shared_ptr<Listener>& listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  }

  template <typename F>
  void notify(F&& f) {
    std::vector<std::shared_ptr<Listener>> gone;
    std::vector<std::shared_ptr<Listener>> copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone = takeUnreachable();
      copy = listeners_;
    }
    for (const auto& listener : copy) f(*listener);
  }

 private:
  // A listener of the service's own (no proxy) is always there.
  static bool reachable(const std::shared_ptr<Listener>& listener) {
    auto* proxy = dynamic_cast<::velt::hofkit::sendra::IProxy*>(listener.get());
    return proxy == nullptr || ::velt::hofkit::sendra::IsConnected(proxy->GetConnectionHandler());
  }
  // The caller lets them go after it released the lock: a proxy's end still talks to the runtime.
  std::vector<std::shared_ptr<Listener>> takeUnreachable() {
    auto firstGone = std::stable_partition(listeners_.begin(), listeners_.end(), reachable);
    std::vector<std::shared_ptr<Listener>> gone(std::make_move_iterator(firstGone),
                                                std::make_move_iterator(listeners_.end()));
    listeners_.erase(firstGone, listeners_.end());
    return gone;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

// Search patterns: case-insensitive, '*' any run of characters, '?' one character, and a
// pattern without wildcards matches any name that contains it. The empty pattern matches all.
bool MatchesPattern(const std::string& pattern, const std::string& name);

// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string Now();

// Activity of the service for its log (stderr), one line per event.
void Log(const std::string& line);

// What the log shows of a text that a client chose (a name, a path, a setting): at most
// kClientTextShown bytes of it, cut at a character's start, and then how long it was, so that a
// client cannot fill the log with what it sends. Every Log line that holds client text uses it.
constexpr std::size_t kClientTextShown = 200;
std::string ClientText(const std::string& text);

// The file name of a path without folders and extension ("/a/b/Bar.pdf" -> "Bar").
std::string Stem(const std::string& path);

// The extension of a path in lower case, without the dot ("" when there is none).
std::string Extension(const std::string& path);

// A curve of n points from 0 to 100 that changes nothing.
tincta::Curve IdentityCurve(int points = 11);
tincta::CMYKCurves IdentityCurves();

}  // namespace demo

#endif  // TINCTA_DEMO_SERVICE_SUPPORT_H_
