// Spot colours, kept in libraries: the factory library, the custom one that new colours go to,
// and any that are imported.
#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>

#include "colour.h"
#include "service.h"

namespace demo {

namespace {

// Libraries and colours point back to the object that keeps the shelves, whose class is only
// complete further down. Their members that call into it are therefore defined after it.
class Spotcolors;
class SpotcolorLibrary;

struct LibraryState {
  std::string name;
  std::string description;
  tincta::SpotcolorLibraryType type = tincta::SPOTCOLORLIBRARYTYPE_CUSTOM;
};

// A library holds only its name, description and type; its colours sit beside it in a Shelf. A
// successful rename has to pass through the owner, which checks for duplicates and tells the
// listeners.
class SpotcolorLibrary : public tincta::ISpotcolorLibrary,
                         public std::enable_shared_from_this<SpotcolorLibrary> {
 public:
  SpotcolorLibrary(LibraryState state, std::weak_ptr<Spotcolors> owner)
      : state_(std::move(state)), owner_(std::move(owner)) {}

  std::string getName() override { return state_.get(&LibraryState::name); }
  bool setName(const std::string& name) override;
  std::string getDescription() override { return state_.get(&LibraryState::description); }
  bool setDescription(const std::string& description) override;
  tincta::SpotcolorLibraryType getLibraryType() override { return state_.get(&LibraryState::type); }

 private:
  // Only the factory type is locked, so imported libraries can be renamed and described just like
  // custom ones.
  bool editable() { return getLibraryType() != tincta::SPOTCOLORLIBRARYTYPE_FACTORY_INSTALLED; }

  Guarded<LibraryState> state_;
  // Weak, because the owner holds its libraries through the shelves; a strong pointer back would
  // form a cycle that is never freed.
  std::weak_ptr<Spotcolors> owner_;
};

// Custom CMYK values are kept per CM set, halftone and tint.
using CmykKey = std::tuple<std::string, std::string, int>;

// The part of a colour that is copied and replaced as a whole. The use count, the stored flag and
// the links to library and owner stay outside it, so taking over another state leaves them alone.
struct SpotcolorState {
  std::string name;
  tincta::Lab lab;
  bool predefined = false;
  bool factoryInstalled = false;
  bool changed = false;
  // Ordered by CM set, then halftone, then tint, which is also the order in which customValues()
  // lists the entries.
  std::map<CmykKey, tincta::CMYKType> custom;
};

// A colour is either stored on a shelf or a detached copy made by getCopy(). Both are of this
// class; stored_ and origin_ tell them apart, and changes to a copy reach the library only through
// Spotcolors::update().
class Spotcolor : public tincta::ISpotcolor {
 public:
  Spotcolor(SpotcolorState state, std::weak_ptr<SpotcolorLibrary> library,
            std::weak_ptr<Spotcolors> owner, std::weak_ptr<Spotcolor> origin = {})
      : state_(std::move(state)),
        library_(std::move(library)),
        owner_(std::move(owner)),
        origin_(std::move(origin)) {}

  SpotcolorState snapshot() { return state_.snapshot(); }
  // Replaces everything, including the predefined and factory flags, so a caller that wants to
  // keep those has to carry them over first, as update() does.
  void assign(SpotcolorState state) {
    state_.with([&](SpotcolorState& s) { s = std::move(state); });
  }
  std::shared_ptr<SpotcolorLibrary> library() { return library_.lock(); }
  // The stored colour that a copy (getCopy) was taken from; empty for stored colours.
  std::shared_ptr<Spotcolor> origin() { return origin_.lock(); }
  // The count belongs to this object: a copy starts at zero even if its origin is in use.
  void countUse(int delta) { uses_ += delta; }
  // Whether the colour sits in a library of the service (not a copy, not removed).
  bool isStored() { return stored_; }
  void setStored(bool stored) { stored_ = stored; }

  tincta::SpotColorData data() {
    // Name, flags, Lab and custom values all come from one snapshot, so they fit together. The
    // CMYK list is left out altogether, rather than sent empty, when there are no custom values.
    SpotcolorState s = snapshot();
    std::optional<tincta::CMYKContextList> cmyk;
    if (!s.custom.empty()) cmyk = customValues(s);
    return tincta::SpotColorData(s.name, s.changed, s.predefined, isInUse(), s.factoryInstalled,
                                 s.lab, LabToRgb(s.lab), std::move(cmyk));
  }

