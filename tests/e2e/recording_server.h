// A tiny colour service for the end-to-end tests: one configuration holding two CM sets. Its
// answers carry the name it was made with, so that a client can tell which registration served
// it, and it tells what arrived through an optional line sink.
#ifndef TINCTA_TESTS_E2E_RECORDING_SERVER_H
#define TINCTA_TESTS_E2E_RECORDING_SERVER_H

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <velt/iface/tincta/tincta.h>

namespace e2e {

namespace tincta = ::velt::iface::tincta;
using Say = std::function<void(const std::string&)>;

// Only the description is kept. Every other setter drops its value and every other getter gives a
// fixed or default answer, so a test can check a round trip through setDescription and
// getDescription but not, say, through setProfile.
class RecordingCMSet final : public tincta::ICMSet {
 public:
  // The name "Office" and the owner "fake" give "Office of fake", which tells a client both the
  // set it got and the server it came from.
  RecordingCMSet(const std::string& name, const std::string& owner)
      : description_(name + " of " + owner) {}

  std::string getDescription() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return description_;
  }
  void setDescription(const std::string& description) override {
    std::lock_guard<std::mutex> lock(mutex_);
    description_ = description;
  }

  bool isFactoryInstalled() override { return true; }
  std::string getProfile(const std::string&) override { return {}; }
  tincta::CMYKCurves getCalibration(const tincta::HalftoneSheetSide&) override { return {}; }
  std::string getCalibrationDate(const tincta::HalftoneSheetSide&) override { return {}; }
  void setProfile(const std::string&, const std::string&) override {}
  void setCalibration(const tincta::HalftoneSheetSide&, const tincta::CMYKCurves&) override {}
  void setCalibrationTarget(const tincta::HalftoneSheetSide&,
                            const tincta::CalibrationTarget&) override {}
  tincta::CalibrationTarget getCalibrationTarget(const tincta::HalftoneSheetSide&) override {
    return {};
  }
  bool hasCalibrationTarget(const tincta::HalftoneSheetSide&) override { return false; }
  bool hasCalibration(const tincta::HalftoneSheetSide&) override { return false; }
  void clearCalibrationTarget(const tincta::HalftoneSheetSide&) override {}
  void clearCalibration(const tincta::HalftoneSheetSide&) override {}
  tincta::CmykCurveSettings getAdjustment(const std::string&) override { return {}; }
  tincta::CMYKCurves getCombined(const tincta::HalftoneSheetSide&,
                                 const tincta::OptionalCMYKCurves&,
                                 const tincta::OptionalCMYKCurves&, bool, bool) override {
    return {};
  }
  int getCalibrationInterval() override { return 0; }
  void setCalibrationInterval(int) override {}
  void setAdjustment(const std::string&, const tincta::CmykCurveSettings&) override {}
  void clearAdjustment(const std::string&) override {}
  bool isG7() override { return false; }
  void setG7(bool) override {}
  bool hasMediaForCalibration() override { return false; }
  tincta::MediaSpecification getMediaForCalibration() override { return {}; }
  void setMediaForCalibration(const tincta::MediaSpecification&) override {}
  void clearMediaForCalibration() override {}
  bool hasPurePaperwhiteCmyk(const tincta::HalftoneSheetSide&) override { return false; }
  tincta::PurePaperwhiteCmyk getPurePaperwhiteCmyk(const tincta::HalftoneSheetSide&) override {
    return {};
  }
  void setPurePaperwhiteCmyk(const tincta::HalftoneSheetSide&,
                             const tincta::PurePaperwhiteCmyk&) override {}

 private:
  std::mutex mutex_;
  std::string description_;
};

class RecordingCMSets final : public tincta::ICMSets {
 public:
  // Each server builds its own two sets, shared by all its clients: a description changed by one
  // is seen by the others.
  explicit RecordingCMSets(const std::string& owner) {
    for (const char* name : {"Office", "Photo"})
      sets_[name] = std::make_shared<RecordingCMSet>(name, owner);
  }

  tincta::NameList getNames() override {
    // The map is ordered by key, so the answer is Office, Photo on each call.
    tincta::NameList names;
    for (const auto& entry : sets_) names.push_back(entry.first);
    return names;
  }
  bool contains(const std::string& name) override { return sets_.count(name) != 0; }
  // An unknown name gets the first set: an empty reference cannot travel.
  std::shared_ptr<tincta::ICMSet> get(const std::string& name) override {
    // Asking for "Matte" gives Office, the first key. begin() can be dereferenced because the
    // constructor fills the map and nothing empties it. Callers that must tell an unknown name
    // from a known one ask contains().
    auto found = sets_.find(name);
    return found != sets_.end() ? found->second : sets_.begin()->second;
  }

  void subscribeListener(std::shared_ptr<tincta::ICMSetsListener>) override {}
  void unsubscribeListener(std::shared_ptr<tincta::ICMSetsListener>) override {}
  tincta::NameList find(const std::string&) override { return {}; }
  // The editing calls refuse with false and leave the map alone, which is why the readers above
  // need no lock.
  bool add(const std::string&, const tincta::NameList&) override { return false; }
  bool remove(const std::string&) override { return false; }
  bool rename(const std::string&, const std::string&) override { return false; }
  bool copy(const std::string&, const std::string&) override { return false; }

 private:
  std::map<std::string, std::shared_ptr<RecordingCMSet>> sets_;  // never changes after construction
};

class RecordingConfiguration final : public tincta::IConfiguration {
 public:
  // cmsets_ is built from owner_, not from the parameter, which has been moved from by then. This
  // relies on owner_ being declared first.
  explicit RecordingConfiguration(std::string owner)
      : owner_(std::move(owner)), cmsets_(std::make_shared<RecordingCMSets>(owner_)) {}

