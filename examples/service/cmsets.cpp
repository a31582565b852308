// CM sets (a colour-management set: output profiles per halftone plus calibration and
// adjustment curves) and the curve presets.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "service.h"

namespace demo {

namespace {

using tincta::CMYKCurves;
using tincta::HalftoneSheetSide;

// Calibration data is kept per halftone and sheet side; a side that names neither stands for
// every halftone or both sides.
std::string SideKey(const HalftoneSheetSide& side) {
  // For example, a side with halftone Photo and the front sheet side gives "Photo|front", Photo
  // alone gives "Photo|*", and a side that names neither gives "*|*".
  std::string sheet = "*";
  if (side.hasSheetSide()) {
    sheet = side.getSheetSide() == tincta::SHEETSIDE_FRONT ? "front" : "back";
  }
  return side.getOrDefaultHalftone("*") + "|" + sheet;
}

// The most specific entry for a side: exact, then any side of the halftone, then the set-wide one.
template <typename T>
const T* Lookup(const std::map<std::string, T>& map, const HalftoneSheetSide& side) {
  // For Photo and front the keys tried are "Photo|front", "Photo|*" and "*|*". The result points
  // into the map, so it is valid only while the caller holds the lock; the callers copy the value
  // before they leave state_.with.
  for (const std::string& key :
       {SideKey(side), side.getOrDefaultHalftone("*") + "|*", std::string("*|*")}) {
    auto found = map.find(key);
    if (found != map.end()) return &found->second;
  }
  return nullptr;
}

// Curves are sampled evenly over 0..100 percent. Points come from clients, so inputs are
// clamped and the arithmetic is done in double: any int curve gives an int answer.
int Evaluate(const tincta::Curve& curve, int input) {
  // With fewer than two points there is nothing to interpolate, so the input comes back as it is,
  // without clamping. This also keeps size() - 2 below from wrapping around.
  if (curve.size() < 2) return input;
  // With 11 points, an input of 25 gives position 2.5: halfway between points 2 and 3. If those
  // are 17 and 27, the answer is 22.
  double position = std::clamp(input, 0, 100) * static_cast<double>(curve.size() - 1) / 100.0;
  // An input of 100 lands exactly on the last point. Capping low at the last but one keeps low + 1
  // inside the curve; the fraction is then 1 and the last point is the answer.
  std::size_t low = std::min(curve.size() - 2, static_cast<std::size_t>(position));
  double fraction = position - static_cast<double>(low);
  double from = curve[low];
  double to = curve[low + 1];
  return static_cast<int>(std::lround(from + fraction * (to - from)));
}

// Applies inner first and then outer, by evaluating outer at each of inner's values. The result
// has as many points as inner, or as the identity curve if inner is empty. With an inner of {0,
// 50, 100} and an outer that maps 50 to 47, the result is {0, 47, 100}.
tincta::Curve Compose(const tincta::Curve& outer, const tincta::Curve& inner) {
  tincta::Curve base = inner.empty() ? IdentityCurve() : inner;
  tincta::Curve result;
  for (int value : base) result.push_back(Evaluate(outer, value));
  return result;
}

// Each ink is composed on its own, with the same order of arguments: inner first, then outer.
CMYKCurves Compose(const CMYKCurves& outer, const CMYKCurves& inner) {
  return CMYKCurves(Compose(outer.getC(), inner.getC()), Compose(outer.getM(), inner.getM()),
                    Compose(outer.getY(), inner.getY()), Compose(outer.getK(), inner.getK()));
}

// What getAdjustment answers for a halftone without a stored adjustment. No preset name is set on
// it.
tincta::CmykCurveSettings NeutralAdjustment() {
  tincta::CmykCurveSettings settings;
  settings.setCmykCurves(IdentityCurves());
  return settings;
}

// The curves of one side, with the time they were stored; setCalibration replaces both together.
struct Calibration {
  CMYKCurves curves;
  std::string date;
};

// Everything a set holds, as one plain value: copying the struct copies the whole set, which is
// what CMSets::copy relies on. A new field is therefore carried into copies without further code.
struct CMSetState {
  bool factoryInstalled = false;
  std::string description;
  std::map<std::string, std::string> profiles;  // by halftone
  // The calibrations, targets and paperwhite maps are keyed by SideKey, never by a bare halftone,
  // or Lookup would not find the entries.
  std::map<std::string, Calibration> calibrations;
  std::map<std::string, tincta::CalibrationTarget> targets;
  std::map<std::string, tincta::CmykCurveSettings> adjustments;  // by halftone
  int calibrationInterval = 7;                                   // days
  bool g7 = false;
  std::optional<tincta::MediaSpecification> media;
  std::map<std::string, tincta::PurePaperwhiteCmyk> paperwhite;
};

// Each method takes the lock for its own access and returns copies, so clients can share a set
// across threads. A sequence of calls is not one atomic step: another client may change the set in
// between.
class CMSet : public tincta::ICMSet {
 public:
  explicit CMSet(CMSetState state) : state_(std::move(state)) {}