  bool isChanged() override { return state_.get(&SpotcolorState::changed); }
  bool isPredefined() override { return state_.get(&SpotcolorState::predefined); }
  bool isInUse() override { return uses_ > 0; }
  std::string getName() override { return state_.get(&SpotcolorState::name); }
  void setName(const std::string& name) override {
    state_.with([&](SpotcolorState& s) {
      s.name = name;
      s.changed = true;
    });
  }
  tincta::Lab getLab() override { return state_.get(&SpotcolorState::lab); }

  // Without a custom value the CMYK comes from the Lab value, scaled to the tint.
  tincta::CMYKType getCMYK(const std::string& cmSet, const std::string& halftone,
                           int tint) override {
    return state_.with([&](SpotcolorState& s) {
      // The key must match exactly; nothing is interpolated between custom tints. With a custom
      // value at tint 50 only, a request for tint 60 is still derived from Lab.
      auto found = s.custom.find(CmykKey(cmSet, halftone, tint));
      return found != s.custom.end() ? found->second : Tint(LabToCmyk(s.lab), tint);
    });
  }

  bool setCMYK(const std::string& cmSet, const std::string& halftone, int tint,
               const tincta::CMYKType& cmyk) override {
    // The tint and all four inks must lie within 0 to 100, both ends included. A single value such
    // as 101 refuses the call before the state is touched.
    auto percent = [](int v) { return v >= 0 && v <= 100; };
    if (!percent(tint) || !percent(cmyk.getC()) || !percent(cmyk.getM()) || !percent(cmyk.getY()) ||
        !percent(cmyk.getK())) {
      return false;
    }
    state_.with([&](SpotcolorState& s) {
      s.custom[CmykKey(cmSet, halftone, tint)] = cmyk;
      s.changed = true;
    });
    return true;
  }

  bool unsetCMYK(const std::string& cmSet, const std::string& halftone, int tint) override {
    return state_.with([&](SpotcolorState& s) {
      bool erased = s.custom.erase(CmykKey(cmSet, halftone, tint)) > 0;
      // Removing a value that was not there leaves the flag as it was and answers false.
      if (erased) s.changed = true;
      return erased;
    });
  }

  tincta::CMYKContextList getCustomCMYKValues() override {
    return state_.with([](SpotcolorState& s) { return customValues(s); });
  }

  tincta::CMYKContextList getCMYKTints(const std::string& cmSet,
                                       const std::string& halftone) override {
    tincta::CMYKContextList tints;
    // Each step goes through getCMYK(), so one list can mix custom and derived values: with a
    // custom value at 80 only, the other four come from Lab.
    for (int tint : {100, 80, 60, 40, 20}) {
      tints.emplace_back(cmSet, halftone, tint, getCMYK(cmSet, halftone, tint));
    }
    return tints;
  }

  bool isFactoryInstalled() override { return state_.get(&SpotcolorState::factoryInstalled); }

  void notifyChanged() override;

 private:
  // Takes the state as an argument so that it serves both a snapshot, in data(), and the live
  // state inside a with() callback.
  static tincta::CMYKContextList customValues(const SpotcolorState& s) {
    tincta::CMYKContextList list;
    for (const auto& entry : s.custom) {
      list.emplace_back(std::get<0>(entry.first), std::get<1>(entry.first),
                        std::get<2>(entry.first), entry.second);
    }
    return list;
  }

  Guarded<SpotcolorState> state_;
  std::atomic<int> uses_{0};
  // Follows the shelves: set when a colour is put on one, cleared by erase() and removeLibrary().
  // It is read without going through shelves_, hence the atomic.
  std::atomic<bool> stored_{false};
  // Weak, since the shelf owns the library. A removed colour that a client still holds may find
  // its library gone, so library() can answer null and callers check for that.
  std::weak_ptr<SpotcolorLibrary> library_;
  std::weak_ptr<Spotcolors> owner_;
  // Set only by getCopy(). Once the origin is destroyed the link locks to null and update()
  // refuses the copy.
  std::weak_ptr<Spotcolor> origin_;
};

// Keeps the shelves and announces changes to listeners. Methods collect or change what they need
// inside a shelves_ callback and notify after it has returned, so listener code does not run
// within it. References from clients are cast to Spotcolor; null or foreign ones fail the cast and
// are skipped or refused.
class Spotcolors : public tincta::ISpotcolors, public std::enable_shared_from_this<Spotcolors> {
 public:
  // The order of the shelves matters: lookup() answers the first match, and addToCustom() fills
  // the first custom library.
  struct Shelf {
    std::shared_ptr<SpotcolorLibrary> library;
    std::vector<std::shared_ptr<Spotcolor>> colours;
  };
  using Shelves = std::vector<Shelf>;

