#include "security/tls/ScTLSCertificateChain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/base/ScVioSocket.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScECCryptography.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScCertificateChain.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScLayers.h"
#include "security/tls/ScSecurityOptions.h"

namespace ax {

namespace {

// Extended key usages a TLS end asks of its peer's certificate.
constexpr const char* ServerAuthOId = "1.3.6.1.5.5.7.3.1";
constexpr const char* ClientAuthOId = "1.3.6.1.5.5.7.3.2";
constexpr const char* AnyExtendedKeyUsageOId = "2.5.29.37.0";
constexpr const char* CommonNameOId = "2.5.4.3";
constexpr const char* SubjectAltNameOId = "2.5.29.17";
// The longest pause, in microseconds, between reads of the trusted storage
// while another thread holds the lock of one of its items.
constexpr int64_t MaxItemLockPause = 10000;

// An order of DER encodings for looking them up: by length, then octets.
struct TDerOrder {
  bool operator()(const TBytes& A, const TBytes& B) const {
    if (A.size() != B.size()) return A.size() < B.size();
    return !A.empty() && std::memcmp(A.data(), B.data(), A.size()) < 0;
  }
};

// What trust sources refuse to one subject for one use: every key, or the
// keys listed.
struct TNameRefusals {
  bool AnyKey = false;
  std::set<TBytes, TDerOrder> Keys;  // as ReadKeyOf gives them
};

// The roots: read from their folder on the first search, then only read.
struct TRootStore {
  std::mutex Lock;
  bool Made = false;
  bool Loaded = false;
  std::string Path;
  std::vector<std::unique_ptr<TScCertificate>> Roots;
  // The copies of each distinct root (the same DER, trust settings of
  // their own), in store order of their first copy; a bundle may repeat a
  // root many times, and a search goes through each root once.
  std::vector<std::vector<TScCertificate*>> Copies;
  std::map<TBytes, size_t, TDerOrder> CopiesByDer;  // the DER of a root: its entry in Copies
  // The roots given with settings that may refuse a use (a list of trusted
  // or of rejected uses), by their subject's comparison key, in store order.
  // Only their settings can refuse, so loading reads no key: a root's key
  // is read when a chain reaches it or a certificate of its subject is
  // judged against its settings, and what the read gave is kept below.
  std::map<TBytes, std::vector<TScCertificate*>, TDerOrder> WithSettingsByName;
  // What those roots refuse, by the use asked (an extended key usage) and
  // subject: weighed, the refusing roots' keys read, by the first
  // verification that judges a certificate of the subject for the use, and
  // kept to the store's end, so that later verifications weigh no root and
  // read no key again. Roots that encode their key alike share one read.
  // Shared with the verifications that looked them up, which keep them
  // whatever happens to the store meanwhile.
  std::map<std::pair<std::string, TBytes>, std::shared_ptr<const TNameRefusals>> RefusalsByUseAndName;
  std::map<TBytes, TBytes, TDerOrder> RefusalKeysByEncoding;  // subject public key info: its ReadKeyOf
  // Every root by its subject public key (as KeyInfoOf gives it), in store
  // order; made on the first search by key.
  bool KeysIndexed = false;
  std::map<TBytes, std::vector<TScCertificate*>, TDerOrder> ByKey;
};

TRootStore& Store() {
  static TRootStore S;
  return S;
}

std::unique_ptr<TScCertificate> CertificateFromBytes(const TBytes& Data) {
  auto C = std::make_unique<TScCertificate>();
  TBytesStream S(Data);
  C->ImportAnchorFromStream(&S);
  return C;
}

TBytes FileBytes(const std::filesystem::path& File) {
  std::ifstream F(File, std::ios::binary);
  std::ostringstream O;
  O << F.rdbuf();
  const std::string Text = O.str();
  return TBytes(Text.begin(), Text.end());
}

// Whether a begin boundary at At stands where a block may begin: at the
// start of its line (after blanks), or right behind the previous block's
// end boundary. One named inside a comment line begins no block. A UTF-8
// byte-order mark opening the file is no text of its first line.
bool StartsBlock(const std::string& Text, size_t At) {
  static const std::string ByteOrderMark = "\xEF\xBB\xBF";
  if (At >= 5 && Text.compare(At - 5, 5, "-----") == 0) return true;
  while (At > 0 && (Text[At - 1] == ' ' || Text[At - 1] == '\t')) --At;
  if (At == ByteOrderMark.size() && Text.compare(0, At, ByteOrderMark) == 0) return true;
  return At == 0 || Text[At - 1] == '\n' || Text[At - 1] == '\r';
}

// Every certificate block of a bundle file in the file's order, TRUSTED
// CERTIFICATE blocks (with their trust settings) as well as CERTIFICATE
// blocks; text between them is passed over, and so is a block without its
// end boundary before the next block begins. A block that does not import
// is passed over too, as a hashed file that is no certificate is: ending
// the import there would lose every refusal the rest of the bundle holds
// and trust the roots they refuse. The file is read once from start to
// end: each begin boundary is found once and its label read.
void ImportBundle(const std::filesystem::path& File,
                  std::vector<std::unique_ptr<TScCertificate>>& Roots) {
  const TBytes Bytes = FileBytes(File);
  const std::string Text(Bytes.begin(), Bytes.end());
  static const std::string Begin = "-----BEGIN ";
  static const std::string Dashes = "-----";
  const auto NextBegin = [&](size_t From) {
    size_t At = Text.find(Begin, From);
    while (At != std::string::npos && !StartsBlock(Text, At)) At = Text.find(Begin, At + Begin.size());
    return At;
  };
  size_t At = NextBegin(0);
  while (At != std::string::npos) {
    const size_t LabelAt = At + Begin.size();
    const size_t Next = NextBegin(LabelAt);
    const size_t Stop = Next == std::string::npos ? Text.size() : Next;
    const size_t LabelEnd = Text.find(Dashes, LabelAt);
    if (LabelEnd < Stop) {
      const std::string Label = Text.substr(LabelAt, LabelEnd - LabelAt);
      if (Label == "CERTIFICATE" || Label == "X509 CERTIFICATE" || Label == "TRUSTED CERTIFICATE") {
        const std::string End = "-----END " + Label + Dashes;
        const std::string_view Rest(Text.data() + LabelEnd, Stop - LabelEnd);
        if (const size_t EndAt = Rest.find(End); EndAt != std::string_view::npos) {
          const size_t BlockEnd = LabelEnd + EndAt + End.size();
          TBytesStream S(TBytes(Bytes.begin() + ptrdiff_t(At), Bytes.begin() + ptrdiff_t(BlockEnd)));
          S.SetPosition(0);
          try {
            auto C = std::make_unique<TScCertificate>();
            C->ImportAnchorFromStream(&S);
            Roots.push_back(std::move(C));
          } catch (const Exception&) {
            // A block that is no certificate is no anchor.
          }
        }
      }
    }
    At = Next;
  }
}

// Part appended to Identity with its length before it, so that no two
// sequences of parts join to the same bytes.
void AppendIdentityPart(TBytes& Identity, const TBytes& Part) {
  const uint32_t Length = uint32_t(Part.size());
  for (int Shift = 24; Shift >= 0; Shift -= 8) Identity.push_back(uint8_t(Length >> Shift));
  Identity.insert(Identity.end(), Part.begin(), Part.end());
}

// Whether Key reads but is junk, values no key pair has: an RSA modulus
// below 3 or even, an exponent below 3, even or not below the modulus; a
// DSA generator or public value outside 2 .. P - 2; an EC point at
// infinity; an Ed25519 key that is no point of the curve or one of small
// order, an X25519 key of small order. A certificate given with one names
// no key that another certificate could carry.
bool IsJunkKey(const TScKey::TDataView& Key) {
  const TBigInteger Two = TBigInteger::CreateFromInt64(2);
  switch (Key.Algorithm) {
    case aaRSA: {
      const TScRSAData& RSA = Key.RSA;
      return !RSA.PubMod.GreaterThan(Two) || !RSA.PubMod.IsOdd() || !RSA.PubExp.GreaterThan(Two) ||
             !RSA.PubExp.IsOdd() || !RSA.PubExp.LessThan(RSA.PubMod);
    }
    case aaDSA: {
      const TScDSAData& DSA = Key.DSA;
      const TBigInteger High = DSA.P.SubtractInt(2);
      const auto Outside = [&](const TBigInteger& V) { return V.LessThan(Two) || V.GreaterThan(High); };
      return Outside(DSA.G) || Outside(DSA.Y);
    }
    case aaEC: {
      const TScECData& EC = Key.EC;
      if (const auto* Edwards = dynamic_cast<const TScECCryptographyX25519*>(EC.Crypto.get())) {
        const auto* Point = dynamic_cast<const TScECPointX25519*>(EC.PublicPoint.get());
        if (!Point) return false;
        return Edwards->Mode == TScECCryptographyX25519::mdEd25519 ? !Ed25519PublicKeyHasLargeOrder(Point->Bytes.data())
                                                                   : !X25519PublicKeyHasLargeOrder(Point->Bytes.data());
      }
      const auto* Point = dynamic_cast<const TScECPointBI*>(EC.PublicPoint.get());
      return Point && Point->IsInfinity();
    }
    default: return false;
  }
}

// The public values of Key, as read: what stays the same however a
// certificate encodes the key. An RSA key is its modulus and exponent,
// whether labelled RSA or RSASSA-PSS; an EC key the curve's own values
// (field, coefficients, base point, order), whether it is named or given
// in full, and the point. Empty for a key of another kind and for a junk
// key (IsJunkKey), which is as good as one not read.
TBytes PublicValuesOf(const TScKey::TDataView& Key) {
  if (IsJunkKey(Key)) return TBytes();
  TBytes Identity;
  switch (Key.Algorithm) {
    case aaRSA: {
      const TScRSAData& RSA = Key.RSA;
      Identity.push_back('R');
      AppendIdentityPart(Identity, RSA.PubMod.ToBytes());
      AppendIdentityPart(Identity, RSA.PubExp.ToBytes());
      return Identity;
    }
    case aaDSA: {
      const TScDSAData& DSA = Key.DSA;
      Identity.push_back('D');
      for (const TBigInteger* V : {&DSA.P, &DSA.Q, &DSA.G, &DSA.Y}) AppendIdentityPart(Identity, V->ToBytes());
      return Identity;
    }
    case aaEC: {
      const TScECData& EC = Key.EC;
      if (!EC.Crypto || !EC.PublicPoint) return TBytes();
      TBytes Point;
      EC.Crypto->EncodePoint(Point, EC.PublicPoint.get());
      if (auto* Curve = dynamic_cast<TScECCryptographyBI*>(EC.Crypto.get())) {
        Identity.push_back('E');
        Identity.push_back(dynamic_cast<TScECCryptographyFp*>(Curve) ? 'p' : '2');
        for (const TBigInteger* V : {&Curve->P, &Curve->A, &Curve->B, &Curve->N})
          AppendIdentityPart(Identity, V->ToBytes());
        TBytes Base;
        Curve->EncodePoint(Base, &Curve->G);
        AppendIdentityPart(Identity, Base);
      } else if (auto* Edwards = dynamic_cast<TScECCryptographyX25519*>(EC.Crypto.get())) {
        Identity.push_back('X');
        Identity.push_back(Edwards->Mode == TScECCryptographyX25519::mdEd25519 ? 'e' : 'x');
      } else {
        return TBytes();
      }
      AppendIdentityPart(Identity, Point);
      return Identity;
    }
  }
  return TBytes();
}

std::atomic<int64_t> RefusalKeysReadCount{0};  // see RefusalKeysRead

// The public values of the key C vouches for (the same key encoded another
// way gives the same bytes); empty when the key is not read here.
TBytes ReadKeyOf(TScCertificate* C) {
  RefusalKeysReadCount.fetch_add(1, std::memory_order_relaxed);
  try {
    // Read under the key's lock: another thread may import the key again.
    if (std::shared_ptr<TScKey> Key = C->GetKey()) return Key->ReadData(PublicValuesOf);
  } catch (const Exception&) {
    // a key not read here
  }
  return TBytes();
}

// The subject public key C vouches for, as its public values when the key
// is read, else as the certificate encodes it; empty when it cannot be read
// at all.
TBytes KeyInfoOf(TScCertificate* C) {
  if (TBytes Identity = ReadKeyOf(C); !Identity.empty()) return Identity;
  try {
    return C->GetSubjectPublicKeyInfo();
  } catch (const Exception&) {
    return TBytes();
  }
}

// Whether C was given with settings that may refuse some use.
bool MayRefuse(TScCertificate* C) {
  const TScTrustSettings& T = C->GetTrustSettings();
  return T.HasTrustList || !T.RejectedUses.empty();
}

// Under the store's lock.
void LoadRoots(TRootStore& S) {
  if (S.Loaded) return;
  S.Loaded = true;
  std::error_code Ec;
  std::vector<std::filesystem::path> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(S.Path, Ec)) {
    if (Entry.path().extension() == ".0") Files.push_back(Entry.path());
  }
  std::sort(Files.begin(), Files.end());
  for (const auto& File : Files) {
    try {
      S.Roots.push_back(CertificateFromBytes(FileBytes(File)));
    } catch (const Exception&) {
      // A file that is no certificate is no anchor.
    }
  }
  if (S.Roots.empty()) {
    const auto Bundle = std::filesystem::path(S.Path) / SystemCertificateBundleName;
    if (std::filesystem::is_regular_file(Bundle, Ec)) ImportBundle(Bundle, S.Roots);
  }
  for (const auto& Root : S.Roots) {
    TBytes Der;
    Root->GetRawData(Der);
    const auto [At, Added] = S.CopiesByDer.emplace(std::move(Der), S.Copies.size());
    if (Added) S.Copies.emplace_back();
    S.Copies[At->second].push_back(Root.get());
    if (MayRefuse(Root.get())) S.WithSettingsByName[Root->GetSubjectComparisonKey()].push_back(Root.get());
  }
}

std::atomic<int64_t> SystemRootsWeighedCount{0};  // see SystemRootsWeighed

// The public values of the key of Root, a root of the store (ReadKeyOf),
// read once for all the roots that encode it alike. Under the store's lock.
TBytes RootKeyOf(TRootStore& S, TScCertificate* Root) {
  try {
    const auto [At, Added] = S.RefusalKeysByEncoding.try_emplace(Root->GetSubjectPublicKeyInfo());
    if (Added) At->second = ReadKeyOf(Root);
    return At->second;
  } catch (const Exception&) {
    return TBytes();  // a key not encoded as one: not read here
  }
}

// What the roots of subject Name (its comparison key) given with settings
// that may refuse a use refuse to certificates of that subject for the use
// Usage (the OID of an extended key usage): the keys of the refusing roots,
// every key when a refusing root's key is not read here. Null when no root
// of the name was given such settings. Weighed once for the store.
std::shared_ptr<const TNameRefusals> RootRefusalsNamed(const TBytes& Name, const std::string& Usage) {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return nullptr;
  LoadRoots(S);
  const auto Roots = S.WithSettingsByName.find(Name);
  if (Roots == S.WithSettingsByName.end()) return nullptr;
  std::shared_ptr<const TNameRefusals>& Kept = S.RefusalsByUseAndName[std::make_pair(Usage, Name)];
  if (!Kept) {
    SystemRootsWeighedCount.fetch_add(int64_t(Roots->second.size()), std::memory_order_relaxed);
    auto Weighed = std::make_shared<TNameRefusals>();
    for (TScCertificate* Root : Roots->second) {
      if (Root->GetTrustSettings().TrustedFor(Usage)) continue;
      if (Root->GetTrustSettings().Unread) Weighed->AnyKey = true;
      else if (TBytes Key = RootKeyOf(S, Root); !Key.empty()) Weighed->Keys.insert(std::move(Key));
      else Weighed->AnyKey = true;
    }
    Kept = std::move(Weighed);
  }
  return Kept;
}

bool SameName(TScCertificate* A, const TScDistinguishedName& Name) {
  return A->GetSubjectName()->IsEqual(&Name);
}

// The extended key usage this end asks of its peer's certificates.
const char* NeededUsage(const TScSecurityOptions& Options) {
  return Options.ConnectionEnd == ceServer ? ClientAuthOId : ServerAuthOId;
}

// Whether C, taken from a trust source, may anchor a chain for the use this
// end puts the peer's chain to: the trust settings it was given with (a
// TRUSTED CERTIFICATE block) may reject that use or trust others only.
bool Anchors(TScCertificate* C, const TScSecurityOptions& Options) {
  return C->GetTrustSettings().TrustedFor(NeededUsage(Options));
}

TBytes DerOf(TScCertificate* C) {
  TBytes Der;
  C->GetRawData(Der);
  return Der;
}

bool SameCertificate(TScCertificate* A, TScCertificate* B) { return DerOf(A) == DerOf(B); }

std::atomic<int64_t> StoredCertificatesRead{0};  // see TrustedStorageCertificatesRead

std::atomic<int64_t> TrustedCertificatesCopiedCount{0};  // see TrustedCertificatesCopied

// The comparison key of C's subject, copied under C's lock: another thread
// may re-import C in place, which lets go of the key C kept.
TBytes SubjectKeyOf(TScCertificate* C) {
  std::lock_guard<TCriticalSection> G(C->Lock());
  return C->GetSubjectComparisonKey();
}

// What a handler is handed in the stead of a trust source's certificate the
// source freed while the verification ran: Copy, the verification's copy
// of it, or the one handed before for the same DER and revocation reason.
// They are kept to the end of the process, so that a handler may keep what
// it is handed past the verification, as it may a certificate its source
// still holds; only a CRL source freeing the trust sources' certificates
// adds to them, one for each distinct certificate.
TScCertificate* HandedInStead(std::unique_ptr<TScCertificate>& Copy, const TBytes& Der) {
  static std::mutex Lock;
  // Never freed: a handler may read what it kept while the process ends.
  static auto* const Kept = new std::map<TBytes, std::map<uint8_t, std::unique_ptr<TScCertificate>>, TDerOrder>();
  std::lock_guard<std::mutex> G(Lock);
  std::unique_ptr<TScCertificate>& At = (*Kept)[Der][Copy->GetCRLReason()];
  if (!At) At = std::move(Copy);
  return At.get();
}

// A certificate of a trust source (the options' CA, their trusted storage,
// the system store) that one verification may anchor at. Its DER and trust
// settings are taken when the verification first looks it up, while the
// source holds it (one that is not ready fails as reading it would); whether
// it anchors is judged on the settings so taken, which another thread may
// not change under the verification. The options' CA and the storage's
// certificates are their owners': another thread may import one again in
// place at any time, which lets go of all it built from its data (names,
// key, parsed fields), so such a certificate is read only through the
// verification's copy, made from what was taken when a candidate path first
// reaches it: only the certificates tried are copied, never the rest of a
// storage. The system store is not changed while verifications run: its
// roots are read as they are (with what they worked out before, such as
// whether they sign themselves) until a CRL source is called, which may
// free or re-import any certificate of a source, or the whole source; from
// then on the copy is read there too. Every path is so judged on the
// certificates it was built from. A path checked when the CRL source is
// first called has its certificates replaced by the copies. A revocation
// reason the check set on the copy is handed back to the source's
// certificate while that exists, and the handler is handed the source's
// certificate rather than the copy.
class THeldCertificate {
 public:
  // C: a certificate its source holds now, under the source's lock; Asked:
  // whether the verification called a CRL source; Changeable: whether
  // another thread may import C again while the verification runs.
  THeldCertificate(TScCertificate* C, const bool& Asked, bool Changeable)
      : Source_(C), Life_(C->Life()), Asked_(Asked), Changeable_(Changeable) {
    std::lock_guard<TCriticalSection> G(C->Lock());
    C->CheckReady();
    C->GetRawData(Der_);
    Subject_ = C->GetSubjectComparisonKey();
    try {
      KeyId_ = C->GetSubjectKeyIdentifier();
      KeyIdTaken_ = true;
    } catch (const Exception&) {
      // read again, with its error, where a path's order needs it
    }
    if (const TScTrustSettings& T = C->GetTrustSettings();
        T.HasTrustList || T.Unread || !T.Der.empty() || !T.TrustedUses.empty() || !T.RejectedUses.empty())
      Settings_ = std::make_unique<TScTrustSettings>(T);
    Reason_ = C->GetCRLReason();
  }
  THeldCertificate(const THeldCertificate&) = delete;
  THeldCertificate& operator=(const THeldCertificate&) = delete;

