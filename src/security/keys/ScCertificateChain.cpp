#include "security/keys/ScCertificateChain.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScCipherSuites.h"
#include "security/asn1/ScECCryptography.h"

namespace ax {

namespace {

constexpr uint8_t NoReason = 255;

template <class T>
const T* FindExact(const TScExtensions& List) {
  return static_cast<const T*>(List.FindExtensionByClass(T::StaticClass()));
}

// The first extension of class T or a subclass.
template <class T>
const T* FindKind(const TScExtensions& Exts) {
  for (int32_t I = 0; I < Exts.Count(); ++I)
    if (const auto* E = dynamic_cast<const T*>(Exts.GetExtension(I))) return E;
  return nullptr;
}

// Certificate and CRL dates are stored in UTC, so they are compared with
// the UTC clock.
TDateTime CurrentUTC() { return NowUTC(); }

// A CRL is stale once its next update has passed; one without a next update
// never is.
bool IsStale(TScCRL* CRL) {
  const TDateTime Next = CRL->GetNextUpdate();
  return Next != 0 && Next < CurrentUTC();
}

// Asks the event; an exception from it counts as no answer. The answer is
// kept alive until the check ends (the check's TScCRLKeep): the source, or
// another thread, may drop it from its list meanwhile. One the standard
// source found in a list was kept already, under that list's lock.
TScCRL* Ask(const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Certificate,
            const TScGeneralNames* Names, bool Update) {
  TScCRL* CRL = nullptr;
  try {
    OnObtainCRL(Certificate, Names, Update, CRL);
  } catch (const Exception&) {
    return nullptr;
  }
  TScCRLKeep::Hold(CRL);
  return CRL;
}

// The list a CRL is kept in, read under the CRL's lock (a list cuts its
// items loose under their locks before it goes, so this is a list existing
// at the read, whatever another thread frees meanwhile): the list, its life
// and, for a list held by shares (a storage's, the process-wide one), a
// share that keeps it whole while it is held. A list held by none is its
// owner's to keep; it may go right after, which its life tells.
struct TKeptIn {
  TScStorageList* List = nullptr;
  std::weak_ptr<const void> Life;
  std::shared_ptr<TScStorageList> Share;
};
TKeptIn ListOf(TScCRL* CRL) {
  std::lock_guard<TCriticalSection> G(CRL->Lock());
  TKeptIn K;
  K.List = CRL->StorageList();
  if (K.List) {
    K.Life = K.List->Life();
    K.Share = K.List->weak_from_this().lock();
  }
  return K;
}

// List, held by Share when it is held by shares; else not held.
std::shared_ptr<TScStorageList> HeldOrBare(TScStorageList* List, std::shared_ptr<TScStorageList> Share) {
  if (Share) return Share;
  return List ? std::shared_ptr<TScStorageList>(std::shared_ptr<TScStorageList>(), List) : nullptr;
}

// The answer to a question for a delta list. One place may keep both lists
// of an issuer (a directory entry holds its complete and its delta list):
// a source asked for it may give the complete list, and the delta list for
// Base is then taken from the lists kept beside it when there is one.
TScCRL* DeltaOf(TScCRL* Answer, TScCRL* Base) {
  if (!Answer || FindExact<TScCRLDeltaIndicatorExtension>(*Answer->GetCrlExtensions())) return Answer;
  const TKeptIn In = ListOf(Answer);
  if (auto* Kept = dynamic_cast<TScCRLList*>(In.List)) {
    // Kept for the check under the list's lock, as the answer was.
    std::lock_guard<THandoverLock> G(Kept->Lock());
    if (TScCRL* Delta = Kept->FindDeltaCRL(Base)) {
      TScCRLKeep::Hold(Delta);
      return Delta;
    }
  }
  return Answer;
}

// A CRL being judged. A list kept in a CRL list is dropped by the list at
// any call to the CRL source (a fresh copy replaces the one kept under its
// name; an application's source may free what it keeps, or its whole
// storage with the CRL list itself), as by storing a download that
// verified; the check's TScCRLKeep keeps the object alive until the check
// ends, so this normally judges the list itself. The private copy taken
// before the first such call stays the fallback for one nothing kept. The
// CRL list it was kept in is used only while that exists: it is read under
// the CRL's lock, as another thread may be freeing that list (the check
// keeps the CRL, never its list), and held while it is read.
class THeldCRL {
 public:
  explicit THeldCRL(TScCRL* CRL) : CRL_(CRL), Life_(CRL->Life()) {
    TKeptIn In = ListOf(CRL);
    Kept_ = In.List;
    KeptLife_ = In.Life;
    KeptShare_ = In.Share;
  }
  // Called before each call that may free the list.
  void Guard() {
    if (Copy_ || !Alive()) return;
    Copy_.reset(static_cast<TScCRL*>(CRL_->Clone().release()));
  }
  TScCRL* Get() const { return Alive() ? CRL_ : Copy_.get(); }
  // Whether Item is this very list, still existing.
  bool Is(const TScStorageItem* Item) const { return Present() && Item == CRL_; }
  // The list the CRL is kept in; once it is gone, the one it was kept in
  // while that still exists; else null. A list held by shares stays whole
  // while the result is kept, which the caller lets go of before it calls
  // the CRL source (that may wait for the list's holders to let go).
  std::shared_ptr<TScStorageList> Kept() const {
    if (Present()) {
      TKeptIn In = ListOf(CRL_);
      return HeldOrBare(In.List, std::move(In.Share));
    }
    if (std::shared_ptr<TScStorageList> Share = KeptShare_.lock()) return Share;
    return KeptLife_.expired() ? nullptr : HeldOrBare(Kept_, nullptr);
  }
  // Whether the CRL is kept in a CRL list, or was when it went (that list
  // may have gone with it).
  bool WasKept() const { return Present() ? ListOf(CRL_).List != nullptr : Kept_ != nullptr; }

 private:
  // Whether the object still exists (a CRL deleted while the check keeps
  // it lives on, whole, until the check ends).
  bool Alive() const { return !Life_.expired(); }
  // Whether the CRL is still its owner's: one deleted while kept has gone
  // as far as its owner and its list are concerned, and is judged as one
  // that went (its list is the one it was kept in).
  bool Present() const { return Alive() && !CRL_->DeletedWhileKept(); }
  TScCRL* CRL_;
  std::weak_ptr<const void> Life_;
  TScStorageList* Kept_ = nullptr;
  std::weak_ptr<const void> KeptLife_;
  std::weak_ptr<TScStorageList> KeptShare_;
  std::unique_ptr<TScCRL> Copy_;
};

// The certificates a revocation check reads, copied before the CRL source
// is first called. The source may re-import in place, or free, any
// certificate it can reach (one of the caller's path, one of its storage),
// and every call to it may do so: the check reads the copies, so that it
// goes on with each certificate whole and as it was given. The source is
// still told of the caller's own certificate (a copy of its own once that
// is gone). A revocation reason the check sets is handed back to the
// caller's certificate while that exists; a certificate whose reason the
// check left as it was (the anchor, a signer off the chain, one whose lists
// said nothing new) is not written to, so that checks sharing it may run at
// once and a reason set on it meanwhile stands.
class TPathCopies {
 public:
  // Path: each certificate followed by its issuer. A certificate given
  // twice (in Path and in Others) has one copy.
  TPathCopies(const std::vector<TScCertificate*>& Path, const std::vector<TScCertificate*>* Others) {
    for (TScCertificate* C : Path) Path_.push_back(CopyOf(C));
    if (Others)
      for (TScCertificate* C : *Others) Others_.push_back(CopyOf(C));
    // DSA keys given without parameters take them from the key above, as
    // the caller's certificates did.
    for (size_t I = Path_.size(); I-- > 1;) {
      if (!Path_[I - 1] || !Path_[I]) continue;
      try {
        Path_[I - 1]->InheritKeyParameters(Path_[I]);
      } catch (const Exception&) {
        // as for the caller's certificate: its signatures do not verify
      }
    }
  }
  TPathCopies(const TPathCopies&) = delete;
  TPathCopies& operator=(const TPathCopies&) = delete;
  ~TPathCopies() {
    for (const auto& [Copy, Entry] : ByCopy_)
      if (Copy->GetCRLReason() != Entry.Taken && !Entry.Life.expired())
        Entry.Original->SetCRLReason(Copy->GetCRLReason());
  }

  // The copies of Path, in its order (null for a null certificate).
  const std::vector<TScCertificate*>& Path() const { return Path_; }
  const std::vector<TScCertificate*>& Others() const { return Others_; }
  // Source, told of the caller's certificate where the check names a copy.
  TScObtainCRLEvent Relay(const TScObtainCRLEvent& Source) const {
    return TScObtainCRLEvent(
        [this, Source](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
          const auto At = ByCopy_.find(dynamic_cast<TScCertificate*>(Sender));
          if (At == ByCopy_.end()) return Source(Sender, Names, Update, CRL);
          if (!At->second.Life.expired()) return Source(At->second.Original, Names, Update, CRL);
          const std::unique_ptr<TScStorageItem> Stand = At->first->Clone();
          Source(static_cast<TScCertificate*>(Stand.get()), Names, Update, CRL);
        });
  }