  void seed();

  void libraryChanged(const std::shared_ptr<tincta::ISpotcolorLibrary>& library) {
    // Callers pass the result of locking a weak pointer, which is null once the library is gone.
    if (!library) return;
    listeners_.notify([&](tincta::ISpotcolorLibraryListener& l) { l.libraryChanged(library); });
  }

  bool libraryNameTaken(const std::string& name) {
    return shelves_.with([&](Shelves& shelves) { return findShelf(shelves, name) != nullptr; });
  }

  void resetSpotcolors(const tincta::SpotcolorList& spotcolors) override {
    std::vector<std::shared_ptr<tincta::ISpotcolorLibrary>> touched;
    for (const auto& reference : spotcolors) {
      auto colour = std::dynamic_pointer_cast<Spotcolor>(reference);
      // Foreign references, removed colours and copies are passed over silently.
      if (!colour || !stored(colour)) continue;
      reset(*colour);
      auto library = colour->library();
      // Each library is listed once, so resetting three colours of one library sends a single
      // notification after all three are done.
      if (library && std::find(touched.begin(), touched.end(), library) == touched.end()) {
        touched.push_back(library);
      }
    }
    for (const auto& library : touched) libraryChanged(library);
  }

  bool resetLibrary(std::shared_ptr<tincta::ISpotcolorLibrary> library) override {
    std::vector<std::shared_ptr<Spotcolor>> colours;
    // The colours are copied out under the callback and reset after it. A null or unknown library
    // finds no shelf and answers false.
    bool known = shelves_.with([&](Shelves& shelves) {
      Shelf* shelf = findShelf(shelves, library);
      if (shelf) colours = shelf->colours;
      return shelf != nullptr;
    });
    if (!known) return false;
    for (const auto& colour : colours) reset(*colour);
    libraryChanged(library);
    return true;
  }

  // Nothing is written: the demo answers where an export would go.
  bool exportLibrary(std::shared_ptr<tincta::ISpotcolorLibrary> library,
                     std::string& path) override {
    // Cleared first, so a refused export does not leave the caller's old text behind.
    path.clear();
    if (!known(library)) return false;
    path = "/opt/colour/exports/" + library->getName() + ".xml";
    return true;
  }

  // The file is not read; the library is imported under the file's name, with no colours.
  bool parseLibrary(const std::string& path,
                    std::shared_ptr<tincta::ISpotcolorLibrary>& library) override {
    // Set before the checks, so that each way of failing still hands back a non-null library.
    library = detachedLibrary_;
    if (Extension(path) != "xml" && Extension(path) != "csv") return false;
    // For "/in/House.CSV" the extension compares as "csv" and the library is called "House". If a
    // library of that name exists, addShelf() answers null and the import fails.
    auto added =
        addShelf({Stem(path), "Imported from " + path, tincta::SPOTCOLORLIBRARYTYPE_IMPORTED});
    if (!added) return false;
    library = added;
    return true;
  }

  bool addLibrary(const std::string& name,
                  std::shared_ptr<tincta::ISpotcolorLibrary>& library) override {
    library = detachedLibrary_;
    if (name.empty()) return false;
    auto added = addShelf({name, "", tincta::SPOTCOLORLIBRARYTYPE_CUSTOM});
    if (!added) return false;
    library = added;
    return true;
  }

