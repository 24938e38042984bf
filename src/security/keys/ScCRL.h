#pragma once

// Certificate revocation lists (RFC 5280 section 5). The DER is the single
// source of truth: the import reads the header with the revoked entries kept
// as one opaque element; extensions and entries are decoded when first asked
// for.
//
// As for certificates, what one import read is one value that never changes
// once made (the parts decoded on first use are added under its own lock);
// the CRL holds the current one by a shared reference, swapped in under the
// item's lock, and what a getter hands out keeps its value alive.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Objects.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScItemValue.h"
#include "security/keys/ScStorage.h"

namespace ax {

class TProxyOptions;
class TStream;
class TScCRL;
class TScCRLList;
class TScRevokedCertificates;

// One entry of a CRL.
class TScRevokedCertificate : public TScPersistent {
  AX_CLASS(TScRevokedCertificate, TScPersistent)
 public:
  TScRevokedCertificate() = default;
  std::unique_ptr<TScPersistent> Clone() const override;
  // Copies the serial, the date and the extensions, undecoded ones included.
  // An entry of a CRL's list is changed only as the list may be.
  void Assign(const TScPersistent* Source) override;

  const std::string& GetSerialNumber() const { return SerialNumber_; }
  TDateTime GetRevocationDate() const { return RevocationDate_; }
  // Decodes the entry's extensions on first use (seWrongDataFormat when
  // they do not form an extension list). Readers of one entry on several
  // threads decode it once.
  const TScExtensions& GetCrlEntryExtensions();

 private:
  friend class TScCRL;
  friend class TScRevokedCertificates;
  std::string SerialNumber_;      // upper-case hex of the INTEGER
  TDateTime RevocationDate_ = 0;  // as stored (UTC)
  TScExtensions Extensions_;
  TBytes PendingExtensions_;  // complete DER of the entry's extensions, until decoded
  std::atomic<bool> Decoded_{false};  // Extensions_ is complete and stays as it is
  // The CRL's list the entry was read into (it owns the entry); none for an
  // entry made or cloned by a caller.
  TScRevokedCertificates* Owner_ = nullptr;
};

class TScRevokedCertificates : public TScPersistentObjectList {
  AX_CLASS(TScRevokedCertificates, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScRevokedCertificate::StaticClass(); }
  TScRevokedCertificate* GetRevokedCertificate(int32_t Index) const {
    return static_cast<TScRevokedCertificate*>(GetItem(Index));
  }
  void SetRevokedCertificate(int32_t Index, std::unique_ptr<TScRevokedCertificate> Value);

 protected:
  // The entries of a stored CRL answer which certificates are revoked: a
  // CRL that may not change (one of a read-only storage) refuses every
  // change of them.
  void CheckChangeable() override {
    if (ChangeCheck_) ChangeCheck_();
  }
  // An entry taken in is changed only as the list may be; and every change
  // is counted, so that the CRL's lookup tables are built again for it.
  void Changed(TScPersistent* Taken) override;

 private:
  friend class TScCRL;
  friend class TScRevokedCertificate;
  // Set once by the CRL that reads the entries, before they are handed out.
  std::function<void()> ChangeCheck_;
  // Changes of the list or of its entries so far.
  std::atomic<uint64_t> Changes_{0};
};

// Fetches the body of a CRL at Url (an http or https address) within
// Milliseconds (0: the HTTP request's own time-outs); installed by the layer
// that carries an HTTP client.
using TScCRLDownloader =
    std::function<TBytes(const std::string& Url, const TProxyOptions* ProxyOptions, int32_t Milliseconds)>;

// Address as fetched when it is an http or https address that names its
// host plainly (a host, no user name or password, a port of 1 to 65535,
// brackets around an IPv6 address alone, nothing a URI cannot hold), with
// its scheme in lower case; else empty.
std::string FetchableHttpAddress(const std::string& Address);

// Bounds the downloads TScCRLList::ObtainCRL makes on this thread while the
// limit lives: one verification of a peer's chain. The peer's certificates
// name the addresses, so neither their number nor a server that does not
// answer may hold the caller past the time it is prepared to wait. Without
// a limit on the thread, downloads are bounded by the HTTP request alone.
class TScCRLFetchLimit {
 public:
  using TClock = std::chrono::steady_clock;
  // Addresses one verification downloads at most. A chain names one list
  // per certificate, sometimes a delta list beside it, and a server chain
  // holds two or three certificates with lists; each address that does not
  // answer costs up to the whole time left.
  static constexpr int MaxAddresses = 6;
  // The most bytes one list fetched under a limit may have. The fetch is
  // made on a peer's word and the list is decoded whole, in memory many
  // times its size, so a server may not make a handshake hold hundreds of
  // megabytes; the lists of public web CAs are well under this.
  static constexpr size_t MaxBytes = size_t(4) << 20;
  // Whether a limit bounds this thread's downloads.
  static bool Active() noexcept;