 private:
  struct TEntry {
    TScCertificate* Original;
    std::weak_ptr<const void> Life;
    std::unique_ptr<TScCertificate> Copy;
    uint8_t Taken;  // the reason the certificate had when copied
  };
  TScCertificate* CopyOf(TScCertificate* C) {
    if (!C) return nullptr;
    if (const auto At = ByOriginal_.find(C); At != ByOriginal_.end()) return At->second;
    std::unique_ptr<TScCertificate> Copy(static_cast<TScCertificate*>(C->Clone().release()));
    const uint8_t Reason = C->GetCRLReason();
    Copy->SetCRLReason(Reason);
    TScCertificate* Made = Copy.get();
    ByOriginal_.emplace(C, Made);
    ByCopy_.emplace(Made, TEntry{C, C->Life(), std::move(Copy), Reason});
    return Made;
  }
  std::vector<TScCertificate*> Path_;
  std::vector<TScCertificate*> Others_;
  std::unordered_map<const TScCertificate*, TScCertificate*> ByOriginal_;
  std::unordered_map<const TScCertificate*, TEntry> ByCopy_;
};

// Pure EdDSA schemes hash inside the signature, so their identifier names
// no digest of its own.
bool IsEdDSA(const TScSignatureAlgorithmIdentifier& Algorithm) {
  const std::string& OId = Algorithm.GetAlgorithm().GetValue();
  return OId == "1.3.101.112" || OId == "1.3.101.113";
}

void CheckSignatureStrength(TScCertificate* Certificate, TScCertificateStatusSet& Status) {
  TScHashAlgorithm Hash;
  TScPaddingMode Padding;
  try {
    const auto AlgorithmHeld = Certificate->GetSignatureAlgorithm();
    const TScSignatureAlgorithmIdentifier& Algorithm = *AlgorithmHeld;
    if (IsEdDSA(Algorithm)) return;
    TScCertificate::GetSignatureParameters(Algorithm, Hash, Padding);
  } catch (const Exception&) {
    // A signature algorithm this library cannot read has no strength to
    // weigh: the signature check finds such a signature invalid, and a
    // trust anchor's own signature is not checked.
    return;
  }
  switch (Hash) {
    case haNone:
    case haMD5:
    case haMD4:
    case haMD2: Status.Include(csForbiddenSignature); break;
    case haSHA1: Status.Include(csInsecureSignature); break;
    default: break;
  }
}

constexpr const char* NameConstraintsOId = "2.5.29.30";
constexpr const char* PolicyConstraintsOId = "2.5.29.36";
constexpr const char* InhibitAnyPolicyOId = "2.5.29.54";
constexpr const char* EmailAddressOId = "1.2.840.113549.1.9.1";

// Name constraints have no class of their own: they are read here, where
// they are evaluated.
bool IsNameConstraints(const TScCertificateExtension* E) {
  return E->ClassType() == TScCertificateExtension::StaticClass() &&
         E->GetOId().GetValue() == NameConstraintsOId;
}

bool IsSupportedCritical(const TScCertificateExtension* E) {
  // Evaluated over the whole chain (VerifyChain).
  if (IsNameConstraints(E)) return true;
  if (E->ClassType() == TScCertificateExtension::StaticClass() &&
      (E->GetOId().GetValue() == PolicyConstraintsOId || E->GetOId().GetValue() == InhibitAnyPolicyOId))
    return true;
  static const TClass* const Known[] = {TScCertPolicyMappingsExtension::StaticClass(),
      TScCertBasicConstraintsExtension::StaticClass(), TScCertKeyUsageExtension::StaticClass(),
      TScCertExtendedKeyUsageExtension::StaticClass(),
      TScCertSubjectAlternativeNameExtension::StaticClass(),
      TScCertPoliciesExtension::StaticClass(), TScCertCRLDistributionPointsExtension::StaticClass()};
  for (const TClass* C : Known)
    if (E->ClassType() == C) return true;
  return false;
}

bool HasUnknownCritical(const TScExtensions& Exts) {
  for (int32_t I = 0; I < Exts.Count(); ++I)
    if (Exts.GetExtension(I)->GetCritical() && !IsSupportedCritical(Exts.GetExtension(I))) return true;
  return false;
}

// Two extensions of one identifier leave the certificate's meaning open
// (which one binds?), so such a certificate is refused.
bool HasDuplicateExtensions(const TScExtensions& Exts) {
  for (int32_t I = 0; I < Exts.Count(); ++I)
    for (int32_t J = 0; J < I; ++J)
      if (Exts.GetExtension(I)->GetOId().GetValue() == Exts.GetExtension(J)->GetOId().GetValue())
        return true;
  return false;
}

// Extensions that decide what a certificate may do or name: one that is
// present but could not be decoded (kept with its raw value) leaves that
// open, so the certificate is refused rather than judged without it.
bool HasUndecodedBindingExtension(const TScExtensions& Exts) {
  static const char* const Binding[] = {"2.5.29.17", "2.5.29.19", "2.5.29.15", "2.5.29.37"};
  for (int32_t I = 0; I < Exts.Count(); ++I) {
    const TScCertificateExtension* E = Exts.GetExtension(I);
    if (E->ClassType() != TScCertificateExtension::StaticClass()) continue;
    for (const char* OId : Binding)
      if (E->GetOId().GetValue() == OId) return true;
  }
  return false;
}

// A certificate whose issuer and subject names are the same; it does not
// count towards path lengths and is not held to name constraints unless it
// is the end certificate.
bool IsSelfIssued(TScCertificate* C) { return C->GetIssuerName()->IsEqual(C->GetSubjectName().get()); }

std::shared_ptr<const TScCertBasicConstraintsExtension> BasicConstraintsOf(TScCertificate* C) {
  std::shared_ptr<const TScExtensions> Exts = C->GetExtensions();
  const auto* BC = FindKind<TScCertBasicConstraintsExtension>(*Exts);
  return BC ? std::shared_ptr<const TScCertBasicConstraintsExtension>(std::move(Exts), BC) : nullptr;
}

// A CA's path length constraint bounds the CA certificates that may follow
// it down the chain (self-issued ones not counted): 0 lets it sign end
// certificates only. The trust anchor's constraint binds as well.
bool PathLengthExceeded(const std::vector<TScCertificate*>& Chain) {
  int32_t Below = 0;  // CA certificates between the end certificate and Chain[I]
  for (size_t I = 1; I < Chain.size(); ++I) {
    const std::shared_ptr<const TScCertBasicConstraintsExtension> BC = BasicConstraintsOf(Chain[I]);
    if (BC && BC->GetHasPathLengthConstraint() && Below > BC->GetPathLengthConstraint()) return true;
    if (!IsSelfIssued(Chain[I])) ++Below;
  }
  return false;
}

// ---- Name constraints (RFC 5280 4.2.1.10) ------------------------------------

struct TNameConstraints {
  bool Critical = false;
  TScGeneralNames Permitted;
  TScGeneralNames Excluded;
};

void ReadSubtrees(TScLexemInfo* Subtrees, TScGeneralNames& Names) {
  if (!Subtrees || Subtrees->GetIsNull()) return;
  for (int32_t I = 0; I < Subtrees->GetItemCount(); ++I) {
    auto G = std::make_unique<TScGeneralName>();
    G->Decode(Subtrees->GetItem(I)->GetLexemByName("Name"));
    Names.Add(std::move(G));
  }
}

// False when the value is no NameConstraints structure.
bool ReadNameConstraints(const TScCertificateExtension* E, TNameConstraints& NC) {
  NC.Critical = E->GetCritical();
  try {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_NAME_CONSTRAINTS_EXTENSION_DESC, E->GetValue())) return false;
    ReadSubtrees(C.GetLexemByName("Permitted"), NC.Permitted);
    ReadSubtrees(C.GetLexemByName("Excluded"), NC.Excluded);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

std::string Lower(std::string S) {
  for (char& C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

bool EndsWith(const std::string& S, const std::string& Tail) {
  return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// A host lies within a DNS subtree when it is the subtree's name or adds
// labels to its left; a subtree written with a leading "." holds only the
// names below it. The empty subtree holds every name.
bool HostWithin(std::string Host, std::string Base) {
  Host = Lower(Host);
  Base = Lower(Base);
  if (!Host.empty() && Host.back() == '.') Host.pop_back();
  if (!Base.empty() && Base.back() == '.') Base.pop_back();
  if (Base.empty()) return true;
  if (Base[0] == '.') return Host.size() > Base.size() && EndsWith(Host, Base);
  return Host == Base || (Host.size() > Base.size() && EndsWith(Host, "." + Base));
}

// rfc822Name: a subtree with "@" is one mailbox; one with a leading "."
// the hosts below a domain; otherwise every mailbox at that host.
bool MailboxWithin(const std::string& Mailbox, const std::string& Base) {
  const size_t At = Mailbox.rfind('@');
  if (At == std::string::npos) return false;
  const std::string Host = Mailbox.substr(At + 1);
  const size_t BaseAt = Base.rfind('@');
  if (BaseAt != std::string::npos)
    return Mailbox.substr(0, At) == Base.substr(0, BaseAt) && Lower(Host) == Lower(Base.substr(BaseAt + 1));
  if (!Base.empty() && Base[0] == '.') return Host.size() > Base.size() && EndsWith(Lower(Host), Lower(Base));
  return Lower(Host) == Lower(Base);
}

// The host of a URI ("scheme://host[:port]/..."); empty when there is none.
std::string HostOfURI(const std::string& URI) {
  const size_t Start = URI.find("://");
  if (Start == std::string::npos) return std::string();
  std::string Rest = URI.substr(Start + 3);
  Rest = Rest.substr(0, Rest.find_first_of("/?#"));
  if (const size_t At = Rest.rfind('@'); At != std::string::npos) Rest = Rest.substr(At + 1);
  if (!Rest.empty() && Rest[0] == '[') return std::string();  // an IPv6 literal is no host name
  return Rest.substr(0, Rest.find(':'));
}

// An iPAddress subtree is an address followed by a mask of the same length.
bool AddressWithin(const TBytes& Address, const TBytes& Subtree) {
  if (Subtree.size() != 2 * Address.size()) return false;
  for (size_t I = 0; I < Address.size(); ++I) {
    const uint8_t Mask = Subtree[Address.size() + I];
    if ((Address[I] & Mask) != (Subtree[I] & Mask)) return false;
  }
  return true;
}

// A directory subtree holds the names that begin with its RDNs.
bool DirectoryWithin(const TScDistinguishedName& Name, const TScDistinguishedName& Base) {
  if (Base.GetRDNCount() > Name.GetRDNCount()) return false;
  for (int32_t I = 0; I < Base.GetRDNCount(); ++I)
    if (!Name.GetRDN(I)->IsEqual(Base.GetRDN(I))) return false;
  return true;
}

enum class TNameForm { Directory, DNS, Mailbox, Address, URI, Other };

TNameForm FormOf(const TScGeneralName& N) {
  if (SameText(N.Name, "DirectoryName")) return TNameForm::Directory;
  if (SameText(N.Name, "DNSName")) return TNameForm::DNS;
  if (SameText(N.Name, "Rfc822Name")) return TNameForm::Mailbox;
  if (SameText(N.Name, "IPAddress")) return TNameForm::Address;
  if (SameText(N.Name, "URL")) return TNameForm::URI;
  return TNameForm::Other;
}

// A DNS name whose left-most label is "*" stands for every name with any
// one label there. It lies inside a subtree only when all of those do
// (HostWithin with "*" taken as a label), and it reaches into a subtree when
// any of them does: the subtree holds the name's parent domain, or is one
// label below it.
bool WildcardReaches(const std::string& Name, std::string Base) {
  if (HostWithin(Name, Base)) return true;
  Base = Lower(Base);
  if (!Base.empty() && Base.back() == '.') Base.pop_back();
  std::string Parent = Lower(Name.substr(2));
  if (!Parent.empty() && Parent.back() == '.') Parent.pop_back();
  if (Base.empty() || Base[0] == '.' || !EndsWith(Base, "." + Parent)) return false;
  const std::string Label = Base.substr(0, Base.size() - Parent.size() - 1);
  return !Label.empty() && Label.find('.') == std::string::npos;
}

bool IsWildcard(const std::string& Host) { return Host.size() > 2 && Host[0] == '*' && Host[1] == '.'; }

// Whether Name lies in the subtree Base, both of the same form. Reaching
// asks less of a wildcard name: that some name it matches lies there.
bool Within(const TScGeneralName& Name, const TScGeneralName& Base, bool Reaching = false) {
  switch (FormOf(Name)) {
    case TNameForm::Directory: return DirectoryWithin(Name.GetDirectoryName(), Base.GetDirectoryName());
    case TNameForm::DNS:
      return Reaching && IsWildcard(Name.Value) ? WildcardReaches(Name.Value, Base.Value)
                                                : HostWithin(Name.Value, Base.Value);
    case TNameForm::Mailbox: return MailboxWithin(Name.Value, Base.Value);
    case TNameForm::Address: return AddressWithin(Name.GetIPAddressOctets(), Base.GetIPAddressOctets());
    case TNameForm::URI: {
      // A URI subtree names one host, or with a leading "." the hosts
      // below a domain.
      const std::string Host = HostOfURI(Name.Value);
      if (Host.empty()) return false;
      return !Base.Value.empty() && Base.Value[0] == '.' ? HostWithin(Host, Base.Value)
                                                         : Lower(Host) == Lower(Base.Value);
    }
    default: return false;
  }
}

// The names a constraint applies to: the subject (when not empty), its
// e-mail address attributes as mailboxes, and every subject alternative name.
void SubjectNamesOf(TScCertificate* C, TScGeneralNames& Names) {
  const auto SubjectHeld = C->GetSubjectName();
  const TScDistinguishedName& Subject = *SubjectHeld;
  if (Subject.GetRDNCount() > 0) {
    auto G = std::make_unique<TScGeneralName>();
    G->Name = "DirectoryName";
    G->SetDirectoryName(Subject);
    Names.Add(std::move(G));
  }
  for (int32_t R = 0; R < Subject.GetRDNCount(); ++R) {
    const TScRelativeDistinguishedName* RDN = Subject.GetRDN(R);
    for (int32_t I = 0; I < RDN->GetCount(); ++I) {
      if (RDN->GetAttribute(I)->GetOId().GetValue() != EmailAddressOId) continue;
      auto G = std::make_unique<TScGeneralName>();
      G->Name = "Rfc822Name";
      G->Value = RDN->GetAttrValue(I);
      Names.Add(std::move(G));
    }
  }
  const auto Alt = HeldExtension<TScCertSubjectAlternativeNameExtension>(C->GetExtensions());
  if (Alt && Alt->GetGeneralNames())
    for (int32_t I = 0; I < Alt->GetGeneralNames()->Count(); ++I)
      Names.Add(Alt->GetGeneralNames()->GetGeneralName(I)->Clone());
}

// Whether every name of the certificate satisfies the constraints: inside
// some permitted subtree of its form (when there are any) and inside no
// excluded one. A form this check cannot judge fails only a critical
// constraint that names it.
struct TSubtreeMatch {
  bool Judged = true;   // false: a subtree of the name's form cannot be judged
  bool Any = false;     // a subtree of the name's form is listed
  bool Within = false;  // the name lies in one of them
};

TSubtreeMatch MatchSubtrees(const TScGeneralName& N, const TScGeneralNames& Subtrees, bool Critical,
                            bool Reaching) {
  TSubtreeMatch R;
  const TNameForm Form = FormOf(N);
  for (int32_t J = 0; J < Subtrees.Count(); ++J) {
    const TScGeneralName& Base = *Subtrees.GetGeneralName(J);
    if (FormOf(Base) != Form || !SameText(Base.Name, N.Name)) continue;
    if (Form == TNameForm::Other) {
      if (Critical) R.Judged = false;
      continue;
    }
    R.Any = true;
    if (Within(N, Base, Reaching)) R.Within = true;
  }
  return R;
}

// A wildcard name is inside an excluded subtree when any name it can
// match is.
bool SatisfiesConstraints(const TScGeneralNames& Names, const TNameConstraints& NC) {
  for (int32_t I = 0; I < Names.Count(); ++I) {
    const TScGeneralName& N = *Names.GetGeneralName(I);
    const TSubtreeMatch Permitted = MatchSubtrees(N, NC.Permitted, NC.Critical, false);
    const TSubtreeMatch Excluded = MatchSubtrees(N, NC.Excluded, NC.Critical, true);
    if (!Permitted.Judged || !Excluded.Judged) return false;
    if ((Permitted.Any && !Permitted.Within) || Excluded.Within) return false;
  }
  return true;
}

// The name constraints of C, appended to List in extension order; false
// when one does not decode.
using TNameConstraintsList = std::vector<std::unique_ptr<TNameConstraints>>;

bool ReadConstraintsOf(TScCertificate* C, TNameConstraintsList& List) {
  const auto ExtsHeld = C->GetExtensions();
  const TScExtensions& Exts = *ExtsHeld;
  for (int32_t E = 0; E < Exts.Count(); ++E) {
    if (!IsNameConstraints(Exts.GetExtension(E))) continue;
    List.push_back(std::make_unique<TNameConstraints>());
    if (!ReadNameConstraints(Exts.GetExtension(E), *List.back())) return false;
  }
  return true;
}

// Whether Names satisfy NC; each name compared with each subtree is one
// step of Budget, and a check it cannot pay for fails.
bool NamesSatisfy(const TScGeneralNames& Names, const TNameConstraints& NC, TScChainBudget& Budget) {
  const int64_t Subtrees = int64_t(NC.Permitted.Count()) + NC.Excluded.Count();
  return Budget.Spend(Subtrees * Names.Count()) && SatisfiesConstraints(Names, NC);
}

// Every certificate's name constraints, the trust anchor's included, bind
// all certificates below it; a self-issued CA certificate is exempt unless
// it ends the chain.
bool NameConstraintsViolated(const std::vector<TScCertificate*>& Chain, TScChainBudget& Budget) {
  std::vector<std::unique_ptr<TScGeneralNames>> NamesOf(Chain.size());
  for (size_t I = 1; I < Chain.size(); ++I) {
    TNameConstraintsList Constraints;
    if (!ReadConstraintsOf(Chain[I], Constraints)) return true;
    for (const auto& NC : Constraints)
      for (size_t J = 0; J < I; ++J) {
        if (J > 0 && IsSelfIssued(Chain[J])) continue;
        if (!NamesOf[J]) {
          NamesOf[J] = std::make_unique<TScGeneralNames>();
          SubjectNamesOf(Chain[J], *NamesOf[J]);
        }
        if (!NamesSatisfy(*NamesOf[J], *NC, Budget)) return true;
      }
  }
  return false;
}

// ---- Certificate policies (RFC 5280 6.1) --------------------------------------
//
// The policy tree of the path, with the initial inputs a relying party
// uses unless it asks for more: any policy acceptable, no explicit policy
// required, mapping and anyPolicy allowed. The certificates' policy
// constraints, policy mappings and inhibitAnyPolicy extensions then decide
// whether the path must end with a valid policy.

constexpr const char* AnyPolicyOId = "2.5.29.32.0";

struct TPolicyNode {
  std::string Policy;
  std::vector<std::string> Expected;
  int32_t Parent = -1;  // index in the level above
};
using TPolicyLevel = std::vector<TPolicyNode>;

// Nodes a policy tree may gain over a whole path. A CA asserts a handful of
// policies; certificates that map many policies to many others multiply
// the nodes level by level (eight policies mapped all to all under six CAs
// would make millions), and such a chain is refused rather than followed.
constexpr int32_t MaxPolicyNodes = 1000;

enum class TPolicyResult { Hold, Fail, TooLarge };

const TScCertificateExtension* FindByOId(const TScExtensions& Exts, const char* OId) {
  for (int32_t I = 0; I < Exts.Count(); ++I)
    if (Exts.GetExtension(I)->GetOId().GetValue() == OId) return Exts.GetExtension(I);
  return nullptr;
}

// An optional small count of a constraint; -1 when absent. False when the
// value does not decode.
bool ReadSkipCount(TScLexemInfo* Lexem, int64_t& Count) {
  Count = -1;
  if (!Lexem || Lexem->GetIsNull()) return true;
  Count = Lexem->GetAsInteger();
  return Count >= 0;
}

bool ReadPolicyConstraints(const TScCertificateExtension* E, int64_t& Require, int64_t& Inhibit) {
  Require = Inhibit = -1;
  if (!E) return true;
  try {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_POLICY_CONSTRAINTS_EXTENSION_DESC, E->GetValue())) return false;
    return ReadSkipCount(C.GetLexemByName("RequireExplicitPolicy"), Require) &&
           ReadSkipCount(C.GetLexemByName("InhibitPolicyMapping"), Inhibit);
  } catch (const Exception&) {
    return false;
  }
}

bool ReadInhibitAnyPolicy(const TScCertificateExtension* E, int64_t& Skip) {
  Skip = -1;
  if (!E) return true;
  try {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_INHIBIT_ANY_POLICY_EXTENSION_DESC, E->GetValue())) return false;
    return ReadSkipCount(C.GetLexemByName("SkipCerts"), Skip) && Skip >= 0;
  } catch (const Exception&) {
    return false;
  }
}

// The first anyPolicy node of Level; -1 when there is none.
int32_t AnyPolicyNode(const TPolicyLevel& Level) {
  for (size_t I = 0; I < Level.size(); ++I)
    if (Level[I].Policy == AnyPolicyOId) return int32_t(I);
  return -1;
}

// Drops every node without children, from the level above the last one
// upwards. Only the last level has changed since the tree was last pruned,
// so the walk stops at the first level that loses nothing.
void Prune(std::vector<TPolicyLevel>& Tree) {
  for (size_t D = Tree.size() - 1; D-- > 0;) {
    TPolicyLevel& Upper = Tree[D];
    TPolicyLevel& Lower = Tree[D + 1];
    std::vector<int32_t> NewIndex(Upper.size(), -1);
    for (const TPolicyNode& N : Lower) NewIndex[size_t(N.Parent)] = 0;
    TPolicyLevel Kept;
    for (size_t I = 0; I < Upper.size(); ++I) {
      if (NewIndex[I] < 0) continue;
      NewIndex[I] = int32_t(Kept.size());
      Kept.push_back(std::move(Upper[I]));
    }
    for (TPolicyNode& N : Lower) N.Parent = NewIndex[size_t(N.Parent)];
    const bool Lost = Kept.size() != Upper.size();
    Upper = std::move(Kept);
    if (!Lost) break;
  }
}

// The policy tree of one path and the work spent on it: every node added
// and every expected policy copied or indexed is a step of the budget, and
// the nodes are counted against MaxPolicyNodes.
class TPolicyTree {
 public:
  explicit TPolicyTree(TScChainBudget& Budget) : Budget_(Budget) {
    Levels_.push_back({TPolicyNode{AnyPolicyOId, {AnyPolicyOId}, -1}});
  }
  bool Null() const { return Null_; }
  bool TooLarge() const { return TooLarge_; }
  void SetNull() { Null_ = true; }