  // The certificate's DER as taken.
  const TBytes& Der() const { return Der_; }
  // The comparison key of its subject and its key identifier, as taken:
  // what judging and ordering the candidates of a name read, so that a
  // candidate never tried is not copied.
  const TBytes& Subject() const { return Subject_; }
  std::string KeyIdentifier() { return KeyIdTaken_ ? KeyId_ : Read()->GetSubjectKeyIdentifier(); }
  // The certificate to read: a system root's own while no CRL source was
  // called, else the copy.
  TScCertificate* Read() { return Alive() && !Asked_ && !Changeable_ ? Source_ : Copy(); }
  // Whether the trust settings taken let the certificate anchor a chain for
  // the use Usage.
  bool TrustedFor(const std::string& Usage) const {
    return Settings_ ? Settings_->TrustedFor(Usage) : TScTrustSettings().TrustedFor(Usage);
  }
  // Whether C is this certificate: the source's own, existing, or the copy.
  bool Is(const TScCertificate* C) const { return C && (IsCopy(C) || IsSource(C)); }
  bool IsSource(const TScCertificate* C) const { return C == Source_ && Alive(); }
  // The verification's copy: made on the first call.
  TScCertificate* Copy() {
    if (!Copy_) {
      TrustedCertificatesCopiedCount.fetch_add(1, std::memory_order_relaxed);
      auto Made = std::make_unique<TScCertificate>();
      Made->ImportFromDER(Der_, Settings_ ? *Settings_ : TScTrustSettings());
      if (Alive()) Reason_ = Source_->GetCRLReason();
      Made->SetCRLReason(Reason_);
      Copy_ = std::move(Made);
    }
    return Copy_.get();
  }
  // Whether C is this certificate's copy.
  bool IsCopy(const TScCertificate* C) const { return Copy_ && Copy_.get() == C; }
  // What the handler is handed: the source's own certificate while it
  // exists, else a copy that stays (HandedInStead). Called once the
  // verification is done with its copy.
  TScCertificate* Own() {
    if (Alive()) return Source_;
    if (!Handed_) {
      Copy();
      Handed_ = HandedInStead(Copy_, Der_);
    }
    return Handed_;
  }
  // Hands a revocation reason the check set on the copy to the source's
  // certificate while that exists; one the check left as it was is not
  // written, so that a reason set on it meanwhile stands.
  void HandBackReason() {
    if (Copy_ && Alive() && Copy_->GetCRLReason() != Reason_) Source_->SetCRLReason(Copy_->GetCRLReason());
  }

