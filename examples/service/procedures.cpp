// Presets and procedures around printing: trapping presets, conversion data of the inline
// sensor, colour-validation scenarios and the thresholds of the measuring procedures.
#include <map>

#include "service.h"

namespace demo {

namespace {

// Keeps four in-memory stores that the Make functions at the end hand out as interface pointers:
// trapping presets, conversion data, validation scenarios and measuring thresholds. Each store
// holds its data in a Guarded member and reaches it through with, get or set, so a check and the
// change that depends on it belong in the same with call. Methods that tell listeners do so after
// that call has ended, and only when something was changed or, for conversion data, once the
// outcome is known. Entries that the constructors mark as predefined or factory-installed can be
// neither updated nor removed by clients.
struct TrappingPreset {
  tincta::TrappingSettings settings;
  bool predefined = false;
};

class TrappingPresets : public tincta::ITrappingPresets {
 public:
  TrappingPresets() {
    using S = tincta::TrappingSettings;
    // operator[] first makes a default TrappingPreset and then assigns to it, so the struct has to
    // stay default-constructible.
    presets_.with([](Presets& presets) {
      presets["Default"] = {
          S(0.08, 0.16, 0.5, tincta::TRAPJOINSTYLE_MITER, tincta::TRAPENDSTYLE_MITER, 0.25, 0.70,
            1.0, 12.0, 0.5, tincta::IMAGETRAPPLACEMENT_NORMAL, true, false, true),
          true};
      presets["Fine detail"] = {
          S(0.05, 0.10, 0.3, tincta::TRAPJOINSTYLE_ROUND, tincta::TRAPENDSTYLE_OVERLAP, 0.20, 0.70,
            0.8, 8.0, 0.3, tincta::IMAGETRAPPLACEMENT_CHOKE, true, false, false),
          true};
      // The one seeded preset that is not predefined: updateTrappingPreset and remove work on it
      // from the start, while they refuse "Default" and "Fine detail".
      presets["Heavy board"] = {
          S(0.15, 0.25, 0.5, tincta::TRAPJOINSTYLE_BEVEL, tincta::TRAPENDSTYLE_MITER, 0.30, 0.60,
            1.0, 14.0, 0.8, tincta::IMAGETRAPPLACEMENT_SPREAD, true, true, true),
          false};
    });
  }

  tincta::GetTrappingPresetResult get(const std::string& name) override {
    return presets_.with([&](Presets& presets) {
      // Names match exactly, case included. The flag in the result is what tells an unknown name
      // from a preset.
      auto found = presets.find(name);
      if (found == presets.end()) return tincta::GetTrappingPresetResult(false, {});
      return tincta::GetTrappingPresetResult(true, found->second.settings);
    });
  }

  // The map is sorted by name, so the list is too, whatever the order of adding. At the start it
  // reads "Default", "Fine detail", "Heavy board".
  tincta::TrappingPresetInfoList getNames() override {
    return presets_.with([](Presets& presets) {
      tincta::TrappingPresetInfoList names;
      for (const auto& entry : presets) names.emplace_back(entry.first, entry.second.predefined);
      return names;
    });
  }

  tincta::AddTrappingPresetResult addTrappingPreset(
      const std::string& name, const tincta::TrappingSettings& settings) override {
    bool added = presets_.with([&](Presets& presets) {
      // emplace leaves an existing entry alone and reports false in second, so looking for the
      // name and taking it are one step and a taken name keeps its old settings. The new entry is
      // stored as not predefined, which lets clients update and remove it later.
      return !name.empty() && presets.emplace(name, TrappingPreset{settings, false}).second;
    });
    // An empty name gets this answer too, since both refusals end in the same flag.
    if (!added) return tincta::ADDTRAPPINGPRESETRESULT_NAME_ALREADY_EXISTS;
    Log("trapping preset '" + ClientText(name) + "' added");
    return tincta::ADDTRAPPINGPRESETRESULT_SUCCESS;
  }

