// Colour modes (named sets of rendering settings) and the colour defaults.
#include <map>

#include "service.h"

namespace demo {

namespace {

// Holds two kinds of colour settings: a collection of named modes that clients can add, rename and
// remove, and one set of defaults. Both build on the same settings struct, whose initial values
// apply wherever nothing else is set. A mode guards its own settings and the collection guards its
// names, so a mode already handed out works on without the collection. The defaults follow one CM
// set by name: a listener passes renames and removals on to them, and a change of that name is
// logged and reported to subscribers.
struct Rendering {
  std::string description;
  vendaro::ForceBlackOverprint forceBlackOverprint = vendaro::FORCEBLACKOVERPRINT_TEXT;
  vendaro::BlackpointCompensation blackpointCompensation = vendaro::BLACKPOINTCOMPENSATION_ON;
  bool blackAndWhite = false;
  bool blackPreservation = true;
  bool saturationIccCompliant = false;
  std::string deviceRgbProfile = "sRGB IEC61966-2.1";
  vendaro::RenderingIntent deviceRgbIntent = vendaro::RENDERINGINTENT_PERCEPTUAL;
  std::string deviceCmykProfile = "ISO Coated v2";
  vendaro::RenderingIntent deviceCmykIntent = vendaro::RENDERINGINTENT_RELATIVE_COLORIMETRIC;
  bool spotcolorMatching = true;
  bool pdfOverprint = true;
  std::string halftoneImages = "Photo";
  std::string halftoneText = "Fine";
  std::string halftoneGraphics = "Standard";
  std::string halftoneGraphicsAndImages = "Standard";
  vendaro::OverruleEmbeddedProfileIntent overruleRgb = vendaro::OVERRULEEMBEDDEDPROFILEINTENT_NONE;
  vendaro::OverruleEmbeddedProfileIntent overruleCmyk = vendaro::OVERRULEEMBEDDEDPROFILEINTENT_NONE;
  bool pdfOutputIntent = true;
  std::string colorMappingGroup;
};

// One mode's settings behind their own Guarded state. Each getter and setter names one Rendering
// field by member pointer and is a separate access, so a client that reads several fields may see
// a change made by another client in between. Setters store what they get, without checking
// profile or halftone names, and neither log nor notify.
class ColorMode : public tincta::IColorMode {
 public:
  explicit ColorMode(Rendering state) : state_(std::move(state)) {}

  using R = Rendering;

  std::string getDescription() override { return state_.get(&R::description); }
  vendaro::ForceBlackOverprint getForceBlackOverprint() override {
    return state_.get(&R::forceBlackOverprint);
  }
  vendaro::BlackpointCompensation getBlackpointCompensationType() override {
    return state_.get(&R::blackpointCompensation);
  }
  bool getBlackAndWhite() override { return state_.get(&R::blackAndWhite); }
  bool getBlackPreservation() override { return state_.get(&R::blackPreservation); }
  bool getCMYKSaturationIntentICCComplient() override {
    return state_.get(&R::saturationIccCompliant);
  }
  std::string getDeviceRGBProfile() override { return state_.get(&R::deviceRgbProfile); }
  vendaro::RenderingIntent getDeviceRGBIntent() override { return state_.get(&R::deviceRgbIntent); }
  std::string getDeviceCMYKProfile() override { return state_.get(&R::deviceCmykProfile); }
  vendaro::RenderingIntent getDeviceCMYKIntent() override {
    return state_.get(&R::deviceCmykIntent);
  }
  bool getSpotcolorMatching() override { return state_.get(&R::spotcolorMatching); }
  bool getPDFOverprint() override { return state_.get(&R::pdfOverprint); }
  std::string getHalftoneForImages() override { return state_.get(&R::halftoneImages); }
  std::string getHalftoneForText() override { return state_.get(&R::halftoneText); }
  std::string getHalftoneForGraphics() override { return state_.get(&R::halftoneGraphics); }
  std::string getHalftoneForGraphicsAndImages() override {
    return state_.get(&R::halftoneGraphicsAndImages);
  }
  vendaro::OverruleEmbeddedProfileIntent getOverruleRGB() override {
    return state_.get(&R::overruleRgb);
  }
  vendaro::OverruleEmbeddedProfileIntent getOverruleCMYK() override {
    return state_.get(&R::overruleCmyk);
  }
  bool getPdfOutputIntent() override { return state_.get(&R::pdfOutputIntent); }
  std::string getColorMappingGroup() override { return state_.get(&R::colorMappingGroup); }

