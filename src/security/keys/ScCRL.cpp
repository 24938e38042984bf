#include "security/keys/ScCRL.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/CRFunctions.Text.h"
#include "crypto/CRHashAlgorithm.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCertificateExts.Decode.h"
#include "security/keys/ScDERShape.h"
#include "security/base/ScVioSocket.h"

namespace ax {

namespace {

using certdecode::Present;

using TGuard = std::lock_guard<TCriticalSection>;

template <class T>
const T* FindExact(const TScExtensions& List) {
  return static_cast<const T*>(List.FindExtensionByClass(T::StaticClass()));
}

std::mutex& DownloaderLock() {
  static std::mutex M;
  return M;
}

TScCRLDownloader& Downloader() {
  static TScCRLDownloader D;
  return D;
}

// Whether a critical extension of Exts is of none of the Known classes.
template <size_t N>
bool HasCriticalOtherThan(const TScExtensions& Exts, const TClass* const (&Known)[N]) {
  for (int32_t I = 0; I < Exts.Count(); ++I)
    if (Exts.GetExtension(I)->GetCritical() &&
        std::find(std::begin(Known), std::end(Known), Exts.GetExtension(I)->ClassType()) == std::end(Known))
      return true;
  return false;
}

// A list put in place of the CRL storage's, and how its holders let go of
// it: a storage's list is held through the storage's own share, which
// keeps it alive however long a lookup takes; a list put in place by its
// bare pointer is held through a share that owns nothing, whose last holder
// signals its release, so that the one who takes it away waits until no
// lookup uses it any more (and its owner may free it then).
struct TReleaseSignal {
  std::mutex Lock;
  std::condition_variable Done;
  bool Released = false;
  void Release() {
    {
      std::lock_guard<std::mutex> G(Lock);
      Released = true;
    }
    Done.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> G(Lock);
    Done.wait(G, [this] { return Released; });
  }
};

struct TSystemCRLSlot {
  std::mutex Lock;
  std::shared_ptr<TScCRLList> List;
  std::shared_ptr<TReleaseSignal> Signal;  // for a list held by a share that owns nothing
};

TSystemCRLSlot& SystemCRLSlot() {
  static TSystemCRLSlot* Slot = new TSystemCRLSlot;  // never freed: lookups may run at exit
  return *Slot;
}

// Puts List (none: null) in place and returns the release signal of the
// list it replaces when that one must be waited for.
std::shared_ptr<TReleaseSignal> ReplaceSystemCRLList(std::shared_ptr<TScCRLList> List,
                                                     std::shared_ptr<TReleaseSignal> Signal) {
  TSystemCRLSlot& Slot = SystemCRLSlot();
  std::shared_ptr<TScCRLList> Old;
  std::shared_ptr<TReleaseSignal> OldSignal;
  {
    std::lock_guard<std::mutex> G(Slot.Lock);
    Old = std::move(Slot.List);
    OldSignal = std::move(Slot.Signal);
    Slot.List = std::move(List);
    Slot.Signal = std::move(Signal);
  }
  // The slot's own share goes outside the lock: when it is the last one,
  // the release signal is given here.
  Old.reset();
  return OldSignal;
}

constexpr uintmax_t MaxCRLFileSize = 64u << 20;

bool StartsWith(const std::string& S, const char* Prefix) { return S.rfind(Prefix, 0) == 0; }

// "file:///a/b%20c", "file://localhost/a/b" and "file:/a/b" name /a/b...
std::string FileUrlToPath(const std::string& Url) {
  std::string Rest = Url.substr(5);
  if (StartsWith(Rest, "//")) {
    Rest.erase(0, 2);
    const size_t Slash = Rest.find('/');
    const std::string Host = Rest.substr(0, Slash);
    if (!Host.empty() && !SameText(Host, "localhost")) throw EScError(seCRLNotFound);
    Rest = Slash == std::string::npos ? std::string() : Rest.substr(Slash);
  }
  std::string Path;
  for (size_t I = 0; I < Rest.size(); ++I) {
    const auto Hex = [](char C) {
      return C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10
                                          : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
    };
    if (Rest[I] == '%' && I + 2 < Rest.size() && Hex(Rest[I + 1]) >= 0 && Hex(Rest[I + 2]) >= 0) {
      Path += char(Hex(Rest[I + 1]) * 16 + Hex(Rest[I + 2]));
      I += 2;
    } else {
      Path += Rest[I];
    }
  }
  return Path;
}

// The list's structures checked against DER on the octets as they stand,
// where the template decoder passes over what a structure does not name.
class TCRLShape {
 public:
  explicit TCRLShape(const TBytes& Der) : Shape_(Der, seWrongCRLContext) {}

  void Check() {
    using TElement = TScDERShape::TElement;
    const std::vector<TElement> Tbs = Shape_.SignedObject();
    size_t I = 0;
    auto Next = [&](uint8_t Tag) { return I < Tbs.size() && Tbs[I].Tag == Tag ? &Tbs[I++] : nullptr; };
    auto NextTime = [&] { return Next(0x17) ? true : Next(0x18) != nullptr; };
    // Extensions, of the list or of an entry, need a version after v1
    // (RFC 5280 5.1.2.1): a v1 reader would pass over them, so their
    // meaning would depend on the reader.
    bool V1 = true;  // no version, or 0
    if (const TElement* Version = Next(0x02)) {
      Shape_.MinimalInteger(*Version);
      V1 = Version->End - Version->Content == 1 && Shape_.Octet(Version->Content) == 0;
    }
    const TElement* Algorithm = Next(0x30);
    if (!Algorithm || !Next(0x30) || !NextTime()) Shape_.Malformed();  // algorithm, issuer, this update
    Shape_.ExistingTime(Tbs[I - 1]);
    if (NextTime()) Shape_.ExistingTime(Tbs[I - 1]);  // next update
    Shape_.SameAlgorithm(*Algorithm);
    if (const TElement* Entries = Next(0x30))
      for (size_t P = Entries->Content; P < Entries->End;) {
        const TElement Entry = Shape_.Read(P, Entries->End, 3);
        P = Entry.Next;
        // serial, revocation date, extensions
        TElement Fields[3];
        size_t Count = 0;
        for (size_t F = Entry.Content; F < Entry.End; ++Count) {
          if (Count == 3) Shape_.Malformed();
          Fields[Count] = Shape_.Read(F, Entry.End, 4);
          F = Fields[Count].Next;
        }
        if (Entry.Tag != 0x30 || Count < 2 || Fields[0].Tag != 0x02 || (Fields[1].Tag != 0x17 && Fields[1].Tag != 0x18))
          Shape_.Malformed();
        // A serial in another form than the shortest reads as other text
        // than the certificate's and would match no certificate it revokes.
        Shape_.MinimalInteger(Fields[0]);
        Shape_.ExistingTime(Fields[1]);
        if (Count == 3) {
          if (V1) Shape_.Refuse("entry extensions in a v1 CRL");
          Shape_.CheckExtensions(Fields[2], 5);
        }
      }
    if (const TElement* Extensions = Next(0xA0)) {
      if (V1) Shape_.Refuse("extensions in a v1 CRL");
      Shape_.CheckExtensions(Shape_.Single(*Extensions, 3), 4);
    }
    if (I != Tbs.size()) Shape_.Malformed();
  }