  tincta::UpdateTrappingPresetResult updateTrappingPreset(
      const std::string& name, const tincta::TrappingSettings& settings) override {
    return presets_.with([&](Presets& presets) {
      auto found = presets.find(name);
      if (found == presets.end()) return tincta::UPDATETRAPPINGPRESETRESULT_PRESET_NOT_FOUND;
      // Checked after the lookup, so the caller can tell the two refusals apart: an unknown name
      // is PRESET_NOT_FOUND, "Default" may not be changed, and "Heavy board" takes the new
      // settings.
      if (found->second.predefined) {
        return tincta::UPDATETRAPPINGPRESETRESULT_DEFAULT_TRAPPING_PRESET_CAN_NOT_BE_CHANGED;
      }
      // Only the settings are replaced; name and predefined flag stay as they were.
      found->second.settings = settings;
      return tincta::UPDATETRAPPINGPRESETRESULT_SUCCESS;
    });
  }

  bool remove(const std::string& name) override {
    return presets_.with([&](Presets& presets) {
      auto found = presets.find(name);
      // Unlike an update, removal has one answer for both refusals: false means unknown or
      // predefined.
      if (found == presets.end() || found->second.predefined) return false;
      presets.erase(found);
      return true;
    });
  }

 private:
  using Presets = std::map<std::string, TrappingPreset>;
  Guarded<Presets> presets_;
};

// Named blocks of text that are kept as given, without any look at their content.
class ConversionData : public tincta::IConversionData {
 public:
  std::string getIlsConversionData(const std::string& name) override {
    return data_.with([&](Data& data) {
      auto found = data.find(name);
      // A name that was not stored reads as an empty string, the same as a name stored with empty
      // data.
      return found == data.end() ? std::string() : found->second;
    });
  }

  // Storing is immediate here; the listener hears of it before the call returns.
  void setIlsConversionData(const std::string& name, const std::string& data,
                            std::shared_ptr<tincta::IConversionDataListener> listener) override {
    // An empty name is the only reason for refusal. The caller learns of it through the listener
    // alone, as the method returns nothing.
    bool stored = !name.empty();
    if (stored) {
      // Storing under a known name replaces the old data.
      data_.with([&](Data& all) { all[name] = data; });
      Log("conversion data '" + ClientText(name) + "' stored (" + std::to_string(data.size()) +
          " bytes)");
    }
    // Called outside the with call above, so a listener that reads the data back finds it stored
    // and does not run inside the guarded access. The listener is optional.
    if (listener) listener->conversionCompleted(stored);
  }

  void clearIlsConversionData(const std::string& name) override {
    // Erasing a name that is not there does nothing, so clearing twice is harmless.
    data_.with([&](Data& data) { data.erase(name); });
  }

 private:
  using Data = std::map<std::string, std::string>;
  Guarded<Data> data_;
};

// Everything ColorValidation guards, kept in one struct so that a single with call can check
// names, draw an id and store the scenario. The map key equals the id inside the scenario; add
// sets both.
struct ValidationState {
  std::map<int, tincta::ColorValidationScenario> scenarios;
  // Counts up only. An id freed by a removal is not given out again, so an old id cannot come to
  // mean another scenario.
  int nextId = 1;
  tincta::ColorValidationConfiguration configuration{"/opt/colour/validation-reports", false};

