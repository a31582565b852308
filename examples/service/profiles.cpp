// Input and output colour profiles.
#include <algorithm>

#include "colour.h"
#include "service.h"

namespace demo {

namespace {

// Holds the input and the output profiles, each kind in a Profiles collection that its Make
// function fills with factory profiles, and converts colours between Lab and device values. The
// collections store shared pointers: get hands out the stored profile itself, so edits through it
// take effect at once, while getCopy and parse hand out separate profiles that come in through add
// or update. Removal asks a callback from the caller whether the profile is in use. Listeners are
// told once the list or the profile has changed.
const char* const kProfileDirectory = "/opt/colour/profiles/";

// The class decides which half counts: an input profile uses input, an output profile uses output,
// and the other half keeps its default. A default state is an unnamed input profile that is not
// factory-installed.
struct ProfileState {
  bool factoryInstalled = false;
  tincta::ProfileClass profileClass = tincta::PROFILECLASS_INPUT;
  tincta::InputProfile input;
  tincta::OutputProfile output;
  std::string name;
  std::string description;
};

class Profile : public tincta::IProfile {
 public:
  explicit Profile(ProfileState state) : state_(std::move(state)) {}

  // Takes all fields in one access, so a copy is not put together from separate reads.
  ProfileState snapshot() { return state_.snapshot(); }
  // Replaces the content, name and flags included, while the object stays the same. Clients that
  // hold a reference from get therefore see the new values.
  void assign(ProfileState state) {
    state_.with([&](ProfileState& s) { s = std::move(state); });
  }

  bool isFactoryInstalled() override { return state_.get(&ProfileState::factoryInstalled); }
  tincta::ProfileClass getProfileClass() override {
    return state_.get(&ProfileState::profileClass);
  }

  tincta::InputProfile getInputProfile() override { return state_.get(&ProfileState::input); }
  bool setInputProfile(const tincta::InputProfile& profile) override {
    return state_.with([&](ProfileState& s) {
      // The class is fixed when the state is built, and the setter of the other class refuses
      // without changing anything.
      if (s.profileClass != tincta::PROFILECLASS_INPUT) return false;
      s.input = profile;
      return true;
    });
  }

  tincta::OutputProfile getOutputProfile() override { return state_.get(&ProfileState::output); }
  bool setOutputProfile(const tincta::OutputProfile& profile) override {
    return state_.with([&](ProfileState& s) {
      if (s.profileClass != tincta::PROFILECLASS_OUTPUT) return false;
      s.output = profile;
      return true;
    });
  }

  std::string getName() override { return state_.get(&ProfileState::name); }
  void setName(const std::string& name) override { state_.set(&ProfileState::name, name); }
  std::string getDescription() override { return state_.get(&ProfileState::description); }
  void setDescription(const std::string& description) override {
    state_.set(&ProfileState::description, description);
  }

  // RGB profiles give three channels 0..255, all others CMYK percentages.
  tincta::DeviceColor calculateDeviceColor(const tincta::Lab& lab,
                                           vendaro::RenderingIntent) override {
    // The rendering intent plays no part in the result. The channel order and the number of values
    // match what calculateLab expects, so a result can be passed back to it.
    if (deviceIsRgb()) {
      tincta::RgbColor rgb = LabToRgb(lab);
      return tincta::DeviceColor{rgb.getRed(), rgb.getGreen(), rgb.getBlue()};
    }
    tincta::CMYKType cmyk = LabToCmyk(lab);
    return tincta::DeviceColor{cmyk.getC(), cmyk.getM(), cmyk.getY(), cmyk.getK()};
  }

  // Gives one colour per Lab value in the same order, and an empty list for an empty one. The
  // intent passed on is only there to fill the parameter.
  tincta::DeviceColorList calculateDeviceColors(const tincta::LabList& labs) override {
    tincta::DeviceColorList colors;
    for (const tincta::Lab& lab : labs) {
      colors.push_back(calculateDeviceColor(lab, vendaro::RENDERINGINTENT_PERCEPTUAL));
    }
    return colors;
  }

