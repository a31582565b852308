// The root object, the configuration that leads to every collection, and the settings.
#include "server.h"

#include <map>

#include "service.h"

namespace demo {

// Builds the object tree that clients reach through DemoServer: one Configuration that owns every
// collection, and one Settings store. All clients get the same objects, so a change made by one is
// seen by the others. DemoServer and Configuration share a single set of subscribers, which is how
// a completed calibration, a restored backup and restored factory defaults reach the same
// listeners. The collections are made once, in an order that lets later ones use earlier ones, and
// the halftone names here serve both clients and the check whether an output profile is in use.
const tincta::NameList& Halftones() {
  static const tincta::NameList halftones{"Standard", "Fine", "Photo"};
  return halftones;
}

namespace {

// The only part of the configuration that changes after construction; the collections guard their
// own data.
struct ConfigurationState {
  std::string lastCalibration = "2024-05-02 09:14:00";
  bool closed = false;
};

class Configuration : public tincta::IConfiguration {
 public:
  explicit Configuration(std::shared_ptr<ListenerSet<tincta::ISubscriber>> subscribers)
      : subscribers_(std::move(subscribers)) {
    curvePresets_ = MakeCurvePresets();
    // Has to come before the colour defaults and the output profiles, which both work with these
    // CM sets.
    cmSets_ = MakeCMSets();
    colorDefaults_ = MakeColorDefaults(cmSets_);
    // Device profiles of the defaults and the profiles of CM sets cannot be removed.
    auto defaults = colorDefaults_;
    // Captures the shared pointer by value and not this, so the check stays valid for as long as
    // the profile collection lives. It asks for the defaults on each call: once another profile
    // becomes the default RGB profile, the former one can be removed.
    inputProfiles_ = MakeInputProfiles([defaults](const std::string& name) {
      return name == defaults->getDeviceRGBProfile() || name == defaults->getDeviceCMYKProfile();
    });
    auto cmSets = cmSets_;
    outputProfiles_ = MakeOutputProfiles([cmSets](const std::string& name) {
      for (const std::string& setName : cmSets->getNames()) {
        auto set = cmSets->get(setName);
        // Each set has a profile per halftone, so two sets mean up to six comparisons. One match
        // is enough to keep the profile from being removed.
        for (const std::string& halftone : Halftones()) {
          if (set->getProfile(halftone) == name) return true;
        }
      }
      return false;
    });
    colorModes_ = MakeColorModes();
    spotcolors_ = MakeSpotcolors();
    // Takes the spot colours made just above, so these two lines cannot change places.
    colorMappings_ = MakeColorMappings(spotcolors_);
    colorBars_ = MakeColorBars();
    informationBars_ = MakeInformationBars();
    trappingPresets_ = MakeTrappingPresets();
    conversionData_ = MakeConversionData();
    procedureConfiguration_ = MakeProcedureConfiguration();
    colorValidation_ = MakeColorValidation();
  }

  std::shared_ptr<tincta::ICurvePresets> getCurvePresets() override { return curvePresets_; }
  std::shared_ptr<tincta::ICMSets> getCMSets() override { return cmSets_; }
  std::shared_ptr<tincta::IProfiles> getInputProfiles() override { return inputProfiles_; }
  std::shared_ptr<tincta::IProfiles> getOutputProfiles() override { return outputProfiles_; }
  std::shared_ptr<tincta::IColorModes> getColorModes() override { return colorModes_; }
  std::shared_ptr<tincta::ISpotcolors> getSpotcolors() override { return spotcolors_; }
  tincta::NameList getHalftoneNames() override { return Halftones(); }
  // The same folder as kProfileDirectory in profiles.cpp, there with a closing slash; change both
  // together.
  std::string getProfileDirectory() override { return "/opt/colour/profiles"; }

  // The demo keeps everything in memory, so there is nothing to write back.
  void close() override { state_.set(&ConfigurationState::closed, true); }

  void calibrationCompleted() override {
    // Kept in a variable so that the stored date and the logged one are the same.
    std::string now = Now();
    state_.set(&ConfigurationState::lastCalibration, now);
    Log("calibration completed at " + now);
    // Comes after the date is stored, so a subscriber that asks for it in response gets the new
    // one.
    subscribers_->notify([](tincta::ISubscriber& s) { s.notifyConfigurationChanged(); });
  }

  std::string getLastCalibrationCompletedDate() override {
    return state_.get(&ConfigurationState::lastCalibration);
  }