 private:
  TScDERShape Shape_;
};

}  // namespace

// ---- Entries ------------------------------------------------------------------

namespace {

// Guards the decoding of entry extensions: an entry handed out is read by
// any thread, and the lookup tables read the same entries. Decoding is rare
// (once an entry), so one lock serves all entries.
std::recursive_mutex& EntryLock() {
  static std::recursive_mutex M;
  return M;
}

}  // namespace

std::unique_ptr<TScPersistent> TScRevokedCertificate::Clone() const {
  auto R = std::make_unique<TScRevokedCertificate>();
  R->Assign(this);
  return R;
}

void TScRevokedCertificate::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScRevokedCertificate*>(Source);
  if (!S) RaiseAssignError(Source);
  if (S == this) return;
  if (Owner_) Owner_->CheckChangeable();
  // A change of an entry in place is a change of its list: it waits for a
  // lookup or a walker reading the entry (they hold the list's lock), so the
  // extensions they read are not freed under them.
  std::unique_lock<std::recursive_mutex> GL;
  if (Owner_) GL = std::unique_lock<std::recursive_mutex>(Owner_->ChangeLock());
  std::lock_guard<std::recursive_mutex> G(EntryLock());
  SerialNumber_ = S->SerialNumber_;
  RevocationDate_ = S->RevocationDate_;
  Extensions_.Assign(&S->Extensions_);
  PendingExtensions_ = S->PendingExtensions_;
  Decoded_ = S->Decoded_.load();
  if (Owner_) Owner_->Changed(nullptr);
}

void TScRevokedCertificates::Changed(TScPersistent* Taken) {
  if (Taken) static_cast<TScRevokedCertificate*>(Taken)->Owner_ = this;
  Changes_.fetch_add(1, std::memory_order_release);
}

const TScExtensions& TScRevokedCertificate::GetCrlEntryExtensions() {
  if (Decoded_.load(std::memory_order_acquire)) return Extensions_;
  std::lock_guard<std::recursive_mutex> G(EntryLock());
  if (!PendingExtensions_.empty()) {
    TScASN1Compiler C;
    if (!C.ParseBytes(asn1_EXTENSIONS_DESC, PendingExtensions_)) throw EScError(seWrongDataFormat);
    TScExtensions Decoded;
    Decoded.Decode(C.GetRoot());
    // Kept pending until the whole list decodes, so a failure raises again.
    Extensions_.Assign(&Decoded);
    PendingExtensions_.clear();
  }
  Decoded_.store(true, std::memory_order_release);
  return Extensions_;
}

