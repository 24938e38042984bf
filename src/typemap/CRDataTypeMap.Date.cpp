// Date and time routines of TDataConverters.
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {
// The unit's own parsing settings, filled from the process defaults when the
// unit starts.
std::unique_ptr<TFormatSettings> gParseSettings;
}  // namespace

void InitCRDataTypeMapSettings() {
  const TFormatSettings& D = FormatSettings();
  gParseSettings = std::make_unique<TFormatSettings>();
  gParseSettings->ShortDateFormat = D.ShortDateFormat;
  gParseSettings->LongTimeFormat = D.LongTimeFormat;
  gParseSettings->DateSeparator = D.DateSeparator;
  gParseSettings->TimeSeparator = D.TimeSeparator;
  gParseSettings->DecimalSeparator = D.DecimalSeparator;
  gParseSettings->TimeAMString = D.TimeAMString;
  gParseSettings->TimePMString = D.TimePMString;
}

void DoneCRDataTypeMapSettings() { gParseSettings.reset(); }

}  // namespace ax