  void setDescription(const std::string& v) override { state_.set(&R::description, v); }
  void setForceBlackOverprint(vendaro::ForceBlackOverprint v) override {
    state_.set(&R::forceBlackOverprint, v);
  }
  void setBlackpointCompensationType(vendaro::BlackpointCompensation v) override {
    state_.set(&R::blackpointCompensation, v);
  }
  void setBlackAndWhite(bool v) override { state_.set(&R::blackAndWhite, v); }
  void setBlackPreservation(bool v) override { state_.set(&R::blackPreservation, v); }
  void setCMYKSaturationIntentICCComplient(bool v) override {
    state_.set(&R::saturationIccCompliant, v);
  }
  void setDeviceRGBProfile(const std::string& v) override { state_.set(&R::deviceRgbProfile, v); }
  void setDeviceRGBIntent(vendaro::RenderingIntent v) override {
    state_.set(&R::deviceRgbIntent, v);
  }
  void setDeviceCMYKProfile(const std::string& v) override { state_.set(&R::deviceCmykProfile, v); }
  void setDeviceCMYKIntent(vendaro::RenderingIntent v) override {
    state_.set(&R::deviceCmykIntent, v);
  }
  void setSpotcolorMatching(bool v) override { state_.set(&R::spotcolorMatching, v); }
  void setPDFOverprint(bool v) override { state_.set(&R::pdfOverprint, v); }
  void setHalftoneForImages(const std::string& v) override { state_.set(&R::halftoneImages, v); }
  void setHalftoneForText(const std::string& v) override { state_.set(&R::halftoneText, v); }
  void setHalftoneForGraphics(const std::string& v) override {
    state_.set(&R::halftoneGraphics, v);
  }
  void setHalftoneForGraphicsAndImages(const std::string& v) override {
    state_.set(&R::halftoneGraphicsAndImages, v);
  }
  void setOverruleRGB(vendaro::OverruleEmbeddedProfileIntent v) override {
    state_.set(&R::overruleRgb, v);
  }
  void setOverruleCMYK(vendaro::OverruleEmbeddedProfileIntent v) override {
    state_.set(&R::overruleCmyk, v);
  }
  void setPdfOutputIntent(bool v) override { state_.set(&R::pdfOutputIntent, v); }
  void setColorMappingGroup(const std::string& v) override { state_.set(&R::colorMappingGroup, v); }

 private:
  Guarded<Rendering> state_;
};

// Maps names to shared modes. A mode does not know its own name, so a rename changes only the map
// and leaves the mode untouched.
class ColorModes : public tincta::IColorModes {
 public:
  ColorModes() {
    // Each built-in mode starts from the initial values in Rendering. Standard changes nothing but
    // the description, so it keeps the relative colorimetric intent for device CMYK, while the
    // proof mode switches to absolute colorimetric.
    Rendering standard;
    standard.description = "Balanced settings for mixed office and marketing documents";
    Rendering photo;
    photo.description = "Photographs: perceptual rendering, fine halftone for everything";
    photo.deviceRgbProfile = "Adobe RGB (1998)";
    photo.halftoneGraphics = "Photo";
    photo.halftoneGraphicsAndImages = "Photo";
    photo.blackpointCompensation = vendaro::BLACKPOINTCOMPENSATION_AUTOMATIC;
    Rendering proof;
    proof.description = "Contract proof simulating offset on coated paper";
    proof.deviceCmykIntent = vendaro::RENDERINGINTENT_ABSOLUTE_COLORIMETRIC;
    proof.overruleCmyk = vendaro::OVERRULEEMBEDDEDPROFILEINTENT_PROFILE_AND_INTENT;
    proof.spotcolorMatching = true;
    // The same text as the group name that MakeColorMappings seeds. The link is by name alone, so
    // a change to one string needs the same change to the other.
    proof.colorMappingGroup = "Brand colours";
    Rendering gray;
    gray.description = "Everything in black and white";
    gray.blackAndWhite = true;
    gray.forceBlackOverprint = vendaro::FORCEBLACKOVERPRINT_TEXT_AND_GRAPHICS;

    modes_.with([&](Modes& modes) {
      modes.emplace("Standard", std::make_shared<ColorMode>(standard));
      modes.emplace("Photo", std::make_shared<ColorMode>(photo));
      modes.emplace("Proof FOGRA39", std::make_shared<ColorMode>(proof));
      modes.emplace("Grayscale", std::make_shared<ColorMode>(gray));
    });
  }