void TScRevokedCertificates::SetRevokedCertificate(int32_t Index,
                                                   std::unique_ptr<TScRevokedCertificate> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

// ---- The value of one import ------------------------------------------------------

// What one import read: the DER, its tree, the signature algorithm and the
// issuer never change; the extensions, the entries (from a tree of their
// own, read in full) and the lookup tables are added under Lock on first
// use and kept while the value lives.
class TScCRL::TValue {
 public:
  // EntriesCheck refuses changes of the revoked entries (see
  // TScRevokedCertificates::CheckChangeable).
  TValue(std::shared_ptr<const TBytes> Der, std::function<void()> EntriesCheck)
      : Der(std::move(Der)), EntriesCheck_(std::move(EntriesCheck)) {
    const TBytes& Data = *this->Der;
    if (Data.empty() || !Tree_.ParseBytes(asn1_PARTIAL_CERTIFICATE_LIST_DESC, Data))
      throw EScError(seWrongCRLContext);
    // The opaque element for the entries takes any element: on a list
    // without entries it would swallow the [0] extensions. Such a list is
    // small, so it is read whole instead.
    if (TScLexemInfo* Entries = Present(Tree_.GetLexemByName("RevokedCertificates"))) {
      const TBytes Head = Entries->GetEncodedData();
      if ((Head.empty() || Head[0] != 0x30) && !Tree_.ParseBytes(asn1_CERTIFICATE_LIST_DESC, Data))
        throw EScError(seWrongCRLContext);
    }
    try {
      TCRLShape(Data).Check();
    } catch (const EScError& E) {
      if (E.ErrorCode == seWrongCRLContext) throw;
      throw EScError(seWrongCRLContext);
    }
    SignatureAlgorithm.Decode(Element("SignatureAlgorithm"));
    IssuerName.Decode(Element("Issuer"));
  }
  TValue(const TValue&) = delete;
  TValue& operator=(const TValue&) = delete;

  TScLexemInfo* Element(const char* Name) const { return Tree_.GetLexemByName(Name); }

  // Attached only once complete: a failure is raised again next time.
  const TScExtensions& CrlExtensions() {
    std::lock_guard<TCriticalSection> G(Lock);
    if (!CrlExtensions_) {
      auto L = std::make_unique<TScExtensions>();
      L->Decode(Present(Element("CrlExtensions")));
      CrlExtensions_ = std::move(L);
    }
    return *CrlExtensions_;
  }
  // Made once, under a lock of its own: the list's lock is taken before
  // the value's, and the list is built before anyone can hold its lock.
  TScRevokedCertificates& RevokedCertificates();
  // The lookup tables, built again when the entries changed. The caller
  // holds the entry list's lock, then Lock.
  void BuildEntries();

  const std::shared_ptr<const TBytes> Der;
  TScSignatureAlgorithmIdentifier SignatureAlgorithm;
  TScDistinguishedName IssuerName;
  // The parts decoded on first use are made under it. Taken under the
  // item's lock and under the entry list's lock (ChangeLock: a reader may
  // walk the entries under it and look revocations up on the way, so the
  // list's lock always comes first); under it only the entries' lock
  // (EntryLock), which is last.
  TCriticalSection Lock;
  // Built by BuildEntries under Lock, and built again under it when the
  // entries changed since: serial (upper case) -> entry indexes, and for
  // each entry the certificate issuer extension in force for it (null: the
  // CRL's own issuer). Read under Lock.
  std::unordered_multimap<std::string, int32_t> SerialIndex;
  std::vector<const TScCRLCertificateIssuerExtension*> EntryIssuers;
  bool UnknownCriticalEntryExtension = false;

 private:
  TScASN1Compiler Tree_;
  const std::function<void()> EntriesCheck_;
  std::unique_ptr<TScExtensions> CrlExtensions_;
  std::mutex RevokedLock_;
  std::unique_ptr<TScRevokedCertificates> Revoked_;
  std::atomic<TScRevokedCertificates*> RevokedMade_{nullptr};  // Revoked_, once complete
  bool Indexed_ = false;
  uint64_t IndexedAt_ = 0;  // the entries' count of changes the tables were built at
};

TScRevokedCertificates& TScCRL::TValue::RevokedCertificates() {
  // Once made, the list is handed out without a lock: a walker holding the
  // list's lock looks revocations up, and takes no lock here.
  if (TScRevokedCertificates* Made = RevokedMade_.load(std::memory_order_acquire)) return *Made;
  std::lock_guard<std::mutex> G(RevokedLock_);
  if (!Revoked_) {
    // The entries are read from a tree of the whole list, made for them:
    // the value's own tree is read by other threads meanwhile.
    TScASN1Compiler Full;
    if (!Full.ParseBytes(asn1_CERTIFICATE_LIST_DESC, *Der)) throw EScError(seWrongCRLContext);
    auto List = std::make_unique<TScRevokedCertificates>();
    if (TScLexemInfo* Entries = Present(Full.GetLexemByName("RevokedCertificates"))) {
      for (int32_t I = 0; I < Entries->GetItemCount(); ++I) {
        TScLexemInfo* E = Entries->GetItem(I);
        auto R = std::make_unique<TScRevokedCertificate>();
        R->SerialNumber_ = E->GetLexemByName("UserCertificate")->GetAsString();
        R->RevocationDate_ = E->GetLexemByName("RevocationDate")->GetAsDateTime();
        if (TScLexemInfo* X = Present(E->GetLexemByName("CrlEntryExtensions")))
          R->PendingExtensions_ = X->GetEncodedData();
        R->Owner_ = List.get();
        List->Add(std::move(R));
      }
    }
    // Checked from here on: the entries read are the CRL's.
    List->ChangeCheck_ = EntriesCheck_;
    Revoked_ = std::move(List);
    RevokedMade_.store(Revoked_.get(), std::memory_order_release);
  }
  return *Revoked_;
}

// ---- Import and export ----------------------------------------------------------

TScCRL::~TScCRL() {
  FreeData();
  // Destroyed directly (not through delete) while kept, or at the end of a
  // postponed delete: no keep may reach it from here on.
  std::lock_guard<std::mutex> G(KeepState_->Lock);
  KeepState_->CRL = nullptr;
}

bool TScCRL::DeletedWhileKept() const {
  std::lock_guard<std::mutex> G(KeepState_->Lock);
  return KeepState_->Deleted;
}

void TScCRL::Destroy(TScCRL* CRL) noexcept {
  // The complete object is freed: a subclass may have another base ahead
  // of its CRL part.
  void* Whole = dynamic_cast<void*>(CRL);
  CRL->~TScCRL();
  ::operator delete(Whole);
}

void TScCRL::operator delete(TScCRL* CRL, std::destroying_delete_t) {
  // Out of its list first, while it surely exists: a keep taken under the
  // list's lock after this finds it no more, and the list never frees it
  // a second time.
  try {
    CRL->SetStorageList(nullptr).release();
  } catch (...) {
    // Leaving a list takes only its locks; nothing is written.
  }
  const std::shared_ptr<TKeepState> State = CRL->KeepState_;
  {
    std::lock_guard<std::mutex> G(State->Lock);
    if (State->Keepers != 0) {
      State->Deleted = true;
      return;
    }
  }
  Destroy(CRL);
}

namespace {
// The keeps this thread opened, innermost last. A keep ended on another
// thread stays here, marked ended, until it is the innermost one.
thread_local std::vector<std::shared_ptr<TScCRLKeep::TLevel>> tCRLKeeps;

bool IsEnded(TScCRLKeep::TLevel& Level) {
  std::lock_guard<std::mutex> G(Level.Lock);
  return Level.Ended;
}

void DropEndedKeeps() {
  while (!tCRLKeeps.empty() && IsEnded(*tCRLKeeps.back())) tCRLKeeps.pop_back();
}
}  // namespace

TScCRLKeep::TScCRLKeep() : Level_(std::make_shared<TLevel>()) {
  DropEndedKeeps();
  tCRLKeeps.push_back(Level_);
}

TScCRLKeep::~TScCRLKeep() {
  std::vector<std::shared_ptr<TScCRL::TKeepState>> Kept;
  {
    std::lock_guard<std::mutex> G(Level_->Lock);
    Level_->Ended = true;
    Kept.swap(Level_->Kept);
  }
  // Out of this thread's chain wherever it is in it, so that an inner keep
  // ended late never leaves the thread holding into this one; on another
  // thread it is not found and is left for its own thread to drop.
  for (size_t I = tCRLKeeps.size(); I-- > 0;)
    if (tCRLKeeps[I] == Level_) {
      tCRLKeeps.erase(tCRLKeeps.begin() + ptrdiff_t(I));
      break;
    }
  DropEndedKeeps();
  // The CRL is reached only through its state, under the state's lock: one
  // destroyed directly meanwhile is gone from it, and is left alone.
  for (const auto& State : Kept) {
    TScCRL* Last = nullptr;
    {
      std::lock_guard<std::mutex> G(State->Lock);
      if (--State->Keepers == 0 && State->Deleted && State->CRL) Last = State->CRL;
    }
    if (Last) TScCRL::Destroy(Last);
  }
}

void TScCRLKeep::Hold(TScCRL* CRL) {
  if (!CRL) return;
  for (DropEndedKeeps(); !tCRLKeeps.empty(); DropEndedKeeps()) {
    TLevel& Level = *tCRLKeeps.back();
    std::lock_guard<std::mutex> G(Level.Lock);
    if (Level.Ended) continue;  // ended on another thread just now
    Level.Kept.push_back(CRL->KeepState_);
    std::lock_guard<std::mutex> GS(CRL->KeepState_->Lock);
    ++CRL->KeepState_->Keepers;
    return;
  }
}

void TScCRL::ImportFromDER(const TBytes& Data) {
  // The entries a value reads may outlive this CRL (a holder keeps them):
  // once it is gone, nothing refuses their changes.
  std::function<void()> EntriesCheck = [Crl = this, Life = Life()] {
    if (!Life.expired()) Crl->CheckChangeable();
  };
  Value_.Import(
      Data,
      [&](std::shared_ptr<const TBytes> Der) { return std::make_shared<TValue>(std::move(Der), EntriesCheck); },
      [](const TValue*) {});
}

void TScCRL::GetRawData(TBytes& Data) const { Value_.GetRawData(Data); }

void TScCRL::ImportFromStream(TStream* Stream) {
  ImportFromDER(ReadPEMOrDER(Stream, {"X509 CRL", "CRL"}));
  SaveToStorage();
}

void TScCRL::ImportFromFile(const std::string& FileName, const std::string& Password) {
  (void)Password;  // CRLs are not encrypted
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  ImportFromStream(&F);
}

void TScCRL::ExportToStream(TStream* Stream, TScCertificateEncoding Encoding) {
  std::shared_ptr<TValue> V;
  Value_.Peek(V);
  if (!V) throw EScError(seCRLNotReady);
  if (Encoding == cfCER) {
    Stream->WriteBuffer(*V->Der);
    return;
  }
  WritePEM(Stream, "X509 CRL", *V->Der);
}

void TScCRL::ExportToFile(const std::string& FileName, TScCertificateEncoding Encoding) {
  TFileStream F(FileName, fmCreate);
  ExportToStream(&F, Encoding);
}

bool TScCRL::IsEqual(const TScStorageItem* Item) const {
  const auto* Other = dynamic_cast<const TScCRL*>(Item);
  if (!Other) return false;
  // Each CRL's value is taken under its own lock alone.
  std::shared_ptr<TValue> A = const_cast<TScCRL*>(this)->Value_.Current();
  std::shared_ptr<TValue> B = const_cast<TScCRL*>(Other)->Value_.Current();
  return *A->Der == *B->Der;
}

void TScCRL::Assign(const TPersistent* Source) {
  const auto* From = dynamic_cast<const TScCRL*>(Source);
  if (!From) {
    TScStorageItem::Assign(Source);
    return;
  }
  if (From == this) return;
  {
    // One change: refused up front, not halfway.
    TChangeScope Change(*this);
    AssignData(From);
  }
  SaveToStorage();
}

void TScCRL::AssignData(const TScStorageItem* Source) {
  CheckAssignSource(Source);
  const auto* S = static_cast<const TScCRL*>(Source);
  std::shared_ptr<TValue> V;
  std::shared_ptr<const TBytes> Der;
  S->Value_.Peek(V, &Der);
  // A value of its own, read from the source's DER: the revoked entries a
  // reader of one CRL changes are not the other's.
  ImportFromDER(Der ? *Der : TBytes());
  // A source whose data were dropped leaves the copy not ready too.
  if (!V) SetReady(false);
}

void TScCRL::FreeData() {
  Value_.Drop([](TValue*) {});
}

// ---- Accessors --------------------------------------------------------------------

int32_t TScCRL::GetVersion() {
  std::shared_ptr<TValue> V = Value_.Current();
  TScLexemInfo* Version = Present(V->Element("Version"));
  return Version ? int32_t(Version->GetAsInteger()) + 1 : 1;
}

TBytes TScCRL::GetSignature() { return Value_.Current()->Element("SignatureValue")->GetAsBytes(); }

std::shared_ptr<const TScSignatureAlgorithmIdentifier> TScCRL::GetSignatureAlgorithm() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScSignatureAlgorithmIdentifier>(V, &V->SignatureAlgorithm);
}

