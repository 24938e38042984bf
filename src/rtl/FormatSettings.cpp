/*
 * Keeps one process-wide TFormatSettings, built on first call and shared by every caller.
 */
#include "rtl/FormatSettings.h"

namespace ax {

TFormatSettings& FormatSettings() {
  static TFormatSettings Settings;
  return Settings;
}

}  // namespace ax