  // The level of a certificate asserting List (ExpandAny: its anyPolicy
  // stands for every policy the level above expects).
  void AddLevel(const TScPolicyList* List, bool ExpandAny) {
    const TPolicyLevel& Above = Levels_.back();
    // The nodes of the level above by the policies they expect.
    std::unordered_map<std::string, std::vector<int32_t>> ByExpected;
    for (size_t J = 0; J < Above.size(); ++J) {
      if (!Spend(int64_t(Above[J].Expected.size()))) return;
      for (const std::string& E : Above[J].Expected) ByExpected[E].push_back(int32_t(J));
    }
    const int32_t AnyAbove = AnyPolicyNode(Above);
    TPolicyLevel Level;
    std::unordered_set<std::string> Children;  // parent index and policy of each node added
    const auto Add = [&](const std::string& Policy, std::vector<std::string> Expected, int32_t Parent) {
      if (!Node(int64_t(Expected.size()))) return false;
      Children.insert(std::to_string(Parent) + ' ' + Policy);
      Level.push_back({Policy, std::move(Expected), Parent});
      return true;
    };
    bool HasAny = false;
    for (int32_t P = 0; List && P < List->Count(); ++P) {
      const std::string& Id = List->GetPolicy(P)->PolicyIdentifier;
      if (!Spend(1)) return;
      if (Id == AnyPolicyOId) {
        HasAny = true;
        continue;
      }
      if (const auto It = ByExpected.find(Id); It != ByExpected.end()) {
        for (const int32_t J : It->second)
          if (!Add(Id, {Id}, J)) return;
      } else if (AnyAbove >= 0 && !Add(Id, {Id}, AnyAbove)) {
        return;
      }
    }
    if (HasAny && ExpandAny)
      for (size_t J = 0; J < Above.size(); ++J)
        for (const std::string& E : Above[J].Expected)
          if (!Children.count(std::to_string(J) + ' ' + E) && !Add(E, {E}, int32_t(J))) return;
    Levels_.push_back(std::move(Level));
    Prune(Levels_);
    if (Levels_.back().empty()) Null_ = true;
  }