  // Searches by name through the whole map, which is keyed by id. The pointer leads into the map:
  // use it only inside the with call that supplied the state, and not after that entry is erased.
  // Null means no scenario has the name.
  tincta::ColorValidationScenario* named(const std::string& name) {
    for (auto& entry : scenarios) {
      if (entry.second.getName() == name) return &entry.second;
    }
    return nullptr;
  }
};

class ColorValidation : public tincta::IColorValidation {
 public:
  ColorValidation() {
    using V = tincta::ValidationTolerance;
    using T = tincta::ColorValidationMetricThreshold;
    tincta::ColorValidationMetricThresholds fograLimits{
        T(tincta::COLORVALIDATIONTYPE_AVERAGE_DELTA_E00, {V(20, 1), V(30, 1)}),
        T(tincta::COLORVALIDATIONTYPE_MAX_DELTA_E00, {V(50, 1), V(60, 1)}),
        T(tincta::COLORVALIDATIONTYPE_SUBSTRATE_DELTA_E00, {V(30, 1)})};
    tincta::ColorValidationMetricThresholds g7Limits{
        T(tincta::COLORVALIDATIONTYPE_AVERAGE_WEIGHTED_COMP_GRAY_DELTA_CH, {V(15, 1)}),
        T(tincta::COLORVALIDATIONTYPE_MAX_WEIGHTED_COMP_GRAY_DELTA_L, {V(30, 1)})};
    // The order of the two calls fixes the ids: the FOGRA39 scenario becomes 1 and the G7 one 2,
    // so the first scenario of a client gets 3.
    state_.with([&](ValidationState& s) {
      add(s, tincta::ColorValidationScenario(
                 {}, "FOGRA39 media wedge", "Offset proof on coated paper", true,
                 tincta::CHARTTARGETTYPE_FOGRA, tincta::WHITEPOINTSCALINGTYPE_RELATIVE,
                 vendaro::RENDERINGINTENT_RELATIVE_COLORIMETRIC, true,
                 vendaro::BLACKPOINTCOMPENSATION_ON, tincta::MEASUREMENTMODETYPE_M1,
                 std::string("ISO Coated v2"), true, false, fograLimits));
      add(s, tincta::ColorValidationScenario(
                 {}, "G7 grey balance", "Neutral print density curves", true,
                 tincta::CHARTTARGETTYPE_GRACOL2013, tincta::WHITEPOINTSCALINGTYPE_SCCA,
                 vendaro::RENDERINGINTENT_ABSOLUTE_COLORIMETRIC, true,
                 vendaro::BLACKPOINTCOMPENSATION_OFF, tincta::MEASUREMENTMODETYPE_M1, {}, false,
                 false, g7Limits));
    });
  }

  void subscribe(const std::string& clientName,
                 std::shared_ptr<tincta::IColorValidationListener> listener) override {
    // Tested and logged before the next line, because the move leaves the pointer empty.
    if (listener) Log("colour-validation listener of '" + ClientText(clientName) + "' subscribed");
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IColorValidationListener> listener) override {
    listeners_.remove(listener);
  }

  tincta::GetColorValidationScenarioResult getColorValidationScenario(
      const std::string& name) override {
    return state_.with([&](ValidationState& s) {
      auto* found = s.named(name);
      if (!found) {
        return tincta::GetColorValidationScenarioResult(
            tincta::GETCOLORVALIDATIONSCENARIORESULTCODE_SCENARIO_NOT_FOUND, {});
      }
      return tincta::GetColorValidationScenarioResult(
          tincta::GETCOLORVALIDATIONSCENARIORESULTCODE_SUCCESS, *found);
    });
  }

  tincta::AddColorValidationScenarioResult addColorValidationScenario(
      const tincta::ColorValidationScenario& scenario) override {
    // Carries the stored scenario, with its new id, out of the with call. It stays empty when the
    // scenario was refused, so it also serves as the success flag.
    std::optional<tincta::ColorValidationScenario> added;
    state_.with([&](ValidationState& s) {
      // Names are unique over all scenarios, factory ones included. An empty name is refused in
      // the same way and gets the same result code.
      if (scenario.getName().empty() || s.named(scenario.getName())) return;
      tincta::ColorValidationScenario stored = scenario;
      // The flag is not taken from the client; otherwise a client could store a scenario that
      // nobody can update or remove.
      stored.setIsFactoryInstalled(false);
      added = add(s, std::move(stored));
    });
    if (!added) return tincta::ADDCOLORVALIDATIONSCENARIORESULT_NAME_ALREADY_EXISTS;
    // Log and listeners use the stored copy, not the argument, so listeners see the id that add
    // assigned.
    Log("colour-validation scenario '" + ClientText(added->getName()) + "' added");
    listeners_.notify(
        [&](tincta::IColorValidationListener& l) { l.colorValidationScenarioAdded(*added); });
    return tincta::ADDCOLORVALIDATIONSCENARIORESULT_SUCCESS;
  }