std::shared_ptr<const TScDistinguishedName> TScCRL::GetIssuerName() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScDistinguishedName>(V, &V->IssuerName);
}

TDateTime TScCRL::GetThisUpdate() { return Value_.Current()->Element("ThisUpdate")->GetAsDateTime(); }

TDateTime TScCRL::GetNextUpdate() {
  std::shared_ptr<TValue> V = Value_.Current();
  TScLexemInfo* N = Present(V->Element("NextUpdate"));
  return N ? N->GetAsDateTime() : 0;
}

std::shared_ptr<const TScExtensions> TScCRL::GetCrlExtensions() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScExtensions>(V, &V->CrlExtensions());
}

std::shared_ptr<TScRevokedCertificates> TScCRL::GetRevokedCertificates() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<TScRevokedCertificates>(V, &V->RevokedCertificates());
}

// ---- Checks -------------------------------------------------------------------------

bool TScCRL::VerifySignature(TScCertificate* Issuer) {
  if (!Issuer) throw EScError(seInvalidInputArgs);
  std::shared_ptr<TValue> V = Value_.Current();
  return TScCertificate::VerifySignedData(Issuer, V->SignatureAlgorithm, V->Element("TBSCertList")->GetEncodedData(),
                                          V->Element("SignatureValue")->GetAsBytes());
}

void TScCRL::CheckIssuer(TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!Issuer) throw EScError(seInvalidInputArgs);
  if (!GetIssuerName()->IsEqual(Issuer->GetSubjectName().get())) Status.Include(csIssuerNotEqualSubject);
  const std::shared_ptr<const TScExtensions> IssuerExtensions = Issuer->GetExtensions();
  if (const auto* KU = FindExact<TScCertKeyUsageExtension>(*IssuerExtensions))
    if (!KU->GetKeyUsageFlags().Contains(kfCRLSign)) Status.Include(csInvalidKeyUsage);
  if (!VerifySignature(Issuer)) Status.Include(csInvalidSignature);
}

bool TScCRL::IsValidForCertificate(TScCertificate* Certificate,
                                   const TScCRLDistributionPoint* DistributionPoint) {
  if (!Certificate || !DistributionPoint) throw EScError(seInvalidInputArgs);
  std::shared_ptr<TValue> V = Value_.Current();
  const TScDistinguishedName& Issuer = V->IssuerName;
  const auto* Idp = FindExact<TScCRLIssuingDistributionPointExtension>(V->CrlExtensions());
  const std::shared_ptr<const TScDistinguishedName> CertificateIssuer = Certificate->GetIssuerName();
  if (!Idp) return CertificateIssuer->IsEqual(&Issuer);

  const TScGeneralNames& PointIssuer = DistributionPoint->GetCRLIssuer();
  if (Idp->GetIndirectCRL() && PointIssuer.Count() > 0) {
    if (!PointIssuer.GetGeneralName(0)->IsEqualDirectoryName(&Issuer)) return false;
  } else if (!CertificateIssuer->IsEqual(&Issuer)) {
    return false;
  }
  const std::shared_ptr<const TScExtensions> Extensions = Certificate->GetExtensions();
  const auto* BC = FindExact<TScCertBasicConstraintsExtension>(*Extensions);
  const bool IsCA = BC && BC->GetCA();
  if (Idp->GetOnlyContainsUserCerts() && IsCA) return false;
  if (Idp->GetOnlyContainsCACerts() && !IsCA) return false;
  if (Idp->GetOnlyContainsAttributeCerts()) return false;

  const TScGeneralNames* IdpNames = Idp->GetDistributionPointName();
  if (!IdpNames || IdpNames->Count() == 0) return true;
  const std::shared_ptr<const TScCertCRLDistributionPointsExtension> Points = Certificate->FindCRLDistributionPoints();
  if (!Points || !Points->GetDistributionPoints()) return false;
  TScGeneralNames Here;
  ScFullPointNames(*IdpNames, Issuer, Here);
  for (int32_t P = 0; P < Points->GetDistributionPoints()->Count(); ++P) {
    const TScCRLDistributionPoint* Point = Points->GetDistributionPoints()->GetDistributionPoint(P);
    TScGeneralNames There;
    ScPointLocation(*Point, *Certificate, There);
    for (int32_t I = 0; I < Here.Count(); ++I)
      for (int32_t J = 0; J < There.Count(); ++J)
        if (Here.GetGeneralName(I)->IsEqual(There.GetGeneralName(J))) return true;
  }
  return false;
}

void ScPointLocation(const TScCRLDistributionPoint& Point, TScCertificate& Certificate, TScGeneralNames& Names) {
  const TScGeneralNames& CRLIssuer = Point.GetCRLIssuer();
  if (Point.GetDistributionPointName().Count() == 0) {
    Names.Assign(&CRLIssuer);
    return;
  }
  // A relative name extends the first directory name of the point's CRL
  // issuer, else the certificate's issuer.
  const std::shared_ptr<const TScDistinguishedName> CertificateIssuer = Certificate.GetIssuerName();
  const TScDistinguishedName* Base = CertificateIssuer.get();
  for (int32_t I = 0; I < CRLIssuer.Count(); ++I)
    if (SameText(CRLIssuer.GetGeneralName(I)->Name, "DirectoryName")) {
      Base = &CRLIssuer.GetGeneralName(I)->GetDirectoryName();
      break;
    }
  ScFullPointNames(Point.GetDistributionPointName(), *Base, Names);
}

void ScFullPointNames(const TScGeneralNames& Names, const TScDistinguishedName& CRLIssuer, TScGeneralNames& Full) {
  Full.Clear();
  for (int32_t I = 0; I < Names.Count(); ++I) {
    const TScGeneralName* N = Names.GetGeneralName(I);
    auto F = std::unique_ptr<TScGeneralName>(static_cast<TScGeneralName*>(N->Clone().release()));
    if (SameText(N->Name, "Relative Name")) {
      // An empty fragment names no point (the issuer's own name is none).
      if (N->GetDirectoryName().GetRDNCount() == 0) continue;
      TScDistinguishedName Name;
      Name.Assign(&CRLIssuer);
      for (int32_t R = 0; R < N->GetDirectoryName().GetRDNCount(); ++R)
        Name.Add(std::unique_ptr<TScRelativeDistinguishedName>(
            static_cast<TScRelativeDistinguishedName*>(N->GetDirectoryName().GetRDN(R)->Clone().release())));
      F->Name = "DirectoryName";
      F->Value = Name.GetAsString();
      F->SetDirectoryName(Name);
    }
    Full.Add(std::move(F));
  }
}

namespace {

// Orders two CRL numbers given as the upper-case hex of their INTEGER
// content octets: Order is below, at or above zero as A is below, equal to
// or above B. False when either is no CRL number (empty, or negative: a CRL
// number is never below zero).
bool CompareCRLNumbers(const std::string& A, const std::string& B, int& Order) {
  const auto Digits = [](const std::string& Hex, std::string& Out) {
    if (Hex.empty() || Hex.size() % 2 != 0) return false;
    if (std::string("89ABCDEFabcdef").find(Hex[0]) != std::string::npos) return false;
    size_t First = 0;
    while (First + 2 < Hex.size() && Hex[First] == '0' && Hex[First + 1] == '0') First += 2;
    Out = Hex.substr(First);
    for (char& C : Out) C = char(std::toupper(static_cast<unsigned char>(C)));
    return true;
  };
  std::string X, Y;
  if (!Digits(A, X) || !Digits(B, Y)) return false;
  Order = X.size() != Y.size() ? (X.size() < Y.size() ? -1 : 1) : X.compare(Y);
  return true;
}

}  // namespace