  // No download starts at or after Deadline, and none runs past it.
  explicit TScCRLFetchLimit(TClock::time_point Deadline);
  ~TScCRLFetchLimit();
  TScCRLFetchLimit(const TScCRLFetchLimit&) = delete;
  TScCRLFetchLimit& operator=(const TScCRLFetchLimit&) = delete;

  // Whether one more address may be downloaded on this thread now (true
  // without a limit); it is then counted, and Milliseconds is the time the
  // download may take (0: unbounded here).
  static bool Take(int32_t& Milliseconds);

  // Holds Fresh, a list just downloaded for UserCRLs, while this thread's
  // limit lives, instead of storing it: anyone may answer at an address,
  // so a download is stored only once it verifies against its issuer
  // (Keep), and an unverified one is dropped with the limit. False without
  // a limit on the thread (the caller stores the list).
  static bool Hold(std::unique_ptr<TScCRL>& Fresh, TScCRLList* UserCRLs);
  // Stores CRL, when this thread holds it, in the lists it was downloaded
  // for, in place of the copies kept under its address.
  static void Keep(TScCRL* CRL);

 private:
  struct THeld {
    std::unique_ptr<TScCRL> CRL;
    TScCRLList* UserCRLs;
  };
  TClock::time_point Deadline_;
  int Left_ = MaxAddresses;
  TScCRLFetchLimit* Outer_;
  std::vector<THeld> Held_;
};

class TScCRL : public TScStorageItem {
  AX_CLASS(TScCRL, TScStorageItem)
 public:
  TScCRL() = default;
  ~TScCRL() override;

  // Empty data or data that are no CRL: seWrongCRLContext, not ready.
  void ImportFromDER(const TBytes& Data);
  // The first PEM block labelled "X509 CRL" or "CRL" (the stream is left
  // behind it); without one, the bytes from the position on are the DER.
  void ImportFromStream(TStream* Stream);
  void ImportFromFile(const std::string& FileName, const std::string& Password = std::string());
  void ExportToStream(TStream* Stream, TScCertificateEncoding Encoding);
  void ExportToFile(const std::string& FileName, TScCertificateEncoding Encoding);
  void GetRawData(TBytes& Data) const;
  // A storage keeps CRLs as PEM.
  bool ReadOwnForm(TStream* Stream) override {
    ImportFromStream(Stream);
    return true;
  }
  bool WriteOwnForm(TStream* Stream) override {
    ExportToStream(Stream, cfPEM);
    return true;
  }

  bool IsEqual(const TScStorageItem* Item) const override;
  // From another CRL: its current value is taken under its lock, then put
  // in place under this one's (never both locks at once), and the CRL is
  // saved. Any other source: TScStorageItem::Assign.
  void Assign(const TPersistent* Source) override;

  int32_t GetVersion();
  TBytes GetSignature();
  std::shared_ptr<const TScSignatureAlgorithmIdentifier> GetSignatureAlgorithm();
  std::shared_ptr<const TScDistinguishedName> GetIssuerName();
  std::string GetIssuer() { return TScCertificate::GetDisplayName(*GetIssuerName()); }
  // As stored (UTC); the next update is 0 when the CRL has none.
  TDateTime GetThisUpdate();
  TDateTime GetNextUpdate();
  // An extension that does not decode raises on every call.
  std::shared_ptr<const TScExtensions> GetCrlExtensions();
  std::shared_ptr<TScRevokedCertificates> GetRevokedCertificates();

  // Whether Issuer's key verifies this CRL's signature.
  bool VerifySignature(TScCertificate* Issuer);
  // Adds csIssuerNotEqualSubject, csInvalidKeyUsage or csInvalidSignature
  // when Issuer did not issue this CRL or may not sign CRLs.
  void CheckIssuer(TScCertificate* Issuer, TScCertificateStatusSet& Status);
  // Whether this CRL covers Certificate for its distribution point.
  bool IsValidForCertificate(TScCertificate* Certificate, const TScCRLDistributionPoint* DistributionPoint);
  // Whether DeltaCRL updates this (base) CRL: same issuer, same issuing
  // distribution point and same authority key identifier.
  bool MatchesDeltaCRL(TScCRL* DeltaCRL);
  // Whether an entry names Certificate: equal serial and, on an indirect
  // CRL, the certificate issuer in force for the entry. Reason is the
  // entry's reason code (crUnspecified without one).
  bool IsRevoked(TScCertificate* Certificate, TScCRLReason& Reason);
  // Whether the CRL or one of its entries carries a critical extension this
  // library does not evaluate: such a list may change the meaning of every
  // answer, so it must not decide any certificate's status.
  bool HasUnknownCriticalExtension();