  // Applies a certificate's mappings (each issuer domain policy with the
  // subject domain policies it maps to): with Mapping allowed, a node of
  // the last level expects the policies its own maps to; otherwise nodes
  // of a mapped policy are dropped.
  void Map(const std::vector<std::pair<std::string, std::vector<std::string>>>& Mappings, bool Mapping) {
    TPolicyLevel& Level = Levels_.back();
    if (!Mapping) {
      std::unordered_set<std::string> From;
      for (const auto& M : Mappings) From.insert(M.first);
      Level.erase(std::remove_if(Level.begin(), Level.end(),
                                 [&](const TPolicyNode& N) { return From.count(N.Policy) > 0; }),
                  Level.end());
    } else {
      std::unordered_map<std::string, std::vector<size_t>> ByPolicy;
      for (size_t I = 0; I < Level.size(); ++I) ByPolicy[Level[I].Policy].push_back(I);
      const bool AnyHere = AnyPolicyNode(Level) >= 0;
      const int32_t AnyAbove = AnyPolicyNode(Levels_[Levels_.size() - 2]);
      for (const auto& [From, To] : Mappings) {
        if (const auto It = ByPolicy.find(From); It != ByPolicy.end()) {
          for (const size_t I : It->second) {
            if (!Spend(int64_t(To.size()))) return;
            Level[I].Expected = To;
          }
        } else if (AnyHere && AnyAbove >= 0) {
          if (!Node(int64_t(To.size()))) return;
          Level.push_back({From, To, AnyAbove});
        }
      }
    }
    Prune(Levels_);
    if (Levels_.back().empty()) Null_ = true;
  }

 private:
  bool Spend(int64_t Steps) {
    if (!Budget_.Spend(Steps)) TooLarge_ = Null_ = true;
    return !TooLarge_;
  }
  bool Node(int64_t Expected) {
    if (++Nodes_ > MaxPolicyNodes) TooLarge_ = Null_ = true;
    return Spend(1 + Expected);
  }