bool TScCRL::MatchesDeltaCRL(TScCRL* DeltaCRL) {
  if (!DeltaCRL) throw EScError(seInvalidInputArgs);
  const std::shared_ptr<const TScExtensions> BaseExtensions = GetCrlExtensions();
  const std::shared_ptr<const TScExtensions> DeltaExtensions = DeltaCRL->GetCrlExtensions();
  const TScExtensions& Base = *BaseExtensions;
  const TScExtensions& Delta = *DeltaExtensions;
  if (!GetIssuerName()->IsEqual(DeltaCRL->GetIssuerName().get())) return false;

  const auto* A = FindExact<TScCRLIssuingDistributionPointExtension>(Base);
  const auto* B = FindExact<TScCRLIssuingDistributionPointExtension>(Delta);
  if ((A == nullptr) != (B == nullptr)) return false;
  if (A) {
    const TScGeneralNames Empty;
    const TScGeneralNames* NA = A->GetDistributionPointName() ? A->GetDistributionPointName() : &Empty;
    const TScGeneralNames* NB = B->GetDistributionPointName() ? B->GetDistributionPointName() : &Empty;
    if (!NA->IsEqual(NB) || !(A->GetOnlySomeReasons() == B->GetOnlySomeReasons()) ||
        A->GetOnlyContainsUserCerts() != B->GetOnlyContainsUserCerts() ||
        A->GetOnlyContainsCACerts() != B->GetOnlyContainsCACerts() ||
        A->GetIndirectCRL() != B->GetIndirectCRL() ||
        A->GetOnlyContainsAttributeCerts() != B->GetOnlyContainsAttributeCerts())
      return false;
  }

  const auto* KA = FindExact<TScCertAuthorityKeyIdExtension>(Base);
  const auto* KB = FindExact<TScCertAuthorityKeyIdExtension>(Delta);
  if ((KA == nullptr) != (KB == nullptr)) return false;
  if (KA) {
    const TScGeneralNames Empty;
    const TScGeneralNames* IA = KA->GetCertIssuer() ? KA->GetCertIssuer() : &Empty;
    const TScGeneralNames* IB = KB->GetCertIssuer() ? KB->GetCertIssuer() : &Empty;
    if (!SameText(KA->GetKeyIdentifier(), KB->GetKeyIdentifier()) ||
        !SameText(KA->GetCertSerialNumber(), KB->GetCertSerialNumber()) || !IA->IsEqual(IB))
      return false;
  }

  // A delta list updates only the complete lists it was made against: one
  // numbered at least its base CRL number and below its own number (RFC
  // 5280, section 5.2.4). Without both numbers nothing shows that it fits.
  if (const auto* Indicator = FindExact<TScCRLDeltaIndicatorExtension>(Delta)) {
    const auto* BaseNumber = FindExact<TScCRLNumberExtension>(Base);
    const auto* DeltaNumber = FindExact<TScCRLNumberExtension>(Delta);
    int FromBase = 0, ToDelta = 0;
    if (!BaseNumber || !DeltaNumber ||
        !CompareCRLNumbers(BaseNumber->GetCRLNumber(), Indicator->GetBaseCRLNumber(), FromBase) ||
        !CompareCRLNumbers(BaseNumber->GetCRLNumber(), DeltaNumber->GetCRLNumber(), ToDelta) || FromBase < 0 ||
        ToDelta >= 0)
      return false;
  }
  return true;
}

namespace {

// Whether an entry's extensions, as they stand in Der (empty when decoded
// already), may hold one that the index needs decoded: a certificate issuer,
// or any critical one. Ids and flags are read as the decoder reads them:
// lengths of any form, TRUE as any octet but 00, and an id in its one
// shortest form (the import refuses any other). A list that does not read
// this way is decoded, so that the decoder's own error decides.
bool MayDecideHere(const TBytes& Der) {
  if (Der.empty()) return true;
  static const uint8_t CertificateIssuer[] = {0x55, 0x1D, 0x1D};  // 2.5.29.29
  try {
    TScDERShape Shape(Der, seWrongDataFormat);
    const TScDERShape::TElement List = Shape.Read(0, Der.size(), 0);
    for (size_t P = List.Content; P < List.End;) {
      const TScDERShape::TElement Extension = Shape.Read(P, List.End, 1);
      P = Extension.Next;
      const TScDERShape::TElement Id = Shape.Read(Extension.Content, Extension.End, 2);
      if (Id.Tag != 0x06 ||
          std::equal(Der.begin() + ptrdiff_t(Id.Content), Der.begin() + ptrdiff_t(Id.End),
                     std::begin(CertificateIssuer), std::end(CertificateIssuer)))
        return true;
      const TScDERShape::TElement Flag = Shape.Read(Id.Next, Extension.End, 2);
      if (Flag.Tag == 0x01 && (Flag.End - Flag.Content != 1 || Shape.Octet(Flag.Content) != 0)) return true;
    }
    return false;
  } catch (const Exception&) {
    return true;
  }
}

// Whether Extensions hold a certificate issuer extension that names no
// one: kept undecoded (not critical, so its failure was passed over) or
// with no names. The entries from it on are then of no known issuer, and
// those of the issuer before it must not be taken for them.
bool NamesNoIssuer(const TScExtensions& Extensions) {
  static const std::string CertificateIssuerOId = "2.5.29.29";
  for (int32_t I = 0; I < Extensions.Count(); ++I) {
    const TScCertificateExtension* X = Extensions.GetExtension(I);
    if (X->GetOId().GetValue() != CertificateIssuerOId) continue;
    const auto* CI = dynamic_cast<const TScCRLCertificateIssuerExtension*>(X);
    if (!CI || !CI->GetCertificateIssuer() || CI->GetCertificateIssuer()->Count() == 0) return true;
  }
  return false;
}

}  // namespace

void TScCRL::TValue::BuildEntries() {
  TScRevokedCertificates& Entries = RevokedCertificates();
  // The entries do not change while the tables are built from them.
  std::lock_guard<std::recursive_mutex> GL(Entries.ChangeLock());
  TGuard G(Lock);
  // Entries added, removed or assigned since the tables were built (a CRL
  // that may change) are looked up as they stand now.
  const uint64_t Changes = Entries.Changes_.load(std::memory_order_acquire);
  if (Indexed_ && IndexedAt_ == Changes) return;
  SerialIndex.clear();
  EntryIssuers.assign(size_t(Entries.Count()), nullptr);
  // On an indirect CRL a certificate issuer extension stays in force for the
  // entries that follow it, until the next one.
  const TScCRLCertificateIssuerExtension* Current = nullptr;
  static const TClass* const Known[] = {TScCRLReasonCodeExtension::StaticClass(),
                                        TScCRLInvalidityDateExtension::StaticClass(),
                                        TScCRLCertificateIssuerExtension::StaticClass()};
  UnknownCriticalEntryExtension = false;
  for (int32_t I = 0; I < Entries.Count(); ++I) {
    TScRevokedCertificate* E = Entries.GetRevokedCertificate(I);
    // An entry's pending extensions are read under the entries' lock, as a
    // reader decoding them on another thread changes them under it; one
    // entry at a time, so that a long build of this list does not hold up
    // the entries of every other list. Nothing else of the entries changes
    // meanwhile: a change of one waits for the list's lock, held here.
    bool Decide = true;  // decoded: nothing is pending
    if (!E->Decoded_.load(std::memory_order_acquire)) {
      std::lock_guard<std::recursive_mutex> GE(EntryLock());
      Decide = MayDecideHere(E->PendingExtensions_);
    }
    if (!Decide) {
      EntryIssuers[size_t(I)] = Current;
      SerialIndex.emplace(UpperCase(E->GetSerialNumber()), I);
      continue;
    }
    try {
      const TScExtensions& Extensions = E->GetCrlEntryExtensions();
      if (const auto* CI = FindExact<TScCRLCertificateIssuerExtension>(Extensions)) Current = CI;
      if (HasCriticalOtherThan(Extensions, Known) || NamesNoIssuer(Extensions)) UnknownCriticalEntryExtension = true;
    } catch (const Exception&) {
      // Extensions that do not decode may hide a critical one, or the
      // issuer of the entries that follow: the list decides nothing.
      UnknownCriticalEntryExtension = true;
    }
    EntryIssuers[size_t(I)] = Current;
    SerialIndex.emplace(UpperCase(E->GetSerialNumber()), I);
  }
  Indexed_ = true;
  IndexedAt_ = Changes;
}