  // Reads the CRL at Url, an address the caller names: "file:" addresses
  // and plain paths from disk (a regular file of at most 64 MiB), any other
  // address through the installed downloader, within Milliseconds (0: the
  // downloader's own time-outs); seCRLNotFound when neither can. The result
  // is named after Url and belongs to the caller.
  static std::unique_ptr<TScCRL> DownloadCRL(const std::string& Url, const TProxyOptions* ProxyOptions,
                                             int32_t Milliseconds = 0);
  // The HTTP layer installs its fetcher here; an empty function removes it.
  static void SetDownloader(TScCRLDownloader Downloader);

  // A CRL deleted while a TScCRLKeep keeps it (its list dropped it: a
  // replacement, a storage letting go of its lists, a fresh copy stored in
  // its place) leaves its list at once and is destroyed when the last keep
  // lets go of it, so that a chain check reading it never reads freed
  // memory; one nobody keeps is destroyed at once. One destroyed directly
  // (not made by a plain new) is destroyed at once whatever keeps it: its
  // keeps let go of it.
  void operator delete(TScCRL* CRL, std::destroying_delete_t);
  // Whether the CRL was deleted and lives on only for the keeps holding it.
  bool DeletedWhileKept() const;

 protected:
  void AssignData(const TScStorageItem* Source) override;
  void FreeData() override;
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override { return std::make_unique<TScCRL>(); }

 private:
  friend class TScCRLKeep;
  class TValue;
  TScItemValue<TValue> Value_{*this};
  // What the keeps of a CRL share with it. It outlives the CRL while a keep
  // holds it: a CRL destroyed directly (one not made by a plain new: shared
  // through std::make_shared, a member or a local of another object) is
  // cut loose from it in its destructor, so that no keep touches it after.
  struct TKeepState {
    explicit TKeepState(TScCRL* Owner) : CRL(Owner) {}
    std::mutex Lock;
    TScCRL* CRL;           // null once the CRL was destroyed
    uint32_t Keepers = 0;  // the holds of all keeps
    bool Deleted = false;  // deleted while kept: destroyed with the last hold
  };
  const std::shared_ptr<TKeepState> KeepState_ = std::make_shared<TKeepState>(this);
  static void Destroy(TScCRL* CRL) noexcept;
};

// Keeps the CRLs handed to one chain check alive while the check runs, on
// the thread that runs it: a CRL list hands out bare pointers, and another
// thread may free a list's CRLs at any time. Only the CRLs are kept, never
// their lists nor any lock, so a list may be replaced, emptied or freed
// meanwhile without waiting for the check; a CRL so dropped is destroyed
// with the keep. Keeps nest (a check run from within a CRL source opens
// its own) and belong on the stack. One ended on another thread than the
// one that opened it lets go of what it kept, and that thread holds into
// the keep it opened before it from then on.
class TScCRLKeep {
 public:
  TScCRLKeep();
  ~TScCRLKeep();
  TScCRLKeep(const TScCRLKeep&) = delete;
  TScCRLKeep& operator=(const TScCRLKeep&) = delete;
  static void* operator new(size_t) = delete;
  static void* operator new[](size_t) = delete;

  // Keeps CRL (may be null) while this thread's innermost keep lives;
  // nothing without one. CRL must exist at the call: the caller found it
  // under its list's lock, owns it, or was just handed it by a CRL source.
  static void Hold(TScCRL* CRL);

  // What one keep holds. Its thread's chain of keeps shares it with the
  // keep, so that a keep ended on another thread leaves no pointer to
  // freed memory behind in the chain of the thread that opened it.
  struct TLevel {
    std::mutex Lock;
    bool Ended = false;
    std::vector<std::shared_ptr<TScCRL::TKeepState>> Kept;
  };

 private:
  const std::shared_ptr<TLevel> Level_;
};

// Asked for the CRL of one distribution point; Update is true when the CRL
// received before is stale and a fresher one is wanted. The CRL handed back
// stays with whoever holds it (normally a CRL list); a chain check keeps it
// alive from then on until the check ends (TScCRLKeep), so a source may
// drop it, or its whole list, while the check still reads it.
using TScObtainCRLEvent = TMethod<void(TObject* Sender, const TScGeneralNames* DistributionPointName,
                                       bool Update, TScCRL*& CRL)>;

// The CRLs of one storage.
class TScCRLList : public TScTypedStorageList<TScCRL> {
  AX_CLASS(TScCRLList, TScStorageList)
 public:
  using TScTypedStorageList::TScTypedStorageList;
  std::string GetItemKind() const override { return "crl"; }
  TScCRL* GetCRL(int32_t Index) { return static_cast<TScCRL*>(GetItem(Index)); }
  void SetCRL(int32_t Index, const TScCRL* Value) { SetItem(Index, Value); }
  void CheckCRLName(const std::string& Name) { CheckName(Name, true); }
  TScCRL* FindCRL(const std::string& Name) { return static_cast<TScCRL*>(FindItem(Name)); }
  TScCRL* CRLByName(const std::string& Name) { return static_cast<TScCRL*>(ItemByName(Name)); }
  void GetCRLNames(TStrings* Strings) { GetItemNames(Strings); }

