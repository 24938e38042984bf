// Small helpers shared by the code that reads certificates, CRLs and their
// extensions out of a parsed ASN.1 template.
#pragma once

#include <memory>

#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScASN1.h"

namespace ax::certdecode {

// An element that may be absent: null when the template left it out.
inline TScLexemInfo* Present(TScLexemInfo* Lexem) {
  return Lexem && !Lexem->GetIsNull() ? Lexem : nullptr;
}

// An extension value that does not match its template.
[[noreturn]] inline void WrongExtensionData() { throw EScError(seWrongExtensionData); }

// List emptied for a new decode, made first when there is none yet.
template <class T>
T* Fresh(std::unique_ptr<T>& List) {
  if (List)
    List->Clear();
  else
    List = std::make_unique<T>();
  return List.get();
}

}  // namespace ax::certdecode
