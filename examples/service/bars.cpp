// Colour bars (control strips printed beside a job) and information bars (a line of job and
// colour facts); both are kept the same way.
#include <map>

#include "service.h"

namespace demo {

namespace {

// Bars by id; names are unique and factory-installed bars cannot be changed or removed.
template <typename Bar>
class BarTable {
 public:
  // The map is ordered by id, so finding a name takes a scan; names are unique, so the first match
  // is the only one. The bar goes out as a copy, which the caller can use once the lock is
  // released.
  std::optional<Bar> named(const std::string& name) {
    return bars_.with([&](Bars& bars) -> std::optional<Bar> {
      for (const auto& entry : bars) {
        if (entry.second.getName() == name) return entry.second;
      }
      return std::nullopt;
    });
  }

  // An unknown id gives an empty optional. A known one gives a copy, so no reference into the map
  // leaves the lock.
  std::optional<Bar> byId(int id) {
    return bars_.with([&](Bars& bars) -> std::optional<Bar> {
      auto found = bars.find(id);
      if (found == bars.end()) return std::nullopt;
      return found->second;
    });
  }

  // The stored bar (with its new id) goes to added.
  tincta::AddBarResult add(Bar bar, bool factoryInstalled, std::optional<Bar>& added) {
    // The name test and the insertion run under one lock, so two clients adding the same name at
    // once cannot both pass. On failure added is left untouched, and callers rely on that to know
    // whether there is a bar to announce.
    return bars_.with([&](Bars& bars) {
      if (bar.getName().empty()) return tincta::AddBarResult(tincta::BARRESULTTYPE_FAILURE, {});
      // Ids start at 1, so an exceptId of 0 exempts no entry and the name is compared with every
      // stored bar.
      if (nameTaken(bars, bar.getName(), 0)) {
        return tincta::AddBarResult(tincta::BARRESULTTYPE_FAILURE_NON_UNIQUE_NAME, {});
      }
      // The id is taken only after both checks, so a refused bar uses none up. The id and factory
      // flag that came with the bar are overwritten: a client can neither choose an id nor mark
      // its own bar as factory-installed.
      bar.setId(nextId_++);
      bar.setIsFactoryInstalled(factoryInstalled);
      bars.emplace(bar.getId(), bar);
      added = bar;
      return tincta::AddBarResult(tincta::BARRESULTTYPE_SUCCESS, bar.getId());
    });
  }

  // The stored bar goes to changed.
  tincta::BarResultType update(const Bar& bar, std::optional<Bar>& changed) {
    // The order of the tests decides the answer when several apply: an empty name for a
    // factory-installed bar answers FAILURE_FACTORY_INSTALLED, not the plain FAILURE. As in add,
    // changed is filled only on success.
    return bars_.with([&](Bars& bars) {
      auto found = bars.find(bar.getId());
      if (found == bars.end()) return tincta::BARRESULTTYPE_FAILURE_NON_EXISTENT;
      if (found->second.getIsFactoryInstalled()) {
        return tincta::BARRESULTTYPE_FAILURE_FACTORY_INSTALLED;
      }
      if (bar.getName().empty()) return tincta::BARRESULTTYPE_FAILURE;
      // The bar's own id is exempt, so an update that keeps its name is not refused as a duplicate
      // of itself.
      if (nameTaken(bars, bar.getName(), bar.getId())) {
        return tincta::BARRESULTTYPE_FAILURE_NON_UNIQUE_NAME;
      }
      // The whole bar is replaced, flag included. The flag is then cleared, because a client's bar
      // that carried it set would otherwise shut out every later update and removal.
      found->second = bar;
      found->second.setIsFactoryInstalled(false);
      changed = found->second;
      return tincta::BARRESULTTYPE_SUCCESS;
    });
  }

  tincta::BarResultTypeList remove(const tincta::BarIdList& ids, std::vector<Bar>& removed) {
    // There is one result for each id, in the order given, and a failing id does not stop the
    // rest. A repeated id fails the second time: {3, 3} for a removable bar 3 answers SUCCESS,
    // then FAILURE_NON_EXISTENT.
    return bars_.with([&](Bars& bars) {
      tincta::BarResultTypeList results;
      for (int id : ids) {
        auto found = bars.find(id);
        if (found == bars.end()) {
          results.push_back(tincta::BARRESULTTYPE_FAILURE_NON_EXISTENT);
        } else if (found->second.getIsFactoryInstalled()) {
          results.push_back(tincta::BARRESULTTYPE_FAILURE_FACTORY_INSTALLED);
        } else {
          // The copy must come before the erase, which destroys the entry that found points to.
          removed.push_back(found->second);
          bars.erase(found);
          results.push_back(tincta::BARRESULTTYPE_SUCCESS);
        }
      }
      return results;
    });
  }