  tincta::NameList getNames() override { return find(""); }

  // Names come out in std::map key order, not in the order they were added. If all four built-in
  // modes match, the list is Grayscale, Photo, Proof FOGRA39, Standard.
  tincta::NameList find(const std::string& pattern) override {
    return modes_.with([&](Modes& modes) {
      tincta::NameList names;
      for (const auto& entry : modes) {
        if (MatchesPattern(pattern, entry.first)) names.push_back(entry.first);
      }
      return names;
    });
  }

  bool contains(const std::string& name) override {
    return modes_.with([&](Modes& modes) { return modes.count(name) > 0; });
  }

  // The wire cannot carry an empty reference: an unknown name answers a mode of no collection.
  std::shared_ptr<tincta::IColorMode> get(const std::string& name) override {
    return modes_.with([&](Modes& modes) -> std::shared_ptr<tincta::IColorMode> {
      auto found = modes.find(name);
      // A known name yields the stored object itself, so settings changed through it show up for
      // every holder, and it stays alive for them after remove. All unknown names share the one
      // detached_ mode; ask contains to tell the cases apart.
      return found == modes.end() ? detached_ : found->second;
    });
  }

  bool add(const std::string& name, const std::string& description,
           const std::string& cmSet) override {
    if (name.empty()) return false;
    Rendering state;
    state.description = description;
    bool added = modes_.with([&](Modes& modes) {
      // emplace leaves an existing entry alone and gives false in second, so adding a taken name
      // fails without resetting that mode's settings.
      return modes.emplace(name, std::make_shared<ColorMode>(std::move(state))).second;
    });
    if (added)
      Log("colour mode '" + ClientText(name) + "' added (CM set '" + ClientText(cmSet) + "')");
    return added;
  }

  bool remove(const std::string& name) override {
    bool removed = modes_.with([&](Modes& modes) { return modes.erase(name) > 0; });
    if (removed) Log("colour mode '" + ClientText(name) + "' removed");
    return removed;
  }

  bool rename(const std::string& name, const std::string& newName) override {
    bool renamed = modes_.with([&](Modes& modes) {
      auto found = modes.find(name);
      // All refusals come before the map is touched. Renaming a mode to its present name is one of
      // them, since that name is already in the map: Photo to Photo returns false.
      if (newName.empty() || found == modes.end() || modes.count(newName) > 0) return false;
      // Take hold of the mode before erase, which invalidates found. The same object goes back
      // under the new key, so references that clients already have still reach it.
      auto mode = found->second;
      modes.erase(found);
      modes.emplace(newName, std::move(mode));
      return true;
    });
    if (renamed)
      Log("colour mode '" + ClientText(name) + "' renamed to '" + ClientText(newName) + "'");
    return renamed;
  }

