// Colour mappings: groups of rules that print a source colour (RGB, CMYK or a spot colour) as
// a target spot colour.
#include <map>

#include "service.h"

namespace demo {

namespace {

using tincta::ColorMapping;
using tincta::ColorMappingGroupList;

struct Group {
  int id = 0;
  std::string name;
  std::string description;
  tincta::ColorMappingList mappings;

  // Edits take this copy inside state_.with, so listeners see the group as it stood then, even if
  // it is edited again before they are called.
  tincta::ColorMappingGroup value() const {
    return tincta::ColorMappingGroup(id, name, description, mappings);
  }
};

struct MappingsState {
  std::map<int, Group> groups;
  // Both counters only rise, so an id is not handed out twice, even after its group or mapping is
  // gone. They start at 1, which leaves 0 free to mean no id in failure results and in the
  // ignoreId of Overlaps.
  int nextGroupId = 1;
  int nextMappingId = 1;

  // The pointer leads into a std::map node, so it stays valid while other groups are added or
  // erased, but not once this group is erased. Use it only inside the state_.with call that
  // fetched it.
  Group* group(int id) {
    auto found = groups.find(id);
    return found == groups.end() ? nullptr : &found->second;
  }

  // Names are not the map key, so their uniqueness rests on callers asking here before they store
  // one. The comparison is exact, case included.
  Group* groupNamed(const std::string& name) {
    for (auto& entry : groups) {
      if (entry.second.name == name) return &entry.second;
    }
    return nullptr;
  }

  // The group and position of a mapping, or a null group.
  std::pair<Group*, std::size_t> mapping(int id) {
    // Mapping ids come from one counter for all groups, so the first hit is the only one. The
    // position holds only until that group's vector changes.
    for (auto& entry : groups) {
      auto& mappings = entry.second.mappings;
      for (std::size_t i = 0; i < mappings.size(); ++i) {
        if (mappings[i].getId() == id) return {&entry.second, i};
      }
    }
    return {nullptr, 0};
  }
};

// Two mappings clash when they have the same source type and an equal source value; target and
// tolerance play no part. CMYK 0/60/100/0 with tolerance 3 clashes with the same four values at
// another tolerance, but not with any RGB source.
bool SameSource(const ColorMapping& a, const ColorMapping& b) {
  if (a.getSourceType() != b.getSourceType()) return false;
  switch (a.getSourceType()) {
    case tincta::COLORMAPPINGSOURCETYPE_RGB:
      return a.hasSourceRgb() && b.hasSourceRgb() && a.getSourceRgb() == b.getSourceRgb();
    case tincta::COLORMAPPINGSOURCETYPE_CMYK:
      return a.hasSourceCmyk() && b.hasSourceCmyk() && a.getSourceCmyk() == b.getSourceCmyk();
    case tincta::COLORMAPPINGSOURCETYPE_SPOTCOLOR:
      return a.getOrDefaultSourceSpotcolor(nullptr) == b.getOrDefaultSourceSpotcolor(nullptr);
  }
  return false;
}

// True if a mapping other than ignoreId already covers the same source. An update passes its own
// id, as it would otherwise clash with its stored self; 0 ignores nothing, because ids start at 1.
bool Overlaps(const Group& group, const ColorMapping& mapping, int ignoreId) {
  for (const ColorMapping& other : group.mappings) {
    if (other.getId() != ignoreId && SameSource(other, mapping)) return true;
  }
  return false;
}

// References from a client may be unresolved (empty) or name colours removed since.
tincta::ColorMappingUpdateResultCode Check(const ColorMapping& mapping) {
  // The target is tested first, so a mapping whose target and source colours are both missing
  // reports the target.
  if (!IsStoredSpotcolor(mapping.getTargetSpotcolor())) {
    return tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE_TARGET_SPOTCOLOR_DOES_NOT_EXIST;
  }
  switch (mapping.getSourceType()) {
    case tincta::COLORMAPPINGSOURCETYPE_RGB:
      if (!mapping.hasSourceRgb()) return tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE;
      break;
    case tincta::COLORMAPPINGSOURCETYPE_CMYK:
      if (!mapping.hasSourceCmyk()) return tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE;
      break;
    case tincta::COLORMAPPINGSOURCETYPE_SPOTCOLOR: {
      auto source = mapping.getOrDefaultSourceSpotcolor(nullptr);
      if (!IsStoredSpotcolor(source)) {
        return tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE_SOURCE_SPOTCOLOR_DOES_NOT_EXIST;
      }
      if (source == mapping.getTargetSpotcolor()) {
        return tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE_SOURCE_SPOTCOLOR_NOT_ALLOWED;
      }
      break;
    }
    default:
      return tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE;
  }
  return tincta::COLORMAPPINGUPDATERESULTCODE_SUCCESS;
}

// Spot colours that a mapping refers to cannot be removed while it exists.
void CountUses(const ColorMapping& mapping, int delta) {
  // Call with +1 when a mapping is stored and with -1, on the same stored values, when it goes. A
  // mapping from spot colour A to B changes the counts of both; RGB and CMYK sources change only
  // the target's.
  CountSpotcolorUse(mapping.getTargetSpotcolor(), delta);
  if (mapping.getSourceType() == tincta::COLORMAPPINGSOURCETYPE_SPOTCOLOR) {
    CountSpotcolorUse(mapping.getOrDefaultSourceSpotcolor(nullptr), delta);
  }
}

class ColorMappings : public tincta::IColorMappings {
 public:
  explicit ColorMappings(std::shared_ptr<tincta::ISpotcolors> spotcolors)
      : spotcolors_(std::move(spotcolors)) {}