 private:
  using Bars = std::map<int, Bar>;

  // Takes the map instead of locking, because its callers already run inside bars_.with.
  static bool nameTaken(const Bars& bars, const std::string& name, int exceptId) {
    for (const auto& entry : bars) {
      if (entry.first != exceptId && entry.second.getName() == name) return true;
    }
    return false;
  }

  Guarded<Bars> bars_;
  int nextId_ = 1;  // guarded by bars_' lock
};

// Only these three lower-case spellings are matched against what Extension returns; anything else
// gives an empty optional, which parseColorBar answers as an invalid file.
std::optional<tincta::FileType> FileTypeOf(const std::string& path) {
  std::string extension = Extension(path);
  if (extension == "pdf") return tincta::FILETYPE_PDF;
  if (extension == "eps") return tincta::FILETYPE_EPS;
  if (extension == "png") return tincta::FILETYPE_PNG;
  return std::nullopt;
}

// Each change goes to the table first, and the listeners hear of it only after the table call has
// returned, so they are not called under the table's lock. A refused change is not announced.
class ColorBars : public tincta::IColorBars {
 public:
  ColorBars() {
    std::optional<tincta::ColorBar> added;
    // The 0 is a placeholder: add numbers the two bars 1 and 2. The added output is required by
    // add but not used here.
    table_.add(
        tincta::ColorBar(
            0, true, "Control strip", "Solids, tints and grey balance",
            {tincta::FilePath(tincta::FILETYPE_PDF, "/opt/colour/bars/control-strip.pdf")}, 297, 6),
        true, added);
    table_.add(
        tincta::ColorBar(0, true, "G7 target", "Grey-balance patches for G7 checks",
                         {tincta::FilePath(tincta::FILETYPE_PDF, "/opt/colour/bars/g7-target.pdf"),
                          tincta::FilePath(tincta::FILETYPE_PNG, "/opt/colour/bars/g7-target.png")},
                         210, 12),
        true, added);
  }

  tincta::GetColorBarResult getColorBar(const std::string& name) override {
    auto bar = table_.named(name);
    return tincta::GetColorBarResult(
        bar ? tincta::BARRESULTTYPE_SUCCESS : tincta::BARRESULTTYPE_FAILURE_NON_EXISTENT, bar);
  }

  // The file is not read: its name and type make the bar.
  tincta::ParseColorBarResult parseColorBar(const std::string& path) override {
    auto type = FileTypeOf(path);
    if (!type) {
      return tincta::ParseColorBarResult(tincta::PARSECOLORBARRESULTTYPE_FAILURE_INVALID_FILE, {});
    }
    // The bar is handed back without being stored, so its id stays 0. It gets a real id only if
    // the client passes it on to addColorBar.
    return tincta::ParseColorBarResult(tincta::PARSECOLORBARRESULTTYPE_SUCCESS,
                                       tincta::ColorBar(0, false, Stem(path), "Read from " + path,
                                                        {tincta::FilePath(*type, path)}, 297, 6));
  }

  tincta::AddBarResult addColorBar(const tincta::ColorBar& colorBar) override {
    std::optional<tincta::ColorBar> added;
    auto result = table_.add(colorBar, false, added);
    // A filled added means success. Listeners receive the stored bar, so they see the id that the
    // table assigned and not the one the client sent.
    if (added) {
      Log("colour bar '" + ClientText(added->getName()) + "' added");
      listeners_.notify([&](tincta::IColorBarListener& l) { l.colorBarAdded(*added); });
    }
    return result;
  }

  tincta::BarResultType updateColorBar(const tincta::ColorBar& colorBar) override {
    std::optional<tincta::ColorBar> stored;
    auto result = table_.update(colorBar, stored);
    if (stored) {
      tincta::ColorBarList changed{*stored};
      listeners_.notify([&](tincta::IColorBarListener& l) { l.colorBarsChanged(changed); });
    }
    return result;
  }

  tincta::BarResultTypeList removeColorBars(const tincta::BarIdList& barIds) override {
    tincta::ColorBarList removed;
    auto results = table_.remove(barIds, removed);
    // All bars removed by one request are announced in a single call, and a request that removed
    // nothing is not announced.
    if (!removed.empty()) {
      listeners_.notify([&](tincta::IColorBarListener& l) { l.colorBarsRemoved(removed); });
    }
    return results;
  }