 private:
  bool Alive() const { return !Life_.expired(); }

  TScCertificate* Source_;
  std::weak_ptr<const void> Life_;
  const bool& Asked_;
  const bool Changeable_;
  TBytes Der_;
  TBytes Subject_;
  std::string KeyId_;
  bool KeyIdTaken_ = false;  // false: reading the key identifier failed
  std::unique_ptr<TScTrustSettings> Settings_;  // none: the certificate was given without settings
  uint8_t Reason_ = 0;  // the source's reason when the copy was made (or taken)
  std::unique_ptr<TScCertificate> Copy_;
  TScCertificate* Handed_ = nullptr;  // what the handler is handed once the source's is gone
};

// What the trust sources (the options' CA certificate, their trusted
// storage, the system roots) refuse for the options' use, as one
// verification sees them. A source that holds a certificate with settings
// refusing the use has its word on every certificate of that subject and
// key, wherever it comes from: another copy further on in a bundle or in
// another source, the options' CA, one the peer sends with its signature
// encoded another way. The CA and the storage are read once, when the
// refusals are gathered (the storage's certificates are put in order of
// their subjects' comparison keys, each worked out once for the
// certificate; only the certificates of a name the verification may look
// up are compared by their DER, for copies, and held); the system roots
// of a subject are weighed once for the root
// store and the use, when a certificate of that subject is first judged,
// and what they refuse is kept with the store.
// Judging a certificate is then a lookup by its subject and, only when its
// subject is refused, its key, never a walk through the roots or the
// storage; a key is read once for all the certificates that encode it
// alike. A verification's work so grows with the number of certificates,
// not with its square.
// A refusal given with a key this end does not read (a compressed point, a
// DSA key whose domain parameters are left to an issuer, an algorithm it
// does not know) cannot be matched with the same key encoded as usual: it
// binds every certificate of the refused subject, whatever its key.
// The certificates a verification may anchor at, the options' CA, those
// of the trusted storage of the names a candidate path may look up (and of
// the leaf's own name), and the system roots of each name
// looked up, are held here (THeldCertificate): a CRL source the
// verification calls may free or re-import any certificate of the storage,
// the options' CA, the whole list or the system store, and the
// verification still goes on with the trust sources as they stood when it
// first looked, from one candidate path to the next.
class TTrustRefusals {
 public:
  // Received: the peer's certificates, the leaf first; Last: the last
  // certificate of the chain they make when no path to a trusted
  // certificate is searched for.
  TTrustRefusals(const TScSecurityOptions& Options, const std::vector<TScCertificate*>& Received,
                 TScCertificate* Last)
      : Options_(Options) {
    // The CA's settings and key are read under its lock: another thread may
    // import it again meanwhile.
    const auto NoteCA = [&] {
      if (!Options.CACertificate) return;
      std::lock_guard<TCriticalSection> G(Options.CACertificate->Lock());
      Note(Options.CACertificate, SubjectKeyOf(Options.CACertificate));
    };
    if (Options.CACertificate) CA_ = Hold(Options.CACertificate);
    NoteCA();
    if (!Options.TrustedStorage) return;
    // The storage's list is locked before its items. An item found locked
    // by another thread (an import under way, which may take long) is not
    // waited for under the list's lock, which every other user of the list
    // would then wait for too: the storage is read again once the list was
    // let go. The item may be freed once the list is let go, so its lock is
    // not waited on: the verification pauses, longer each time up to a
    // bound, rather than keep a processor busy while the other thread holds
    // it.
    std::chrono::microseconds Pause(50);
    // The list is held while it is read: another thread may let go of it
    // meanwhile (a storage made read-only or given another folder does).
    while (!ReadStorage(Options.TrustedStorage->HeldCertificates().get(), Received, Last)) {
      Refused_.clear();
      NoteCA();
      StoredByName_.clear();
      while (Held_.size() > (CA_ ? 1u : 0u)) Held_.pop_back();
      std::this_thread::sleep_for(Pause);
      Pause = std::min(Pause * 2, std::chrono::microseconds(MaxItemLockPause));
    }
  }

