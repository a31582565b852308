// Shared by the subsystem-1 tests: fatal records captured from the logging sink, and a spot
// colour object that does nothing (the value classes only hold and compare its address).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tovi/tovi.h>
#include <velt/iface/tincta/tincta.h>

namespace types_test {

namespace tincta = ::velt::iface::tincta;

// Collects every record while alive and restores the previous sink afterwards.
class CapturedRecords {
 public:
  CapturedRecords()
      : previous_(tovi::SetRecordSink([this](const tovi::Record& r) { records_.push_back(r); })) {}
  ~CapturedRecords() { tovi::SetRecordSink(previous_); }
  CapturedRecords(const CapturedRecords&) = delete;
  CapturedRecords& operator=(const CapturedRecords&) = delete;

  const std::vector<tovi::Record>& records() const { return records_; }

 private:
  std::vector<tovi::Record> records_;
  tovi::RecordSink previous_;
};

struct FakeSpotcolor : tincta::ISpotcolor {
  bool isChanged() override { return false; }
  bool isPredefined() override { return false; }
  bool isInUse() override { return false; }
  std::string getName() override { return {}; }
  void setName(const std::string&) override {}
  tincta::Lab getLab() override { return {}; }
  tincta::CMYKType getCMYK(const std::string&, const std::string&, int) override { return {}; }
  bool setCMYK(const std::string&, const std::string&, int, const tincta::CMYKType&) override {
    return false;
  }
  bool unsetCMYK(const std::string&, const std::string&, int) override { return false; }
  tincta::CMYKContextList getCustomCMYKValues() override { return {}; }
  tincta::CMYKContextList getCMYKTints(const std::string&, const std::string&) override {
    return {};
  }
  bool isFactoryInstalled() override { return false; }
  void notifyChanged() override {}
};

// The text that a pointer's stream insertion gives on this platform.
inline std::string AddressText(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

}  // namespace types_test