  tincta::SpotcolorsRemoveResult removeLibrary(
      std::shared_ptr<tincta::ISpotcolorLibrary> library) override {
    if (!library) return tincta::SPOTCOLORSREMOVERESULT_FAILURE;
    // The type alone is not enough: a factory library that is not on a shelf here gets the plain
    // failure instead.
    if (library->getLibraryType() == tincta::SPOTCOLORLIBRARYTYPE_FACTORY_INSTALLED &&
        known(library)) {
      return tincta::SPOTCOLORSREMOVERESULT_FAILURE_PREDEFINED;
    }
    auto result = shelves_.with([&](Shelves& shelves) {
      for (auto it = shelves.begin(); it != shelves.end(); ++it) {
        if (it->library.get() != library.get()) continue;
        // All colours are checked before any is touched, so one colour in use leaves the whole
        // library as it was.
        for (const auto& colour : it->colours) {
          if (colour->isInUse()) return tincta::SPOTCOLORSREMOVERESULT_FAILURE_IN_USE_COLOR_MAPPING;
        }
        // Clients may still hold these colours; clearing the flag makes update() and
        // IsStoredSpotcolor() refuse them from now on.
        for (const auto& colour : it->colours) colour->setStored(false);
        // Erasing invalidates the iterator, so the callback returns at once instead of going on
        // with the loop.
        shelves.erase(it);
        return tincta::SPOTCOLORSREMOVERESULT_SUCCESS;
      }
      return tincta::SPOTCOLORSREMOVERESULT_FAILURE;
    });
    if (result == tincta::SPOTCOLORSREMOVERESULT_SUCCESS) {
      Log("spot-colour library '" + ClientText(library->getName()) + "' removed");
      listeners_.notify([&](tincta::ISpotcolorLibraryListener& l) { l.libraryRemoved(library); });
    }
    return result;
  }

  tincta::NameList getNames(const std::string& libraryName) override {
    tincta::NameList names;
    for (const auto& colour : colours(libraryName)) names.push_back(colour->getName());
    return names;
  }

  tincta::SpotColorDataList getSpotColorData(const std::string& libraryName) override {
    tincta::SpotColorDataList data;
    for (const auto& colour : colours(libraryName)) data.push_back(colour->data());
    return data;
  }

  // A limit of zero or less means no limit.
  tincta::SpotcolorList find(const std::string& pattern, const std::string& libraryName, int offset,
                             int limit) override {
    tincta::SpotcolorList found;
    int skipped = 0;
    for (const auto& colour : colours(libraryName)) {
      if (!MatchesPattern(pattern, colour->getName())) continue;
      // Only matches count towards the offset. With seven matches, offset 2 and limit 3, the first
      // two are skipped, the third to fifth are returned and the sixth ends the loop.
      if (skipped++ < offset) continue;
      if (limit > 0 && static_cast<int>(found.size()) >= limit) break;
      found.push_back(colour);
    }
    return found;
  }

  bool contains(const std::string& name) override { return lookup("", name) != nullptr; }

  // The wire cannot carry an empty reference: a miss answers false and a colour of no library.
  bool get(const std::string& name, std::shared_ptr<tincta::ISpotcolor>& spotcolor) override {
    return getFromLibrary("", name, spotcolor);
  }

  bool getFromLibrary(const std::string& libraryName, const std::string& name,
                      std::shared_ptr<tincta::ISpotcolor>& spotcolor) override {
    auto found = lookup(libraryName, name);
    spotcolor = found ? found : detachedColour_;
    return found != nullptr;
  }

  // Either a stored colour that was changed in place, or a copy whose changes are taken over
  // by the colour it was copied from.
  bool update(std::shared_ptr<tincta::ISpotcolor> spotcolor) override {
    auto colour = std::dynamic_pointer_cast<Spotcolor>(spotcolor);
    if (!colour) return false;
    // A copy is never stored itself, so it leads to its origin. The placeholder handed out on a
    // miss has no origin and is refused on the next line.
    std::shared_ptr<Spotcolor> target = stored(colour) ? colour : colour->origin();
    if (!target || !stored(target)) return false;
    if (target != colour) {
      SpotcolorState state = colour->snapshot();
      SpotcolorState before = target->snapshot();
      // Name, Lab and custom values come from the copy, but these two flags stay those of the
      // stored colour, so an update cannot change whether it may be removed.
      state.predefined = before.predefined;
      state.factoryInstalled = before.factoryInstalled;
      state.changed = true;
      target->assign(std::move(state));
    }
    Log("spot colour '" + ClientText(target->getName()) + "' updated");
    libraryChanged(target->library());
    return true;
  }