 private:
  // The storage's certificates with their subjects' comparison keys.
  using TStored = std::pair<TBytes, TScCertificate*>;

  // The lock of an item of the storage, taken only when no other thread
  // holds it.
  class TItemLock {
   public:
    explicit TItemLock(TScCertificate* C) : Lock_(C->Lock()), Held_(Lock_.TryEnter()) {}
    TItemLock(const TItemLock&) = delete;
    TItemLock& operator=(const TItemLock&) = delete;
    ~TItemLock() {
      if (Held_) Lock_.Leave();
    }
    bool Held() const { return Held_; }

   private:
    TCriticalSection& Lock_;
    bool Held_;
  };

  // Reads the storage's list L under its lock: notes what its certificates
  // refuse and holds those of the names a candidate path may look up. An
  // entry detached from a storage in memory is passed over; an item that
  // cannot be read fails with its error. False, with part read, when
  // another thread holds an item's lock.
  bool ReadStorage(TScCertificateList* L, const std::vector<TScCertificate*>& Received, TScCertificate* Last) {
    std::lock_guard<THandoverLock> G(L->Lock());
    std::vector<TStored> Stored;
    for (int32_t I = 0; I < L->GetCount(); ++I) {
      StoredCertificatesRead.fetch_add(1, std::memory_order_relaxed);
      // A detached entry holds nothing that could refuse. One that is held
      // but cannot be read (damaged, cut short, left unready by an import
      // that failed) may be a refusal: its error ends the verification, as
      // judging without it would trust what it may refuse.
      if (L->IsDetached(I)) continue;
      TScCertificate* T = L->GetCertificate(I);
      if (!T) continue;
      const TItemLock Item(T);
      if (!Item.Held()) return false;
      T->CheckReady();
      TBytes Name = SubjectKeyOf(T);
      Note(T, Name);
      Stored.emplace_back(std::move(Name), T);
    }
    if (Stored.empty() || Received.empty()) return true;
    const TDerOrder Order;
    std::stable_sort(Stored.begin(), Stored.end(),
                     [&](const TStored& A, const TStored& B) { return Order(A.first, B.first); });
    if (!HoldStored(Stored, Received[0]->GetSubjectName()->GetComparisonKey()) ||
        !HoldStored(Stored, Last->GetIssuerName()->GetComparisonKey()))
      return false;
    // A candidate path goes up from the leaf through the peer's
    // certificates, each issued under the name of the next: the names
    // looked up are those the certificates so reached are issued under. A
    // certificate the peer sends beside them is reached by no path, and the
    // storage's certificates of its issuer's name are held for nothing.
    // Each name is looked for among the peer's subjects once: a few names
    // for a chain as usual, and no more names than the peer sent
    // certificates.
    std::set<TBytes, TDerOrder> Looked;
    std::vector<TScCertificate*> Reached{Received[0]};
    while (!Reached.empty()) {
      TScCertificate* C = Reached.back();
      Reached.pop_back();
      TBytes Issuer = C->GetIssuerName()->GetComparisonKey();
      if (Looked.count(Issuer) != 0) continue;
      if (!HoldStored(Stored, Issuer)) return false;
      for (TScCertificate* Sent : Received)
        if (Sent->GetSubjectComparisonKey() == Issuer) Reached.push_back(Sent);
      Looked.insert(std::move(Issuer));
    }
    return true;
  }

 public:

  // The options' CA certificate (THeldCertificate::Read); null without one.
  TScCertificate* CA() const { return CA_ ? CA_->Read() : nullptr; }
  THeldCertificate* HeldCA() const { return CA_; }

  // Whether a trust source refuses the options' use to certificates of C's
  // subject and key.
  bool Refuses(TScCertificate* C) const {
    // The subject C keeps is read under C's lock: another thread may
    // re-import C in place, which lets go of it.
    return Refuses(SubjectKeyOf(C), [&] { return KeyOf(C); });
  }
  // The same for a held certificate, on the subject it was taken with; its
  // key is read only where a refusal names keys.
  bool Refuses(THeldCertificate* H) const {
    return Refuses(H->Subject(), [&] { return KeyOf(H->Read()); });
  }

  // The distinct certificates of the options' trusted storage of subject
  // Name, in list order: a name a candidate path may look up, or the
  // leaf's. Empty for any other name.
  const std::vector<THeldCertificate*>& Stored(const TScDistinguishedName& Name) const {
    static const std::vector<THeldCertificate*> None;
    const auto At = StoredByName_.find(Name.GetComparisonKey());
    return At == StoredByName_.end() ? None : At->second;
  }

  // The distinct roots of the system store of subject Name, in store order,
  // as the store held them when the verification first asked for the name.
  const std::vector<THeldCertificate*>& SystemRoots(const TScDistinguishedName& Name) const {
    const auto [At, Added] = SystemByName_.try_emplace(Name.GetComparisonKey());
    if (Added) {
      TRootStore& S = Store();
      std::lock_guard<std::mutex> G(S.Lock);
      if (!S.Made) return At->second;
      LoadRoots(S);
      for (const auto& Copies : S.Copies)
        if (SameName(Copies.front(), Name)) At->second.push_back(Hold(Copies.front(), false));
    }
    return At->second;
  }

  // What the handler is handed for C, a certificate of a path: the trust
  // source's own certificate while it exists where C is a copy of one.
  TScCertificate* Own(TScCertificate* C) const {
    for (THeldCertificate& H : Held_)
      if (H.IsCopy(C)) return H.Own();
    return C;
  }

  // Source, noting that the verification called it before it is called.
  TScObtainCRLEvent Watched(const TScObtainCRLEvent& Source) const {
    if (!Source) return Source;
    return TScObtainCRLEvent([this, Source](TObject* Sender, const TScGeneralNames* Names, bool Update,
                                            TScCRL*& CRL) {
      Asked_ = true;
      Source(Sender, Names, Update, CRL);
    });
  }
  // Whether the verification called a CRL source.
  bool Asked() const { return Asked_; }

  // The held certificate each certificate of Path is (null for one the
  // peer sent): taken before a CRL source, which may free the certificates,
  // is called for the path.
  std::vector<THeldCertificate*> HeldIn(const std::vector<TScCertificate*>& Path) const {
    std::vector<THeldCertificate*> R(Path.size(), nullptr);
    for (size_t I = 0; I < Path.size(); ++I)
      for (THeldCertificate& H : Held_)
        if (H.Is(Path[I])) {
          R[I] = &H;
          break;
        }
    return R;
  }
  // Once a CRL source was called, replaces each certificate of Path that is
  // a held one (Held, from HeldIn) by the verification's copy of it. The
  // certificates of Path are not read: the source may have freed them.
  void Settle(std::vector<TScCertificate*>& Path, const std::vector<THeldCertificate*>& Held) const {
    if (!Asked_) return;
    for (size_t I = 0; I < Path.size() && I < Held.size(); ++I)
      if (Held[I]) Path[I] = Held[I]->Copy();
  }

  // Hands the revocation reasons the check set on the copies back to the
  // trust sources' certificates that still exist.
  void HandBackReasons() const {
    for (THeldCertificate& H : Held_) H.HandBackReason();
  }

 private:
  // Whether a trust source refuses the options' use to certificates of the
  // subject Name (its comparison key) and the key KeyOfIt() gives.
  template <class TKeyOf>
  bool Refuses(const TBytes& Name, const TKeyOf& KeyOfIt) const {
    const TNameRefusals* Own = &NoRefusals_;
    if (const auto At = Refused_.find(Name); At != Refused_.end()) Own = &At->second;
    const TNameRefusals* System;
    if (const auto At = SystemRefused_.find(Name); At != SystemRefused_.end())
      System = At->second ? At->second.get() : &NoRefusals_;
    else
      System = &SystemRefusalsOf(Name);
    if (Own->AnyKey || System->AnyKey) return true;
    if (Own->Keys.empty() && System->Keys.empty()) return false;
    const TBytes Key = KeyOfIt();
    // A key not read here anchors and vouches for nothing.
    return !Key.empty() && (Own->Keys.count(Key) != 0 || System->Keys.count(Key) != 0);
  }

  // C of the options' CA or their trusted storage: Changeable; a system
  // root: not.
  THeldCertificate* Hold(TScCertificate* C, bool Changeable = true) const {
    return &Held_.emplace_back(C, Asked_, Changeable);
  }

  // Holds the distinct certificates of subject Name (its comparison key)
  // from Stored (in order of the keys, list order within a key), once for
  // each name. False when another thread holds the lock of one of them.
  bool HoldStored(const std::vector<TStored>& Stored, const TBytes& Name) {
    const auto [At, Added] = StoredByName_.try_emplace(Name);
    if (!Added) return true;
    const TDerOrder Order;
    const TBytes& Key = At->first;
    auto First = std::partition_point(Stored.begin(), Stored.end(),
                                      [&](const TStored& E) { return Order(E.first, Key); });
    auto Last = First;
    while (Last != Stored.end() && Last->first == Key) ++Last;
    // Copies of one certificate are judged once, as the first of them.
    const auto DerLess = [](const THeldCertificate* A, const THeldCertificate* B) {
      return TDerOrder()(A->Der(), B->Der());
    };
    std::set<const THeldCertificate*, decltype(DerLess)> Seen(DerLess);
    for (auto I = First; I != Last; ++I) {
      const TItemLock Item(I->second);
      if (!Item.Held()) return false;
      THeldCertificate* H = Hold(I->second);
      if (Last - First == 1 || Seen.insert(H).second) At->second.push_back(H);
    }
    return true;
  }

