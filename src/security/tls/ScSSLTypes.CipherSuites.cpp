// The cipher-suite collection: suites by name, in order of preference.
#include "rtl/SysUtils.h"
#include "security/tls/ScSSLTypes.h"

namespace ax {

// The name comes from TCipherSuites::GetCipherName for the stored algorithm.
std::string TScSSLCipherSuiteItem::GetAsString() const {
  std::string Name;
  TCipherSuites::GetCipherName(Name, CipherAlgorithm);
  return Name;
}

void TScSSLCipherSuiteItem::SetAsString(const std::string& Text) {
  // Surrounding blanks are trimmed before the lookup, and Changed is called only after the new
  // algorithm is stored.
  CipherAlgorithm = TCipherSuites::NameToCipherAlgorithm(Trim(Text));
  Changed(false);
}

void TScSSLCipherSuiteItem::Assign(const TPersistent* Source) {
  // Only another suite item gives its algorithm; any other source goes to the base class.
  if (const auto* S = dynamic_cast<const TScSSLCipherSuiteItem*>(Source)) {
    CipherAlgorithm = S->CipherAlgorithm;
    Changed(false);
  } else {
    TScCollectionItem::Assign(Source);
  }
}

TScSSLCipherSuites::TScSSLCipherSuites(TObject* Owner)
    : TScCollection(Owner, ClassRefOf<TScSSLCipherSuiteItem, TCollectionItem, TCollection*>()) {}

void TScSSLCipherSuites::AddSuite(TScSSLCipherAlgorithm Algorithm) {
  // The add and the setting of the algorithm are bracketed by BeginUpdate and EndUpdate as one
  // update.
  BeginUpdate();
  static_cast<TScSSLCipherSuiteItem*>(Add())->CipherAlgorithm = Algorithm;
  EndUpdate();
}

TScSSLCipherAlgorithmArray TScSSLCipherSuites::ToArray() const {
  TScSSLCipherAlgorithmArray R;
  R.reserve(size_t(Count()));
  // Collection order is kept, so preference order survives.
  for (int32_t I = 0; I < Count(); ++I) R.push_back(GetItem(I)->CipherAlgorithm);
  return R;
}

}  // namespace ax