bool TScCRL::IsRevoked(TScCertificate* Certificate, TScCRLReason& Reason) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  std::shared_ptr<TValue> V = Value_.Current();
  Reason = crUnspecified;
  const std::string Serial = UpperCase(Certificate->GetSerialNumber());
  const std::shared_ptr<const TScDistinguishedName> CertificateIssuer = Certificate->GetIssuerName();
  // The list's lock is held from the build of the tables to the read of the
  // entry found: the tables answer for the entries as they stand, and the
  // entry found is neither changed, removed nor freed before its reason is
  // read. The tables are read under the value's lock, taken after it, as
  // they are built again under it when the entries changed.
  std::lock_guard<std::recursive_mutex> GL(V->RevokedCertificates().ChangeLock());
  TGuard G(V->Lock);
  V->BuildEntries();
  // Entries of one serial, in CRL order: the first whose issuer fits wins.
  auto [First, Last] = V->SerialIndex.equal_range(Serial);
  int32_t Match = -1;
  for (auto It = First; It != Last; ++It) {
    const int32_t I = It->second;
    const TScCRLCertificateIssuerExtension* CI = V->EntryIssuers[size_t(I)];
    // Entries before the first certificate issuer extension belong to the
    // CRL's own issuer (RFC 5280 section 5.3.3).
    const bool IssuerFits = CI ? CI->GetCertificateIssuer() &&
                                     CI->GetCertificateIssuer()->ContainsDirectoryName(CertificateIssuer.get())
                               : CertificateIssuer->IsEqual(&V->IssuerName);
    if (IssuerFits && (Match < 0 || I < Match)) Match = I;
  }
  if (Match < 0 || Match >= V->RevokedCertificates().Count()) return false;
  TScRevokedCertificate* E = V->RevokedCertificates().GetRevokedCertificate(Match);
  if (const auto* R = FindExact<TScCRLReasonCodeExtension>(E->GetCrlEntryExtensions()))
    Reason = R->GetReason();
  return true;
}

bool TScCRL::HasUnknownCriticalExtension() {
  static const TClass* const Known[] = {
      TScCRLNumberExtension::StaticClass(), TScCRLDeltaIndicatorExtension::StaticClass(),
      TScCRLIssuingDistributionPointExtension::StaticClass(), TScCertAuthorityKeyIdExtension::StaticClass(),
      TScCertIssuerAlternativeNameExtension::StaticClass(), TScCertFreshestCRLExtension::StaticClass()};
  std::shared_ptr<TValue> V = Value_.Current();
  if (HasCriticalOtherThan(V->CrlExtensions(), Known)) return true;
  std::lock_guard<std::recursive_mutex> GL(V->RevokedCertificates().ChangeLock());
  TGuard G(V->Lock);
  V->BuildEntries();
  return V->UnknownCriticalEntryExtension;
}

// ---- Retrieval ------------------------------------------------------------------------

void TScCRL::SetDownloader(TScCRLDownloader Value) {
  std::lock_guard<std::mutex> G(DownloaderLock());
  Downloader() = std::move(Value);
}

std::unique_ptr<TScCRL> TScCRL::DownloadCRL(const std::string& Url, const TProxyOptions* ProxyOptions,
                                            int32_t Milliseconds) {
  std::unique_ptr<TStream> Body;
  if (StartsWith(Url, "file:") || StartsWith(Url, "/")) {
    const std::string Path = StartsWith(Url, "/") ? Url : FileUrlToPath(Url);
    // The address comes from a certificate: only a regular file of a
    // plausible size is read (no device, pipe or folder).
    std::error_code Ec;
    if (!std::filesystem::is_regular_file(Path, Ec) ||
        std::filesystem::file_size(Path, Ec) > MaxCRLFileSize || Ec)
      throw EScError(seCRLNotFound);
    try {
      Body = std::make_unique<TFileStream>(Path, fmOpenRead | fmShareDenyWrite);
    } catch (const Exception&) {
      throw EScError(seCRLNotFound);
    }
  } else {
    TScCRLDownloader Fetch;
    {
      std::lock_guard<std::mutex> G(DownloaderLock());
      Fetch = Downloader();
    }
    if (!Fetch) throw EScError(seCRLNotFound);
    Body = std::make_unique<TBytesStream>(Fetch(Url, ProxyOptions, Milliseconds));
  }
  auto CRL = std::make_unique<TScCRL>();
  CRL->SetName(TScCRLList::UrlToCRLName(Url));
  CRL->ImportFromStream(Body.get());
  return CRL;
}

std::string TScCRLList::UrlToCRLName(const std::string& Url) {
  return BytesToHex(CipherFactory::CreateHash(haSHA1)->ComputeHash(TBytes(Url.begin(), Url.end())));
}

namespace {

std::string AuthorityKeyIdOf(const TScExtensions& Exts) {
  const auto* A = FindExact<TScCertAuthorityKeyIdExtension>(Exts);
  return A ? LowerCase(A->GetKeyIdentifier()) : std::string();
}

bool IsDeltaCRL(TScCRL* CRL) { return FindExact<TScCRLDeltaIndicatorExtension>(*CRL->GetCrlExtensions()); }

// Where CRL's issuing distribution point says the list is published:
// false when it names no place (the list is its issuer's for every place);
// else whether one of its names is one of Names (AtPoint).
bool NamesItsPlace(TScCRL* CRL, const TScGeneralNames& Names, bool& AtPoint) {
  AtPoint = false;
  const std::shared_ptr<const TScExtensions> Extensions = CRL->GetCrlExtensions();
  const auto* Idp = FindExact<TScCRLIssuingDistributionPointExtension>(*Extensions);
  if (!Idp || !Idp->GetDistributionPointName()) return false;
  TScGeneralNames Here;
  ScFullPointNames(*Idp->GetDistributionPointName(), *CRL->GetIssuerName(), Here);
  for (int32_t A = 0; A < Here.Count() && !AtPoint; ++A)
    for (int32_t B = 0; B < Names.Count() && !AtPoint; ++B)
      AtPoint = Here.GetGeneralName(A)->IsEqual(Names.GetGeneralName(B));
  return true;
}

}  // namespace