  bool getCopy(const std::string& libraryName, const std::string& name,
               std::shared_ptr<tincta::ISpotcolor>& spotcolor) override {
    spotcolor = detachedColour_;
    auto found = lookup(libraryName, name);
    if (!found) return false;
    // The copy gets the found colour as its origin and is not marked as stored, so editing it
    // leaves the library untouched until update() is called.
    spotcolor =
        std::make_shared<Spotcolor>(found->snapshot(), found->library(), weak_from_this(), found);
    return true;
  }

  // New colours go to the first custom library.
  bool add(const std::string& name, const tincta::Lab& lab) override {
    // Names are checked across all libraries, not just the custom one, because get() and copy()
    // look colours up by name alone.
    if (name.empty() || contains(name)) return false;
    SpotcolorState state;
    state.name = name;
    state.lab = lab;
    auto library = addToCustom(std::move(state));
    if (!library) return false;
    Log("spot colour '" + ClientText(name) + "' added to '" + ClientText(library->getName()) + "'");
    libraryChanged(library);
    return true;
  }

  tincta::SpotcolorsRemoveResultList remove(const tincta::SpotcolorList& spotcolors) override {
    tincta::SpotcolorsRemoveResultList results;
    std::vector<std::shared_ptr<tincta::ISpotcolorLibrary>> touched;
    for (const auto& reference : spotcolors) {
      auto colour = std::dynamic_pointer_cast<Spotcolor>(reference);
      auto result = tincta::SPOTCOLORSREMOVERESULT_FAILURE;
      // The checks run in this order, so a predefined colour that is also in use reports
      // predefined. A copy carries the flag of its origin and is answered alike.
      if (colour && colour->isPredefined()) {
        result = tincta::SPOTCOLORSREMOVERESULT_FAILURE_PREDEFINED;
      } else if (colour && colour->isInUse()) {
        result = tincta::SPOTCOLORSREMOVERESULT_FAILURE_IN_USE_COLOR_MAPPING;
      } else if (colour && erase(colour)) {
        result = tincta::SPOTCOLORSREMOVERESULT_SUCCESS;
        Log("spot colour '" + ClientText(colour->getName()) + "' removed");
        auto library = colour->library();
        if (library && std::find(touched.begin(), touched.end(), library) == touched.end()) {
          touched.push_back(library);
        }
      }
      // Each reference gets exactly one result, failures included, so the results line up with the
      // input by position.
      results.push_back(result);
    }
    for (const auto& library : touched) libraryChanged(library);
    return results;
  }

  bool copy(const std::string& name, const std::string& newName) override {
    auto found = lookup("", name);
    if (!found || newName.empty() || contains(newName)) return false;
    SpotcolorState state = found->snapshot();
    // Lab and custom values are kept; the cleared flags make the new colour removable even when
    // the source was predefined.
    state.name = newName;
    state.predefined = false;
    state.factoryInstalled = false;
    state.changed = false;
    auto library = addToCustom(std::move(state));
    if (!library) return false;
    libraryChanged(library);
    return true;
  }

  // The chart is not rendered; the demo checks the request and logs it.
  bool createTestChart(const std::string& name, const std::string& cmSet,
                       const std::string& halftone, const std::string& path,
                       const tincta::CMYKType& cmyk, int tint, const std::string& mediaName,
                       int columns, int rows) override {
    if (!contains(name) || path.empty() || columns <= 0 || rows <= 0) return false;
    Log("test chart for '" + ClientText(name) + "' (" + ClientText(cmSet) + ", " +
        ClientText(halftone) + ", tint " + std::to_string(tint) + ", " + std::to_string(columns) +
        "x" + std::to_string(rows) + " around " + cmyk.toString() + ", on " +
        ClientText(mediaName) + ") would go to " + ClientText(path));
    return true;
  }

  void subscribe(std::shared_ptr<tincta::ISpotcolorLibraryListener> listener) override {
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::ISpotcolorLibraryListener> listener) override {
    listeners_.remove(listener);
  }

 private:
  // The pointer leads into the vector and is good only inside the shelves_ callback, since adding
  // or erasing a shelf can move the elements.
  static Shelf* findShelf(Shelves& shelves, const std::string& name) {
    for (Shelf& shelf : shelves) {
      if (shelf.library->getName() == name) return &shelf;
    }
    return nullptr;
  }