  // The copy is taken under the lock, so it shows the set at one moment, not halfway through
  // another client's change.
  CMSetState snapshot() { return state_.snapshot(); }

  bool isFactoryInstalled() override { return state_.get(&CMSetState::factoryInstalled); }
  std::string getDescription() override { return state_.get(&CMSetState::description); }
  void setDescription(const std::string& description) override {
    state_.set(&CMSetState::description, description);
  }

  // The halftone must match exactly; there is no fallback as there is for sides. A halftone
  // without an entry answers an empty string, the same as one that add listed but that has no
  // profile yet.
  std::string getProfile(const std::string& halftone) override {
    return state_.with([&](CMSetState& s) {
      auto found = s.profiles.find(halftone);
      return found == s.profiles.end() ? std::string() : found->second;
    });
  }
  void setProfile(const std::string& halftone, const std::string& profileName) override {
    state_.with([&](CMSetState& s) { s.profiles[halftone] = profileName; });
  }

  // Falls back through Lookup, so a set-wide calibration answers for every side that has none
  // closer. With no match at all the identity curves stand in.
  CMYKCurves getCalibration(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) {
      const Calibration* found = Lookup(s.calibrations, side);
      return found ? found->curves : IdentityCurves();
    });
  }
  std::string getCalibrationDate(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) {
      const Calibration* found = Lookup(s.calibrations, side);
      return found ? found->date : std::string();
    });
  }
  void setCalibration(const HalftoneSheetSide& side, const CMYKCurves& curves) override {
    // Storing under the exact key leaves broader and narrower entries alone: a new "*|*"
    // calibration does not change what a side with its own entry answers.
    state_.with([&](CMSetState& s) { s.calibrations[SideKey(side)] = {curves, Now()}; });
  }
  // Tests the exact key only, unlike getCalibration. With just a "*|*" entry, Photo and front
  // answers false here although getCalibration returns the set-wide curves.
  bool hasCalibration(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) { return s.calibrations.count(SideKey(side)) > 0; });
  }
  // Removes the exact entry only. A broader one, if there is one, then shows through in
  // getCalibration.
  void clearCalibration(const HalftoneSheetSide& side) override {
    state_.with([&](CMSetState& s) { s.calibrations.erase(SideKey(side)); });
  }

  void setCalibrationTarget(const HalftoneSheetSide& side,
                            const tincta::CalibrationTarget& target) override {
    state_.with([&](CMSetState& s) { s.targets[SideKey(side)] = target; });
  }
  // Same fallback as getCalibration, while hasCalibrationTarget and clearCalibrationTarget work on
  // the exact key. With no match a default-constructed target is returned.
  tincta::CalibrationTarget getCalibrationTarget(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) {
      const tincta::CalibrationTarget* found = Lookup(s.targets, side);
      return found ? *found : tincta::CalibrationTarget();
    });
  }
  bool hasCalibrationTarget(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) { return s.targets.count(SideKey(side)) > 0; });
  }
  void clearCalibrationTarget(const HalftoneSheetSide& side) override {
    state_.with([&](CMSetState& s) { s.targets.erase(SideKey(side)); });
  }

  tincta::CmykCurveSettings getAdjustment(const std::string& halftone) override {
    return state_.with([&](CMSetState& s) {
      auto found = s.adjustments.find(halftone);
      return found == s.adjustments.end() ? NeutralAdjustment() : found->second;
    });
  }
  void setAdjustment(const std::string& halftone,
                     const tincta::CmykCurveSettings& settings) override {
    state_.with([&](CMSetState& s) { s.adjustments[halftone] = settings; });
  }
  void clearAdjustment(const std::string& halftone) override {
    state_.with([&](CMSetState& s) { s.adjustments.erase(halftone); });
  }

  // The curves that printing applies: the adjustment on top of the calibration, each either
  // the one given or the stored one.
  CMYKCurves getCombined(const HalftoneSheetSide& side,
                         const tincta::OptionalCMYKCurves& calibration,
                         const tincta::OptionalCMYKCurves& adjustment, bool withCalibration,
                         bool withAdjustment) override {
    CMYKCurves result = IdentityCurves();
    // A false flag leaves its part out even if curves were passed for it; with both flags false
    // the result is the identity curves.
    if (withCalibration) {
      result = calibration.hasCurves() ? calibration.getCurves() : getCalibration(side);
    }
    if (withAdjustment) {
      // Adjustments are kept by plain halftone, not by SideKey, so the sheet side plays no part
      // here.
      CMYKCurves adjust = adjustment.hasCurves()
                              ? adjustment.getCurves()
                              : getAdjustment(side.getOrDefaultHalftone("")).getCmykCurves();
      // The order matters: the calibration is the inner curve and the adjustment is evaluated at
      // its output. If the calibration maps 50 to 60 and the adjustment maps 60 to 57, then 50
      // ends up as 57.
      result = Compose(adjust, result);
    }
    return result;
  }

  int getCalibrationInterval() override { return state_.get(&CMSetState::calibrationInterval); }
  void setCalibrationInterval(int interval) override {
    state_.set(&CMSetState::calibrationInterval, interval);
  }

  bool isG7() override { return state_.get(&CMSetState::g7); }
  void setG7(bool enabled) override { state_.set(&CMSetState::g7, enabled); }

  bool hasMediaForCalibration() override {
    return state_.with([](CMSetState& s) { return s.media.has_value(); });
  }
  tincta::MediaSpecification getMediaForCalibration() override {
    // Without a medium this answers a default-constructed specification; hasMediaForCalibration
    // tells the two cases apart.
    return state_.with(
        [](CMSetState& s) { return s.media.value_or(tincta::MediaSpecification()); });
  }
  void setMediaForCalibration(const tincta::MediaSpecification& media) override {
    state_.with([&](CMSetState& s) { s.media = media; });
  }
  void clearMediaForCalibration() override {
    state_.with([](CMSetState& s) { s.media.reset(); });
  }

  bool hasPurePaperwhiteCmyk(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) { return s.paperwhite.count(SideKey(side)) > 0; });
  }
  tincta::PurePaperwhiteCmyk getPurePaperwhiteCmyk(const HalftoneSheetSide& side) override {
    return state_.with([&](CMSetState& s) {
      const tincta::PurePaperwhiteCmyk* found = Lookup(s.paperwhite, side);
      return found ? *found : tincta::PurePaperwhiteCmyk();
    });
  }
  void setPurePaperwhiteCmyk(const HalftoneSheetSide& side,
                             const tincta::PurePaperwhiteCmyk& paperwhiteCmyk) override {
    state_.with([&](CMSetState& s) { s.paperwhite[SideKey(side)] = paperwhiteCmyk; });
  }

 private:
  Guarded<CMSetState> state_;
};