  // The refusals of the system roots of subject Name (its comparison key)
  // for the options' use, looked up in the root store on the first call.
  const TNameRefusals& SystemRefusalsOf(const TBytes& Name) const {
    const auto [At, Added] = SystemRefused_.try_emplace(Name);
    if (Added) At->second = RootRefusalsNamed(Name, NeededUsage(Options_));
    return At->second ? *At->second : NoRefusals_;
  }

  // Adds C's key to the refusals of subject Name (C's) when its settings
  // refuse the use; every key when C's is not read here.
  void Note(TScCertificate* C, const TBytes& Name) {
    if (Anchors(C, Options_)) return;
    TNameRefusals& R = Refused_[Name];
    if (C->GetTrustSettings().Unread) R.AnyKey = true;
    else if (TBytes Key = KeyOf(C); !Key.empty()) R.Keys.insert(std::move(Key));
    else R.AnyKey = true;
  }

  // The public values of C's key (ReadKeyOf), read once for all the
  // certificates that encode the key alike.
  TBytes KeyOf(TScCertificate* C) const {
    TBytes Encoded;
    try {
      Encoded = C->GetSubjectPublicKeyInfo();
    } catch (const Exception&) {
      return TBytes();
    }
    const auto [At, Added] = KeysByEncoding_.try_emplace(std::move(Encoded));
    if (Added) At->second = ReadKeyOf(C);
    return At->second;
  }

  const TScSecurityOptions& Options_;
  std::map<TBytes, TNameRefusals, TDerOrder> Refused_;  // by the CA and the storage, by subject's comparison key
  // The system roots' refusals of each subject judged, shared with the
  // root store (null: none).
  mutable std::map<TBytes, std::shared_ptr<const TNameRefusals>, TDerOrder> SystemRefused_;
  mutable std::map<TBytes, TBytes, TDerOrder> KeysByEncoding_;  // subject public key info: its ReadKeyOf
  mutable std::deque<THeldCertificate> Held_;  // every certificate held, in place
  THeldCertificate* CA_ = nullptr;  // the options' CA
  // The distinct certificates of the storage of each subject held, in list
  // order.
  std::map<TBytes, std::vector<THeldCertificate*>, TDerOrder> StoredByName_;
  // The distinct system roots of each subject looked up, in store order.
  mutable std::map<TBytes, std::vector<THeldCertificate*>, TDerOrder> SystemByName_;
  const TNameRefusals NoRefusals_;
  mutable bool Asked_ = false;  // whether the verification called a CRL source
};

// Whether C, taken from a trust source, anchors a chain for the options'
// use: its own settings allow the use, and no trust source refuses it (a
// refusal anywhere binds every copy, so that a duplicate further on in a
// bundle cannot undo it).
// The trust settings are those H was taken with.
bool AnchorsEverywhere(THeldCertificate* H, const TScSecurityOptions& Options, const TTrustRefusals& Refusals) {
  return H->TrustedFor(NeededUsage(Options)) && !Refusals.Refuses(H);
}

// The system roots of subject Name that may anchor a chain for the options'
// use, in store order, each distinct root once.
std::vector<THeldCertificate*> SystemAnchors(const TScDistinguishedName& Name, const TScSecurityOptions& Options,
                                             const TTrustRefusals& Refusals) {
  std::vector<THeldCertificate*> R;
  for (THeldCertificate* H : Refusals.SystemRoots(Name))
    if (AnchorsEverywhere(H, Options, Refusals)) R.push_back(H);
  return R;
}

// The certificates of the options' trusted storage of subject Name that may
// anchor a chain for the options' use, in list order; copies of one
// certificate are judged once, as the first of them.
std::vector<THeldCertificate*> StorageAnchors(const TScDistinguishedName& Name, const TScSecurityOptions& Options,
                                              const TTrustRefusals& Refusals) {
  std::vector<THeldCertificate*> R;
  for (THeldCertificate* H : Refusals.Stored(Name))
    if (AnchorsEverywhere(H, Options, Refusals)) R.push_back(H);
  return R;
}

// Whether the options' trusted storage holds C, and no trust source refuses
// it for the options' use.
bool HeldByTrustedStorage(TScCertificate* C, const TTrustRefusals& Refusals) {
  const TBytes Der = DerOf(C);
  const std::vector<THeldCertificate*>& Stored = Refusals.Stored(*C->GetSubjectName());
  const bool Held =
      std::any_of(Stored.begin(), Stored.end(), [&](const THeldCertificate* T) { return T->Der() == Der; });
  return Held && !Refusals.Refuses(C);
}

bool IsOwnIssuer(TScCertificate* C) { return C->GetIssuerName()->IsEqual(C->GetSubjectName().get()); }

TScCertificateStatusSet IssuerFindings(const std::vector<TScCertificate*>& Chain, bool LastIsAnchor,
                                       const TScSecurityOptions& Options, const TTrustRefusals& Refusals);

// The chain's own checks (dates, names, signatures, constraints, policies,
// revocation) are the key layer's. Its rule that a self-signed last
// certificate is an anchor holds here only for a certificate taken from a
// trust source (the root store, the options' CA or trusted storage): one the
// peer sent is no anchor, and no list is looked up for a chain it ends.
TScCertificateStatusSet CheckChain(std::vector<TScCertificate*>& Chain, bool LastIsTrusted,
                                   const TScSecurityOptions& Options, const TTrustRefusals& Refusals,
                                   const TScChainRefusal& RefusedAnyway) {
  TScCertificateStatusSet Status;
  const std::vector<THeldCertificate*> Held = Refusals.HeldIn(Chain);
  TScCertificateChain::VerifyChain(LastIsTrusted ? Refusals.Watched(Options.OnObtainCRL) : TScObtainCRLEvent(),
                                   Chain, {}, Status, nullptr, RefusedAnyway);
  Refusals.Settle(Chain, Held);
  if (!LastIsTrusted) Status.Include(csUntrustedRoot);
  else Status.Exclude(csUntrustedRoot);
  return Status + IssuerFindings(Chain, LastIsTrusted, Options, Refusals);
}

bool IsIPAddressLiteral(const std::string& Host) {
  if (Host.find(':') != std::string::npos) return true;
  return !Host.empty() && std::all_of(Host.begin(), Host.end(), [](char C) {
    return (C >= '0' && C <= '9') || C == '.';
  });
}

std::vector<std::string> Labels(std::string Name, bool& Valid) {
  Valid = true;
  if (!Name.empty() && Name.back() == '.') Name.pop_back();
  std::vector<std::string> R;
  size_t Pos = 0;
  while (true) {
    const size_t Dot = Name.find('.', Pos);
    const std::string Label = Name.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos);
    if (Label.empty()) Valid = false;
    R.push_back(Label);
    if (Dot == std::string::npos) break;
    Pos = Dot + 1;
  }
  return R;
}

bool SameLabel(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    if (std::tolower(static_cast<unsigned char>(A[I])) !=
        std::tolower(static_cast<unsigned char>(B[I])))
      return false;
  }
  return true;
}

bool HasUsage(const TScCertExtendedKeyUsageExtension* Ext, const char* OId) {
  const TScOIds* Usages = Ext->GetExtendedKeyUsages();
  if (!Usages) return false;
  for (int32_t I = 0; I < Usages->Count(); ++I) {
    if (Usages->GetOId(I)->GetValue() == OId) return true;
  }
  return false;
}

std::shared_ptr<const TScCertExtendedKeyUsageExtension> ExtendedUsageOf(TScCertificate* C) {
  return HeldExtension<TScCertExtendedKeyUsageExtension>(C->GetExtensions());
}

// An address literal binds only the certificate's iPAddress names, octet
// for octet; a host name only its DNS names, or the common name of a
// certificate without any subject alternative name. A name extension that
// does not decode fails the check rather than falling back. The common
// name when it is what matched the host (the caller holds it to the name
// constraints above the leaf), else empty.
std::string CheckHostName(TScCertificate* Leaf, const std::string& HostName, TScCertificateStatusSet& Status) {
  const auto ExtsHeld = Leaf->GetExtensions();
  const TScExtensions& Exts = *ExtsHeld;
  auto* Alt = static_cast<TScCertSubjectAlternativeNameExtension*>(
      Exts.FindExtensionByClass(TScCertSubjectAlternativeNameExtension::StaticClass()));
  const TScGeneralNames* Names = Alt ? Alt->GetGeneralNames() : nullptr;
  // A name extension kept undecoded names nothing the host could match,
  // and its presence still silences the common name.
  for (int32_t I = 0; !Alt && I < Exts.Count(); ++I)
    if (Exts.GetExtension(I)->GetOId().GetValue() == SubjectAltNameOId) {
      Status.Include(csInvalidSubjectName);
      return std::string();
    }
  const TBytes Address = IPAddressOctets(HostName);
  if (!Address.empty()) {
    for (int32_t I = 0; Names && I < Names->Count(); ++I) {
      const TScGeneralName* N = Names->GetGeneralName(I);
      if (SameText(N->Name, "IPAddress") && N->GetIPAddressOctets() == Address) return std::string();
    }
  } else if (Alt) {
    for (int32_t I = 0; Names && I < Names->Count(); ++I) {
      const TScGeneralName* N = Names->GetGeneralName(I);
      if (SameText(N->Name, "DNSName") && TScTLSCertificateChain::MatchHostName(HostName, N->Value))
        return std::string();
    }
  } else if (std::string CommonName = Leaf->GetSubjectName()->GetValueByName(CommonNameOId);
             TScTLSCertificateChain::MatchHostName(HostName, CommonName)) {
    return CommonName;
  }
  Status.Include(csInvalidSubjectName);
  return std::string();
}