  tincta::UpdateColorValidationScenarioResult updateColorValidationScenario(
      const tincta::ColorValidationScenario& scenario) override {
    std::optional<tincta::ColorValidationScenario> changed;
    auto result = state_.with([&](ValidationState& s) {
      // An update goes by id, not by name, which is what makes renaming possible. A scenario
      // without an id counts as not found.
      auto found = scenario.hasId() ? s.scenarios.find(scenario.getId()) : s.scenarios.end();
      if (found == s.scenarios.end()) {
        return tincta::UPDATECOLORVALIDATIONSCENARIORESULT_SCENARIO_NOT_FOUND;
      }
      if (found->second.getIsFactoryInstalled()) {
        return tincta::UPDATECOLORVALIDATIONSCENARIORESULT_UPDATE_NOT_ALLOWED;
      }
      auto* named = s.named(scenario.getName());
      // The new name may be the scenario's own current one, hence the comparison of addresses:
      // scenario 3 keeps its name freely, but cannot take the name of scenario 1.
      if (scenario.getName().empty() || (named && named != &found->second)) {
        return tincta::UPDATECOLORVALIDATIONSCENARIORESULT_NAME_ALREADY_EXISTS;
      }
      // Replaces the whole scenario. The id still fits the map key, because the entry was found by
      // that very id.
      found->second = scenario;
      found->second.setIsFactoryInstalled(false);
      // Copied after the flag was cleared, so listeners get the scenario as stored. It stays empty
      // on each refusal above, and then nobody is told.
      changed = found->second;
      return tincta::UPDATECOLORVALIDATIONSCENARIORESULT_SUCCESS;
    });
    if (changed) {
      listeners_.notify(
          [&](tincta::IColorValidationListener& l) { l.colorValidationScenarioChanged(*changed); });
    }
    return result;
  }

  tincta::RemoveScenarioResultList removeColorValidationScenarios(
      const tincta::ColorValidationScenarioIds& scenarioIds) override {
    // One result per requested id, in the order of the request; removed holds just the ids that
    // really went. For the ids 1, 3, 3, where 3 came from a client, the results are not allowed,
    // success and not found, and removed is 3.
    tincta::RemoveScenarioResultList results;
    tincta::ColorValidationScenarioIds removed;
    state_.with([&](ValidationState& s) {
      for (int id : scenarioIds) {
        auto found = s.scenarios.find(id);
        if (found == s.scenarios.end()) {
          // There is no name to report for an unknown id. A repeated id ends here the second time,
          // as its entry is already gone.
          results.emplace_back("", tincta::REMOVESCENARIORESULTCODE_SCENARIO_NOT_FOUND);
        } else if (found->second.getIsFactoryInstalled()) {
          results.emplace_back(found->second.getName(),
                               tincta::REMOVESCENARIORESULTCODE_REMOVAL_NOT_ALLOWED);
        } else {
          // The name has to be read before the erase below, which destroys the scenario and makes
          // the iterator invalid.
          results.emplace_back(found->second.getName(), tincta::REMOVESCENARIORESULTCODE_SUCCESS);
          removed.push_back(id);
          s.scenarios.erase(found);
        }
      }
    });
    // A call that removed nothing stays silent; otherwise one notification covers all removed ids.
    if (!removed.empty()) {
      listeners_.notify(
          [&](tincta::IColorValidationListener& l) { l.colorValidationScenariosRemoved(removed); });
    }
    return results;
  }

  tincta::ColorValidationConfiguration getColorValidationConfiguration() override {
    return state_.get(&ValidationState::configuration);
  }

  void updateColorValidationConfiguration(
      const tincta::ColorValidationConfiguration& configuration) override {
    state_.set(&ValidationState::configuration, configuration);
  }

 private:
  // Gives the scenario its id and stores it; whatever id the caller put in is overwritten. It
  // works on the state passed in, so call it from inside a with call, and check the name first, as
  // it does not. The returned copy carries the new id.
  static tincta::ColorValidationScenario add(ValidationState& s,
                                             tincta::ColorValidationScenario scenario) {
    scenario.setId(s.nextId++);
    s.scenarios.emplace(scenario.getId(), scenario);
    return scenario;
  }