// The collection's lock covers the names, and each set has its own lock for its contents. Some
// methods here take a set's lock while holding the collection's, so code in CMSet must not call
// back into the collection under its own lock.
class CMSets : public tincta::ICMSets {
 public:
  CMSets() { seed(); }

  void subscribeListener(std::shared_ptr<tincta::ICMSetsListener> listener) override {
    listeners_.add(std::move(listener));
  }
  void unsubscribeListener(std::shared_ptr<tincta::ICMSetsListener> listener) override {
    listeners_.remove(listener);
  }

  tincta::NameList getNames() override { return find(""); }

  // Names come out in the map's sorted order, not in the order they were added.
  tincta::NameList find(const std::string& pattern) override {
    return sets_.with([&](Sets& sets) {
      tincta::NameList names;
      for (const auto& entry : sets) {
        if (MatchesPattern(pattern, entry.first)) names.push_back(entry.first);
      }
      return names;
    });
  }

  bool contains(const std::string& name) override {
    return sets_.with([&](Sets& sets) { return sets.count(name) > 0; });
  }

  // The wire cannot carry an empty reference, so an unknown name answers a set that belongs to
  // no collection.
  std::shared_ptr<tincta::ICMSet> get(const std::string& name) override {
    // The client shares ownership of the set, so one it holds stays usable after it is removed
    // from the collection, and keeps working under the new name after a rename.
    return sets_.with([&](Sets& sets) -> std::shared_ptr<tincta::ICMSet> {
      auto found = sets.find(name);
      return found == sets.end() ? detached_ : found->second;
    });
  }