  // Stores a whole group without Check, Overlaps or a name test and without telling listeners, so
  // the caller must supply valid rules. Ids already in the mappings are overwritten.
  void seed(const std::string& name, const std::string& description,
            tincta::ColorMappingList mappings) {
    state_.with([&](MappingsState& s) {
      Group group{s.nextGroupId++, name, description, std::move(mappings)};
      for (ColorMapping& mapping : group.mappings) {
        mapping.setId(s.nextMappingId++);
        CountUses(mapping, +1);
      }
      s.groups.emplace(group.id, std::move(group));
    });
  }

  void subscribe(const std::string& clientName,
                 std::shared_ptr<tincta::IColorMappingsListener> listener) override {
    if (listener) Log("colour-mapping listener of '" + ClientText(clientName) + "' subscribed");
    listeners_.add(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<tincta::IColorMappingsListener> listener) override {
    listeners_.remove(listener);
  }

  tincta::SpotcolorList getPredefinedSpotcolors() override {
    tincta::SpotcolorList predefined;
    if (!spotcolors_) return predefined;
    for (const auto& colour : spotcolors_->find("", "", 0, 0)) {
      if (colour && colour->isPredefined()) predefined.push_back(colour);
    }
    return predefined;
  }

  bool getColorMappingGroupByName(const std::string& name,
                                  tincta::ColorMappingGroup& group) override {
    return state_.with([&](MappingsState& s) {
      Group* found = s.groupNamed(name);
      if (found) group = found->value();
      return found != nullptr;
    });
  }

  tincta::ColorMappingGroupUpdateResult addColorMappingGroup(
      const std::string& name, const std::string& description) override {
    ColorMappingGroupList added;
    auto result = state_.with([&](MappingsState& s) {
      // An empty name shares the result code of a taken one. The test precedes nextGroupId++, so a
      // refusal uses up no id: with the counter at 2, a duplicate name returns 0 and the next good
      // one still becomes group 2.
      if (name.empty() || s.groupNamed(name)) return GroupResult(kGroupNotUnique, 0);
      Group group{s.nextGroupId++, name, description, {}};
      added.push_back(group.value());
      s.groups.emplace(group.id, std::move(group));
      return GroupResult(kGroupSuccess, added.back().getId());
    });
    notifyAdded(added);
    return result;
  }

  tincta::ColorMappingGroupUpdateResult updateColorMappingGroup(
      int groupId, const std::string& name, const std::string& description) override {
    ColorMappingGroupList changed;
    auto result = state_.with([&](MappingsState& s) {
      Group* group = s.group(groupId);
      if (!group) return GroupResult(kGroupMissing, groupId);
      Group* named = s.groupNamed(name);
      // A group may keep its own name, which lets a client change the description alone; another
      // group's name is refused.
      if (name.empty() || (named && named != group)) return GroupResult(kGroupNotUnique, groupId);
      group->name = name;
      group->description = description;
      changed.push_back(group->value());
      return GroupResult(kGroupSuccess, groupId);
    });
    notifyChanged(changed);
    return result;
  }

  tincta::ColorMappingGroupRemoveResult removeColorMappingGroup(int groupId) override {
    ColorMappingGroupList removed;
    state_.with([&](MappingsState& s) {
      Group* group = s.group(groupId);
      if (!group) return;
      // The uses must be given back and the value copied before erase destroys the group;
      // otherwise the counts of its spot colours would stay up for good.
      for (const ColorMapping& mapping : group->mappings) CountUses(mapping, -1);
      removed.push_back(group->value());
      s.groups.erase(groupId);
    });
    if (removed.empty()) {
      return tincta::ColorMappingGroupRemoveResult(
          tincta::COLORMAPPINGGROUPREMOVERESULTCODE_FAILURE, groupId);
    }
    Log("colour-mapping group '" + ClientText(removed.front().getName()) + "' removed");
    listeners_.notify(
        [&](tincta::IColorMappingsListener& l) { l.colorMappingGroupsRemoved(removed); });
    return tincta::ColorMappingGroupRemoveResult(tincta::COLORMAPPINGGROUPREMOVERESULTCODE_SUCCESS,
                                                 groupId);
  }

  tincta::ColorMappingUpdateResult addColorMappingToGroup(int groupId,
                                                          const ColorMapping& mapping) override {
    ColorMappingGroupList changed;
    auto result = state_.with([&](MappingsState& s) {
      Group* group = s.group(groupId);
      if (!group) return MappingResult(kMappingNoGroup, 0);
      // Nothing is changed until Check and Overlaps have both passed, so a refused mapping takes
      // no id and counts no use.
      auto code = Check(mapping);
      if (code != tincta::COLORMAPPINGUPDATERESULTCODE_SUCCESS) return MappingResult(code, 0);
      if (Overlaps(*group, mapping, 0)) return MappingResult(kMappingOverlap, 0);
      ColorMapping added = mapping;
      added.setId(s.nextMappingId++);
      CountUses(added, +1);
      group->mappings.push_back(added);
      changed.push_back(group->value());
      return MappingResult(tincta::COLORMAPPINGUPDATERESULTCODE_SUCCESS, added.getId());
    });
    notifyChanged(changed);
    return result;
  }

  tincta::ColorMappingUpdateResult updateColorMapping(const ColorMapping& mapping) override {
    ColorMappingGroupList changed;
    auto result = state_.with([&](MappingsState& s) {
      auto [group, index] = s.mapping(mapping.getId());
      if (!group) return MappingResult(kMappingMissing, mapping.getId());
      auto code = Check(mapping);
      if (code != tincta::COLORMAPPINGUPDATERESULTCODE_SUCCESS) {
        return MappingResult(code, mapping.getId());
      }
      if (Overlaps(*group, mapping, mapping.getId())) {
        return MappingResult(kMappingOverlap, mapping.getId());
      }
      // The old uses are read from the stored mapping, so they have to be released before it is
      // overwritten. If old and new have the same target, -1 and +1 cancel out.
      CountUses(group->mappings[index], -1);
      CountUses(mapping, +1);
      group->mappings[index] = mapping;
      changed.push_back(group->value());
      return MappingResult(tincta::COLORMAPPINGUPDATERESULTCODE_SUCCESS, mapping.getId());
    });
    notifyChanged(changed);
    return result;
  }

  tincta::ColorMappingRemoveResultList removeColorMappings(
      const tincta::ColorMappingIdList& mappingIds) override {
    tincta::ColorMappingRemoveResultList results;
    // Keyed by group id, so a group that loses several mappings is reported once, with the copy
    // taken after its last removal.
    std::map<int, tincta::ColorMappingGroup> changed;
    state_.with([&](MappingsState& s) {
      // Each id succeeds or fails by itself, and a repeated one fails the second time: {5, 5}
      // gives success, then failure. The lookup is done afresh for each id because an erase shifts
      // the positions behind it.
      for (int id : mappingIds) {
        auto [group, index] = s.mapping(id);
        if (!group) {
          results.emplace_back(tincta::COLORMAPPINGREMOVERESULTCODE_FAILURE, id);
          continue;
        }
        CountUses(group->mappings[index], -1);
        group->mappings.erase(group->mappings.begin() + static_cast<long>(index));
        changed[group->id] = group->value();
        results.emplace_back(tincta::COLORMAPPINGREMOVERESULTCODE_SUCCESS, id);
      }
    });
    ColorMappingGroupList groups;
    for (auto& entry : changed) groups.push_back(std::move(entry.second));
    notifyChanged(groups);
    return results;
  }

  tincta::ColorMappingCopyResult moveColorMapping(int mappingId, int groupId) override {
    return copyOrMove(mappingId, groupId, true);
  }

  tincta::ColorMappingCopyResult copyColorMapping(int mappingId, int groupId) override {
    return copyOrMove(mappingId, groupId, false);
  }

  tincta::ColorMappingGroupUpdateResult copyColorMappingsToNewGroup(
      int groupId, const std::string& name, const std::string& description) override {
    ColorMappingGroupList added;
    auto result = state_.with([&](MappingsState& s) {
      Group* source = s.group(groupId);
      if (!source) return GroupResult(kGroupMissing, 0);
      if (name.empty() || s.groupNamed(name)) return GroupResult(kGroupNotUnique, 0);
      // The rules are copied as they stand, without Check or Overlaps, and then get ids and uses
      // of their own. Copying mappings 1 and 2 with the counter at 3 yields 3 and 4.
      Group group{s.nextGroupId++, name, description, source->mappings};
      for (ColorMapping& mapping : group.mappings) {
        mapping.setId(s.nextMappingId++);
        CountUses(mapping, +1);
      }
      added.push_back(group.value());
      s.groups.emplace(group.id, std::move(group));
      return GroupResult(kGroupSuccess, added.back().getId());
    });
    notifyAdded(added);
    return result;
  }

 private:
  static constexpr auto kGroupSuccess = tincta::COLORMAPPINGGROUPUPDATERESULTCODE_SUCCESS;
  static constexpr auto kGroupNotUnique =
      tincta::COLORMAPPINGGROUPUPDATERESULTCODE_FAILURE_NON_UNIQUE_NAME;
  static constexpr auto kGroupMissing =
      tincta::COLORMAPPINGGROUPUPDATERESULTCODE_FAILURE_GROUP_DOES_NOT_EXIST;
  static constexpr auto kMappingNoGroup =
      tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE_GROUP_DOES_NOT_EXIST;
  static constexpr auto kMappingMissing =
      tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE_MAPPING_DOES_NOT_EXIST;
  static constexpr auto kMappingOverlap =
      tincta::COLORMAPPINGUPDATERESULTCODE_FAILURE_OVERLAPPING_SOURCE_COLOR;

  static tincta::ColorMappingGroupUpdateResult GroupResult(
      tincta::ColorMappingGroupUpdateResultCode code, int id) {
    return tincta::ColorMappingGroupUpdateResult(code, id);
  }
  static tincta::ColorMappingUpdateResult MappingResult(tincta::ColorMappingUpdateResultCode code,
                                                        int id) {
    return tincta::ColorMappingUpdateResult(code, id);
  }

  // Moving carries the id and the existing uses along; copying makes a second mapping with a fresh
  // id and its own uses. The result holds the id of the mapping in the target group, or 0 on
  // failure.
  tincta::ColorMappingCopyResult copyOrMove(int mappingId, int groupId, bool move) {
    std::map<int, tincta::ColorMappingGroup> changed;
    auto result = state_.with([&](MappingsState& s) {
      using Result = tincta::ColorMappingCopyResult;
      auto [from, index] = s.mapping(mappingId);
      if (!from) {
        return Result(tincta::COLORMAPPINGCOPYRESULTCODE_FAILURE_MAPPING_DOES_NOT_EXIST, 0);
      }
      Group* to = s.group(groupId);
      if (!to) return Result(tincta::COLORMAPPINGCOPYRESULTCODE_FAILURE_GROUP_DOES_NOT_EXIST, 0);
      // Has to come before the overlap test, where the mapping would clash with itself. Nothing
      // changes, so no listener is called. A copy into its own group goes on and is refused as
      // overlapping.
      if (move && from == to) return Result(tincta::COLORMAPPINGCOPYRESULTCODE_SUCCESS, mappingId);
      // A copy, not a reference, because the erase below destroys or overwrites the element before
      // it is stored in the target.
      ColorMapping mapping = from->mappings[index];
      if (Overlaps(*to, mapping, 0)) {
        return Result(tincta::COLORMAPPINGCOPYRESULTCODE_FAILURE_OVERLAPPING_SOURCE_COLOR, 0);
      }
      if (move) {
        from->mappings.erase(from->mappings.begin() + static_cast<long>(index));
        changed[from->id] = from->value();
      } else {
        mapping.setId(s.nextMappingId++);
        CountUses(mapping, +1);
      }
      to->mappings.push_back(mapping);
      changed[to->id] = to->value();
      return Result(tincta::COLORMAPPINGCOPYRESULTCODE_SUCCESS, mapping.getId());
    });
    ColorMappingGroupList groups;
    for (auto& entry : changed) groups.push_back(std::move(entry.second));
    notifyChanged(groups);
    return result;
  }

  // An empty list means that the request was refused or changed nothing, and listeners are then
  // left alone.
  void notifyChanged(const ColorMappingGroupList& groups) {
    if (groups.empty()) return;
    listeners_.notify(
        [&](tincta::IColorMappingsListener& l) { l.colorMappingGroupsChanged(groups); });
  }

  void notifyAdded(const ColorMappingGroupList& groups) {
    if (groups.empty()) return;
    Log("colour-mapping group '" + ClientText(groups.front().getName()) + "' added");
    listeners_.notify(
        [&](tincta::IColorMappingsListener& l) { l.colorMappingGroupsAdded(groups); });
  }

  const std::shared_ptr<tincta::ISpotcolors> spotcolors_;
  Guarded<MappingsState> state_;
  ListenerSet<tincta::IColorMappingsListener> listeners_;
};

}  // namespace

std::shared_ptr<tincta::IColorMappings> MakeColorMappings(
    std::shared_ptr<tincta::ISpotcolors> spotcolors) {
  auto mappings = std::make_shared<ColorMappings>(spotcolors);
  std::shared_ptr<tincta::ISpotcolor> orange, teal;
  // Both colours must be found, because seed does not test for a missing target. Otherwise the
  // service starts with no groups, and the first one added gets id 1.
  if (spotcolors && spotcolors->get("Company Orange", orange) &&
      spotcolors->get("Logo Teal", teal)) {
    ColorMapping fromCmyk;
    fromCmyk.setSourceType(tincta::COLORMAPPINGSOURCETYPE_CMYK);
    fromCmyk.setSourceCmyk(tincta::CMYKType(0, 60, 100, 0));
    fromCmyk.setSourceTolerance(3);
    fromCmyk.setTargetSpotcolor(orange);

    ColorMapping fromRgb;
    fromRgb.setSourceType(tincta::COLORMAPPINGSOURCETYPE_RGB);
    fromRgb.setSourceRgb(tincta::RGBType(0, 128, 128));
    fromRgb.setTargetSpotcolor(teal);

    // Ids follow the list order: group 1, with fromCmyk as mapping 1 and fromRgb as mapping 2.
    mappings->seed("Brand colours", "House colours as spot colours", {fromCmyk, fromRgb});
  }
  return mappings;
}

}  // namespace demo