  // Nothing is written: the demo answers where the export would go.
  tincta::ExportColorBarResult exportColorBar(int barId) override {
    auto bar = table_.byId(barId);
    if (!bar) return tincta::ExportColorBarResult(tincta::BARRESULTTYPE_FAILURE_NON_EXISTENT, {});
    return tincta::ExportColorBarResult(tincta::BARRESULTTYPE_SUCCESS,
                                        "/opt/colour/exports/" + bar->getName() + ".pdf");
  }

  void subscribe(std::shared_ptr<tincta::IColorBarListener> listener) override {
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IColorBarListener> listener) override {
    listeners_.remove(listener);
  }

 private:
  BarTable<tincta::ColorBar> table_;
  ListenerSet<tincta::IColorBarListener> listeners_;
};

// Works like ColorBars on a table of its own, so the ids and names of the two kinds of bar are
// independent: both may have a bar 1.
class InformationBars : public tincta::IInformationBars {
 public:
  InformationBars() {
    using F = tincta::InformationBarField;
    std::optional<tincta::InformationBar> added;
    table_.add(tincta::InformationBar(0, true, "Job details", "Who printed what, and when",
                                      {F(tincta::INFORMATIONBARFIELDID_JOB_NAME, {}),
                                       F(tincta::INFORMATIONBARFIELDID_DATE_AND_TIME_OF_RIP, {}),
                                       F(tincta::INFORMATIONBARFIELDID_COLOR_PRESET_NAME, {}),
                                       F(tincta::INFORMATIONBARFIELDID_OUTPUT_PROFILE, {})}),
               true, added);
    // Added with factoryInstalled false, so clients can update or remove this bar, unlike the one
    // before it.
    table_.add(tincta::InformationBar(
                   0, false, "Colour setup", "Input profiles and a note for prepress",
                   {F(tincta::INFORMATIONBARFIELDID_DEVICE_CMYK_INPUT_PROFILE, {}),
                    F(tincta::INFORMATIONBARFIELDID_DEVICE_RGB_INPUT_PROFILE, {}),
                    F(tincta::INFORMATIONBARFIELDID_USER_DEFINED, "Checked by prepress")}),
               false, added);
  }

  tincta::GetInformationBarResult getInformationBar(const std::string& name) override {
    auto bar = table_.named(name);
    return tincta::GetInformationBarResult(
        bar ? tincta::BARRESULTTYPE_SUCCESS : tincta::BARRESULTTYPE_FAILURE_NON_EXISTENT, bar);
  }

  tincta::AddBarResult addInformationBar(const tincta::InformationBar& informationBar) override {
    std::optional<tincta::InformationBar> added;
    auto result = table_.add(informationBar, false, added);
    if (added) {
      Log("information bar '" + ClientText(added->getName()) + "' added");
      listeners_.notify([&](tincta::IInformationBarListener& l) { l.informationBarAdded(*added); });
    }
    return result;
  }

  tincta::BarResultType updateInformationBar(
      const tincta::InformationBar& informationBar) override {
    std::optional<tincta::InformationBar> stored;
    auto result = table_.update(informationBar, stored);
    if (stored) {
      tincta::InformationBarList changed{*stored};
      listeners_.notify(
          [&](tincta::IInformationBarListener& l) { l.informationBarsChanged(changed); });
    }
    return result;
  }

  tincta::BarResultTypeList removeInformationBars(const tincta::BarIdList& barIds) override {
    tincta::InformationBarList removed;
    auto results = table_.remove(barIds, removed);
    if (!removed.empty()) {
      listeners_.notify(
          [&](tincta::IInformationBarListener& l) { l.informationBarsRemoved(removed); });
    }
    return results;
  }

  void subscribe(std::shared_ptr<tincta::IInformationBarListener> listener) override {
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IInformationBarListener> listener) override {
    listeners_.remove(listener);
  }

 private:
  BarTable<tincta::InformationBar> table_;
  ListenerSet<tincta::IInformationBarListener> listeners_;
};

}  // namespace

// Each call builds a new object with its own seeded table, ids and listeners; callers that should
// share bars must share the returned pointer.
std::shared_ptr<tincta::IColorBars> MakeColorBars() { return std::make_shared<ColorBars>(); }

std::shared_ptr<tincta::IInformationBars> MakeInformationBars() {
  return std::make_shared<InformationBars>();
}

}  // namespace demo