  bool add(const std::string& name, const tincta::NameList& halftones) override {
    if (name.empty()) return false;
    CMSetState state;
    state.description = "Created " + Now();
    // Each halftone starts with an empty profile name, and a name repeated in the list makes just
    // one entry.
    for (const std::string& halftone : halftones) state.profiles[halftone] = "";
    bool added = sets_.with([&](Sets& sets) {
      // emplace leaves an existing set of that name alone and reports false, so the test and the
      // insertion are one step.
      return sets.emplace(name, std::make_shared<CMSet>(std::move(state))).second;
    });
    if (added) Log("CM set '" + ClientText(name) + "' added");
    return added;
  }

  bool remove(const std::string& name) override {
    // The removed set is handed out of the lambda, so that if this is the last reference, the set
    // is destroyed after the lock is released. An unknown name and a factory-installed set both
    // answer false.
    std::shared_ptr<CMSet> removed = sets_.with([&](Sets& sets) -> std::shared_ptr<CMSet> {
      auto found = sets.find(name);
      if (found == sets.end() || found->second->isFactoryInstalled()) return nullptr;
      auto set = found->second;
      sets.erase(found);
      return set;
    });
    if (!removed) return false;
    Log("CM set '" + ClientText(name) + "' removed");
    // Called after the collection's lock is released, so a listener can use the collection again
    // from its callback.
    listeners_.notify([&](tincta::ICMSetsListener& l) { l.notifyCMSetRemoved(name); });
    return true;
  }

  bool rename(const std::string& name, const std::string& newName) override {
    bool renamed = sets_.with([&](Sets& sets) {
      // A newName that is already in use is refused, which includes renaming a set to its own
      // name.
      auto found = sets.find(name);
      if (newName.empty() || found == sets.end() || sets.count(newName) > 0 ||
          found->second->isFactoryInstalled()) {
        return false;
      }
      // The pointer is copied first, because the erase destroys the entry that found refers to.
      // The same object goes back in under the new name.
      auto set = found->second;
      sets.erase(found);
      sets.emplace(newName, set);
      return true;
    });
    if (!renamed) return false;
    Log("CM set '" + ClientText(name) + "' renamed to '" + ClientText(newName) + "'");
    listeners_.notify([&](tincta::ICMSetsListener& l) { l.notifyCMSetRenamed(name, newName); });
    return true;
  }

  bool copy(const std::string& name, const std::string& newName) override {
    if (newName.empty()) return false;
    bool copied = sets_.with([&](Sets& sets) {
      auto found = sets.find(name);
      if (found == sets.end() || sets.count(newName) > 0) return false;
      // A factory-installed set may be copied, and clearing the flag makes the copy removable and
      // renameable. The snapshot shares nothing with the source, so later changes to one do not
      // show in the other.
      CMSetState state = found->second->snapshot();
      state.factoryInstalled = false;
      state.description = "Copy of " + name;
      sets.emplace(newName, std::make_shared<CMSet>(std::move(state)));
      return true;
    });
    if (copied) Log("CM set '" + ClientText(name) + "' copied to '" + ClientText(newName) + "'");
    return copied;
  }

 private:
  using Sets = std::map<std::string, std::shared_ptr<CMSet>>;