 private:
  using Modes = std::map<std::string, std::shared_ptr<ColorMode>>;
  Guarded<Modes> modes_;
  // Never put into modes_, so no listing shows it, and setters called on it change no named mode.
  std::shared_ptr<ColorMode> detached_ = std::make_shared<ColorMode>(Rendering());
};

struct Defaults {
  Rendering rendering;
  std::string defaultCMSet = "Coated FOGRA39";
  std::string defaultColorMode = "Standard";
  bool imageSmoothing = true;
  vendaro::ImageMoireReduction moireReduction = vendaro::IMAGEMOIREREDUCTION_LOW;
  tincta::MaximumCoveragePriority coveragePriority = tincta::MAXIMUMCOVERAGEPRIORITY_COLOR;
};

// Answers the defaults and lets clients change one of them, the default CM set. Changes of that
// name pass through changeDefault, which alone writes it, logs it and calls the listeners.
class ColorDefaults : public tincta::IColorDefaults {
 public:
  explicit ColorDefaults(std::shared_ptr<tincta::ICMSets> cmSets) : cmSets_(std::move(cmSets)) {}

  // Reads a field of the Rendering nested in Defaults. state_.get serves the direct members of
  // Defaults, but a member pointer cannot name a field one level deeper, hence this second way.
  // The lambda returns by value, so the caller gets a copy and no reference into the guarded
  // state.
  template <typename T>
  T rendering(T Rendering::*field) {
    return state_.with([&](Defaults& d) { return d.rendering.*field; });
  }

  std::string getDeviceRGBProfile() override { return rendering(&Rendering::deviceRgbProfile); }
  vendaro::RenderingIntent getDeviceRGBIntent() override {
    return rendering(&Rendering::deviceRgbIntent);
  }
  std::string getDeviceCMYKProfile() override { return rendering(&Rendering::deviceCmykProfile); }
  vendaro::RenderingIntent getDeviceCMYKIntent() override {
    return rendering(&Rendering::deviceCmykIntent);
  }
  bool getBlackAndWhite() override { return rendering(&Rendering::blackAndWhite); }
  bool getBlackPreservation() override { return rendering(&Rendering::blackPreservation); }
  bool getCMYKSaturationIntentICCComplient() override {
    return rendering(&Rendering::saturationIccCompliant);
  }
  bool getImageSmoothing() override { return state_.get(&Defaults::imageSmoothing); }
  vendaro::ImageMoireReduction getImageMoireReduction() override {
    return state_.get(&Defaults::moireReduction);
  }
  bool getPDFOverprint() override { return rendering(&Rendering::pdfOverprint); }
  bool getSpotcolorMatching() override { return rendering(&Rendering::spotcolorMatching); }
  std::string getDefaultCMSet() override { return state_.get(&Defaults::defaultCMSet); }
  std::string getDefaultColorMode() override { return state_.get(&Defaults::defaultColorMode); }
  bool getPdfOutputIntent() override { return rendering(&Rendering::pdfOutputIntent); }
  vendaro::OverruleEmbeddedProfileIntent getOverruleRGB() override {
    return rendering(&Rendering::overruleRgb);
  }
  vendaro::OverruleEmbeddedProfileIntent getOverruleCMYK() override {
    return rendering(&Rendering::overruleCmyk);
  }
  std::string getHalftoneForImages() override { return rendering(&Rendering::halftoneImages); }
  std::string getHalftoneForText() override { return rendering(&Rendering::halftoneText); }
  std::string getHalftoneForGraphics() override { return rendering(&Rendering::halftoneGraphics); }
  std::string getHalftoneForGraphicsAndImages() override {
    return rendering(&Rendering::halftoneGraphicsAndImages);
  }
  tincta::MaximumCoveragePriority getMaximumCoveragePriority() override {
    return state_.get(&Defaults::coveragePriority);
  }
  vendaro::ForceBlackOverprint getForceBlackOverprint() override {
    return rendering(&Rendering::forceBlackOverprint);
  }
  vendaro::BlackpointCompensation getBlackpointCompensationType() override {
    return rendering(&Rendering::blackpointCompensation);
  }