  tincta::Lab calculateLab(const tincta::DeviceColor& color, vendaro::RenderingIntent) override {
    // The number of values decides, not the type of this profile: three are read as RGB, four as
    // CMYK. With any other number, none included, the answer is a default Lab.
    if (color.size() == 3) return RgbToLab(color[0], color[1], color[2]);
    if (color.size() == 4) return CmykToLab(color[0], color[1], color[2], color[3]);
    return tincta::Lab();
  }

 private:
  // True only for an input profile whose description says RGB. Output profiles count as CMYK
  // whatever their state holds.
  bool deviceIsRgb() {
    return state_.with([](ProfileState& s) {
      if (s.profileClass == tincta::PROFILECLASS_INPUT) {
        return s.input.getNormalInputProfile().getProfileType() == tincta::PROFILETYPE_RGB;
      }
      return false;
    });
  }

  Guarded<ProfileState> state_;
};

// One class for both kinds of collection; class_ says which kind an object is and which profiles
// it takes in. Names are unique among the profiles that add lets in, per collection: "ISO Coated
// v2" is seeded in both.
class Profiles : public tincta::IProfiles {
 public:
  Profiles(tincta::ProfileClass profileClass, std::function<bool(const std::string&)> inUse)
      : class_(profileClass), inUse_(std::move(inUse)) {}

  // Puts a profile in without the checks, the log line and the notification of add. Meant for
  // filling the collection before anyone else holds it.
  void seed(std::shared_ptr<Profile> profile) {
    profiles_.with([&](List& list) { list.push_back(std::move(profile)); });
  }

  tincta::NameList getNames() override { return find(""); }

  tincta::NameList find(const std::string& pattern) override {
    return profiles_.with([&](List& list) {
      tincta::NameList names;
      for (const auto& profile : list) {
        // Reads the profile's guarded state while inside that of the list. lookup, add and remove
        // nest in the same order, and Profile does not call back into a collection; keep it so, as
        // the opposite nesting could make two threads wait for each other.
        std::string name = profile->getName();
        if (MatchesPattern(pattern, name)) names.push_back(name);
      }
      return names;
    });
  }

  // Compares the exact name; patterns work in find only.
  bool contains(const std::string& name) override { return lookup(name) != nullptr; }

  // The wire cannot carry an empty reference: a miss answers false and a profile that belongs
  // to no collection.
  bool get(const std::string& name, std::shared_ptr<tincta::IProfile>& profile) override {
    std::shared_ptr<Profile> found = lookup(name);
    profile = found ? found : detached_;
    return found != nullptr;
  }

  bool getCopy(const std::string& name, std::shared_ptr<tincta::IProfile>& profile) override {
    std::shared_ptr<Profile> found = lookup(name);
    // Set before the first return, so that the out parameter holds a profile on a miss as well.
    profile = detached_;
    if (!found) return false;
    ProfileState state = found->snapshot();
    // A copy of a factory profile becomes an ordinary one that can be removed once added. It keeps
    // its name, so add refuses it until setName gives it a new one.
    state.factoryInstalled = false;
    profile = std::make_shared<Profile>(std::move(state));
    return true;
  }

  // The file itself is not read: the demo takes the path's word for what it holds.
  bool parse(const std::string& path, const std::string& name, const std::string& description,
             std::shared_ptr<tincta::IProfile>& profile) override {
    profile = detached_;
    std::string extension = Extension(path);
    // The comparison is with lower-case extensions. On a refusal the caller keeps the detached
    // profile set above.
    if (extension != "icc" && extension != "icm") return false;
    ProfileState state;
    state.profileClass = class_;
    state.name = name.empty() ? Stem(path) : name;
    state.description = description;
    if (class_ == tincta::PROFILECLASS_INPUT) {
      // The type follows from the name, case included: "Camera RGB" becomes an RGB profile,
      // "Camera rgb" a CMYK one. A name given by the caller counts here, not the name of the file.
      bool rgb = state.name.find("RGB") != std::string::npos;
      state.input.setNormalInputProfile(tincta::ProfileDescription(
          path, state.name, rgb ? tincta::PROFILETYPE_RGB : tincta::PROFILETYPE_CMYK));
    } else {
      state.output.setNormalOutputProfile(
          tincta::ProfileDescription(path, state.name, tincta::PROFILETYPE_CMYK));
    }
    // The new profile is not in the collection yet; add puts it there.
    profile = std::make_shared<Profile>(std::move(state));
    return true;
  }

