// Walks the service's object graph from the configuration and prints what it finds.
#include "walk.h"

#include "format.h"

namespace demo {

namespace {

// One count per thread: the record sink raises it on the thread it runs on, so no lock is needed,
// and FailedCalls() tells a thread only about failures recorded there. It is never reset, so
// readers either compare two readings or test for more than zero.
thread_local int failedCalls = 0;

// Whether the calls made since it was made all got their replies.
class CallsAnswered {
 public:
  // True while the count still equals the reading taken at construction. It can be asked
  // repeatedly; once a failure is recorded on this thread it stays false for this object.
  bool operator()() const { return FailedCalls() == before_; }

 private:
  // Read when the object is made, so the object has to be declared before the call it is to judge.
  // Declared after it, the failure would already be in the starting value and go unnoticed.
  int before_ = FailedCalls();
};

// Printed in place of a result where CallsAnswered reports a failure, so that a placeholder result
// is not shown as the service's answer.
const char* const kFailed = "the call failed (see the record); its result says nothing";

// A call that returns a reference answers empty when the service could not be asked.
template <typename T>
bool Available(const std::shared_ptr<T>& object, int depth) {
  // Prints under a heading the caller has already written, so an absent object still leaves a
  // visible section.
  if (!object) Line(depth, "(not available)");
  return object != nullptr;
}

// Each value is a separate call and none is checked here. A failed one still prints some value;
// the total from FailedCalls() is what lets main say afterwards that the output can't be relied
// on.
void ShowDefaults(tincta::IColorDefaults& defaults) {
  Heading("Colour defaults");
  Field(1, "Default CM set", defaults.getDefaultCMSet());
  Field(1, "Default colour mode", defaults.getDefaultColorMode());
  Field(1, "Device RGB",
        defaults.getDeviceRGBProfile() + ", " + Text(defaults.getDeviceRGBIntent()));
  Field(1, "Device CMYK",
        defaults.getDeviceCMYKProfile() + ", " + Text(defaults.getDeviceCMYKIntent()));
  Field(1, "Halftones",
        "text " + defaults.getHalftoneForText() + ", graphics " +
            defaults.getHalftoneForGraphics() + ", images " + defaults.getHalftoneForImages());
  Field(1, "Black point comp.", Text(defaults.getBlackpointCompensationType()));
  Field(1, "Force black overprint", Text(defaults.getForceBlackOverprint()));
  Field(1, "Image smoothing",
        YesNo(defaults.getImageSmoothing()) + ", moire reduction " +
            Text(defaults.getImageMoireReduction()));
  Field(1, "Spot colour matching", YesNo(defaults.getSpotcolorMatching()));
  Field(1, "Coverage priority", Text(defaults.getMaximumCoveragePriority()));
}

// The long form of a CM set, used for the default one alone. The caller passes the halftone names
// in, as they belong to the configuration and not to the set.
void ShowCMSet(const std::string& name, tincta::ICMSet& set, const tincta::NameList& halftones) {
  Line(1, name + (set.isFactoryInstalled() ? "  [factory installed]" : ""));
  Field(2, "Description", set.getDescription());
  for (const std::string& halftone : halftones) {
    // One call per halftone, so the number of lines follows the configuration's halftone list.
    Field(2, "Profile for " + halftone, set.getProfile(halftone));
  }
  tincta::HalftoneSheetSide everywhere;  // every halftone, both sides
  std::string date = set.getCalibrationDate(everywhere);
  // The date counts only if the set says it has a calibration; otherwise "no" is printed and the
  // date fetched above is dropped.
  Field(2, "Calibrated", set.hasCalibration(everywhere) ? date : "no");
  Field(2, "Recalibrate every", std::to_string(set.getCalibrationInterval()) + " days");
  Field(2, "G7", YesNo(set.isG7()));
  // The target is optional, so it is asked for only after the set confirms it. The calibration
  // media below follow the same pattern.
  if (set.hasCalibrationTarget(everywhere)) {
    tincta::CalibrationTarget target = set.getCalibrationTarget(everywhere);
    Field(2, "Target densities",
          "C " + Fixed(target.getC(), 2) + "  M " + Fixed(target.getM(), 2) + "  Y " +
              Fixed(target.getY(), 2) + "  K " + Fixed(target.getK(), 2));
  }
  if (set.hasMediaForCalibration()) {
    tincta::MediaSpecification media = set.getMediaForCalibration();
    Field(2, "Calibration media",
          media.getName() + " (" + media.getType() + ", " + std::to_string(media.getWidth()) +
              " x " + std::to_string(media.getHeight()) + " mm, " +
              std::to_string(media.getWeight()) + " g/m2)");
  }
  // Both optional curve arguments are passed default-constructed, so no curves of the client's own
  // go into the combination. Only the K curve of the result is printed.
  tincta::CMYKCurves combined = set.getCombined(everywhere, tincta::OptionalCMYKCurves(),
                                                tincta::OptionalCMYKCurves(), true, true);
  Field(2, "Combined K curve", Text(combined.getK()));
}

// Prints the set named by detailed in full and each other one on a single line. If no set has that
// name, all of them get the short form.
void ShowCMSets(tincta::IConfiguration& configuration, const std::string& detailed) {
  auto cmSets = configuration.getCMSets();
  // The names are fetched before the heading because the title carries their number. A missing
  // object gives an empty list, hence "(0)" followed by "(not available)".
  tincta::NameList names = cmSets ? cmSets->getNames() : tincta::NameList();
  Heading("CM sets (" + std::to_string(names.size()) + ")");
  // Has to stay ahead of the loop's use of cmSets, which may be null here.
  if (!Available(cmSets, 1)) return;
  tincta::NameList halftones = configuration.getHalftoneNames();
  for (const std::string& name : names) {
    auto set = cmSets->get(name);
    // A name that yields no object is skipped silently, so the heading may count more sets than
    // are listed.
    if (!set) continue;
    if (name == detailed) {
      ShowCMSet(name, *set, halftones);
    } else {
      Line(1, name + (set->isFactoryInstalled() ? "  [factory installed]" : "") + ": " +
                  set->getDescription());
    }
  }
}

// Serves both input and output profiles. The pointer may be null, in which case the title shows 0
// and the section ends with "(not available)".
void ShowProfiles(const std::string& title, const std::shared_ptr<tincta::IProfiles>& profiles) {
  tincta::NameList names = profiles ? profiles->getNames() : tincta::NameList();
  Heading(title + " (" + std::to_string(names.size()) + ")");
  if (!Available(profiles, 1)) return;
  for (const std::string& name : names) {
    std::shared_ptr<tincta::IProfile> profile;
    // The call reports success by its return value and hands the profile over through the second
    // argument. Both are tested, since the code below dereferences the profile.
    if (!profiles->get(name, profile) || !profile) continue;
    std::string kind;
    // The class decides which description may be read: input profiles have one accessor, and any
    // other class is treated as an output profile.
    if (profile->getProfileClass() == tincta::PROFILECLASS_INPUT) {
      kind = Text(profile->getInputProfile().getNormalInputProfile().getProfileType());
    } else {
      tincta::OutputProfile output = profile->getOutputProfile();
      // An output profile without the normal part is labelled a device link; the test also keeps
      // getNormalOutputProfile() from being asked for a part that isn't there.
      kind = output.hasNormalOutputProfile()
                 ? Text(output.getNormalOutputProfile().getProfileType())
                 : std::string("device link");
      if (output.getIsG7()) kind += ", G7";
    }
    std::string flags = kind + (profile->isFactoryInstalled() ? ", factory installed" : "");
    Line(1, name + "  [" + flags + "]");
    Line(2, profile->getDescription());
  }
}

// Sends one fixed Lab colour to device values and back through the named profile, so the reader
// can compare the first and last Lab. Prints nothing if the profile is not found.
void ShowConversion(tincta::IProfiles& outputs, const std::string& name) {
  std::shared_ptr<tincta::IProfile> profile;
  if (!outputs.get(name, profile) || !profile) return;
  tincta::Lab lab(50, 20, -30);
  tincta::DeviceColor device =
      profile->calculateDeviceColor(lab, vendaro::RENDERINGINTENT_RELATIVE_COLORIMETRIC);
  // Uses the same rendering intent as the way out; with a different one the two Lab values would
  // not be comparable.
  tincta::Lab back = profile->calculateLab(device, vendaro::RENDERINGINTENT_RELATIVE_COLORIMETRIC);
  Line(1,
       "Through " + name + ": " + Text(lab) + "  ->  CMYK " + Text(device) + "  ->  " + Text(back));
}

// Besides printing, collects the mapping group of each mode that names one, in mode order, for
// ShowColorMappings. Duplicates stay: two modes sharing a group put it in the list twice, and it
// is then printed twice.
tincta::NameList ShowColorModes(tincta::IColorModes& modes) {
  tincta::NameList names = modes.getNames();
  tincta::NameList mappingGroups;
  Heading("Colour modes (" + std::to_string(names.size()) + ")");
  for (const std::string& name : names) {
    auto mode = modes.get(name);
    if (!mode) continue;
    Line(1, name + ": " + mode->getDescription());
    std::string details =
        "CMYK " + mode->getDeviceCMYKProfile() + " (" + Text(mode->getDeviceCMYKIntent()) +
        "), RGB " + mode->getDeviceRGBProfile() + " (" + Text(mode->getDeviceRGBIntent()) + ")";
    if (mode->getBlackAndWhite()) details += ", black and white";
    Line(2, details);
    std::string group = mode->getColorMappingGroup();
    if (!group.empty()) {
      Line(2, "Colour mapping group: " + group);
      mappingGroups.push_back(group);
    }
  }
  return mappingGroups;
}

void ShowSpotcolors(tincta::ISpotcolors& spotcolors, const std::string& cmSet) {
  tincta::SpotcolorList colours = spotcolors.find("", "", 0, 0);
  Heading("Spot colours (" + std::to_string(colours.size()) + ")");
  Line(1, "CMYK for CM set " + cmSet + ", halftone Standard, 100 %");
  for (const auto& colour : colours) {
    if (!colour) continue;
    std::string name = colour->getName();
    // Pads short names so that the Lab values line up: "Signal Red" has 10 characters and gets 6
    // spaces. The size test matters because resize would cut a longer name down to 16. The count
    // is in bytes, so a name with multi-byte characters lines up less exactly.
    if (name.size() < 16) name.resize(16, ' ');
    Line(1, name + "  " + Text(colour->getLab()) + "   " +
                Text(colour->getCMYK(cmSet, "Standard", 100)) +
                (colour->isPredefined() ? "   predefined" : "   custom"));
  }
  tincta::NameList matches;
  for (const auto& colour : spotcolors.find("gr", "", 0, 0)) {
    if (colour) matches.push_back(colour->getName());
  }
  Line(1, "Names containing \"gr\": " + Join(matches));
  std::shared_ptr<tincta::ISpotcolor> red;
  // The tints line is left out altogether when this colour is not found.
  if (spotcolors.get("Signal Red", red) && red) {
    std::vector<std::string> tints;
    for (const tincta::CMYKContext& tint : red->getCMYKTints(cmSet, "Standard")) {
      // A tint of 50 with K 0 and M 45 becomes "50% K0 M45"; C and Y are not shown.
      tints.push_back(std::to_string(tint.getTint()) + "% K" +
                      std::to_string(tint.getValue().getK()) + " M" +
                      std::to_string(tint.getValue().getM()));
    }
    Line(1, "Signal Red tints: " + Join(tints));
  }
  // Goes through the returned list on the client and picks one entry by name; without that entry
  // no line is printed.
  for (const tincta::SpotColorData& data : spotcolors.getSpotColorData("")) {
    if (data.getName() == "Company Orange") {
      Line(1, "Company Orange on screen: " + Text(data.getRgbColor()));
    }
  }
}

// Describes what a mapping converts from. The source type selects which of the source values is
// read, and a question mark stands in when that value is absent.
std::string Source(const tincta::ColorMapping& mapping) {
  switch (mapping.getSourceType()) {
    case tincta::COLORMAPPINGSOURCETYPE_RGB:
      return mapping.hasSourceRgb() ? Text(mapping.getSourceRgb()) : "RGB ?";
    case tincta::COLORMAPPINGSOURCETYPE_CMYK:
      return mapping.hasSourceCmyk() ? Text(mapping.getSourceCmyk()) : "CMYK ?";
    case tincta::COLORMAPPINGSOURCETYPE_SPOTCOLOR: {
      // The null default comes back when no source spot colour is set, so one null test replaces
      // the separate has-check of the other two cases.
      auto source = mapping.getOrDefaultSourceSpotcolor(nullptr);
      return source ? "spot colour " + source->getName() : "spot colour ?";
    }
  }
  // Reached for a source type that matches none of the cases above.
  return "?";
}

// Looks up each group by the names that the colour modes gave. With no groups, only the heading
// and the predefined spot colours appear.
void ShowColorMappings(tincta::IColorMappings& mappings, const tincta::NameList& groups) {
  Heading("Colour mappings");
  for (const std::string& name : groups) {
    tincta::ColorMappingGroup group;
    // The group is a fresh object in each round, so nothing from the previous group can show
    // through; it is read only after the lookup succeeds.
    if (!mappings.getColorMappingGroupByName(name, group)) {
      Line(1, name + ": not found");
      continue;
    }
    Line(1, group.getName() + ": " + group.getDescription());
    for (const tincta::ColorMapping& mapping : group.getColorMappings()) {
      auto target = mapping.getTargetSpotcolor();
      std::string tolerance =
          mapping.hasSourceTolerance()
              ? " (tolerance " + std::to_string(mapping.getSourceTolerance()) + ")"
              : "";
      // The target may be null and then prints as "?". The tolerance is an empty text when the
      // mapping sets none, so the arrow follows the source directly.
      Line(2, Source(mapping) + tolerance + "  ->  " + (target ? target->getName() : "?"));
    }
  }
  std::vector<std::string> predefined;
  for (const auto& colour : mappings.getPredefinedSpotcolors()) {
    if (colour) predefined.push_back(colour->getName());
  }
  Line(1, "Predefined spot colours: " + Join(predefined));
}

void ShowColorBars(tincta::IColorBars& bars) {
  Heading("Colour bars");
  for (const char* name : {"Control strip", "G7 target"}) {
    // Made anew for each name, just before the call, so that one failed bar does not mark the next
    // one as failed too.
    CallsAnswered answered;
    tincta::GetColorBarResult result = bars.getColorBar(name);
    // Tested before the result is looked at: after a failed call its result type would read like a
    // reason given by the service.
    if (!answered()) {
      Line(1, std::string(name) + ": " + kFailed);
      continue;
    }
    // A result type other than success is printed as the reason. The second test covers a success
    // that carries no bar, which then prints the success type itself.
    if (result.getResultType() != tincta::BARRESULTTYPE_SUCCESS || !result.hasColorBar()) {
      Line(1, std::string(name) + ": " + Text(result.getResultType()));
      continue;
    }
    tincta::ColorBar bar = result.getColorBar();
    std::vector<std::string> files;
    for (const tincta::FilePath& file : bar.getFilePaths()) {
      files.push_back(Text(file.getType()) + " " + file.getPath());
    }
    Line(1, bar.getName() + " #" + std::to_string(bar.getId()) +
                (bar.getIsFactoryInstalled() ? "  [factory installed]" : "") + ": " +
                bar.getDescription());
    Line(2, std::to_string(bar.getWidth()) + " x " + std::to_string(bar.getHeight()) + " mm, " +
                Join(files));
  }
}

void ShowInformationBars(tincta::IInformationBars& bars) {
  Heading("Information bars");
  for (const char* name : {"Job details", "Colour setup"}) {
    CallsAnswered answered;
    tincta::GetInformationBarResult result = bars.getInformationBar(name);
    if (!answered()) {
      Line(1, std::string(name) + ": " + kFailed);
      continue;
    }
    // Here the presence of the bar alone decides; the result type is used only to explain why
    // there is none.
    if (!result.hasInformationBar()) {
      Line(1, std::string(name) + ": " + Text(result.getResultType()));
      continue;
    }
    tincta::InformationBar bar = result.getInformationBar();
    std::vector<std::string> fields;
    for (const tincta::InformationBarField& field : bar.getFields()) {
      // A field with its own text is shown by that text in quotes, any other by its id, so the two
      // kinds can be told apart in the joined line.
      fields.push_back(field.hasCustomText() ? "\"" + field.getCustomText() + "\""
                                             : Text(field.getId()));
    }
    Line(1, bar.getName() + (bar.getIsFactoryInstalled() ? "  [factory installed]" : "") + ": " +
                bar.getDescription());
    Line(2, Join(fields));
  }
}

// The list gives names and the predefined flag; the settings take one more call per preset, each
// judged by its own CallsAnswered.
void ShowTrappingPresets(tincta::ITrappingPresets& presets) {
  tincta::TrappingPresetInfoList infos = presets.getNames();
  Heading("Trapping presets (" + std::to_string(infos.size()) + ")");
  for (const tincta::TrappingPresetInfo& info : infos) {
    CallsAnswered answered;
    tincta::GetTrappingPresetResult result = presets.get(info.getName());
    std::string line = info.getName() + (info.getIsPredefined() ? "  [predefined]" : "");
    if (!answered()) {
      line += std::string(": ") + kFailed;
    } else if (result.getOk() && result.hasTrappingSettings()) {
      tincta::TrappingSettings s = result.getTrappingSettings();
      line += ": trap " + Fixed(s.getTrapWidth(), 2) + " mm, black " + Fixed(s.getBlackWidth(), 2) +
              " mm, join " + Text(s.getTrapJoinStyle()) + ", images " +
              Text(s.getImageTrapPlacement());
    }
    // Printed in every case: with the failure text, with the settings, or, if the service answered
    // without settings, with the name alone.
    Line(1, line);
  }
}

void ShowColorValidation(tincta::IColorValidation& validation) {
  Heading("Colour validation");
  for (const char* name : {"FOGRA39 media wedge", "G7 grey balance"}) {
    CallsAnswered answered;
    tincta::GetColorValidationScenarioResult result = validation.getColorValidationScenario(name);
    if (!answered()) {
      Line(1, std::string(name) + ": " + kFailed);
      continue;
    }
    if (!result.hasColorValidationScenario()) {
      Line(1, std::string(name) + ": " + Text(result.getOk()));
      continue;
    }
    tincta::ColorValidationScenario scenario = result.getColorValidationScenario();
    Line(1, scenario.getName() + " (" + Text(scenario.getTarget()) + ", " +
                Text(scenario.getMeasurementMode()) + "): " + scenario.getDescription());
    for (const tincta::ColorValidationMetricThreshold& threshold :
         scenario.getColorValidationThresholds()) {
      std::vector<std::string> levels;
      for (const tincta::ValidationTolerance& level : threshold.getToleranceLevels()) {
        double value = level.getValue();
        // The service sends a tolerance as a scaled number plus its count of decimals. With value
        // 150 and 2 decimals the loop gives 15, then 1.5, which is printed with two decimals. Zero
        // decimals leave the value as it is. It is held as a double because integer division would
        // lose the fraction.
        for (int i = 0; i < level.getNumberOfDecimals(); ++i) value /= 10;
        levels.push_back(Fixed(value, level.getNumberOfDecimals()));
      }
      // All levels of one metric share a line, in the order the service lists them, separated by
      // slashes.
      Line(2, Text(threshold.getMetric()) + " <= " + Join(levels, " / "));
    }
  }
  tincta::ColorValidationConfiguration configuration = validation.getColorValidationConfiguration();
  Line(1, "Reports go to " + configuration.getReportExportLocation());
}

void ShowProcedures(tincta::IProcedureConfiguration& procedures) {
  Heading("Measuring thresholds");
  for (tincta::SensorType sensor : {tincta::SENSORTYPE_I1, tincta::SENSORTYPE_ILS}) {
    tincta::ProcedureConfigurationThresholds t = procedures.getProcedureConfiguration(sensor);
    tincta::MeasurementAccuracyThresholds accuracy = t.getMeasurementAccuracyThresholds();
    // Both dE00 figures use the default of one decimal of Fixed().
    Line(1, Text(sensor) + ": " + accuracy.getDescription() + ", average dE00 " +
                Fixed(accuracy.getAvgDeltaE00()) + ", max dE00 " +
                Fixed(accuracy.getMaxDeltaE00()) +
                (t.hasG7GrayscaleComplianceTresholds() ? ", with G7 grey limits" : ""));
  }
}

}  // namespace

// Has to run before the first call that should be counted; main does so even before it connects.
// Failures recorded earlier would be missed by FailedCalls() and CallsAnswered.
void WatchFailedCalls() {
  tovi::SetRecordSink([](const tovi::Record& record) {
    // Kind, component and code must all match. Other records, fatal ones included, are passed on
    // without being counted.
    if (record.kind == "fatal" && record.component == "TINCTA" && record.code == 11504)
      ++failedCalls;
    // This sink takes the place of the default one, so it hands each record on; without this line
    // nothing would reach the default output any more.
    tovi::DefaultRecordSink(record);
  });
}

// The running total for the calling thread. The walk and main's final check have to be on the same
// thread for the figure to cover the walk's calls.
int FailedCalls() { return failedCalls; }

// The order of the sections matters in two places: the defaults supply the CM set name used for
// the CM sets and the spot colours, and the colour modes supply the groups for the colour
// mappings.
void ShowConfiguration(tincta::IConfiguration& configuration) {
  Heading("Configuration");
  Field(1, "Halftones", Join(configuration.getHalftoneNames()));
  Field(1, "Profile directory", configuration.getProfileDirectory());
  Field(1, "Last calibration", configuration.getLastCalibrationCompletedDate());
  auto presets = configuration.getCurvePresets();
  if (presets) Field(1, "Curve presets", Join(presets->getNames()));

  auto defaults = configuration.getColorDefaults();
  // Stays empty if the defaults are not available; the later sections still run with it.
  std::string defaultCMSet;
  if (defaults) {
    ShowDefaults(*defaults);
    defaultCMSet = defaults->getDefaultCMSet();
  }
  ShowCMSets(configuration, defaultCMSet);
  ShowProfiles("Input profiles", configuration.getInputProfiles());
  auto outputs = configuration.getOutputProfiles();
  ShowProfiles("Output profiles", outputs);
  // Reuses the object fetched for the list above, and is skipped when there is none.
  if (outputs) ShowConversion(*outputs, "ISO Coated v2");

  tincta::NameList mappingGroups;
  // Must come before the colour mappings. Without colour modes the group list stays empty. Unlike
  // CM sets and profiles, a section from here on whose object is missing leaves out its heading as
  // well.
  if (auto modes = configuration.getColorModes()) mappingGroups = ShowColorModes(*modes);
  if (auto spotcolors = configuration.getSpotcolors()) ShowSpotcolors(*spotcolors, defaultCMSet);
  if (auto mappings = configuration.getColorMappings()) ShowColorMappings(*mappings, mappingGroups);
  if (auto bars = configuration.getColorBars()) ShowColorBars(*bars);
  if (auto bars = configuration.getInformationBars()) ShowInformationBars(*bars);
  if (auto presets = configuration.getTrappingPresets()) ShowTrappingPresets(*presets);
  if (auto validation = configuration.getColorValidation()) ShowColorValidation(*validation);
  if (auto procedures = configuration.getProcedureConfiguration()) ShowProcedures(*procedures);
}

void ShowSettings(tincta::ISettings& settings) {
  Heading("Settings");
  for (const tincta::SettingItem& item : settings.getSetting(tincta::SettingKeys())) {
    Field(1, item.getKey(), item.getValue());
  }
  tincta::PossibleValues paper = settings.getPossibleValues("paper.default");
  std::vector<std::string> sizes;
  // Each row is one choice made of several values: rows {A4, 210} and {A3, 297} read "A4 210; A3
  // 297". The sub-keys, added in brackets at the end, name what the values within a row stand for.
  for (const tincta::SettingValues& row : paper.getValues()) sizes.push_back(Join(row, " "));
  Field(1, "paper.default offers",
        Join(sizes, "; ") + "  (" + Join(paper.getSubKeys(), ", ") + ")");
}

}  // namespace demo