  // Only CM sets that exist can become the default.
  void setDefaultCMSet(const std::string& name) override {
    // With no CM set collection, any name is accepted. The question is asked before state_.with is
    // entered, so the other object is not called from inside it.
    if (cmSets_ && !cmSets_->contains(name)) {
      Log("default CM set not changed: no CM set '" + ClientText(name) + "'");
      return;
    }
    // A client's choice replaces whatever is current, so the condition accepts everything.
    // Choosing the present default again still ends without a log line or a notification.
    changeDefault(name, [](const std::string&) { return true; });
  }

  void cmSetRenamed(const std::string& oldName, const std::string& newName) {
    // Acts only if the renamed set is the default. With Coated FOGRA39 as default, renaming that
    // set to Offset makes the default Offset; renaming another set changes nothing.
    changeDefault(newName, [&](const std::string& current) { return current == oldName; });
  }

  // The first CM set left takes over from a removed default.
  void cmSetRemoved(const std::string& name) {
    // A quick way out for sets that are not the default. The deciding test is the condition passed
    // below, because the default may change before changeDefault is reached.
    if (getDefaultCMSet() != name || !cmSets_) return;
    // Relies on getNames no longer listing the removed set: if it still came first, next would
    // equal the current default and changeDefault would do nothing.
    tincta::NameList left = cmSets_->getNames();
    // Calling front on an empty list is undefined, so removal of the last set is caught here and
    // leaves an empty default name.
    std::string next = left.empty() ? std::string() : left.front();
    changeDefault(next, [&](const std::string& current) { return current == name; });
  }

  void subscribe(std::shared_ptr<tincta::IColorDefaultsListener> listener) override {
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IColorDefaultsListener> listener) override {
    listeners_.remove(listener);
  }

 private:
  // Sets the default CM set to name if condition accepts the current one. The condition runs in
  // the same state_.with call as the write, so test and change form one step. An unchanged name
  // counts as no change.
  template <typename Condition>
  void changeDefault(const std::string& name, Condition condition) {
    bool changed = state_.with([&](Defaults& d) {
      if (d.defaultCMSet == name || !condition(d.defaultCMSet)) return false;
      d.defaultCMSet = name;
      return true;
    });
    if (!changed) return;
    Log("default CM set is now '" + ClientText(name) + "'");
    // The callback carries no values, so a listener has to read the getters to learn what is new.
    // It is called after state_.with has returned and the new name is in place.
    listeners_.notify([](tincta::IColorDefaultsListener& l) { l.notifyColorDefaultsChanged(); });
  }

  const std::shared_ptr<tincta::ICMSets> cmSets_;
  Guarded<Defaults> state_;
  ListenerSet<tincta::IColorDefaultsListener> listeners_;
};

// Keeps the defaults pointing at the same CM set across renames; holds them weakly, as the
// defaults hold the CM sets.
class DefaultsFollower : public tincta::ICMSetsListener {
 public:
  explicit DefaultsFollower(std::weak_ptr<ColorDefaults> defaults)
      : defaults_(std::move(defaults)) {}

  void notifyCMSetRenamed(const std::string& oldName, const std::string& newName) override {
    // lock keeps the defaults alive for the length of the call; if they are already gone it yields
    // null and the event is dropped.
    if (auto defaults = defaults_.lock()) defaults->cmSetRenamed(oldName, newName);
  }
  void notifyCMSetRemoved(const std::string& name) override {
    if (auto defaults = defaults_.lock()) defaults->cmSetRemoved(name);
  }

 private:
  std::weak_ptr<ColorDefaults> defaults_;
};

}  // namespace

std::shared_ptr<tincta::IColorModes> MakeColorModes() { return std::make_shared<ColorModes>(); }

std::shared_ptr<tincta::IColorDefaults> MakeColorDefaults(std::shared_ptr<tincta::ICMSets> cmSets) {
  auto defaults = std::make_shared<ColorDefaults>(cmSets);
  // Subscribing comes after the defaults are built, since the follower needs a weak pointer to a
  // living object. With no CM sets there is nothing to follow.
  if (cmSets) cmSets->subscribeListener(std::make_shared<DefaultsFollower>(defaults));
  return defaults;
}

}  // namespace demo