  // The name a CRL downloaded from Url is stored under: the SHA-1 of the
  // address's UTF-8 bytes as 40 lower-case hex digits.
  static std::string UrlToCRLName(const std::string& Url);
  // The complete lists of this list that may answer for Certificate at the
  // place Names, best first: a list whose issuing distribution point is one
  // of Names; then a list covering everything its issuer revokes, that
  // issuer being a directory name of Names; then another list of such an
  // issuer (one limited to some certificates or reasons, or to another
  // place). Within each rank a list signed with the key Certificate names
  // (its authority key identifier) comes before one that is not, the latest
  // before an older one. Last come lists of other issuers signed with that
  // key, so that a list issued under a wrong name is still found and judged.
  // Certificate may be null (no key is preferred). Lists that do not load
  // or decode are left out.
  std::vector<TScCRL*> RankCRLs(TScCertificate* Certificate, const TScGeneralNames& Names);
  // The latest delta list of this list for the complete list Base (same
  // issuer, scope and key: TScCRL::MatchesDeltaCRL); null when there is none.
  TScCRL* FindDeltaCRL(TScCRL* Base);
  // The standard source of CRLs for a distribution point a certificate
  // names: the copy of its address stored in UserCRLs or the process-wide
  // list (the later next update wins, UserCRLs on a tie); without one, the
  // best list of UserCRLs, else of the process-wide list, for the point's
  // names, its issuer or the key Sender names (RankCRLs, with Sender as the
  // certificate when it is one, the issuer's name added when the point
  // names only addresses; where an address can be fetched, a list whose
  // issuing distribution point names another place is none);
  // unless Update asks for a fresh one. Else, with AllowDownload and within
  // the thread's TScCRLFetchLimit, a download that replaces the stored
  // copies (under a limit, once it verifies: TScCRLFetchLimit::Hold); else
  // OnObtainCRL. Only http and https addresses are fetched: an
  // address in a certificate is the peer's word, and a local file it names
  // is never read (DownloadCRL reads files the caller names). The CRL
  // returned belongs to a list or to the thread's limit; the thread's
  // TScCRLKeep, when one is open, keeps it from the moment it is found
  // under its list's lock.
  static void ObtainCRL(TObject* Sender, TScCRLList* UserCRLs, bool AllowDownload,
                        const TProxyOptions* ProxyOptions, const TScGeneralNames* DistributionPointName,
                        const TScObtainCRLEvent& OnObtainCRL, bool Update, TScCRL*& CRL);
};

// Where the lists of Point, one of Certificate's distribution points, are
// found: its distribution point name in full form (a relative name extends
// the point's CRL issuer, else the certificate's issuer), or without one the
// names of its CRL issuer, whose directory entry holds its lists. Empty when
// the point has neither.
void ScPointLocation(const TScCRLDistributionPoint& Point, TScCertificate& Certificate, TScGeneralNames& Names);
// Names in full form: a name relative to the CRL issuer becomes the
// directory name CRLIssuer with that RDN appended (one without its RDN is
// left out); the others are copied. Full is cleared first.
void ScFullPointNames(const TScGeneralNames& Names, const TScDistinguishedName& CRLIssuer, TScGeneralNames& Full);

// The process-wide CRL list: the one put in place with ScSetSystemCRLList,
// else the CRL storage's list; null outside the layer's start and stop.
// Another thread may replace it at any time: code that uses it holds it
// with ScHeldSystemCRLList for as long as it does. The bare pointer of
// ScSystemCRLList serves only to compare lists.
std::shared_ptr<TScCRLList> ScHeldSystemCRLList();
TScCRLList* ScSystemCRLList();
// Puts List in place; null puts the storage's list back. A list of a
// storage is held through the shares the storage holds it by (it lives as
// long as a holder needs it); any other list stays its caller's, and replacing
// it returns only when no holder uses it any more, after which its owner
// may free it. Not to be called while the calling thread holds the list it
// replaces (from within a CRL event of a lookup that holds it).
void ScSetSystemCRLList(TScCRLList* List);
// When List is a storage's list put in place, puts the storage's list back
// without waiting (holders keep the list alive through their shares): for
// a storage letting go of its lists under its own lock.
void ScWithdrawSystemCRLList(const TScStorageList* List);
// Start and stop of the CRL unit (no list is installed in place of the storage's).
void InitCRLs();
void DoneCRLs();

}  // namespace ax
