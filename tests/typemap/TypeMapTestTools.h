// Fixtures the converter tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "rtl/FormatSettings.h"

namespace ax::typemap_test {

// Sets the process formats the module sets when it loads, for the tests that
// use the default formats; restores them afterwards.
class ModuleFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved_ = FormatSettings();
    TFormatSettings& F = FormatSettings();
    F.DateSeparator = '-';
    F.TimeSeparator = ':';
    F.DecimalSeparator = '.';
    F.ShortDateFormat = "yyyy-mm-dd";
    F.LongTimeFormat = "hh:nn:ss";
  }
  void TearDown() override { FormatSettings() = Saved_; }
  TFormatSettings Saved_;
};

// A fixed local zone for the zone moves (POSIX form: the offset counts hours
// west of UTC); the previous TZ comes back when it goes out of scope.
class LocalZone {
 public:
  explicit LocalZone(const std::string& TZ) {
    const char* Old = std::getenv("TZ");
    Had_ = Old != nullptr;
    if (Had_) Old_ = Old;
    setenv("TZ", TZ.c_str(), 1);
    tzset();
  }
  ~LocalZone() {
    if (Had_)
      setenv("TZ", Old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  bool Had_ = false;
  std::string Old_;
};

}  // namespace ax::typemap_test
