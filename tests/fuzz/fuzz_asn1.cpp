// libFuzzer target for the ASN.1 decoder and the template matcher: the
// first input byte chooses one of the templates of the catalogue, the rest
// is decoded against it and every element of the result is read through the
// value accessors. A finding is a crash, a sanitizer report or an exception
// other than the library's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/asn1/ASN1Walk.h"  // tests/security/asn1
#include "security/asn1/ScASN1Layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Started = [] {
    ax::StartScASN1();
    return true;
  }();
  (void)Started;
  if (Size < 1) return 0;
  const auto Description = ax::TScASN1Description(Data[0] % ax::ScASN1DescriptionCount);
  const ax::TBytes Body(Data + 1, Data + Size);
  if (!asn1walk::DecodeAndWalk(Description, Body)) std::abort();
  return 0;
}