constexpr size_t MaxChainCAs = 100;

bool IsCA(TScCertificate* C) {
  const auto ExtsHeld = C->GetExtensions();
  const TScExtensions& Exts = *ExtsHeld;
  for (int32_t I = 0; I < Exts.Count(); ++I)
    if (const auto* BC = dynamic_cast<const TScCertBasicConstraintsExtension*>(Exts.GetExtension(I)))
      return BC->GetCA();
  return false;
}

// What the end certificate of a chain fails for its own sake under the
// options: the host name the client asked for (a server judging its
// client's certificate has none to hold it to), a CA certificate presented
// as a server's below a trust anchor (Issued), a key usage without the use
// the key exchange puts the key to, an extended key usage without the one this end needs (it
// binds whether or not it is marked critical). CommonName is set to the
// common name when that is what matched the host name.
TScCertificateStatusSet LeafFindings(TScCertificate* Leaf, bool Issued, const TScSecurityOptions& Options,
                                     std::string* CommonName = nullptr) {
  TScCertificateStatusSet Status;
  if (Options.ConnectionEnd == ceClient && !Options.ServerNameToVerify.empty()) {
    std::string Matched = CheckHostName(Leaf, Options.ServerNameToVerify, Status);
    if (CommonName) *CommonName = std::move(Matched);
  }
  if (Options.ConnectionEnd == ceClient && Issued && IsCA(Leaf)) Status.Include(csInvalidBasicConstraints);
  const auto ExtsHeld = Leaf->GetExtensions();
  const TScExtensions& Exts = *ExtsHeld;
  if (auto* Usage = static_cast<TScCertKeyUsageExtension*>(
          Exts.FindExtensionByClass(TScCertKeyUsageExtension::StaticClass()))) {
    if (!Usage->GetKeyUsageFlags().Contains(Options.PeerKeyUsage)) Status.Include(csInvalidKeyUsage);
  }
  if (const auto Extended = ExtendedUsageOf(Leaf))
    if (!HasUsage(Extended.get(), NeededUsage(Options))) Status.Include(csInvalidKeyUsage);
  return Status;
}

// Whether a CA's key is too weak for its signatures to be trusted: the
// bound the end certificate's RSA key is held to (1024 bits), for RSA and
// DSA alike, and 160 bits for an elliptic curve. A key that cannot be read
// is left to the signature check.
bool IsWeakSigningKey(TScCertificate* C) {
  constexpr int32_t MinModulusBits = 1024, MinCurveBits = 160;
  try {
    std::shared_ptr<TScKey> Key = C->GetKey();
    switch (Key->Algorithm()) {
      case aaRSA:
      case aaDSA: return Key->BitCount() < MinModulusBits;
      case aaEC: return Key->BitCount() < MinCurveBits;
      default: return false;
    }
  } catch (const Exception&) {
    return false;
  }
}

// What the CAs above the end certificate fail for the use the options put
// the chain to. A CA that lists extended key usages vouches only for those
// (or for any, with anyExtendedKeyUsage), whether or not it marks them
// critical; the anchor, when LastIsAnchor, is trusted as it is given there.
// A signature made with a weak key proves nothing, so every CA's key, the
// anchor's too, is held to the end certificate's bound.
TScCertificateStatusSet IssuerFindings(const std::vector<TScCertificate*>& Chain, bool LastIsAnchor,
                                       const TScSecurityOptions& Options, const TTrustRefusals& Refusals) {
  TScCertificateStatusSet Status;
  const size_t End = LastIsAnchor ? Chain.size() - 1 : Chain.size();
  for (size_t I = 1; I < Chain.size(); ++I) {
    if (IsWeakSigningKey(Chain[I])) Status.Include(csForbiddenSignature);
    if (I >= End) continue;
    if (Refusals.Refuses(Chain[I])) Status.Include(csInvalidKeyUsage);
    if (const auto Extended = ExtendedUsageOf(Chain[I]))
      if (!HasUsage(Extended.get(), NeededUsage(Options)) && !HasUsage(Extended.get(), AnyExtendedKeyUsageOId))
        Status.Include(csInvalidKeyUsage);
  }
  return Status;
}

// The refusal a chain under a trusted anchor meets whatever its CRLs say:
// its findings so far with those of its end certificate and of its CAs, as
// the options weigh them.
TScChainRefusal RefusalOf(const std::vector<TScCertificate*>& Chain, bool LastIsAnchor,
                          const TScSecurityOptions& Options, const TTrustRefusals& Refusals) {
  const TScCertificateStatusSet Own =
      LeafFindings(Chain[0], true, Options) + IssuerFindings(Chain, LastIsAnchor, Options, Refusals);
  return [Own, &Options](TScCertificateStatusSet Findings) {
    Findings.Exclude(csUntrustedRoot);  // the caller passes a trusted anchor
    return CertificateStatusError(Findings + Own, Options) != seSuccess;
  };
}

// Refusal, and where Withheld is given, a refusal of every chain whose lists
// would be looked up otherwise: such a chain gets csRevocationNotChecked
// and *Withheld is set, so that nothing a peer's certificates name is asked
// before the caller lets it.
TScChainRefusal Withholding(TScChainRefusal Refusal, bool* Withheld) {
  if (!Withheld) return Refusal;
  return [Refusal = std::move(Refusal), Withheld](TScCertificateStatusSet Findings) {
    if (Refusal && Refusal(Findings)) return true;
    *Withheld = true;
    return true;
  };
}

std::string AuthorityKeyIdOf(TScCertificate* C) {
  const auto A = HeldExtension<TScCertAuthorityKeyIdExtension>(C->GetExtensions());
  return A ? A->GetKeyIdentifier() : std::string();
}

// Whether the certificate names its issuer's key by an identifier other
// than the one Issuer gives its own key: then Issuer is of the right name
// only, not the issuer sought.
bool NamesAnotherKey(TScCertificate* C, TScCertificate* Issuer) {
  const std::string Wanted = AuthorityKeyIdOf(C);
  const std::string Id = Issuer->GetSubjectKeyIdentifier();
  return !Wanted.empty() && !Id.empty() && Id != Wanted;
}

std::string KeyIdentifierOf(TScCertificate* C) { return C->GetSubjectKeyIdentifier(); }
std::string KeyIdentifierOf(THeldCertificate* C) { return C->KeyIdentifier(); }

// Candidate issuers in the order to try them: those whose key identifier
// is the one the certificate names first, those that name another last.
template <class TCandidate>
void OrderByKeyIdentifier(TScCertificate* C, std::vector<TCandidate*>& Issuers) {
  const std::string Wanted = AuthorityKeyIdOf(C);
  if (Wanted.empty()) return;
  const auto Rank = [&](TCandidate* I) {
    const std::string Id = KeyIdentifierOf(I);
    return Id == Wanted ? 0 : Id.empty() ? 1 : 2;
  };
  std::stable_sort(Issuers.begin(), Issuers.end(), [&](TCandidate* A, TCandidate* B) { return Rank(A) < Rank(B); });
}

// Builds paths from the leaf through the peer's certificates to a trusted
// certificate and checks each until one passes. Cross-signed roots, an
// expired intermediate sent beside a valid one and key rollovers all leave
// several candidate issuers for one certificate; each is tried. A trusted
// certificate ends a path whether or not it signs itself.
class TPathSearch {
 public:
  TPathSearch(const std::vector<TScCertificate*>& Received, const TScSecurityOptions& Options,
              const TTrustRefusals& Refusals, bool* Withheld)
      : Received_(Received), Options_(Options), Refusals_(Refusals), Withheld_(Withheld) {}

  // True when a path to a trusted certificate was found: Chain and Status
  // are then those of the first path that passed, or of the first path
  // found when none did.
  bool Run(std::vector<TScCertificate*>& Chain, TScCertificateStatusSet& Status) {
    std::vector<TScCertificate*> Path{Received_[0]};
    Extend(Path);
    if (!Found_) return false;
    Chain = Best_;
    Status = BestStatus_;
    return true;
  }