  TScChainBudget& Budget_;
  std::vector<TPolicyLevel> Levels_;  // from the trust anchor's level down
  int32_t Nodes_ = 0;                 // nodes added, pruned ones included
  bool Null_ = false;                 // no valid policy is left
  bool TooLarge_ = false;             // the tree outgrew its bounds; it stays null
};

TPolicyResult PoliciesHold(const std::vector<TScCertificate*>& Chain, TScChainBudget& Budget) {
  if (Chain.size() < 2) return TPolicyResult::Hold;
  const int64_t Length = int64_t(Chain.size()) - 1;  // the trust anchor is not processed
  int64_t Explicit = Length + 1, Inhibit = Length + 1, Mapping = Length + 1;
  TPolicyTree Tree(Budget);
  for (int64_t I = 1; I <= Length; ++I) {
    TScCertificate* C = Chain[size_t(Length - I)];
    const auto ExtsHeld = C->GetExtensions();
    const TScExtensions& Exts = *ExtsHeld;
    const bool Last = I == Length, SelfIssued = IsSelfIssued(C);
    const auto* Policies = FindExact<TScCertPoliciesExtension>(Exts);
    if (Policies && !Tree.Null())
      Tree.AddLevel(Policies->GetPolicies(), Inhibit > 0 || (!Last && SelfIssued));
    else
      Tree.SetNull();
    if (Tree.TooLarge()) return TPolicyResult::TooLarge;
    if (Explicit <= 0 && Tree.Null()) return TPolicyResult::Fail;
    int64_t Require, InhibitMapping, SkipAny;
    if (!ReadPolicyConstraints(FindByOId(Exts, PolicyConstraintsOId), Require, InhibitMapping))
      return TPolicyResult::Fail;
    if (Last) {
      if (Explicit > 0) --Explicit;
      if (Require == 0) Explicit = 0;
      break;
    }
    if (const auto* Mappings = FindExact<TScCertPolicyMappingsExtension>(Exts);
        Mappings && Mappings->GetPolicyMappings()) {
      const TScPolicyMappingList& M = *Mappings->GetPolicyMappings();
      std::vector<std::pair<std::string, std::vector<std::string>>> Map;
      std::unordered_map<std::string, size_t> MapIndex;
      std::unordered_set<std::string> Pairs;
      if (!Budget.Spend(M.Count())) return TPolicyResult::TooLarge;
      for (int32_t J = 0; J < M.Count(); ++J) {
        const std::string From = M.GetPolicyMapping(J)->GetIssuerDomainPolicy().GetValue();
        const std::string To = M.GetPolicyMapping(J)->GetSubjectDomainPolicy().GetValue();
        if (From == AnyPolicyOId || To == AnyPolicyOId) return TPolicyResult::Fail;
        if (!Pairs.insert(From + ' ' + To).second) continue;
        const auto [At, New] = MapIndex.try_emplace(From, Map.size());
        if (New) Map.push_back({From, {}});
        Map[At->second].second.push_back(To);
      }
      if (!Tree.Null()) Tree.Map(Map, Mapping > 0);
      if (Tree.TooLarge()) return TPolicyResult::TooLarge;
    }
    if (!SelfIssued) {
      if (Explicit > 0) --Explicit;
      if (Mapping > 0) --Mapping;
      if (Inhibit > 0) --Inhibit;
    }
    if (Require >= 0 && Require < Explicit) Explicit = Require;
    if (InhibitMapping >= 0 && InhibitMapping < Mapping) Mapping = InhibitMapping;
    if (!ReadInhibitAnyPolicy(FindByOId(Exts, InhibitAnyPolicyOId), SkipAny)) return TPolicyResult::Fail;
    if (SkipAny >= 0 && SkipAny < Inhibit) Inhibit = SkipAny;
  }
  return Explicit > 0 || !Tree.Null() ? TPolicyResult::Hold : TPolicyResult::Fail;
}

// ---- The profile of the certificates (RFC 5280 4.1, 4.2) ------------------------

// What a certificate at position I of the chain (0 the end certificate,
// the last one the trust anchor) must be to be judged at all: rules a
// conforming CA keeps and a validator holds it to, since a certificate
// that breaks them was not issued as its fields say.
void CheckProfile(const std::vector<TScCertificate*>& Chain, size_t I, TScCertificateStatusSet& Status) {
  TScCertificate* C = Chain[I];
  const auto ExtsHeld = C->GetExtensions();
  const TScExtensions& Exts = *ExtsHeld;
  const auto* BC = FindKind<TScCertBasicConstraintsExtension>(Exts);
  const bool CA = BC && BC->GetCA();
  const auto* SubjectKeyId = FindKind<TScCertSubjectKeyIdExtension>(Exts);
  const auto* AuthorityKeyId = FindKind<TScCertAuthorityKeyIdExtension>(Exts);
  // Key identifiers only help find keys; they are never critical.
  if ((SubjectKeyId && SubjectKeyId->GetCritical()) || (AuthorityKeyId && AuthorityKeyId->GetCritical()))
    Status.Include(csCriticalKeyIdentifier);
  // A CA names its key for the certificates it signs to point at, and a
  // CA certificate but a self-signed one points at its issuer's key, when
  // the issuer names it: paths are built through CAs by these names. An
  // end certificate is judged without one, as verifiers widely do.
  if (CA && !SubjectKeyId) Status.Include(csMissingKeyIdentifier);
  if (CA && !AuthorityKeyId && I + 1 < Chain.size() && !Chain[I + 1]->GetSubjectKeyIdentifier().empty() &&
      !C->GetSelfSigned())
    Status.Include(csMissingKeyIdentifier);
  // A CA whose key verifies the certificate below it marks its basic
  // constraints critical.
  if (I > 0 && CA && !BC->GetCritical()) Status.Include(csNonCriticalBasicConstraints);
  // Only a CA signs certificates.
  if (I == 0 && !CA)
    if (const auto* KU = FindKind<TScCertKeyUsageExtension>(Exts); KU && KU->GetKeyUsageFlags().Contains(kfKeyCertSign))
      Status.Include(csKeyCertSignWithoutCA);
  if (!C->SignatureAlgorithmsAgree()) Status.Include(csSignatureAlgorithmMismatch);
  // A CA is known by its subject; a certificate named only by its
  // alternative names says so by marking them critical.
  if (C->GetSubjectName()->GetRDNCount() == 0) {
    if (CA) Status.Include(csEmptyCASubject);
    if (const auto* Alt = FindKind<TScCertSubjectAlternativeNameExtension>(Exts); Alt && !Alt->GetCritical())
      Status.Include(csNonCriticalAltNameForEmptySubject);
  }
  // A key is given on a named curve: explicit parameters may describe any
  // group at all.
  if (C->HasExplicitCurveParameters()) Status.Include(csExplicitCurveParameters);
}

// Whether C's key, given with explicit curve parameters, lies on exactly a
// named curve this library supports: the same field, coefficients, base
// point and order, and the cofactor absent or the curve's own. The seed,
// which only tells how a curve was chosen, is not weighed.
bool ExplicitCurveIsNamed(TScCertificate* C) {
  try {
    std::shared_ptr<TScKey> Key = C->GetKey();
    if (!Key) return false;
    // Read under the key's lock: another thread may import the key again.
    return Key->ReadData([](const TScKey::TDataView& D) {
      auto* Curve = D.Algorithm == aaEC ? dynamic_cast<TScECCryptographyBI*>(D.EC.Crypto.get()) : nullptr;
      if (!Curve) return false;
      const TScECCryptographyKind Field = dynamic_cast<TScECCryptographyFp*>(Curve) ? ecFp : ecF2m;
      TBytes Base;
      Curve->EncodePoint(Base, &Curve->G);
      const auto Hex = [](const char* Text) { return TBigInteger::CreateFromString(Text, 16); };
      for (int I = 0; I < ScECNameCount; ++I) {
        const TScECParameters& Named = TCipherSuites::ECParameters(TScECName(I));
        if (Named.CryptographyClass != Field || Curve->P != Hex(Named.P) || Curve->A != Hex(Named.A) ||
            Curve->B != Hex(Named.B) || Curve->N != Hex(Named.N))
          continue;
        TBytes NamedBase{4};
        for (const char* Coordinate : {Named.Gx, Named.Gy}) {
          const TBytes V = Hex(Coordinate).ToBytesLength(Curve->Size);
          NamedBase.insert(NamedBase.end(), V.begin(), V.end());
        }
        if (Base != NamedBase) continue;
        if (!Curve->Cofactor) return true;
        // The curve's cofactor: the number of its points, q + 1 give or take
        // 2 sqrt(q), over the order, rounded.
        const TBigInteger Elements =
            Field == ecFp ? Curve->P : TBigInteger::CreateFromInt64(1).ShiftLeft(Curve->P.BitCount() - 1);
        const TBigInteger Cofactor = Elements.AddInt(1).Add(Curve->N.ShiftRight(1)).Divide(Curve->N);
        return Cofactor == TBigInteger::CreateFromInt64(*Curve->Cofactor);
      }
      return false;
    });
  } catch (const Exception&) {
    // a key that does not read is on no named curve
  }
  return false;
}

// Where a CRL's signer may be found when the certificate's issuer did not
// sign the list: higher in the same chain (Above, the trust anchor last),
// or among other certificates (a CA's separate CRL key, the issuer of an
// indirect list) that lead to the same trust anchor. Depth counts the
// signer paths being checked, so that a signer's own lists are not traced
// further.
struct TCRLSigners {
  std::span<TScCertificate* const> Above;
  const std::vector<TScCertificate*>* Others = nullptr;
  TScCertificate* Anchor = nullptr;
  int Depth = 0;
  TScChainBudget* Budget = nullptr;  // the verification's, spent on a signer's path too
};

void VerifyOne(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Issuer,
               const TCRLSigners& Above, TScCertificateStatusSet& Status);
void CheckRevocation(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Issuer,
                     const TCRLSigners& Above, TScCertificateStatusSet& Status);
void VerifyPath(const TScObtainCRLEvent& OnObtainCRL, const std::vector<TScCertificate*>& Certificates,
                const std::vector<TScCertificate*>* Others, int Depth, TScChainBudget& Budget,
                TScCertificateStatusSet& Status, const TScChainRefusal& RefusedAnyway = {});
// Whether the path checked so far holds: its signatures, names, policies
// and constraints, whatever its dates.
bool PathHolds(TScCertificateStatusSet Status);
// The revocation of each certificate of a path whose checks hold.
void CheckPathRevocation(const TScObtainCRLEvent& OnObtainCRL, const std::vector<TScCertificate*>& Certificates,
                         const std::vector<TScCertificate*>* Others, int Depth, TScChainBudget& Budget,
                         TScCertificateStatusSet& Status);

// ---- Revocation -------------------------------------------------------------------

// Unverified: the only lists found for a place were signed by no key that
// vouches for them (another key under the issuer's name, say).
enum class TCRLOutcome { NoCRL, Unverified, Checked, Revoked };

// Every reason a certificate may be revoked for; a CRL's issuing
// distribution point, or a certificate's distribution point, may narrow
// the reasons a list covers.
constexpr TScCRLReasons AllReasons{crKeyCompromise,      crCACompromise,         crAffiliationChanged,
                                   crSuperseded,         crCessationOfOperation, crCertificateHold,
                                   crPrivilegeWithdrawn, crAACompromise};

TScCRLReasons ReasonsCovered(TScCRL* CRL, const TScCRLDistributionPoint& Point) {
  TScCRLReasons R = AllReasons;
  if (const auto Idp = HeldExtension<TScCRLIssuingDistributionPointExtension>(CRL->GetCrlExtensions()))
    if (!Idp->GetOnlySomeReasons().Empty()) R = R * Idp->GetOnlySomeReasons();
  if (!Point.GetReasons().Empty()) R = R * Point.GetReasons();
  return R;
}

// Lists that together leave a reason uncovered cannot tell that the
// certificate was not revoked for it, so its status stays open.
void NeedEveryReason(TScCRLReasons Covered, TScCertificateStatusSet& Status) {
  if (!(Covered == AllReasons)) Status.Include(csCRLIsNotValid);
}

// A list's signer that does not hold -- a signature no key verifies,
// another issuer's name, a key not meant for lists -- is the list's fault,
// not the certificate's: Found reports it as a list that is not valid.
void SignerFaultsAsInvalidList(TScCertificateStatusSet& Found) {
  bool ListFault = false;
  for (TScCertificateStatus Signer : {csInvalidSignature, csIssuerNotEqualSubject, csInvalidKeyUsage})
    if (Found.Contains(Signer)) {
      Found.Exclude(Signer);
      ListFault = true;
    }
  if (ListFault) Found.Include(csCRLIsNotValid);
}

bool SignedBy(TScCRL* CRL, TScCertificate* Signer) {
  try {
    return CRL->VerifySignature(Signer);
  } catch (const Exception&) {
    return false;
  }
}

// A signature the issuer's key cannot even read (another key kind, a
// malformed value) is as invalid as one that does not verify.
bool Verifies(TScCertificate* Certificate, TScCertificate* Issuer) {
  try {
    return Certificate->VerifySignature(Issuer);
  } catch (const Exception&) {
    return false;
  }
}

// Whether Signer, a certificate off the chain, leads to the chain's trust
// anchor through certificates whose keys sign each link (Issuer, the issuer
// of the certificate whose list it signed, among them), and that path
// passes the same checks (its revocation included). Its trust is the
// anchor's, which the caller decides on.
bool SignerChains(TScCertificate* Signer, TScCertificate* Issuer, const TCRLSigners& Signers,
                  const TScObtainCRLEvent& OnObtainCRL) {
  constexpr size_t MaxLength = 10;
  std::vector<TScCertificate*> Path{Signer};
  while (Path.back() != Signers.Anchor) {
    if (Path.size() >= MaxLength) return false;
    TScCertificate* Current = Path.back();
    TScCertificate* Next = nullptr;
    const auto Try = [&](TScCertificate* C) {
      if (!Next && C && std::find(Path.begin(), Path.end(), C) == Path.end() &&
          C->GetSubjectName()->IsEqual(Current->GetIssuerName().get()) && Verifies(Current, C))
        Next = C;
    };
    Try(Signers.Anchor);
    Try(Issuer);
    for (TScCertificate* C : Signers.Above) Try(C);
    for (TScCertificate* C : *Signers.Others) Try(C);
    if (!Next) return false;
    Path.push_back(Next);
  }
  TScCertificateStatusSet Status;
  TScChainBudget Own;
  VerifyPath(OnObtainCRL, Path, Signers.Others, Signers.Depth + 1, Signers.Budget ? *Signers.Budget : Own, Status);
  Status.Exclude(csUntrustedRoot);
  Status.Exclude(csRevocationNotChecked);
  return Status.Empty();
}

// The checks of the CRL's issuer (name, key usage, signature): Issuer's,
// or, when Issuer's key does not verify the list (the issuer moved to a new
// key, keeps a separate key for its lists, or the list is another issuer's
// indirect CRL), those of the certificate under the CRL issuer's name whose
// key does: one higher in the same chain, checked by the same chain check,
// else one off the chain that leads to the same trust anchor.
//
// A CRL issuer's own certificate may name, as its CRL issuer, itself: the
// list it signs then covers its own certificate too, and its key, which the
// path being checked vouches for, signs that list.
//
// True when the list verifies.
bool CheckCRLSigner(THeldCRL& Held, TScCertificate* Certificate, const TScCRLDistributionPoint& Point,
                    TScCertificate* Issuer, const TCRLSigners& Signers, const TScObtainCRLEvent& OnObtainCRL,
                    TScCertificateStatusSet& Status) {
  TScCRL* CRL = Held.Get();
  TScCertificateStatusSet Found;
  CRL->CheckIssuer(Issuer, Found);
  if (Found.Contains(csInvalidSignature)) {
    bool Resolved = false;
    if (Point.GetCRLIssuer().ContainsDirectoryName(CRL->GetIssuerName().get()) &&
        Certificate->GetSubjectName()->IsEqual(CRL->GetIssuerName().get()) && SignedBy(CRL, Certificate)) {
      Found = TScCertificateStatusSet{};
      CRL->CheckIssuer(Certificate, Found);
      Resolved = true;
    }
    for (TScCertificate* C : Signers.Above) {
      if (Resolved) break;
      if (C->GetSubjectName()->IsEqual(CRL->GetIssuerName().get()) && SignedBy(CRL, C)) {
        Found = TScCertificateStatusSet{};
        CRL->CheckIssuer(C, Found);
        Resolved = true;
      }
    }
    if (!Resolved && Signers.Others && Signers.Anchor && Signers.Depth == 0)
      for (TScCertificate* C : *Signers.Others) {
        if (!C || !C->GetSubjectName()->IsEqual(CRL->GetIssuerName().get()) || !SignedBy(CRL, C)) continue;
        TScCertificateStatusSet Own;
        CRL->CheckIssuer(C, Own);
        // The signer's own chain is checked with the source's lists.
        Held.Guard();
        const bool Chains = Own.Empty() && SignerChains(C, Issuer, Signers, OnObtainCRL);
        CRL = Held.Get();
        if (Chains) {
          Found = Own;
          break;
        }
      }
  }
  Status = Status + Found;
  return Found.Empty();
}

// The delta list the source gives at DistributionPointName for Base, judged
// for Certificate.
void JudgeDelta(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                const TScGeneralNames* DistributionPointName, THeldCRL& Base, TScCertificate* Issuer,
                TScCertificateStatusSet& Status) {
  Base.Guard();
  TScCRL* Delta = DeltaOf(Ask(OnObtainCRL, Certificate, DistributionPointName, false), Base.Get());
  if (!Delta) return;
  if (Delta->GetNextUpdate() < CurrentUTC()) {
    Delta = DeltaOf(Ask(OnObtainCRL, Certificate, DistributionPointName, true), Base.Get());
    if (!Delta) {
      Status.Include(csCRLNotFound);
      return;
    }
  }
  if (IsStale(Delta)) Status.Include(csCRLIsNotValid);
  // A delta list made for another complete list (another issuer, scope,
  // key or base number) says nothing of the certificate.
  if (!Base.Get()->MatchesDeltaCRL(Delta)) {
    Status.Include(csCRLIsNotValid);
    return;
  }
  if (Issuer) {
    TScCertificateStatusSet Signer;
    Delta->CheckIssuer(Issuer, Signer);
    if (Signer.Empty()) TScCRLFetchLimit::Keep(Delta);
    Status = Status + Signer;
    // A delta list its issuer did not sign says nothing of the certificate:
    // it neither revokes it nor lifts a hold its base list holds.
    if (!Signer.Empty()) return;
  }
  TScCRLReason Reason;
  if (Delta->IsRevoked(Certificate, Reason) && Certificate->GetCRLReason() != crRemoveFromCRL)
    Certificate->SetCRLReason(Reason);
}

// Judges CRL, a complete list for Point's scope, for Certificate; Delta is
// the certificate's freshest-CRL point for the same place, if any. The
// reasons the list covers are added to Covered when it is usable. The
// certificate's CRL reason is left as the lists say.
TCRLOutcome JudgeCRL(THeldCRL& Held, TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                     const TScCRLDistributionPoint& Point, const TScCRLDistributionPoint* Delta,
                     TScCertificate* Issuer, const TCRLSigners& Above, TScCRLReasons& Covered,
                     TScCertificateStatusSet& Status) {
  Certificate->SetCRLReason(NoReason);
  try {
    TScCRL* CRL = Held.Get();
    // A list that is still out of date after asking for a fresh one, one
    // not issued yet, or a delta list (only the changes since its base)
    // cannot show alone that the certificate is not revoked.
    bool Usable = !IsStale(CRL) && CRL->GetThisUpdate() <= CurrentUTC() &&
                  !FindExact<TScCRLDeltaIndicatorExtension>(*CRL->GetCrlExtensions());
    if (!CRL->IsValidForCertificate(Certificate, &Point)) Usable = false;
    if (CRL->HasUnknownCriticalExtension()) {
      Status.Include(csCRLIsNotValid);
      return TCRLOutcome::Checked;
    }
    // A CRL number only orders the lists of an issuer; it is never critical.
    if (const auto Number = HeldExtension<TScCRLNumberExtension>(CRL->GetCrlExtensions()); Number && Number->GetCritical())
      Status.Include(csCriticalCRLNumber);
    if (Usable)
      Covered = Covered + ReasonsCovered(CRL, Point);
    else
      Status.Include(csCRLIsNotValid);
    // A delta list's signer faults are its own, not this list's signature:
    // they leave the caller's search for a list that verifies alone.
    const auto CheckDelta = [&](const TScGeneralNames& Names) {
      TScCertificateStatusSet Found;
      JudgeDelta(Certificate, OnObtainCRL, &Names, Held, Issuer, Found);
      SignerFaultsAsInvalidList(Found);
      Status = Status + Found;
    };
    if (Delta) {
      if (Delta->GetDistributionPointName().Count() == 0) {
        Status.Include(csCRLIsNotValid);
        return TCRLOutcome::Checked;
      }
      CheckDelta(Delta->GetDistributionPointName());
    }
    // A list that does not verify says nothing of the certificate, and one
    // just downloaded is stored only once it verifies: whoever answers at
    // an address could otherwise put a list of their own in place of the
    // issuer's for every later check.
    const bool Verified = !Issuer || CheckCRLSigner(Held, Certificate, Point, Issuer, Above, OnObtainCRL, Status);
    // The delta places a list names are its signer's word: they are asked
    // for only once its issuer's key verifies it, so that whoever answers
    // at a distribution point cannot choose where the check connects next,
    // or how long it waits there. The list's own entries are read after its
    // delta lists, which may lift a hold it lists.
    if (Issuer && Verified) {
      // The list's own delta places are copied first: asking for one may
      // free the list they are read from.
      std::vector<std::unique_ptr<TScGeneralNames>> OwnDeltas;
      if (const auto Own = HeldExtension<TScCertFreshestCRLExtension>(Held.Get()->GetCrlExtensions()))
        if (const TScCRLDistributionPointList* OwnPoints = Own->GetDistributionPoints())
          for (int32_t J = 0; J < OwnPoints->Count(); ++J) {
            OwnDeltas.push_back(std::make_unique<TScGeneralNames>());
            OwnDeltas.back()->Assign(&OwnPoints->GetDistributionPoint(J)->GetDistributionPointName());
          }
      for (const auto& DeltaNames : OwnDeltas) {
        if (DeltaNames->Count() == 0)
          Status.Include(csCRLIsNotValid);
        else
          CheckDelta(*DeltaNames);
      }
    }
    CRL = Held.Get();
    if (Issuer && Verified) TScCRLFetchLimit::Keep(CRL);
    TScCRLReason Reason;
    if (Verified && CRL->IsRevoked(Certificate, Reason) && Certificate->GetCRLReason() != crRemoveFromCRL)
      Certificate->SetCRLReason(Reason);
  } catch (const EScError&) {
    // A list whose parts do not decode is no valid answer.
    Status.Include(csCRLIsNotValid);
    return TCRLOutcome::Checked;
  }
  if (Certificate->GetCRLReason() != NoReason && Certificate->GetCRLReason() != crRemoveFromCRL) {
    Status.Include(csCertificateIsRevoked);
    return TCRLOutcome::Revoked;
  }
  return TCRLOutcome::Checked;
}

// An issuer may split the reasons of one place among several complete
// lists, each naming the reasons it covers. When the list the event gave
// leaves some of Point's reasons uncovered, the other lists kept beside it
// (in the same CRL list) that are current, in scope for the certificate and
// cover reasons still open are judged as well.
TCRLOutcome JudgeOtherReasons(THeldCRL& Given, TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                              const TScCRLDistributionPoint& Point, const TScCRLDistributionPoint* Delta,
                              TScCertificate* Issuer, const TCRLSigners& Above, TScCRLReasons& Covered,
                              TScCertificateStatusSet& Status) {
  const TScCRLReasons Wanted = Point.GetReasons().Empty() ? AllReasons : AllReasons * Point.GetReasons();
  // Judging one list may change the lists kept beside it, or free the CRL
  // list itself with its storage: the list and each entry are fetched
  // afresh by index, and Given is read through its hold.
  for (int32_t I = 0; !(Wanted * Covered == Wanted); ++I) {
    TScCRL* Other = nullptr;
    try {
      {
        // The list held and locked while the entry is found and kept for
        // the check: another thread may drop it the moment the lock goes.
        // Let go of before the source is called.
        const std::shared_ptr<TScStorageList> Kept = Given.Kept();
        if (!Kept) break;
        std::lock_guard<THandoverLock> G(Kept->Lock());
        if (I >= Kept->GetCount()) break;
        Other = dynamic_cast<TScCRL*>(Kept->GetItem(I));
        TScCRLKeep::Hold(Other);
      }
      if (!Other || Given.Is(Other) || !Other->GetIssuerName()->IsEqual(Given.Get()->GetIssuerName().get()) ||
          IsStale(Other) || Other->GetThisUpdate() > CurrentUTC() ||
          FindExact<TScCRLDeltaIndicatorExtension>(*Other->GetCrlExtensions()) ||
          !Other->IsValidForCertificate(Certificate, &Point))
        continue;
      const TScCRLReasons Adds = ReasonsCovered(Other, Point) * Wanted;
      if (Adds * Covered == Adds) continue;
    } catch (const Exception&) {
      continue;  // a kept list that does not load or decode answers nothing
    }
    THeldCRL HeldOther(Other);
    const TCRLOutcome Outcome =
        JudgeCRL(HeldOther, Certificate, OnObtainCRL, Point, Delta, Issuer, Above, Covered, Status);
    if (Outcome == TCRLOutcome::Revoked) return Outcome;
  }
  return TCRLOutcome::Checked;
}

// Checks Certificate against the complete CRL the event gives for Names,
// which must cover Point's scope, and against the lists kept beside it that
// cover reasons it leaves open.
TCRLOutcome CheckOneCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                        const TScCRLDistributionPoint& Point, const TScGeneralNames& Names,
                        const TScCRLDistributionPoint* Delta, TScCertificate* Issuer,
                        const TCRLSigners& Above, TScCRLReasons& Covered,
                        TScCertificateStatusSet& Status) {
  Certificate->SetCRLReason(NoReason);
  TScCRL* CRL = Ask(OnObtainCRL, Certificate, &Names, false);
  if (!CRL) return TCRLOutcome::NoCRL;
  try {
    if (CRL->GetNextUpdate() < CurrentUTC()) {
      CRL = Ask(OnObtainCRL, Certificate, &Names, true);
      if (!CRL) return TCRLOutcome::NoCRL;
    }
  } catch (const EScError&) {
    Status.Include(csCRLIsNotValid);
    return TCRLOutcome::NoCRL;
  }
  TScCertificateStatusSet Found;
  TScCRLReasons CoveredHere = Covered;
  auto Held = std::make_unique<THeldCRL>(CRL);
  TCRLOutcome Outcome =
      JudgeCRL(*Held, Certificate, OnObtainCRL, Point, Delta, Issuer, Above, CoveredHere, Found);
  // A list whose signature no key of the chain verifies may be another
  // key's: a CA that moved to a new key, or keeps one for its lists, issues
  // lists under one name with each key. The lists kept beside it for the
  // same place are tried, best first, until one verifies. Judging one may
  // free the others (the source asked for their delta lists replaces what
  // it keeps), so a ranked list is judged only while it exists.
  if (Found.Contains(csInvalidSignature)) {
    constexpr int MaxTries = 16;
    int Tries = 0;
    std::vector<std::pair<TScCRL*, std::weak_ptr<const void>>> Ranked;
    if (const std::shared_ptr<TScStorageList> KeptList = Held->Kept())
      if (auto* Kept = dynamic_cast<TScCRLList*>(KeptList.get())) {
        // Kept for the check under the list's lock: another thread may
        // drop them the moment it goes. The list is let go of before the
        // source is called.
        std::lock_guard<THandoverLock> G(Kept->Lock());
        for (TScCRL* Other : Kept->RankCRLs(Certificate, Names)) {
          TScCRLKeep::Hold(Other);
          Ranked.emplace_back(Other, Other->Life());
        }
      }
    for (const auto& [Other, Life] : Ranked) {
      if (Life.expired() || Held->Is(Other) || IsStale(Other)) continue;
      if (++Tries > MaxTries) break;
      TScCertificateStatusSet Again;
      TScCRLReasons CoveredAgain = Covered;
      auto HeldOther = std::make_unique<THeldCRL>(Other);
      const TCRLOutcome Next =
          JudgeCRL(*HeldOther, Certificate, OnObtainCRL, Point, Delta, Issuer, Above, CoveredAgain, Again);
      if (Again.Contains(csInvalidSignature)) continue;
      Held = std::move(HeldOther);
      Outcome = Next;
      Found = Again;
      CoveredHere = CoveredAgain;
      break;
    }
  }
  // A kept list that still does not verify may be one an earlier answer at
  // the address put there: a fresh copy is asked for, and its judgement
  // replaces the kept one's once it verifies. The source may have freed the
  // kept copy when it stored the fresh one, so only the fresh one is used
  // from then on.
  if (Found.Contains(csInvalidSignature) && Held->WasKept())
    if (TScCRL* Fresh = Ask(OnObtainCRL, Certificate, &Names, true); Fresh && !Held->Is(Fresh)) {
      Held = std::make_unique<THeldCRL>(Fresh);
      TScCertificateStatusSet Again;
      TScCRLReasons CoveredAgain = Covered;
      const TCRLOutcome Next =
          JudgeCRL(*Held, Certificate, OnObtainCRL, Point, Delta, Issuer, Above, CoveredAgain, Again);
      if (!Again.Contains(csInvalidSignature)) {
        Outcome = Next;
        Found = Again;
        CoveredHere = CoveredAgain;
      }
    }
  // A list that no key vouching for it signed says nothing of the
  // certificate, neither its entries nor its faults, nor those of a delta
  // list read for it: the place gave no list to go by, and another place
  // may. The certificate keeps no reason from it.
  if (Found.Contains(csInvalidSignature)) {
    Certificate->SetCRLReason(NoReason);
    return TCRLOutcome::Unverified;
  }
  Status = Status + Found;
  Covered = CoveredHere;
  if (Outcome != TCRLOutcome::Checked) return Outcome;
  return JudgeOtherReasons(*Held, Certificate, OnObtainCRL, Point, Delta, Issuer, Above, Covered, Status);
}

}  // namespace

