// Reads every element of a decoded tree through the value accessors, so
// that a hostile input reaches every reader: shared by the mutation test and
// the libFuzzer target.
#pragma once

#include <cstdint>

#include "rtl/Exceptions.h"
#include "security/asn1/ScASN1.h"

namespace asn1walk {

// Touches L and everything below it; only the library's own exceptions may
// come out of a reader (they are swallowed here, per element).
inline void Walk(ax::TScLexemInfo* L, int Depth = 0) {
  if (!L || Depth > 200) return;
  try {
    (void)L->GetAsString();
    (void)L->GetAsWideString();
    (void)L->GetAsBytes();
    switch (L->GetDataType()) {
      case ax::dtInteger:
        (void)L->GetAsBigInteger();
        (void)L->GetAsInteger();
        break;
      case ax::dtObjectIdentifier: (void)L->GetAsOID(); break;
      case ax::dtUTCTime:
      case ax::dtGeneralizedTime: (void)L->GetAsDateTime(); break;
      case ax::dtBoolean: (void)L->GetAsBoolean(); break;
      default: break;
    }
    if (!L->GetIsNull()) (void)L->GetEncodedData();
  } catch (const ax::Exception&) {
  }
  for (int32_t I = 0; I < L->GetItemCount(); ++I) Walk(L->GetItem(I), Depth + 1);
  if (auto* C = dynamic_cast<ax::TScComplexLexemInfo*>(L)) {
    for (int32_t I = 0; I < C->GetChildCount(); ++I) Walk(C->GetChild(I), Depth + 1);
  }
}

// Decodes Data against a template and walks the result. False when the
// decoder let through an exception that is not the library's.
inline bool DecodeAndWalk(ax::TScASN1Description Description, const ax::TBytes& Data) {
  try {
    ax::TScASN1Compiler C;
    if (C.ParseBytes(Description, Data)) Walk(C.GetRoot());
    return true;
  } catch (const ax::Exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace asn1walk
