// libFuzzer target for the JSON text reader and the tree reader: the input is
// read as JSON text; a value read is written back as text and as BSON (when it
// is a document), and that text must read again. A finding is a crash, a
// sanitizer report or an exception other than the library's.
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
    auto V = D.FromText(ax::AnsiString(reinterpret_cast<const char*>(Data), Size));
    if (!V) return 0;
    ax::TJSONSerializer S;
    const ax::AnsiString Text = S.ToText(V.get());
    if (!D.FromText(Text)) std::abort();  // what we write must read again
    if (V->Tag == ax::jtObject) {
      ax::TBytesStream B;
      S.ToBSON(V.get(), &B);
    }
  } catch (const ax::Exception&) {
  }
  return 0;
}