bool TScCertificateChain::IsSignedBy(TScCertificate* Certificate, TScCertificate* Issuer) {
  return Verifies(Certificate, Issuer);
}

void TScCertificateChain::VerifyChain(const TScObtainCRLEvent& OnObtainCRL,
                                      const std::vector<TScCertificate*>& Certificates,
                                      TScCertificateStatusSet& Status) {
  const TScCRLKeep Keep;
  TScChainBudget Budget;
  VerifyPath(OnObtainCRL, Certificates, nullptr, 0, Budget, Status);
}

void TScCertificateChain::VerifyChain(const TScObtainCRLEvent& OnObtainCRL,
                                      const std::vector<TScCertificate*>& Certificates,
                                      const std::vector<TScCertificate*>& Others, TScCertificateStatusSet& Status,
                                      TScChainBudget* Budget, const TScChainRefusal& RefusedAnyway) {
  const TScCRLKeep Keep;
  TScChainBudget Own;
  VerifyPath(OnObtainCRL, Certificates, &Others, 0, Budget ? *Budget : Own, Status, RefusedAnyway);
}

namespace {

void VerifyPath(const TScObtainCRLEvent& OnObtainCRL, const std::vector<TScCertificate*>& Certificates,
                const std::vector<TScCertificate*>* Others, int Depth, TScChainBudget& Budget,
                TScCertificateStatusSet& Status, const TScChainRefusal& RefusedAnyway) {
  Status = TScCertificateStatusSet{csUntrustedRoot};
  if (Certificates.empty()) return;
  // Every link of a path is a certificate; a null entry among the other
  // certificates is only no candidate, and is passed over where they are
  // searched.
  if (std::find(Certificates.begin(), Certificates.end(), nullptr) != Certificates.end())
    throw EScError(seInvalidInputArgs);
  // DSA keys given without parameters share those of the key above them,
  // so the keys are completed from the trust anchor down.
  for (size_t I = Certificates.size() - 1; I-- > 0;) {
    try {
      Certificates[I]->InheritKeyParameters(Certificates[I + 1]);
    } catch (const Exception&) {
      // A key above that cannot be read leaves this one unread too: the
      // signature checks report it.
    }
  }
  // Revocation is looked up last (below), so each certificate is checked
  // here without a source of lists.
  const TScObtainCRLEvent NoLists;
  const std::span<TScCertificate* const> All(Certificates);
  const auto SignersAbove = [&](size_t I) {
    return TCRLSigners{All.subspan(I + 2), Others, Certificates.back(), Depth, &Budget};
  };
  for (size_t I = 0; I + 1 < Certificates.size(); ++I)
    VerifyOne(Certificates[I], NoLists, Certificates[I + 1], SignersAbove(I), Status);
  VerifyOne(Certificates.back(), NoLists, nullptr, {}, Status);
  // The trust anchor is trusted as it is given, not as it was issued: the
  // profile binds the certificates below it (a lone certificate included).
  const size_t Issued = Certificates.size() > 1 ? Certificates.size() - 1 : 1;
  for (size_t I = 0; I < Issued; ++I) CheckProfile(Certificates, I, Status);
  // The anchor's key is taken as it is given too, but explicit curve
  // parameters may describe any group at all, under which a signature check
  // can mean nothing: they are taken only when they are exactly a supported
  // named curve's.
  if (Certificates.size() > 1 && Certificates.back()->HasExplicitCurveParameters() &&
      !ExplicitCurveIsNamed(Certificates.back()))
    Status.Include(csExplicitCurveParameters);
  // The trust anchor's extensions bind the chain (its path length and name
  // constraints), so one it marks critical that is not understood leaves
  // the chain's meaning open.
  if (Certificates.size() > 1 && Certificates.back()->GetSelfSigned() &&
      HasUnknownCritical(*Certificates.back()->GetExtensions()))
    Status.Include(csUnknownCriticalExtension);
  // Constraints that bind the chain as a whole. Names and policies are
  // weighed only on a path whose signatures hold: on any other the peer
  // chose every certificate, and the path is refused already.
  if (PathLengthExceeded(Certificates)) Status.Include(csInvalidBasicConstraints);
  if (Status.Contains(csInvalidSignature)) return;
  if (NameConstraintsViolated(Certificates, Budget)) Status.Include(csNameConstraintsViolated);
  switch (PoliciesHold(Certificates, Budget)) {
    case TPolicyResult::Hold: break;
    case TPolicyResult::Fail: Status.Include(csInvalidPolicies); break;
    case TPolicyResult::TooLarge: Status.Include(csExcessivePolicies); break;
  }
  // Revocation is looked up only for a path that holds up to its anchor:
  // the addresses of its lists come from its certificates, and on any other
  // path the peer chose them, so a download would wait on, or reach, any
  // server the peer names. Whether the anchor is trusted is the caller's
  // to say (it passes no source of lists for an untrusted one).
  if (!OnObtainCRL || !PathHolds(Status)) return;
  // Nor for a chain the caller refuses anyway (an expired certificate, one
  // its own checks fail): the download would only hold up the refusal.
  if (RefusedAnyway && RefusedAnyway(Status)) {
    Status.Include(csRevocationNotChecked);
    return;
  }
  // A path of a CRL's signer (Depth above 0) is made of the copies below.
  if (Depth > 0) {
    CheckPathRevocation(OnObtainCRL, Certificates, Others, Depth, Budget, Status);
    return;
  }
  const TPathCopies Copies(Certificates, Others);
  CheckPathRevocation(Copies.Relay(OnObtainCRL), Copies.Path(), Others ? &Copies.Others() : nullptr, Depth,
                      Budget, Status);
}

void CheckPathRevocation(const TScObtainCRLEvent& OnObtainCRL, const std::vector<TScCertificate*>& Certificates,
                         const std::vector<TScCertificate*>* Others, int Depth, TScChainBudget& Budget,
                         TScCertificateStatusSet& Status) {
  const std::span<TScCertificate* const> All(Certificates);
  for (size_t I = 0; I + 1 < Certificates.size(); ++I)
    CheckRevocation(Certificates[I], OnObtainCRL, Certificates[I + 1],
                    TCRLSigners{All.subspan(I + 2), Others, Certificates.back(), Depth, &Budget}, Status);
  // A last certificate that does not sign itself is the anchor as it is
  // given; its own lists are judged without an issuer.
  if (!Certificates.back()->GetSelfSigned())
    CheckRevocation(Certificates.back(), OnObtainCRL, nullptr, {}, Status);
}

bool PathHolds(TScCertificateStatusSet Status) {
  // Findings that say nothing of who signed or bound the path.
  for (TScCertificateStatus Harmless : {csUntrustedRoot, csExpired, csInsecureSignature})
    Status.Exclude(Harmless);
  return Status.Empty();
}


}  // namespace