  std::shared_ptr<tincta::ICMSets> getCMSets() override { return cmsets_; }
  // Carries the server's name and not a path, so a client can identify the server from the
  // configuration alone.
  std::string getProfileDirectory() override { return owner_; }

  std::shared_ptr<tincta::ICurvePresets> getCurvePresets() override { return {}; }
  std::shared_ptr<tincta::IProfiles> getInputProfiles() override { return {}; }
  std::shared_ptr<tincta::IProfiles> getOutputProfiles() override { return {}; }
  std::shared_ptr<tincta::IColorModes> getColorModes() override { return {}; }
  std::shared_ptr<tincta::ISpotcolors> getSpotcolors() override { return {}; }
  tincta::NameList getHalftoneNames() override { return {}; }
  void close() override {}
  void calibrationCompleted() override {}
  std::string getLastCalibrationCompletedDate() override { return {}; }
  std::shared_ptr<tincta::IColorMappings> getColorMappings() override { return {}; }
  std::shared_ptr<tincta::IColorBars> getColorBars() override { return {}; }
  std::shared_ptr<tincta::IInformationBars> getInformationBars() override { return {}; }
  std::shared_ptr<tincta::IColorDefaults> getColorDefaults() override { return {}; }
  std::shared_ptr<tincta::ITrappingPresets> getTrappingPresets() override { return {}; }
  std::shared_ptr<tincta::IConversionData> getConversionData() override { return {}; }
  std::shared_ptr<tincta::IProcedureConfiguration> getProcedureConfiguration() override {
    return {};
  }
  std::shared_ptr<tincta::IColorValidation> getColorValidation() override { return {}; }

 private:
  const std::string owner_;
  const std::shared_ptr<RecordingCMSets> cmsets_;
};

// Name, sink and configuration are fixed at construction and read without a lock; mutex_ guards
// only the subscriber list.
class RecordingServer final : public tincta::IServer {
 public:
  // The configuration takes name_, which is initialised first, and not the moved-from parameter;
  // keep the declaration order of these members.
  explicit RecordingServer(std::string name, Say say = {})
      : name_(std::move(name)),
        say_(std::move(say)),
        configuration_(std::make_shared<RecordingConfiguration>(name_)) {}
  // Runs when the last reference goes, with say_ still intact. Whatever the sink captures must
  // therefore outlive the server.
  ~RecordingServer() override { Tell("released " + name_); }

  // The service side's entry points, for the service program and the in-process tests.
  using IServer::RegisterServer;
  using IServer::RegisterServerUsingBrokers;
  using IServer::UnregisterServer;

  // The arguments are ignored: every caller gets the same configuration object.
  std::shared_ptr<tincta::IConfiguration> openConfiguration(const std::string&, bool,
                                                            bool) override {
    return configuration_;
  }
  void subscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override {
    // A null subscriber is dropped here, so NotifySubscribers can call each entry unchecked.
    // Duplicates are kept: subscribing twice means two notifications per round and takes two
    // unsubscribe calls to undo.
    if (!subscriber) return;
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
  }
  void unsubscribe(std::shared_ptr<tincta::ISubscriber> subscriber) override {
    // Locals are destroyed in reverse order, so declaring this before the lock is what makes the
    // release come after the unlock.
    std::shared_ptr<tincta::ISubscriber> gone;  // released outside the lock: that is a call
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares pointers, so the caller must pass the same object it subscribed; one that is not in
    // the list is ignored.
    auto found = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
    if (found == subscribers_.end()) return;
    // Moved out first, so that erase destroys only an empty pointer while the lock is held.
    gone = std::move(*found);
    subscribers_.erase(found);
  }
  // Answers before it returns, while the client still waits for this call.
  void createBackup(const std::string& path, std::shared_ptr<tincta::IActionReply> reply) override {
    // A null reply is allowed. An empty path reports false, any other true; no backup is written.
    if (reply) reply->actionCompleted(!path.empty());
  }
  void restoreBackup(const std::string& path, bool,
                     std::shared_ptr<tincta::IActionReply> reply) override {
    if (reply) reply->actionCompleted(!path.empty());
  }
  void restoreFactoryDefaults(tincta::Continent continent) override {
    Tell("restoreFactoryDefaults " + std::to_string(static_cast<int>(continent)));
  }
  bool createReport(const std::string& path, const tincta::CmSetNameMappingList& names) override {
    // The path "r" with no names tells "createReport r 0" and returns true; an empty path is told
    // as well but returns false.
    Tell("createReport " + path + " " + std::to_string(names.size()));
    return !path.empty();
  }
  std::shared_ptr<tincta::ISettings> getSettingsServer(const std::string&) override { return {}; }

  // Calls every subscriber once; the number called.
  int NotifySubscribers() {
    // Copied under the lock and called after it is released, because a callback that subscribes or
    // unsubscribes would otherwise lock mutex_ while it is held. The copies also keep each
    // subscriber alive through its call; one that unsubscribes meanwhile can still get this
    // notification.
    std::vector<std::shared_ptr<tincta::ISubscriber>> subscribers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribers = subscribers_;
    }
    for (const auto& subscriber : subscribers) subscriber->notifyConfigurationChanged();
    return static_cast<int>(subscribers.size());
  }

 private:
  // Without a sink the line is dropped. No lock is held here, so calls from several threads can
  // reach the sink at once.
  void Tell(const std::string& line) const {
    if (say_) say_(line);
  }

  const std::string name_;
  const Say say_;
  const std::shared_ptr<RecordingConfiguration> configuration_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tincta::ISubscriber>> subscribers_;
};

}  // namespace e2e

#endif
