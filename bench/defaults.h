// Implementations that answer every method with its default, so that the bench service overrides
// only what the cases call.
#pragma once

#include <memory>
#include <string>

#include <velt/iface/tincta/tincta.h>

namespace velt::iface::tincta::bench {

// The returned "{}" is a value-initialised result: a null pointer here, false for a bool. A
// derived server therefore has to override openConfiguration before a client can get at any
// configuration object.
class DefaultServer : public IServer {
 public:
  std::shared_ptr<ISettings> getSettingsServer(const std::string&) override { return {}; }
  std::shared_ptr<IConfiguration> openConfiguration(const std::string&, bool, bool) override {
    return {};
  }
  // The subscriber is not kept, so a server that stays with this default has nobody to notify.
  void subscribe(std::shared_ptr<ISubscriber>) override {}
  void unsubscribe(std::shared_ptr<ISubscriber>) override {}
  // The reply object is released without being called. A caller that waits for an answer through
  // it gets none from this default; only the return of the call itself shows that it was handled.
  void createBackup(const std::string&, std::shared_ptr<IActionReply>) override {}
  void restoreBackup(const std::string&, bool, std::shared_ptr<IActionReply>) override {}
  void restoreFactoryDefaults(Continent) override {}
  // False, so the caller is told that no report was made.
  bool createReport(const std::string&, const CmSetNameMappingList&) override { return {}; }
};

// Each getter hands out a null pointer, so a part of the configuration exists only where a derived
// class overrides its getter. The bench service does so for the spotcolors, the color defaults and
// the conversion data; a case that needs another part must add an override there first.
class DefaultConfiguration : public IConfiguration {
 public:
  std::shared_ptr<ICurvePresets> getCurvePresets() override { return {}; }
  std::shared_ptr<ICMSets> getCMSets() override { return {}; }
  std::shared_ptr<IProfiles> getInputProfiles() override { return {}; }
  std::shared_ptr<IProfiles> getOutputProfiles() override { return {}; }
  std::shared_ptr<IColorModes> getColorModes() override { return {}; }
  std::shared_ptr<ISpotcolors> getSpotcolors() override { return {}; }
  // Lists come back empty and strings have length zero, so callers can loop over or print them
  // without a special case, unlike the null pointers of the other getters.
  NameList getHalftoneNames() override { return {}; }
  std::string getProfileDirectory() override { return {}; }
  // Does nothing, so the object stays usable after a client closes it. That suits a service which
  // hands the same configuration to each caller.
  void close() override {}
  void calibrationCompleted() override {}
  std::string getLastCalibrationCompletedDate() override { return {}; }
  std::shared_ptr<IColorMappings> getColorMappings() override { return {}; }
  std::shared_ptr<IColorBars> getColorBars() override { return {}; }
  std::shared_ptr<IInformationBars> getInformationBars() override { return {}; }
  std::shared_ptr<IColorDefaults> getColorDefaults() override { return {}; }
  std::shared_ptr<ITrappingPresets> getTrappingPresets() override { return {}; }
  std::shared_ptr<IConversionData> getConversionData() override { return {}; }
  std::shared_ptr<IProcedureConfiguration> getProcedureConfiguration() override { return {}; }
  std::shared_ptr<IColorValidation> getColorValidation() override { return {}; }
};

// Every setting reads as the zero value of its type: empty strings, false and zero-valued
// enumerations. The bench service overrides only the two subscription methods, since its cases
// need the listener and not the settings.
class DefaultColorDefaults : public IColorDefaults {
 public:
  std::string getDeviceRGBProfile() override { return {}; }
  // For an enumeration "{}" means the value zero, whichever enumerator carries that number.
  vendaro::RenderingIntent getDeviceRGBIntent() override { return {}; }
  std::string getDeviceCMYKProfile() override { return {}; }
  vendaro::RenderingIntent getDeviceCMYKIntent() override { return {}; }
  bool getBlackAndWhite() override { return {}; }
  bool getBlackPreservation() override { return {}; }
  bool getCMYKSaturationIntentICCComplient() override { return {}; }
  bool getImageSmoothing() override { return {}; }
  vendaro::ImageMoireReduction getImageMoireReduction() override { return {}; }
  bool getPDFOverprint() override { return {}; }
  bool getSpotcolorMatching() override { return {}; }
  std::string getDefaultCMSet() override { return {}; }
  // The name is dropped, so getDefaultCMSet still returns an empty string after a set.
  void setDefaultCMSet(const std::string&) override {}
  std::string getDefaultColorMode() override { return {}; }
  bool getPdfOutputIntent() override { return {}; }
  vendaro::OverruleEmbeddedProfileIntent getOverruleRGB() override { return {}; }
  vendaro::OverruleEmbeddedProfileIntent getOverruleCMYK() override { return {}; }
  std::string getHalftoneForImages() override { return {}; }
  std::string getHalftoneForText() override { return {}; }
  std::string getHalftoneForGraphics() override { return {}; }
  std::string getHalftoneForGraphicsAndImages() override { return {}; }
  MaximumCoveragePriority getMaximumCoveragePriority() override { return {}; }
  vendaro::ForceBlackOverprint getForceBlackOverprint() override { return {}; }
  vendaro::BlackpointCompensation getBlackpointCompensationType() override { return {}; }
  // The listener is released when the call returns. A class that wants to call it later must
  // override this method and store the pointer, and override unsubscribe to let go of it again.
  void subscribe(std::shared_ptr<IColorDefaultsListener>) override {}
  void unsubscribe(std::shared_ptr<IColorDefaultsListener>) override {}
};

// Behaves as an empty collection: lookups fail, lists have no elements and changes are refused or
// ignored. The bench service replaces just the lookup by name and the bulk data call.
class DefaultSpotcolors : public ISpotcolors {
 public:
  void resetSpotcolors(const SpotcolorList&) override {}
  bool resetLibrary(std::shared_ptr<ISpotcolorLibrary>) override { return {}; }
  bool exportLibrary(std::shared_ptr<ISpotcolorLibrary>, std::string&) override { return {}; }
  // False is returned and the library reference is not assigned, so it keeps what it held on
  // entry. Callers have to look at the result before they use the reference; the same goes for
  // addLibrary, get, getFromLibrary and getCopy.
  bool parseLibrary(const std::string&, std::shared_ptr<ISpotcolorLibrary>&) override { return {}; }
  bool addLibrary(const std::string&, std::shared_ptr<ISpotcolorLibrary>&) override { return {}; }
  SpotcolorsRemoveResult removeLibrary(std::shared_ptr<ISpotcolorLibrary>) override { return {}; }
  NameList getNames(const std::string&) override { return {}; }
  SpotColorDataList getSpotColorData(const std::string&) override { return {}; }
  // An empty list whatever the filter and the two numbers are, so a paging caller finds nothing at
  // the first request.
  SpotcolorList find(const std::string&, const std::string&, int, int) override { return {}; }
  bool contains(const std::string&) override { return {}; }
  bool get(const std::string&, std::shared_ptr<ISpotcolor>&) override { return {}; }
  bool getFromLibrary(const std::string&, const std::string&,
                      std::shared_ptr<ISpotcolor>&) override {
    return {};
  }
  bool update(std::shared_ptr<ISpotcolor>) override { return {}; }
  bool getCopy(const std::string&, const std::string&, std::shared_ptr<ISpotcolor>&) override {
    return {};
  }
  bool add(const std::string&, const Lab&) override { return {}; }
  SpotcolorsRemoveResultList remove(const SpotcolorList&) override { return {}; }
  bool copy(const std::string&, const std::string&) override { return {}; }
  bool createTestChart(const std::string&, const std::string&, const std::string&,
                       const std::string&, const CMYKType&, int, const std::string&, int,
                       int) override {
    return {};
  }
  // Library listeners are not kept, so changes to the objects of a derived class go unannounced
  // unless it overrides this.
  void subscribe(std::shared_ptr<ISpotcolorLibraryListener>) override {}
  void unsubscribe(std::shared_ptr<ISpotcolorLibraryListener>) override {}
};

// A nameless color with all flags false and no CMYK values. The bench service overrides isChanged
// alone, which makes that the cheapest call on such an object that still returns something chosen
// by the service.
class DefaultSpotcolor : public ISpotcolor {
 public:
  bool isChanged() override { return {}; }
  bool isPredefined() override { return {}; }
  bool isInUse() override { return {}; }
  std::string getName() override { return {}; }
  void setName(const std::string&) override {}
  Lab getLab() override { return {}; }
  // A value-initialised CMYKType regardless of the set, the second name and the tint asked for.
  CMYKType getCMYK(const std::string&, const std::string&, int) override { return {}; }
  // Nothing is stored and false says so; a following getCMYK gives the same default as before.
  bool setCMYK(const std::string&, const std::string&, int, const CMYKType&) override { return {}; }
  bool unsetCMYK(const std::string&, const std::string&, int) override { return {}; }
  CMYKContextList getCustomCMYKValues() override { return {}; }
  CMYKContextList getCMYKTints(const std::string&, const std::string&) override { return {}; }
  bool isFactoryInstalled() override { return {}; }
  void notifyChanged() override {}
};

// Takes string keys and answers with strings, which is why the bench service can use it as its
// command channel: it overrides the getter and reads the key as a command. The setter and the
// clear call stay without effect.
class DefaultConversionData : public IConversionData {
 public:
  std::string getIlsConversionData(const std::string&) override { return {}; }
  // Neither string is stored and the listener is released without being called.
  void setIlsConversionData(const std::string&, const std::string&,
                            std::shared_ptr<IConversionDataListener>) override {}
  void clearIlsConversionData(const std::string&) override {}
};

}  // namespace velt::iface::tincta::bench