void TScCertificateChain::VerifyCertificate(TScCertificate* Certificate,
                                            const TScObtainCRLEvent& OnObtainCRL,
                                            TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!OnObtainCRL) {
    VerifyOne(Certificate, OnObtainCRL, Issuer, {}, Status);
    return;
  }
  const TScCRLKeep Keep;
  const TPathCopies Copies({Certificate, Issuer}, nullptr);
  VerifyOne(Copies.Path()[0], Copies.Relay(OnObtainCRL), Copies.Path()[1], {}, Status);
}

bool TScCertificateChain::DNSNamePermitted(const std::vector<TScCertificate*>& Chain, const std::string& Host,
                                           TScChainBudget* Budget) {
  TScChainBudget Own;
  TScChainBudget& Spent = Budget ? *Budget : Own;
  TScGeneralNames Names;
  auto Name = std::make_unique<TScGeneralName>();
  Name->Name = "DNSName";
  Name->Value = Host;
  Names.Add(std::move(Name));
  for (size_t I = 1; I < Chain.size(); ++I) {
    TNameConstraintsList Constraints;
    if (!ReadConstraintsOf(Chain[I], Constraints)) return false;
    for (const auto& NC : Constraints)
      if (!NamesSatisfy(Names, *NC, Spent)) return false;
  }
  return true;
}