 private:
  static constexpr size_t MaxLength = 10;  // certificates in one path
  static constexpr int MaxPaths = 16;      // complete paths checked
  static constexpr int MaxSteps = 256;     // candidates looked at

  // A path passes when nothing but an unchecked revocation is reported: a
  // finding that fails nothing by itself does not make the search go on.
  static bool Passes(TScCertificateStatusSet Status) {
    Status.Exclude(csRevocationNotChecked);
    return Status.Empty();
  }
  bool Done() const {
    return (Found_ && Passes(BestStatus_)) || Paths_ >= MaxPaths || Steps_ >= MaxSteps || Budget_.Exhausted();
  }

  std::vector<THeldCertificate*> TrustedIssuers(TScCertificate* C) {
    std::vector<THeldCertificate*> R;
    const auto IssuerHeld = C->GetIssuerName();
    const TScDistinguishedName& Issuer = *IssuerHeld;
    if (TScCertificate* CA = Refusals_.CA()) {
      if (SameName(CA, Issuer) && AnchorsEverywhere(Refusals_.HeldCA(), Options_, Refusals_))
        R.push_back(Refusals_.HeldCA());
    } else {
      R = SystemAnchors(Issuer, Options_, Refusals_);
      const std::vector<THeldCertificate*> Stored = StorageAnchors(Issuer, Options_, Refusals_);
      R.insert(R.end(), Stored.begin(), Stored.end());
    }
    OrderByKeyIdentifier(C, R);
    return R;
  }

  void Check(std::vector<TScCertificate*>& Path) {
    ++Paths_;
    const std::vector<THeldCertificate*> Held = Refusals_.HeldIn(Path);
    TScCertificateStatusSet Status;
    // The certificates the peer sent may hold the signers of the chain's
    // CRLs.
    TScCertificateChain::VerifyChain(Refusals_.Watched(Options_.OnObtainCRL), Path, Received_, Status, &Budget_,
                                     Withholding(RefusalOf(Path, true, Options_, Refusals_), Withheld_));
    // From the CRL source's first call on, the paths (this one, the best one
    // kept) hold the copies.
    Refusals_.Settle(Path, Held);
    Refusals_.Settle(Best_, BestHeld_);
    Status.Exclude(csUntrustedRoot);  // it ends at a trusted certificate
    Status = Status + IssuerFindings(Path, true, Options_, Refusals_);
    // A candidate tried for its name alone, whose key identifier is not the
    // one named and whose key does not verify, was not the issuer: the
    // path reaches no trusted certificate, it does not hold a bad signature.
    if (Status.Contains(csInvalidSignature) && ReachesNoIssuer(Path)) {
      Status.Exclude(csInvalidSignature);
      Status.Include(csUntrustedRoot);
    }
    if (!Found_ || (Passes(Status) && !Passes(BestStatus_))) {
      Found_ = true;
      Best_ = Path;
      BestHeld_ = Held;
      BestStatus_ = Status;
    }
  }

  static bool ReachesNoIssuer(const std::vector<TScCertificate*>& Path) {
    for (size_t I = 0; I + 1 < Path.size(); ++I)
      if (NamesAnotherKey(Path[I], Path[I + 1]) && !TScCertificateChain::IsSignedBy(Path[I], Path[I + 1])) return true;
    return false;
  }

  void Extend(std::vector<TScCertificate*>& Path) {
    TScCertificate* Current = Path.back();
    if (Path.size() >= MaxLength || Done()) return;
    const auto InPath = [&](TScCertificate* C) {
      return std::find(Path.begin(), Path.end(), C) != Path.end();
    };
    // A trusted certificate is in a path as its source's own or, once the
    // path was handed to a CRL source, as the verification's copy.
    const auto HeldInPath = [&](THeldCertificate* H) {
      return std::any_of(Path.begin(), Path.end(), [&](TScCertificate* C) { return H->Is(C); });
    };
    // Trusted issuers first: the shortest path to an anchor.
    for (THeldCertificate* Held : TrustedIssuers(Current)) {
      if (Done()) return;
      ++Steps_;
      if (HeldInPath(Held)) continue;
      TScCertificate* T = Held->Read();
      Path.push_back(T);
      // A trusted certificate that does not sign itself may hang below a
      // system root; the longer path is tried first, the certificate alone
      // as anchor next.
      if (!Refusals_.CA() && !T->GetSelfSigned())
        for (THeldCertificate* Root : SystemAnchors(*T->GetIssuerName(), Options_, Refusals_)) {
          if (Done() || HeldInPath(Root)) break;
          Path.push_back(Root->Read());
          Check(Path);
          Path.pop_back();
        }
      if (!Done()) Check(Path);
      Path.pop_back();
    }
    // Then the peer's certificates. A root the peer sends is no anchor, and
    // going on from it reaches only the trusted certificates of its name,
    // tried above already. A self-issued certificate with a key of its own
    // (a CA's new key signed with its old one) is an issuer like any other.
    std::vector<TScCertificate*> Sent;
    for (TScCertificate* C : Received_)
      if (!InPath(C) && SameName(C, *Current->GetIssuerName()) && !C->GetSelfSigned()) Sent.push_back(C);
    OrderByKeyIdentifier(Current, Sent);
    for (TScCertificate* C : Sent) {
      if (Done()) return;
      ++Steps_;
      Path.push_back(C);
      Extend(Path);
      Path.pop_back();
    }
  }

  const std::vector<TScCertificate*>& Received_;
  const TScSecurityOptions& Options_;
  const TTrustRefusals& Refusals_;
  bool* Withheld_;  // null: lists are looked up
  TScChainBudget Budget_;  // one for every path tried: a peer's many candidates share it
  bool Found_ = false;
  std::vector<TScCertificate*> Best_;
  std::vector<THeldCertificate*> BestHeld_;  // the held certificate each of Best_ is
  TScCertificateStatusSet BestStatus_;
  int Paths_ = 0, Steps_ = 0;
};

}  // namespace

void InitSystemCertificateStorage(const std::string& Path) {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (S.Made) return;
  S.Made = true;
  S.Loaded = false;
  S.Path = Path;
}

void FreeSystemCertificateStorage() {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  S.Copies.clear();
  S.CopiesByDer.clear();
  S.WithSettingsByName.clear();
  S.RefusalsByUseAndName.clear();
  S.RefusalKeysByEncoding.clear();
  S.ByKey.clear();
  S.KeysIndexed = false;
  S.Roots.clear();
  S.Made = false;
  S.Loaded = false;
  S.Path.clear();
}

TScCertificate* FindSystemRootBySubject(const TScDistinguishedName& Name) {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return nullptr;
  LoadRoots(S);
  for (const auto& Root : S.Roots) {
    if (SameName(Root.get(), Name)) return Root.get();
  }
  return nullptr;
}

std::vector<TScCertificate*> FindSystemRootsBySubject(const TScDistinguishedName& Name) {
  std::vector<TScCertificate*> Found;
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return Found;
  LoadRoots(S);
  for (const auto& Copies : S.Copies)
    if (SameName(Copies.front(), Name)) Found.push_back(Copies.front());
  return Found;
}

std::vector<TScCertificate*> FindSystemRootsOfKey(TScCertificate* C) {
  const TBytes Key = KeyInfoOf(C);
  if (Key.empty()) return {};
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return {};
  LoadRoots(S);
  if (!S.KeysIndexed) {
    S.KeysIndexed = true;
    for (const auto& Root : S.Roots)
      if (TBytes RootKey = KeyInfoOf(Root.get()); !RootKey.empty()) S.ByKey[std::move(RootKey)].push_back(Root.get());
  }
  const auto At = S.ByKey.find(Key);
  return At == S.ByKey.end() ? std::vector<TScCertificate*>() : At->second;
}

int64_t TrustedStorageCertificatesRead() { return StoredCertificatesRead.load(std::memory_order_relaxed); }

int64_t SystemRootsWeighed() { return SystemRootsWeighedCount.load(std::memory_order_relaxed); }

int64_t TrustedCertificatesCopied() { return TrustedCertificatesCopiedCount.load(std::memory_order_relaxed); }

int64_t RefusalKeysRead() { return RefusalKeysReadCount.load(std::memory_order_relaxed); }

int32_t SystemRootCount() {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return 0;
  LoadRoots(S);
  return int32_t(S.Roots.size());
}

namespace {

// Whether a host label is letters, digits and hyphens only: the only
// label a wildcard stands for.
bool IsLDHLabel(const std::string& Label) {
  return std::all_of(Label.begin(), Label.end(), [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-';
  });
}

}  // namespace

bool TScTLSCertificateChain::MatchHostName(const std::string& HostName, const std::string& CertName) {
  // A "*" in the name asked for is no host name: it matches nothing, not
  // even the same text in the certificate.
  if (HostName.find('*') != std::string::npos) return false;
  bool HostValid = false, CertValid = false;
  const std::vector<std::string> Host = Labels(HostName, HostValid);
  const std::vector<std::string> Cert = Labels(CertName, CertValid);
  if (!HostValid || !CertValid || Host.size() != Cert.size()) return false;
  for (size_t I = 0; I < Cert.size(); ++I) {
    const bool Wildcard = Cert[I] == "*";
    if (Cert[I].find('*') != std::string::npos && !Wildcard) return false;  // no partial masks
    if (Wildcard) {
      // Only the first label, only for a name, never for a whole public
      // suffix such as "*.com", and only over a label of letters, digits
      // and hyphens.
      if (I != 0 || Cert.size() < 3 || IsIPAddressLiteral(HostName) || !IsLDHLabel(Host[I])) return false;
      continue;
    }
    if (!SameLabel(Host[I], Cert[I])) return false;
  }
  return true;
}