  void seed() {
    // The three sets differ in description, profile and G7 flag. They share a target stored under
    // "*|*", which Lookup reaches from any side that has no closer entry.
    auto make = [](std::string description, std::string profile, bool g7) {
      CMSetState state;
      state.factoryInstalled = true;
      state.description = std::move(description);
      for (const std::string& halftone : Halftones()) state.profiles[halftone] = profile;
      state.g7 = g7;
      state.targets["*|*"] = tincta::CalibrationTarget(1.45, 1.40, 1.00, 1.75, false);
      state.media = tincta::MediaSpecification("Coated gloss 135", "coated", 210, 297, 135, "white",
                                               0, 0, false, false);
      return state;
    };
    CMSetState fogra = make("Coated paper, ISO 12647-2 (FOGRA39)", "ISO Coated v2", false);
    // Only this set starts out calibrated; the other two answer the identity curves and an empty
    // date until a client stores a calibration.
    fogra.calibrations["*|*"] = {IdentityCurves(), "2024-05-02 09:14:00"};
    CMSetState gracol = make("Coated paper, GRACoL 2013", "GRACoL2013 CRPC6", true);
    CMSetState uncoated = make("Uncoated paper, FOGRA52", "PSO Uncoated v3", false);
    // Must follow make, which gives every halftone the same profile; this replaces the one for
    // Photo.
    uncoated.profiles["Photo"] = "PSO Uncoated v3 (photo)";

    sets_.with([&](Sets& sets) {
      sets.emplace("Coated FOGRA39", std::make_shared<CMSet>(std::move(fogra)));
      sets.emplace("Coated GRACoL", std::make_shared<CMSet>(std::move(gracol)));
      sets.emplace("Uncoated FOGRA52", std::make_shared<CMSet>(std::move(uncoated)));
    });
  }

  Guarded<Sets> sets_;
  ListenerSet<tincta::ICMSetsListener> listeners_;
  // Kept outside sets_, so it is not listed, found by name, renamed or removed.
  std::shared_ptr<CMSet> detached_ = std::make_shared<CMSet>(CMSetState());
};

// Unlike CM sets, presets have no factory flag: clients can replace or remove the two made here
// like any other.
class CurvePresets : public tincta::ICurvePresets {
 public:
  CurvePresets() {
    addPreset("Neutral", IdentityCurves());
    // Eleven points, one for each 10 percent: an input of 50 gives 47. The black curve stays at
    // identity.
    tincta::Curve brighter{0, 8, 17, 27, 37, 47, 57, 67, 78, 89, 100};
    addPreset("Brighter midtones", CMYKCurves(brighter, brighter, brighter, IdentityCurve()));
  }

  tincta::NameList getNames() override {
    return presets_.with([](Presets& presets) {
      tincta::NameList names;
      for (const auto& entry : presets) names.push_back(entry.first);
      return names;
    });
  }

  // On false, settings is left as the caller passed it.
  bool get(const std::string& name, tincta::CmykCurveSettings& settings) override {
    return presets_.with([&](Presets& presets) {
      auto found = presets.find(name);
      if (found == presets.end()) return false;
      settings = found->second;
      return true;
    });
  }

  // A preset is stored under its own preset name; settings without one have nowhere to go.
  void add(const tincta::CmykCurveSettings& settings) override {
    if (!settings.hasPresetName() || settings.getPresetName().empty()) return;
    // An existing preset of the same name is replaced without notice.
    presets_.with([&](Presets& presets) { presets[settings.getPresetName()] = settings; });
  }

  bool remove(const std::string& name) override {
    return presets_.with([&](Presets& presets) { return presets.erase(name) > 0; });
  }

 private:
  using Presets = std::map<std::string, tincta::CmykCurveSettings>;

  // The name has to be set before the call to add, which drops settings that have none.
  void addPreset(const std::string& name, CMYKCurves curves) {
    tincta::CmykCurveSettings settings;
    settings.setCmykCurves(std::move(curves));
    settings.setPresetName(name);
    add(settings);
  }

  Guarded<Presets> presets_;
};

}  // namespace

std::shared_ptr<tincta::ICMSets> MakeCMSets() { return std::make_shared<CMSets>(); }

std::shared_ptr<tincta::ICurvePresets> MakeCurvePresets() {
  return std::make_shared<CurvePresets>();
}

}  // namespace demo