  bool add(std::shared_ptr<tincta::IProfile> profile) override {
    // Takes only objects of this file's Profile class, as update and the list work with its
    // members. A null reference ends in the same refusal.
    auto own = std::dynamic_pointer_cast<Profile>(profile);
    if (!own || own->getProfileClass() != class_) return false;
    std::string name = own->getName();
    if (name.empty()) return false;
    bool added = profiles_.with([&](List& list) {
      for (const auto& p : list) {
        // Refuses the same object a second time, even if it was renamed since, and any other
        // profile under a name already taken.
        if (p == own || p->getName() == name) return false;
      }
      // Stores the object itself, so the caller's reference goes on editing the profile in the
      // collection.
      list.push_back(own);
      return true;
    });
    if (!added) return false;
    Log(kind() + " profile '" + ClientText(name) + "' added");
    // Runs after the with call, so a listener may call the collection and finds the new profile in
    // it.
    listeners_.notify([&](tincta::IProfilesListener& l) { l.profilesAdded({own}); });
    return true;
  }

  bool remove(const std::string& name) override {
    // Asked before the list is entered, because the callback goes off into other collections. An
    // empty std::function would throw when called, hence the test first.
    if (inUse_ && inUse_(name)) return false;
    // The return type is spelled out because the lambda returns a shared_ptr in one place and
    // nullptr in another, which cannot be deduced.
    std::shared_ptr<Profile> removed = profiles_.with([&](List& list) -> std::shared_ptr<Profile> {
      for (auto it = list.begin(); it != list.end(); ++it) {
        // A factory profile is passed over as if absent, so the caller gets the same false as for
        // an unknown name.
        if ((*it)->getName() == name && !(*it)->isFactoryInstalled()) {
          // Copied before the erase, which destroys the list's own pointer; the listeners still
          // need the profile.
          auto profile = *it;
          list.erase(it);
          return profile;
        }
      }
      return nullptr;
    });
    if (!removed) return false;
    Log(kind() + " profile '" + ClientText(name) + "' removed");
    listeners_.notify([&](tincta::IProfilesListener& l) { l.profilesRemoved({removed}); });
    return true;
  }

  // Takes over what a copy (getCopy, parse) holds into the stored profile of the same name.
  bool update(std::shared_ptr<tincta::IProfile> profile) override {
    auto own = std::dynamic_pointer_cast<Profile>(profile);
    if (!own) return false;
    // The name is the only link between a copy and its original, so a copy that was renamed no
    // longer finds it.
    std::shared_ptr<Profile> stored = lookup(own->getName());
    if (!stored) return false;
    // When the client passes the stored profile itself, its edits are already in place. Nothing is
    // copied then, and the call serves to log and to tell the listeners.
    if (stored != own) {
      // A copy cannot overwrite a factory profile, even though getCopy cleared the flag in the
      // copy.
      if (stored->isFactoryInstalled()) return false;
      ProfileState state = own->snapshot();
      if (state.profileClass != class_) return false;
      state.factoryInstalled = false;
      stored->assign(std::move(state));
    }
    Log(kind() + " profile '" + ClientText(stored->getName()) + "' updated");
    listeners_.notify([&](tincta::IProfilesListener& l) { l.profilesChanged({stored}); });
    return true;
  }

  bool isInUse(const std::string& name) override { return inUse_ && inUse_(name); }

  void subscribe(std::shared_ptr<tincta::IProfilesListener> listener) override {
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IProfilesListener> listener) override {
    listeners_.remove(listener);
  }

 private:
  using List = std::vector<std::shared_ptr<Profile>>;

  std::string kind() const { return class_ == tincta::PROFILECLASS_INPUT ? "input" : "output"; }