TScCertificateStatusSet TScTLSCertificateChain::Verify(std::vector<TScCertificate*>& Certificates,
                                                       const TScSecurityOptions& Options, bool* RevocationWithheld) {
  if (Certificates.empty()) throw EScError(seCertificateNotExists);
  if (RevocationWithheld) *RevocationWithheld = false;
  std::vector<TScCertificate*> Chain{Certificates[0]};
  if (Options.SortCertificateChain) {
    // Each step finds the issuer of the current certificate among those
    // after it and moves it next; a root the peer sends stays out, anchors
    // come from the trust sources only.
    if (!IsOwnIssuer(Certificates[0])) {
      for (size_t I = 0; I + 1 < Certificates.size(); ++I) {
        TScCertificate* Current = Certificates[I];
        auto Found = std::find_if(Certificates.begin() + I + 1, Certificates.end(),
                                  [&](TScCertificate* C) { return SameName(C, *Current->GetIssuerName()); });
        if (Found == Certificates.end()) break;
        TScCertificate* Next = *Found;
        Certificates.erase(Found);
        Certificates.insert(Certificates.begin() + I + 1, Next);
        if (IsOwnIssuer(Next)) break;
        Chain.push_back(Next);
      }
    }
  } else {
    Chain.assign(Certificates.begin(), Certificates.end());
  }

  // A chain cross-signed by the retired "DST Root CA X3" ends at the
  // self-signed "ISRG Root X1" of the trust store instead.
  if (Chain.size() > 1 && Chain.back()->GetIssuer() == "DST Root CA X3" &&
      Chain.back()->GetSubject() == "ISRG Root X1")
    Chain.pop_back();

  TScCertificateStatusSet Status;
  std::vector<TScCertificate*> Received(Certificates);
  const TTrustRefusals Refusals(Options, Received, Chain.back());
  TScCertificate* const CA = Refusals.CA();
  if (Chain.size() == 1 && Chain[0]->GetSelfSigned()) {
    // A self-signed certificate is trusted when self-signed ones are, or
    // when it is the very certificate the options name as their CA or one
    // of the trusted storage's.
    if (!Options.TrustSelfSignedCertificate &&
        !(CA && SameCertificate(Chain[0], CA) && AnchorsEverywhere(Refusals.HeldCA(), Options, Refusals)) &&
        !HeldByTrustedStorage(Chain[0], Refusals))
      Status = {csOtherError, csUntrustedRoot};
  } else if (Options.SortCertificateChain &&
             TPathSearch(Received, Options, Refusals, RevocationWithheld).Run(Chain, Status)) {
    // A path to a trusted certificate: the best one found.
  } else if (Chain.size() > MaxChainCAs + 1) {
    // A leaf and at most MaxChainCAs CAs above it before the anchor, as
    // other verifiers allow: a longer line is not checked (a signature and
    // every other check per CA) and reaches no anchor.
    Status = {csUntrustedRoot};
  } else if (CA) {
    // The options' CA anchors the chain only as the issuer of its last
    // certificate; under another issuer, one not sent, the chain is under
    // no trusted CA (not one whose signature is bad).
    const bool Anchored =
        SameName(CA, *Chain.back()->GetIssuerName()) && AnchorsEverywhere(Refusals.HeldCA(), Options, Refusals);
    if (Anchored) Chain.push_back(CA);
    Status = CheckChain(Chain, Anchored, Options, Refusals,
                        Withholding(RefusalOf(Chain, Anchored, Options, Refusals), RevocationWithheld));
    if (Anchored) Chain.pop_back();
  } else {
    // The system's roots first, then the caller's trusted storage, whose
    // certificate may itself hang below a system root.
    bool Anchored = false;
    if (const auto Roots = SystemAnchors(*Chain.back()->GetIssuerName(), Options, Refusals); !Roots.empty()) {
      Chain.push_back(Roots[0]->Read());
      Anchored = true;
    } else if (const auto Stored = StorageAnchors(*Chain.back()->GetIssuerName(), Options, Refusals);
               !Stored.empty()) {
      TScCertificate* Trusted = Stored[0]->Read();
      Chain.push_back(Trusted);
      Anchored = true;
      if (!Trusted->GetSelfSigned())
        if (const auto Above = SystemAnchors(*Trusted->GetIssuerName(), Options, Refusals); !Above.empty())
          Chain.push_back(Above[0]->Read());
    }
    Status = CheckChain(Chain, Anchored, Options, Refusals,
                        Withholding(RefusalOf(Chain, Anchored, Options, Refusals), RevocationWithheld));
  }

  TScCertificate* Leaf = Chain[0];
  // A lone self-signed certificate, trusted as it is, is judged above as a
  // CA or not.
  std::string CommonName;
  Status = Status + LeafFindings(Leaf, Chain.size() > 1, Options, &CommonName);
  // A common name that serves as the host name is held, as a DNS name, to
  // the name constraints of the CAs above the leaf, as a DNS name the leaf
  // listed would be.
  if (!CommonName.empty() && !TScCertificateChain::DNSNamePermitted(Chain, CommonName))
    Status.Include(csNameConstraintsViolated);
  Refusals.HandBackReasons();
  // A verdict without the lists it needs is not the handler's to weigh: it
  // is asked once, when the caller judges the chain with them.
  if (Options.OnRemoteCertificateValidation && !(RevocationWithheld && *RevocationWithheld)) {
    // The trust sources' own certificates where they still exist: a handler
    // may keep them past the verification, as long as their sources do (and
    // a copy that stays of one freed meanwhile).
    for (TScCertificate*& C : Chain) C = Refusals.Own(C);
    Options.OnRemoteCertificateValidation(Leaf, Chain, Status);
  }
  return Status;
}

namespace {

// What a finding is reported as, from the most to the least serious.
struct TStatusError {
  TScCertificateStatus Status;
  TScErrorCode Code;
};
constexpr TStatusError StatusErrors[] = {
    {csInvalidSignature, seCertSignatureNotValid},
    {csUntrustedRoot, seCertNotTrusted},
    {csNameConstraintsViolated, seNameConstraintsViolated},
    {csExcessivePolicies, seExcessivePolicies},
    {csInvalidSubjectName, seInvalidSubjectName},
    {csIssuerNotEqualSubject, seIssuerNotEqualSubject},
    {csInvalidKeyUsage, seCertKeyUsageNotValid},
    {csInvalidBasicConstraints, seCertCANotValid},
    // The certificate's own dates come before what its lists say: an
    // expired certificate is refused for that, whatever its list's address
    // answers.
    {csExpired, seCertNotValidityPeriod},
    {csCertificateIsRevoked, seCertificateIsRevoked},
    {csCRLIsNotValid, seCRLIsNotValid},
    {csCRLNotFound, seCRLNotFound},
    {csSignatureAlgorithmMismatch, seSignatureAlgorithmMismatch},
    {csExplicitCurveParameters, seExplicitCurveParameters},
    {csKeyCertSignWithoutCA, seKeyCertSignWithoutCA},
    {csNonCriticalBasicConstraints, seNonCriticalBasicConstraints},
    {csCriticalKeyIdentifier, seCriticalKeyIdentifier},
    {csMissingKeyIdentifier, seMissingKeyIdentifier},
    {csEmptyCASubject, seEmptyCASubject},
    {csNonCriticalAltNameForEmptySubject, seNonCriticalAltNameForEmptySubject},
    {csCriticalCRLNumber, seCriticalCRLNumber},
    {csUnknownCriticalExtension, seUnknownCriticalExtension},
    {csInvalidPolicies, seInvalidPolicies},
    {csForbiddenSignature, seForbiddenSignature},
    {csInsecureSignature, seInsecureSignature},
    {csOtherError, seCertificateNotValid},
    // csRevocationNotChecked is left for a handler to weigh: on its own it
    // fails nothing.
};

bool Ignored(TScCertificateStatus Status, const TScSecurityOptions& O) {
  switch (Status) {
    case csOtherError:
    case csExpired:
      return O.IgnoreServerCertificateValidity;
    case csInvalidBasicConstraints:
    case csInvalidKeyUsage:
      return O.IgnoreServerCertificateConstraints;
    case csInsecureSignature:
      return O.IgnoreServerCertificateInsecurity;
    default:
      return false;
  }
}

}  // namespace

TScErrorCode CertificateStatusError(TScCertificateStatusSet Status, const TScSecurityOptions& Options) {
  for (const TStatusError& E : StatusErrors)
    if (Status.Contains(E.Status) && !Ignored(E.Status, Options)) return E.Code;
  return seSuccess;
}


}  // namespace ax