  Guarded<ValidationState> state_;
  ListenerSet<tincta::IColorValidationListener> listeners_;
};

// Thresholds per sensor type. The set of sensor types is fixed by the constructor: updates replace
// a group within an existing entry and do not create entries.
class ProcedureConfiguration : public tincta::IProcedureConfiguration {
 public:
  ProcedureConfiguration() {
    using M = tincta::MeasurementAccuracyThresholds;
    using P = tincta::PurePaperwhiteCmykThresholds;
    using G = tincta::G7GrayscaleComplianceTresholds;
    thresholds_.with([](Thresholds& t) {
      t[tincta::SENSORTYPE_I1] = tincta::ProcedureConfigurationThresholds(
          M("Handheld spectrophotometer", 0.8, 2.0, 1.0, 1.0),
          P("Paper white and solids", 2.0, 3.0, 3.0, 3.0, 2.5),
          G("G7 grey balance", 1.5, 1.5, 2.0, 3.0, 3.0, 3.0));
      // The inline sensor has no G7 group, so the third argument is empty here, unlike for the i1.
      t[tincta::SENSORTYPE_ILS] = tincta::ProcedureConfigurationThresholds(
          M("Inline sensor", 1.2, 3.0, 1.5, 1.5),
          P("Paper white and solids", 2.5, 3.5, 3.5, 3.5, 3.0), std::nullopt);
    });
  }

  void subscribe(const std::string& clientName,
                 std::shared_ptr<tincta::IProcedureConfigurationListener> listener) override {
    if (listener) Log("procedure listener of '" + ClientText(clientName) + "' subscribed");
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IProcedureConfigurationListener> listener) override {
    listeners_.remove(listener);
  }

  tincta::ProcedureConfigurationThresholds getProcedureConfiguration(
      tincta::SensorType sensorType) override {
    return thresholds_.with([&](Thresholds& t) {
      auto found = t.find(sensorType);
      // A sensor type without an entry gives a default-constructed object, not an error.
      return found == t.end() ? tincta::ProcedureConfigurationThresholds() : found->second;
    });
  }

  bool updateMeasurementAccuracyThresholds(
      tincta::SensorType sensorType,
      const tincta::MeasurementAccuracyThresholds& thresholds) override {
    // Only the find may be used here: operator[] would create an entry for an unknown sensor type
    // and so make it known.
    bool known = thresholds_.with([&](Thresholds& t) {
      auto found = t.find(sensorType);
      if (found == t.end()) return false;
      // Replaces this one group; the other groups of the same sensor type keep their values.
      found->second.setMeasurementAccuracyThresholds(thresholds);
      return true;
    });
    if (known) {
      // Listeners get the sensor type and the new group only. An unknown sensor type changes
      // nothing, so nobody is told and the caller gets false.
      listeners_.notify([&](tincta::IProcedureConfigurationListener& l) {
        l.measurementAccuracyThresholdsChanged(sensorType, thresholds);
      });
    }
    return known;
  }

  bool updatePurePaperwhiteCmykThresholds(
      tincta::SensorType sensorType,
      const tincta::PurePaperwhiteCmykThresholds& thresholds) override {
    // Same steps as for the accuracy thresholds, with the other group and its own notification, so
    // a listener can tell which group changed.
    bool known = thresholds_.with([&](Thresholds& t) {
      auto found = t.find(sensorType);
      if (found == t.end()) return false;
      found->second.setPurePaperwhiteCmykThresholds(thresholds);
      return true;
    });
    if (known) {
      listeners_.notify([&](tincta::IProcedureConfigurationListener& l) {
        l.purePaperwhiteCmykThresholdsChanged(sensorType, thresholds);
      });
    }
    return known;
  }

 private:
  using Thresholds = std::map<tincta::SensorType, tincta::ProcedureConfigurationThresholds>;
  Guarded<Thresholds> thresholds_;
  ListenerSet<tincta::IProcedureConfigurationListener> listeners_;
};

}  // namespace

// Each call builds a separate store with its own seeded presets; sharing one among clients is up
// to the caller.
std::shared_ptr<tincta::ITrappingPresets> MakeTrappingPresets() {
  return std::make_shared<TrappingPresets>();
}

std::shared_ptr<tincta::IConversionData> MakeConversionData() {
  return std::make_shared<ConversionData>();
}

std::shared_ptr<tincta::IColorValidation> MakeColorValidation() {
  return std::make_shared<ColorValidation>();
}

std::shared_ptr<tincta::IProcedureConfiguration> MakeProcedureConfiguration() {
  return std::make_shared<ProcedureConfiguration>();
}

}  // namespace demo