  std::shared_ptr<tincta::IColorMappings> getColorMappings() override { return colorMappings_; }
  std::shared_ptr<tincta::IColorBars> getColorBars() override { return colorBars_; }
  std::shared_ptr<tincta::IInformationBars> getInformationBars() override {
    return informationBars_;
  }
  std::shared_ptr<tincta::IColorDefaults> getColorDefaults() override { return colorDefaults_; }
  std::shared_ptr<tincta::ITrappingPresets> getTrappingPresets() override {
    return trappingPresets_;
  }
  std::shared_ptr<tincta::IConversionData> getConversionData() override { return conversionData_; }
  std::shared_ptr<tincta::IProcedureConfiguration> getProcedureConfiguration() override {
    return procedureConfiguration_;
  }
  std::shared_ptr<tincta::IColorValidation> getColorValidation() override {
    return colorValidation_;
  }

 private:
  // The same object that DemoServer adds subscribers to, not a copy, so those who subscribe later
  // are told as well.
  const std::shared_ptr<ListenerSet<tincta::ISubscriber>> subscribers_;
  Guarded<ConfigurationState> state_;
  // These pointers are set in the constructor and not changed afterwards, which is why the getters
  // read them without a guard. Code that replaces one later would need to guard it.
  std::shared_ptr<tincta::ICurvePresets> curvePresets_;
  std::shared_ptr<tincta::ICMSets> cmSets_;
  std::shared_ptr<tincta::IColorDefaults> colorDefaults_;
  std::shared_ptr<tincta::IProfiles> inputProfiles_;
  std::shared_ptr<tincta::IProfiles> outputProfiles_;
  std::shared_ptr<tincta::IColorModes> colorModes_;
  std::shared_ptr<tincta::ISpotcolors> spotcolors_;
  std::shared_ptr<tincta::IColorMappings> colorMappings_;
  std::shared_ptr<tincta::IColorBars> colorBars_;
  std::shared_ptr<tincta::IInformationBars> informationBars_;
  std::shared_ptr<tincta::ITrappingPresets> trappingPresets_;
  std::shared_ptr<tincta::IConversionData> conversionData_;
  std::shared_ptr<tincta::IProcedureConfiguration> procedureConfiguration_;
  std::shared_ptr<tincta::IColorValidation> colorValidation_;
};

// A key may be in values without being in possible, such as "language"; it then takes any value.
struct SettingsState {
  std::map<std::string, std::string> values;
  std::map<std::string, tincta::PossibleValues> possible;
};

// Key/value settings of the printer. A key with a list of possible values takes only a value
// from the first column of that list.
class Settings : public tincta::ISettings {
 public:
  Settings() {
    using Values = tincta::SettingValues;
    state_.with([](SettingsState& s) {
      s.values = {{"units", "mm"},
                  {"language", "en"},
                  {"paper.default", "A4"},
                  {"measurement.device", "i1"}};
      s.possible["units"] = tincta::PossibleValues({"unit"}, {Values{"mm"}, Values{"inch"}});
      // The first list names the columns, and each row starts with the value itself: "A4" is what
      // a client sets, while 210 and 297 only describe it. The seeded values above all appear in a
      // first column where their key has a list.
      s.possible["paper.default"] = tincta::PossibleValues(
          {"name", "width", "height"},
          {Values{"A4", "210", "297"}, Values{"A3", "297", "420"}, Values{"Letter", "216", "279"}});
      s.possible["measurement.device"] =
          tincta::PossibleValues({"device"}, {Values{"i1"}, Values{"ILS"}});
    });
  }

  // No keys asks for every setting.
  tincta::SettingItems getSetting(const tincta::SettingKeys& keys) override {
    return state_.with([&](SettingsState& s) {
      tincta::SettingItems items;
      if (keys.empty()) {
        // Follows the order of the map, that is sorted by key: language, measurement.device,
        // paper.default, units.
        for (const auto& entry : s.values) items.emplace_back(entry.first, entry.second);
      }
      for (const std::string& key : keys) {
        auto found = s.values.find(key);
        // Unknown keys are left out without an error, so the answer can be shorter than the
        // request; match the items by key, not by position.
        if (found != s.values.end()) items.emplace_back(key, found->second);
      }
      return items;
    });
  }

  void setSetting(const tincta::SettingItems& items) override {
    for (const tincta::SettingItem& item : items) {
      // Each item is checked and stored on its own. Given units=inch, paper.default=A5 and
      // language=de, the first and the last are stored although the second is refused.
      bool accepted = state_.with([&](SettingsState& s) {
        if (item.getKey().empty() || !allowed(s, item)) return false;
        // Also creates keys that did not exist before, as long as they are not empty.
        s.values[item.getKey()] = item.getValue();
        return true;
      });
      // The method returns nothing, so this line is the only sign of a refusal.
      Log(std::string(accepted ? "setting " : "refused setting ") + ClientText(item.getKey()) +
          " = " + ClientText(item.getValue()));
    }
  }