  // Returns the first profile with the name, or null. The shared pointer keeps the profile alive
  // for the caller even if it is removed from the list meanwhile.
  std::shared_ptr<Profile> lookup(const std::string& name) {
    return profiles_.with([&](List& list) -> std::shared_ptr<Profile> {
      for (const auto& profile : list) {
        if (profile->getName() == name) return profile;
      }
      return nullptr;
    });
  }

  const tincta::ProfileClass class_;
  const std::function<bool(const std::string&)> inUse_;
  Guarded<List> profiles_;
  ListenerSet<tincta::IProfilesListener> listeners_;
  // Built from a default state, so it is an unnamed input profile in the output collection as
  // well.
  std::shared_ptr<Profile> detached_ = std::make_shared<Profile>(ProfileState());
};

std::shared_ptr<Profile> InputProfile(const std::string& name, tincta::ProfileType type,
                                      const std::string& file, const std::string& description) {
  ProfileState state;
  // This flag is what makes remove and an update from a copy refuse the seeded profiles.
  state.factoryInstalled = true;
  state.profileClass = tincta::PROFILECLASS_INPUT;
  state.name = name;
  state.description = description;
  // The folder constant ends in a slash, so the file name is simply appended: "sRGB.icc" becomes
  // "/opt/colour/profiles/sRGB.icc".
  state.input.setNormalInputProfile(
      tincta::ProfileDescription(kProfileDirectory + file, name, type));
  return std::make_shared<Profile>(std::move(state));
}

// Counterpart for output profiles. They take no type, because each is described as CMYK, which
// agrees with deviceIsRgb.
std::shared_ptr<Profile> OutputProfile(const std::string& name, const std::string& file,
                                       const std::string& description, bool g7) {
  ProfileState state;
  state.factoryInstalled = true;
  state.profileClass = tincta::PROFILECLASS_OUTPUT;
  state.name = name;
  state.description = description;
  state.output.setNormalOutputProfile(
      tincta::ProfileDescription(kProfileDirectory + file, name, tincta::PROFILETYPE_CMYK));
  state.output.setPaperSimulation(false);
  state.output.setIsG7(g7);
  return std::make_shared<Profile>(std::move(state));
}

}  // namespace

std::shared_ptr<tincta::IProfiles> MakeInputProfiles(
    std::function<bool(const std::string&)> inUse) {
  auto profiles = std::make_shared<Profiles>(tincta::PROFILECLASS_INPUT, std::move(inUse));
  profiles->seed(InputProfile("sRGB IEC61966-2.1", tincta::PROFILETYPE_RGB, "sRGB.icc",
                              "Standard RGB for office documents and the web"));
  profiles->seed(InputProfile("Adobe RGB (1998)", tincta::PROFILETYPE_RGB, "AdobeRGB1998.icc",
                              "Wide-gamut RGB from photo workflows"));
  profiles->seed(InputProfile("ISO Coated v2", tincta::PROFILETYPE_CMYK, "ISOcoated_v2.icc",
                              "CMYK data prepared for offset on coated paper"));
  return profiles;
}

std::shared_ptr<tincta::IProfiles> MakeOutputProfiles(
    std::function<bool(const std::string&)> inUse) {
  auto profiles = std::make_shared<Profiles>(tincta::PROFILECLASS_OUTPUT, std::move(inUse));
  profiles->seed(OutputProfile("ISO Coated v2", "out_ISOcoated_v2.icc",
                               "Printer on coated gloss, FOGRA39 characterisation", false));
  // The only seeded output profile marked as G7.
  profiles->seed(OutputProfile("GRACoL2013 CRPC6", "out_GRACoL2013.icc",
                               "Printer on coated stock, G7 calibrated", true));
  profiles->seed(OutputProfile("PSO Uncoated v3", "out_PSOuncoated_v3.icc",
                               "Printer on uncoated offset paper", false));
  profiles->seed(OutputProfile("PSO Uncoated v3 (photo)", "out_PSOuncoated_v3_photo.icc",
                               "Uncoated paper, tuned for the photo halftone", false));
  return profiles;
}

}  // namespace demo