std::vector<TScCRL*> TScCRLList::RankCRLs(TScCertificate* Certificate, const TScGeneralNames& Names) {
  std::string KeyId;
  try {
    if (Certificate) KeyId = AuthorityKeyIdOf(*Certificate->GetExtensions());
  } catch (const Exception&) {
    // A certificate whose extensions do not decode names no key.
  }
  struct TCandidate {
    int Rank;
    TDateTime ThisUpdate;
    TScCRL* CRL;
  };
  std::vector<TCandidate> Found;
  std::lock_guard<THandoverLock> G(Lock());
  for (int32_t I = 0; I < GetCount(); ++I) {
    try {
      TScCRL* C = GetCRL(I);
      if (IsDeltaCRL(C)) continue;
      const std::shared_ptr<const TScExtensions> Extensions = C->GetCrlExtensions();
      const bool ByKey = !KeyId.empty() && AuthorityKeyIdOf(*Extensions) == KeyId;
      const auto* Idp = FindExact<TScCRLIssuingDistributionPointExtension>(*Extensions);
      bool AtPoint = false;
      NamesItsPlace(C, Names, AtPoint);
      int Rank;
      if (AtPoint) Rank = 6;
      else if (Names.ContainsDirectoryName(C->GetIssuerName().get())) Rank = Idp ? 2 : 4;
      else if (ByKey) Rank = 0;
      else continue;
      Found.push_back({Rank + (ByKey ? 1 : 0), C->GetThisUpdate(), C});
    } catch (const Exception&) {
      // A kept list that does not load or decode answers nothing.
    }
  }
  std::stable_sort(Found.begin(), Found.end(), [](const TCandidate& A, const TCandidate& B) {
    return A.Rank != B.Rank ? A.Rank > B.Rank : A.ThisUpdate > B.ThisUpdate;
  });
  std::vector<TScCRL*> R;
  for (const TCandidate& C : Found) R.push_back(C.CRL);
  return R;
}

TScCRL* TScCRLList::FindDeltaCRL(TScCRL* Base) {
  if (!Base) throw EScError(seInvalidInputArgs);
  TScCRL* Latest = nullptr;
  std::lock_guard<THandoverLock> G(Lock());
  for (int32_t I = 0; I < GetCount(); ++I) {
    try {
      TScCRL* C = GetCRL(I);
      if (C == Base || !IsDeltaCRL(C) || !Base->MatchesDeltaCRL(C)) continue;
      if (!Latest || C->GetThisUpdate() > Latest->GetThisUpdate()) Latest = C;
    } catch (const Exception&) {
      // A kept list that does not load or decode answers nothing.
    }
  }
  return Latest;
}

// Address as fetched when it is an http or https address that names its
// host plainly, else empty. It comes from a certificate, so it is held to
// what a URI can be: no host (a client would reach its own machine), a user
// name or password (a certificate has no credentials to send), a character
// a URI cannot hold (a blank, a control), a host that IsPlainAddressHost
// refuses (the name its escapes stand for is the one looked up), a port that is no port number (an empty one is the
// default) or brackets that hold no IPv6 address leave it unfetched. The
// scheme is matched whatever its case and sent in lower case.
std::string FetchableHttpAddress(const std::string& Address) {
  std::string Scheme;
  for (const char* S : {"https://", "http://"})
    if (Address.size() >= std::strlen(S) && SameText(Address.substr(0, std::strlen(S)), S)) {
      Scheme = S;
      break;
    }
  if (Scheme.empty()) return {};
  for (const char C : Address)
    if (uint8_t(C) <= 0x20 || uint8_t(C) >= 0x7F) return {};
  const size_t HostAt = Scheme.size();
  const size_t End = Address.find_first_of("/?#", HostAt);
  const std::string Authority = Address.substr(HostAt, End == std::string::npos ? std::string::npos : End - HostAt);
  if (Authority.find('@') != std::string::npos) return {};
  // The port starts at the first colon after an IPv6 literal's bracket.
  const size_t Bracket = !Authority.empty() && Authority[0] == '[' ? Authority.find(']') : 0;
  const size_t Colon = Authority.find(':', Bracket == std::string::npos ? Authority.size() : Bracket);
  if (!IsPlainAddressHost(Authority.substr(0, Colon))) return {};
  // An empty port after the colon is the scheme's default (RFC 3986 3.2.3).
  if (Colon != std::string::npos && Colon + 1 < Authority.size() && PortNumberOf(Authority.substr(Colon + 1)) == 0)
    return {};
  return Scheme + Address.substr(HostAt);
}

namespace {

thread_local TScCRLFetchLimit* tFetchLimit = nullptr;

// The first http or https address among Names that may be fetched: the only
// kind fetched.
std::string HttpAddressOf(const TScGeneralNames* Names) {
  if (Names)
    for (int32_t I = 0; I < Names->Count(); ++I) {
      std::string Address = FetchableHttpAddress(Names->GetGeneralName(I)->Value);
      if (!Address.empty()) return Address;
    }
  return {};
}

// Of two stored copies, the one that stays current longer (First on a tie).
TScCRL* LaterOf(TScCRL* First, TScCRL* Second) {
  if (!First || !Second) return First ? First : Second;
  return Second->GetNextUpdate() > First->GetNextUpdate() ? Second : First;
}

// The best list of Lists for Certificate at the place Names (RankCRLs); a
// place named by addresses alone is served by its issuer's lists as well.
TScCRL* BestRanked(TScCRLList* List, TScCertificate* Certificate, const TScGeneralNames& Names,
                   bool Fetchable) {
  if (!List) return nullptr;
  const TScGeneralNames* Place = &Names;
  TScGeneralNames WithIssuer;
  if (Certificate && !Names.FindByName("DirectoryName")) {
    WithIssuer.Assign(&Names);
    auto Issuer = std::make_unique<TScGeneralName>();
    Issuer->Name = "DirectoryName";
    Issuer->SetDirectoryName(*Certificate->GetIssuerName());
    WithIssuer.Add(std::move(Issuer));
    Place = &WithIssuer;
  }
  // A list published for another place (an issuer that partitions its
  // lists by place) is no answer where the place's own list can be
  // fetched. Where it cannot, the list judged out of scope says that no
  // list vouches for the certificate.
  for (TScCRL* CRL : List->RankCRLs(Certificate, *Place)) {
    bool AtPoint = false;
    try {
      if (!Fetchable || !NamesItsPlace(CRL, *Place, AtPoint) || AtPoint) return CRL;
    } catch (const Exception&) {
      // A kept list that does not decode answers nothing.
    }
  }
  return nullptr;
}

// Stores Fresh, downloaded from its address, in UserCRLs and the
// process-wide list in place of the copies kept there under that address;
// the list it lands in (the process-wide one when both take it), or null.
// Fresh stays the caller's when no list takes it.
TScCRL* StoreDownloaded(std::unique_ptr<TScCRL>& Fresh, TScCRLList* UserCRLs) {
  // Held while it is searched and added to: another thread may replace it.
  const std::shared_ptr<TScCRLList> Held = ScHeldSystemCRLList();
  TScCRLList* System = Held.get();
  if (UserCRLs == System) UserCRLs = nullptr;
  const std::string Name = Fresh->Name();
  const auto Find = [&](TScCRLList* List) -> TScCRL* {
    try {
      return List ? List->FindCRL(Name) : nullptr;
    } catch (const Exception&) {
      return nullptr;
    }
  };
  // Each list is locked while the copy it lands in is kept for the
  // caller: another thread may drop it the moment the lock goes.
  TScCRL* Listed = nullptr;
  std::unique_ptr<TScCRL> Copy;
  if (UserCRLs) {
    std::lock_guard<THandoverLock> G(UserCRLs->Lock());
    if (TScCRL* Old = Find(UserCRLs)) UserCRLs->Remove(Old);  // handed back and freed here
    Listed = UserCRLs->Add(Fresh);
    TScCRLKeep::Hold(Listed);
    // The process-wide list's copy is cloned while the user list surely
    // holds the original, and added once this lock is let go: two lists
    // are never locked one inside the other.
    if (System) Copy.reset(static_cast<TScCRL*>(Listed->Clone().release()));
  }
  if (System) {
    std::lock_guard<THandoverLock> G(System->Lock());
    if (TScCRL* Old = Find(System)) System->Remove(Old);
    // The user list keeps its own copy; the process-wide one gets another.
    Listed = System->Add(Listed ? Copy : Fresh);
    TScCRLKeep::Hold(Listed);
  }
  return Listed;
}

}  // namespace