  // Compares identity rather than name: another library object with the same name is not found,
  // and neither is null.
  static Shelf* findShelf(Shelves& shelves, const std::shared_ptr<tincta::ISpotcolorLibrary>& l) {
    for (Shelf& shelf : shelves) {
      if (l && shelf.library.get() == l.get()) return &shelf;
    }
    return nullptr;
  }

  bool known(const std::shared_ptr<tincta::ISpotcolorLibrary>& library) {
    return shelves_.with([&](Shelves& shelves) { return findShelf(shelves, library) != nullptr; });
  }

  static bool stored(const std::shared_ptr<Spotcolor>& colour) {
    return colour && colour->isStored();
  }

  bool erase(const std::shared_ptr<Spotcolor>& colour) {
    return shelves_.with([&](Shelves& shelves) {
      for (Shelf& shelf : shelves) {
        auto it = std::find(shelf.colours.begin(), shelf.colours.end(), colour);
        if (it != shelf.colours.end()) {
          (*it)->setStored(false);
          shelf.colours.erase(it);
          return true;
        }
      }
      return false;
    });
  }

  // The colours of one library, or of all for the empty name.
  std::vector<std::shared_ptr<Spotcolor>> colours(const std::string& libraryName) {
    // Returns a list of shared pointers of its own, so callers can loop after the callback has
    // ended, and a colour removed meanwhile stays alive for them.
    return shelves_.with([&](Shelves& shelves) {
      std::vector<std::shared_ptr<Spotcolor>> all;
      for (const Shelf& shelf : shelves) {
        if (!libraryName.empty() && shelf.library->getName() != libraryName) continue;
        all.insert(all.end(), shelf.colours.begin(), shelf.colours.end());
      }
      return all;
    });
  }

  // Compares the exact name, case included, and takes the first match in shelf order. With an
  // empty library name it searches all shelves.
  std::shared_ptr<Spotcolor> lookup(const std::string& libraryName, const std::string& name) {
    for (const auto& colour : colours(libraryName)) {
      if (colour->getName() == name) return colour;
    }
    return nullptr;
  }

  // Drops the custom CMYK values and the changed mark. Name and Lab value stay as they are, and
  // notifying is left to the callers, which do it once per library.
  static void reset(Spotcolor& colour) {
    SpotcolorState state = colour.snapshot();
    state.custom.clear();
    state.changed = false;
    colour.assign(std::move(state));
  }

  std::shared_ptr<SpotcolorLibrary> addShelf(LibraryState state) {
    // Copied beforehand, because the state is moved into the library on the next line while the
    // name is still needed for the check and the log.
    std::string name = state.name;
    auto library = std::make_shared<SpotcolorLibrary>(std::move(state), weak_from_this());
    bool added = shelves_.with([&](Shelves& shelves) {
      // Checking and adding happen in one callback, so two calls with the same name cannot both
      // succeed.
      if (findShelf(shelves, name)) return false;
      shelves.push_back({library, {}});
      return true;
    });
    if (!added) return nullptr;
    Log("spot-colour library '" + ClientText(name) + "' added");
    listeners_.notify([&](tincta::ISpotcolorLibraryListener& l) { l.libraryAdded(library); });
    return library;
  }

  std::shared_ptr<SpotcolorLibrary> addToCustom(SpotcolorState state) {
    // The return type is spelled out because the lambda returns both a library and nullptr. Null
    // means that no custom library is left to take the colour.
    return shelves_.with([&](Shelves& shelves) -> std::shared_ptr<SpotcolorLibrary> {
      for (Shelf& shelf : shelves) {
        if (shelf.library->getLibraryType() != tincta::SPOTCOLORLIBRARYTYPE_CUSTOM) continue;
        // Moving the state inside the loop is fine, as the callback returns in the same pass.
        shelf.colours.push_back(
            std::make_shared<Spotcolor>(std::move(state), shelf.library, weak_from_this()));
        shelf.colours.back()->setStored(true);
        return shelf.library;
      }
      return nullptr;
    });
  }