  tincta::PossibleValues getPossibleValues(const std::string& key) override {
    return state_.with([&](SettingsState& s) {
      auto found = s.possible.find(key);
      // An empty answer means that the key has no list and any value is accepted, or that the key
      // is unknown.
      return found == s.possible.end() ? tincta::PossibleValues() : found->second;
    });
  }

 private:
  // Gets the state as a parameter because setSetting calls it from inside its with call; it must
  // not enter state_ again.
  static bool allowed(const SettingsState& s, const tincta::SettingItem& item) {
    auto found = s.possible.find(item.getKey());
    if (found == s.possible.end()) return true;
    for (const tincta::SettingValues& row : found->second.getValues()) {
      // The test for an empty row comes first, since front() on an empty one is undefined. The
      // match is exact: for paper.default, "a4" is refused, and so is "210", which stands in the
      // second column.
      if (!row.empty() && row.front() == item.getValue()) return true;
    }
    return false;
  }

  Guarded<SettingsState> state_;
};

}  // namespace

std::shared_ptr<tincta::ISettings> MakeSettings() { return std::make_shared<Settings>(); }

// Members are initialised in the order of their declaration in the class, not in the order written
// here. As configuration_ is built from subscribers_, subscribers_ has to be declared before it.
DemoServer::DemoServer()
    : subscribers_(std::make_shared<ListenerSet<tincta::ISubscriber>>()),
      configuration_(std::make_shared<Configuration>(subscribers_)),
      settings_(MakeSettings()) {}

// The name is ignored: every client works on the same settings.
std::shared_ptr<tincta::ISettings> DemoServer::getSettingsServer(const std::string&) {
  return settings_;
}

// One configuration serves every name; the demo neither locks it for writers nor keeps
// read-only views apart.
std::shared_ptr<tincta::IConfiguration> DemoServer::openConfiguration(const std::string& name,
                                                                      bool readOnly, bool) {
  Log("configuration '" + ClientText(name) + "' opened" + (readOnly ? " read-only" : ""));
  return configuration_;
}

void DemoServer::subscribe(std::shared_ptr<tincta::ISubscriber> subscriber) {
  subscribers_->add(std::move(subscriber));
}

void DemoServer::unsubscribe(std::shared_ptr<tincta::ISubscriber> subscriber) {
  subscribers_->remove(subscriber);
}

// The demo writes no files: a backup is only remembered by its path, and restoring one changes
// nothing but tells the subscribers, as a real restore would.
void DemoServer::createBackup(const std::string& path,
                              std::shared_ptr<tincta::IActionReply> actionReply) {
  // An empty path is the only reason for refusal.
  bool ok = !path.empty();
  if (ok) {
    // A set, so the same path given twice is remembered once.
    backups_.with([&](std::set<std::string>& backups) { backups.insert(path); });
    Log("backup " + ClientText(path) + " remembered (the demo writes no file)");
  }
  // The reply is optional and comes before the call returns, for a refusal as well, with false.
  if (actionReply) actionReply->actionCompleted(ok);
}

void DemoServer::restoreBackup(const std::string& path, bool,
                               std::shared_ptr<tincta::IActionReply> actionReply) {
  // Knows just the paths that createBackup was given since the service started.
  bool ok = backups_.with([&](std::set<std::string>& backups) { return backups.count(path) > 0; });
  if (ok) {
    Log("backup " + ClientText(path) +
        " restored: the configuration is unchanged, the subscribers are told");
    // Subscribers hear of the restore before the caller gets its reply.
    configurationChanged();
  }
  if (actionReply) actionReply->actionCompleted(ok);
}

void DemoServer::restoreFactoryDefaults(tincta::Continent continent) {
  auto defaults = configuration_->getColorDefaults();
  // CONTINENT_US selects "Coated GRACoL"; every other continent gets "Coated FOGRA39".
  defaults->setDefaultCMSet(continent == tincta::CONTINENT_US ? "Coated GRACoL" : "Coated FOGRA39");
  Log("factory defaults restored");
  configurationChanged();
}

bool DemoServer::createReport(const std::string& path,
                              const tincta::CmSetNameMappingList& cmSetNames) {
  if (path.empty()) return false;
  auto cmSets = configuration_->getCMSets();
  for (const tincta::CmSetNameMapping& mapping : cmSetNames) {
    // One unknown set refuses the whole report, before anything is logged. An empty list has
    // nothing to fail on and is accepted as a report on 0 sets.
    if (!cmSets->contains(mapping.getInternalName())) return false;
  }
  Log("report on " + std::to_string(cmSetNames.size()) + " CM sets accepted for " +
      ClientText(path) + " (the demo writes no file)");
  return true;
}

// Sends the same notification as calibrationCompleted, so subscribers cannot tell from it what has
// changed.
void DemoServer::configurationChanged() {
  subscribers_->notify([](tincta::ISubscriber& s) { s.notifyConfigurationChanged(); });
}

}  // namespace demo