bool TScCRLFetchLimit::Active() noexcept { return tFetchLimit != nullptr; }

bool TScCRLFetchLimit::Hold(std::unique_ptr<TScCRL>& Fresh, TScCRLList* UserCRLs) {
  TScCRLFetchLimit* L = tFetchLimit;
  if (!L || !Fresh) return false;
  L->Held_.push_back(THeld{std::move(Fresh), UserCRLs});
  return true;
}

void TScCRLFetchLimit::Keep(TScCRL* CRL) {
  for (TScCRLFetchLimit* L = tFetchLimit; L && CRL; L = L->Outer_)
    for (auto It = L->Held_.begin(); It != L->Held_.end(); ++It) {
      if (It->CRL.get() != CRL) continue;
      // The object itself goes into the lists, so the caller's pointer
      // stays good; the copy the process-wide list gets beside the user's
      // is a clone. One no list takes stays held until the limit ends.
      try {
        StoreDownloaded(It->CRL, It->UserCRLs);
      } catch (const Exception&) {
        // A storage that fails to write leaves the verdict as it is: the
        // list was judged already.
      }
      if (!It->CRL) L->Held_.erase(It);
      return;
    }
}

TScCRLFetchLimit::TScCRLFetchLimit(TClock::time_point Deadline) : Deadline_(Deadline), Outer_(tFetchLimit) {
  tFetchLimit = this;
}

TScCRLFetchLimit::~TScCRLFetchLimit() { tFetchLimit = Outer_; }

bool TScCRLFetchLimit::Take(int32_t& Milliseconds) {
  Milliseconds = 0;
  TScCRLFetchLimit* L = tFetchLimit;
  if (!L) return true;
  if (L->Left_ <= 0) return false;
  if (L->Deadline_ != TClock::time_point::max()) {
    const int64_t Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(L->Deadline_ - TClock::now()).count();
    if (Left <= 0) return false;
    Milliseconds = int32_t(std::min<int64_t>(Left, INT32_MAX));
  }
  --L->Left_;
  return true;
}

void TScCRLList::ObtainCRL(TObject* Sender, TScCRLList* UserCRLs, bool AllowDownload,
                           const TProxyOptions* ProxyOptions, const TScGeneralNames* DistributionPointName,
                           const TScObtainCRLEvent& OnObtainCRL, bool Update, TScCRL*& CRL) {
  CRL = nullptr;
  const std::string Url = HttpAddressOf(DistributionPointName);
  // Held while it is searched: another thread may replace it meanwhile. It
  // is let go before a download and before the event, which may take long
  // or put another list in place.
  std::shared_ptr<TScCRLList> Held = ScHeldSystemCRLList();
  TScCRLList* System = Held.get();
  // The process-wide list given as the caller's own is one list, not two.
  if (UserCRLs == System) UserCRLs = nullptr;
  const auto Find = [&](TScCRLList* List) -> TScCRL* {
    if (!List || Url.empty()) return nullptr;
    try {
      return List->FindCRL(UrlToCRLName(Url));
    } catch (const Exception&) {
      return nullptr;
    }
  };
  // What a list answers is kept for the caller under that list's lock:
  // another thread may drop it the moment the lock goes.
  const auto Kept = [](TScCRLList* List, const auto& Search) -> TScCRL* {
    if (!List) return nullptr;
    std::lock_guard<THandoverLock> G(List->Lock());
    TScCRL* Found = Search(List);
    TScCRLKeep::Hold(Found);
    return Found;
  };
  TScCRL* SystemCRL = Kept(System, Find);
  TScCRL* UserCRL = Kept(UserCRLs, Find);
  if (!Update && (SystemCRL || UserCRL)) {
    CRL = LaterOf(UserCRL, SystemCRL);
    return;
  }
  // Without an address, or without a copy stored under it, the names say
  // where the lists are kept (a certificate that names no distribution
  // point is asked for by its issuer's name): the kept lists are searched.
  // A fresh copy is only had from an address.
  if (DistributionPointName && (!Update || Url.empty())) {
    // The caller's own lists come first: the ranks of two lists do not
    // compare.
    auto* Certificate = dynamic_cast<TScCertificate*>(Sender);
    const bool Fetchable = !Url.empty() && AllowDownload;
    const auto Best = [&](TScCRLList* List) {
      return BestRanked(List, Certificate, *DistributionPointName, Fetchable);
    };
    CRL = Kept(UserCRLs, Best);
    if (!CRL) CRL = Kept(System, Best);
    if (CRL) return;
  }
  System = nullptr;
  Held.reset();
  int32_t Milliseconds = 0;
  if (!Url.empty() && AllowDownload && TScCRLFetchLimit::Take(Milliseconds)) {
    try {
      std::unique_ptr<TScCRL> Fresh = TScCRL::DownloadCRL(Url, ProxyOptions, Milliseconds);
      TScCRL* Downloaded = Fresh.get();
      if (TScCRLFetchLimit::Hold(Fresh, UserCRLs)) {
        // Kept as well: once it verifies it goes into the lists, where
        // another thread may drop it.
        TScCRLKeep::Hold(Downloaded);
        CRL = Downloaded;
      } else {
        CRL = StoreDownloaded(Fresh, UserCRLs);
      }
      if (CRL) return;
    } catch (const Exception&) {
      CRL = nullptr;
    }
  }
  if (OnObtainCRL) OnObtainCRL(Sender, DistributionPointName, Update, CRL);
}

// ---- The process-wide list -----------------------------------------------------------

std::shared_ptr<TScCRLList> ScHeldSystemCRLList() {
  {
    TSystemCRLSlot& Slot = SystemCRLSlot();
    std::lock_guard<std::mutex> G(Slot.Lock);
    if (Slot.List) return Slot.List;
  }
  // Asked afresh each time: the storage rebuilds its lists after a change.
  if (TScFileStorage* S = CRLStorage()) return S->HeldCRLs();
  return nullptr;
}

TScCRLList* ScSystemCRLList() { return ScHeldSystemCRLList().get(); }

void ScSetSystemCRLList(TScCRLList* List) {
  std::shared_ptr<TScCRLList> Share;
  std::shared_ptr<TReleaseSignal> Signal;
  if (List) {
    // A storage's list is held through the shares the storage holds it by.
    // The storage itself is not asked for its list: another thread may free
    // it at any moment (its lists live on for their holders).
    if (List->Storage()) Share = std::static_pointer_cast<TScCRLList>(List->weak_from_this().lock());
    if (!Share) {
      Signal = std::make_shared<TReleaseSignal>();
      Share = std::shared_ptr<TScCRLList>(List, [Signal](TScCRLList*) { Signal->Release(); });
    }
  }
  if (std::shared_ptr<TReleaseSignal> Old = ReplaceSystemCRLList(std::move(Share), std::move(Signal))) Old->Wait();
}

void ScWithdrawSystemCRLList(const TScStorageList* List) {
  TSystemCRLSlot& Slot = SystemCRLSlot();
  std::shared_ptr<TScCRLList> Old;
  {
    std::lock_guard<std::mutex> G(Slot.Lock);
    if (!List || static_cast<const TScStorageList*>(Slot.List.get()) != List || Slot.Signal) return;
    Old = std::move(Slot.List);
  }
}

void InitCRLs() { ReplaceSystemCRLList(nullptr, nullptr); }

void DoneCRLs() {
  if (std::shared_ptr<TReleaseSignal> Old = ReplaceSystemCRLList(nullptr, nullptr)) Old->Wait();
}

}  // namespace ax