  Guarded<Shelves> shelves_;
  ListenerSet<tincta::ISpotcolorLibraryListener> listeners_;
  // Stands in for a library where a call fails. It sits on no shelf, so known() answers false for
  // it.
  std::shared_ptr<SpotcolorLibrary> detachedLibrary_ =
      std::make_shared<SpotcolorLibrary>(LibraryState(), std::weak_ptr<Spotcolors>());
  std::shared_ptr<Spotcolor> detachedColour_ = std::make_shared<Spotcolor>(
      SpotcolorState(), std::weak_ptr<SpotcolorLibrary>(), std::weak_ptr<Spotcolors>());
};

// Refuses names that are taken, including the library's own current one, since the search finds
// the library itself. Once the owner is gone, neither the duplicate check nor the notification
// takes place.
bool SpotcolorLibrary::setName(const std::string& name) {
  auto owner = owner_.lock();
  if (name.empty() || !editable() || (owner && owner->libraryNameTaken(name))) return false;
  state_.set(&LibraryState::name, name);
  if (owner) owner->libraryChanged(shared_from_this());
  return true;
}

bool SpotcolorLibrary::setDescription(const std::string& description) {
  if (!editable()) return false;
  state_.set(&LibraryState::description, description);
  return true;
}

// The mark is set before the listeners are told, so one that reads the colour in its callback
// already sees it as changed.
void Spotcolor::notifyChanged() {
  state_.set(&SpotcolorState::changed, true);
  if (auto owner = owner_.lock()) owner->libraryChanged(library_.lock());
}

// Must run after the object is held by a shared_ptr, because weak_from_this() yields an empty
// pointer before that and the colours would have no owner.
void Spotcolors::seed() {
  struct Seed {
    const char* name;
    double l, a, b;
  };
  const Seed factory[] = {
      {"Signal Red", 47.0, 68.0, 48.0},    {"Sun Yellow", 88.0, -2.0, 94.0},
      {"Leaf Green", 56.0, -58.0, 36.0},   {"Ocean Blue", 33.0, 12.0, -58.0},
      {"Royal Purple", 30.0, 45.0, -45.0}, {"Warm Gray 5", 62.0, 1.5, 5.0},
  };
  const Seed custom[] = {{"Company Orange", 64.0, 48.0, 70.0}, {"Logo Teal", 52.0, -32.0, -12.0}};

  auto fill = [this](LibraryState library, const Seed* begin, const Seed* end, bool predefined) {
    // The shelf is filled completely before it is moved into the list, and no listeners are
    // notified.
    Shelf shelf{std::make_shared<SpotcolorLibrary>(std::move(library), weak_from_this()), {}};
    for (const Seed* s = begin; s != end; ++s) {
      SpotcolorState state;
      state.name = s->name;
      state.lab = tincta::Lab(s->l, s->a, s->b);
      state.predefined = predefined;
      state.factoryInstalled = predefined;
      shelf.colours.push_back(
          std::make_shared<Spotcolor>(std::move(state), shelf.library, weak_from_this()));
      shelf.colours.back()->setStored(true);
    }
    shelves_.with([&](Shelves& shelves) { shelves.push_back(std::move(shelf)); });
  };
  fill({"Factory spot colours", "Spot colours installed with the printer",
        tincta::SPOTCOLORLIBRARYTYPE_FACTORY_INSTALLED},
       std::begin(factory), std::end(factory), true);
  fill({"Custom colours", "House colours defined on this printer",
        tincta::SPOTCOLORLIBRARYTYPE_CUSTOM},
       std::begin(custom), std::end(custom), false);
}

}  // namespace

std::shared_ptr<tincta::ISpotcolors> MakeSpotcolors() {
  auto spotcolors = std::make_shared<Spotcolors>();
  spotcolors->seed();
  return spotcolors;
}

// The caller has to balance its calls, +1 when it starts to refer to a colour and -1 when it
// stops; a colour counts as in use while the sum is above zero. Null and foreign references are
// ignored.
void CountSpotcolorUse(const std::shared_ptr<tincta::ISpotcolor>& spotcolor, int delta) {
  if (auto colour = std::dynamic_pointer_cast<Spotcolor>(spotcolor)) colour->countUse(delta);
}

bool IsStoredSpotcolor(const std::shared_ptr<tincta::ISpotcolor>& spotcolor) {
  auto colour = std::dynamic_pointer_cast<Spotcolor>(spotcolor);
  return colour && colour->isStored();
}

}  // namespace demo