bool TScCertificateChain::CheckPolicies(TScCertificate* Certificate,
                                        const TScCertPoliciesExtension* CertificatePolicies,
                                        const TScCertPoliciesExtension* IssuerPolicies) {
  (void)Certificate;
  if (!CertificatePolicies || !IssuerPolicies) return false;
  const TScPolicyList* Theirs = IssuerPolicies->GetPolicies();
  const TScPolicyList* Ours = CertificatePolicies->GetPolicies();
  const auto IssuerHas = [&](const std::string& Id) {
    if (!Theirs) return false;
    for (int32_t I = 0; I < Theirs->Count(); ++I)
      if (Theirs->GetPolicy(I)->PolicyIdentifier == Id) return true;
    return false;
  };
  if (IssuerHas("2.5.29.32.0")) return true;  // anyPolicy
  if (!Ours) return true;
  for (int32_t I = 0; I < Ours->Count(); ++I)
    if (!IssuerHas(Ours->GetPolicy(I)->PolicyIdentifier)) return false;
  return true;
}

void TScCertificateChain::CheckCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                                   TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!OnObtainCRL || !Certificate) throw EScError(seInvalidInputArgs);
  const TScCRLKeep Keep;
  const TPathCopies Copies({Certificate, Issuer}, nullptr);
  CheckRevocation(Copies.Path()[0], Copies.Relay(OnObtainCRL), Copies.Path()[1], {}, Status);
}

void TScCertificateChain::CheckDeltaCRL(TScCertificate* Certificate,
                                        const TScObtainCRLEvent& OnObtainCRL,
                                        const TScGeneralNames* DistributionPointName, TScCRL* BaseCRL,
                                        TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!OnObtainCRL || !BaseCRL || !Certificate) throw EScError(seInvalidInputArgs);
  const TScCRLKeep Keep;
  TScCRLKeep::Hold(BaseCRL);
  THeldCRL Base(BaseCRL);
  // The names may be the certificate's own, which the source may free.
  TScGeneralNames Names;
  if (DistributionPointName) Names.Assign(DistributionPointName);
  const TPathCopies Copies({Certificate, Issuer}, nullptr);
  JudgeDelta(Copies.Path()[0], Copies.Relay(OnObtainCRL), DistributionPointName ? &Names : nullptr, Base,
             Copies.Path()[1], Status);
}

namespace {

void LookUpRevocation(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Issuer,
                      const TCRLSigners& Above, TScCertificateStatusSet& Status);

// What the lists say of Certificate; their signers' faults are the lists'.
void CheckRevocation(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Issuer,
                     const TCRLSigners& Above, TScCertificateStatusSet& Status) {
  TScCertificateStatusSet Found;
  LookUpRevocation(Certificate, OnObtainCRL, Issuer, Above, Found);
  SignerFaultsAsInvalidList(Found);
  Status = Status + Found;
}

void LookUpRevocation(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Issuer,
                      const TCRLSigners& Above, TScCertificateStatusSet& Status) {
  const auto Points = Certificate->FindCRLDistributionPoints();
  const auto Freshest = HeldExtension<TScCertFreshestCRLExtension>(Certificate->GetExtensions());
  const TScCRLDistributionPointList* FreshestPoints = Freshest ? Freshest->GetDistributionPoints() : nullptr;
  const auto DeltaPoint = [&](int32_t I) -> const TScCRLDistributionPoint* {
    return FreshestPoints && I < FreshestPoints->Count() ? FreshestPoints->GetDistributionPoint(I) : nullptr;
  };
  if (!Points || !Points->GetDistributionPoints()) {
    // A certificate that names no distribution point is covered by the
    // complete CRL of its issuer: the event is asked with the issuer's name
    // and a CRL it hands back is judged like any other, in the scope of a
    // point without names. No answer fails nothing, since nobody promised a
    // list for such a certificate, but it is reported, so that a caller who
    // wants revocation checked can refuse.
    TScGeneralNames IssuerName;
    auto Name = std::make_unique<TScGeneralName>();
    Name->Name = "DirectoryName";
    Name->SetDirectoryName(*Certificate->GetIssuerName());
    IssuerName.Add(std::move(Name));
    const TScCRLDistributionPoint IssuerScope;
    TScCRLReasons Covered;
    const TCRLOutcome Outcome = CheckOneCRL(Certificate, OnObtainCRL, IssuerScope, IssuerName, DeltaPoint(0),
                                            Issuer, Above, Covered, Status);
    if (Outcome == TCRLOutcome::Checked) NeedEveryReason(Covered, Status);
    if (Outcome == TCRLOutcome::NoCRL) Status.Include(csRevocationNotChecked);
    if (Outcome == TCRLOutcome::Unverified) Status.Include(csCRLIsNotValid);
    return;
  }
  const TScCRLDistributionPointList& List = *Points->GetDistributionPoints();
  bool Had = false, HadUnverified = false;
  TScCRLReasons Covered;
  for (int32_t I = 0; I < List.Count(); ++I) {
    const TScCRLDistributionPoint* Point = List.GetDistributionPoint(I);
    Certificate->SetCRLReason(NoReason);
    TScGeneralNames Names;
    ScPointLocation(*Point, *Certificate, Names);
    if (Names.Count() == 0) continue;
    const TCRLOutcome Outcome =
        CheckOneCRL(Certificate, OnObtainCRL, *Point, Names, DeltaPoint(I), Issuer, Above, Covered, Status);
    if (Outcome == TCRLOutcome::Unverified) HadUnverified = true;
    else if (Outcome != TCRLOutcome::NoCRL) Had = true;
    if (Outcome == TCRLOutcome::Revoked) return;
  }
  // Lists were found and none verified: the status stays open.
  if (!Had && HadUnverified) Status.Include(csCRLIsNotValid);
  else if (!Had && List.Count() > 0) Status.Include(csCRLNotFound);
  if (Had) NeedEveryReason(Covered, Status);
}

void VerifyOne(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Issuer,
               const TCRLSigners& Above, TScCertificateStatusSet& Status) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  // Validity; both bounds count as valid.
  const TDateTime Now = CurrentUTC();
  if (Now < Certificate->GetNotBefore() || Now > Certificate->GetNotAfter())
    Status.Include(csExpired);
  if (HasDuplicateExtensions(*Certificate->GetExtensions()) ||
      HasUndecodedBindingExtension(*Certificate->GetExtensions()))
    Status.Include(csUnknownCriticalExtension);

  if (Issuer) {
    if (!Certificate->GetIssuerName()->IsEqual(Issuer->GetSubjectName().get()))
      Status.Include(csIssuerNotEqualSubject);
    // Only a critical policies extension of the certificate is held against
    // the issuer's.
    auto Policies = HeldExtension<TScCertPoliciesExtension>(Certificate->GetExtensions());
    if (Policies && !Policies->GetCritical()) Policies = nullptr;
    bool SawBasicConstraints = false;
    const auto IssuerExtsHeld = Issuer->GetExtensions();
    const TScExtensions& IssuerExts = *IssuerExtsHeld;
    for (int32_t I = 0; I < IssuerExts.Count(); ++I) {
      const TScCertificateExtension* E = IssuerExts.GetExtension(I);
      if (const auto* BC = dynamic_cast<const TScCertBasicConstraintsExtension*>(E)) {
        if (!BC->GetCA()) Status.Include(csInvalidBasicConstraints);
        SawBasicConstraints = true;
      } else if (const auto* KU = dynamic_cast<const TScCertKeyUsageExtension*>(E)) {
        if (!KU->GetKeyUsageFlags().Contains(kfKeyCertSign)) Status.Include(csInvalidKeyUsage);
      } else if (const auto* P = dynamic_cast<const TScCertPoliciesExtension*>(E)) {
        if (Policies && !TScCertificateChain::CheckPolicies(Certificate, Policies.get(), P))
          Status.Include(csInvalidPolicies);
        Policies = nullptr;  // only the issuer's first policies extension counts
      }
    }
    if (!SawBasicConstraints) Status.Include(csInvalidBasicConstraints);
    if (Policies && !Issuer->GetSelfSigned() &&
        !Issuer->GetIssuerName()->IsEqual(Issuer->GetSubjectName().get()))
      Status.Include(csInvalidPolicies);
    if (!Verifies(Certificate, Issuer)) Status.Include(csInvalidSignature);
  } else if (Certificate->GetSelfSigned()) {
    // A root that signs itself ends the chain; whether it is trusted is the
    // caller's decision.
    Status.Exclude(csUntrustedRoot);
    return;
  }

  CheckSignatureStrength(Certificate, Status);
  if (OnObtainCRL) CheckRevocation(Certificate, OnObtainCRL, Issuer, Above, Status);

  if (HasUnknownCritical(*Certificate->GetExtensions())) Status.Include(csUnknownCriticalExtension);
}

}  // namespace

}  // namespace ax
