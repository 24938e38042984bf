// libFuzzer target for the BSON reader: the input is read as one BSON
// document; a document read is written back as BSON, which must give the same
// bytes when read and written again, and as JSON text. A finding is a crash,
// a sanitizer report or an exception other than the library's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzWebStart.h"
#include "rtl/Streams.h"
#include "security/web/CRJSONSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzweb::StartOnce();
  try {
    ax::TJSONDeserializer D;
    auto V = D.FromBSONBytes(ax::TBytes(Data, Data + Size));
    if (!V) return 0;
    ax::TJSONSerializer S;
    ax::TBytesStream First;
    S.ToBSON(V.get(), &First);
    auto Again = D.FromBSONBytes(First.DataBytes());
    ax::TBytesStream Second;
    S.ToBSON(Again.get(), &Second);
    if (First.DataBytes() != Second.DataBytes()) std::abort();
    S.ToText(V.get());
  } catch (const ax::Exception&) {
  }
  return 0;
}
