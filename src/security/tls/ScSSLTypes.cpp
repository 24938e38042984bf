/*
 * Translates the TLS stack's enumerations to wire codes and back through tables indexed by
 * ordinal, whose sizes are checked against the enumerations at build time. It also picks a
 * protocol version from an allowed set, keeps the resumable session with its tickets and master
 * secret, and holds the finite-field primes. Those primes exist only between InitFFDHEPrimes and
 * DoneFFDHEPrimes; outside that span FFDHE_PRIME and FFDHE_GENERATOR raise. TScAsyncResult guards
 * its state with its own mutex and runs the callback outside that mutex.
 */
#include "security/tls/ScSSLTypes.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <string>

#include "crypto/ScConsts.h"

namespace ax {

namespace {

// Row i is the code of content-type ordinal i; ctUnknown has no row, which is why ContentTypeCode
// checks the range first.
constexpr uint8_t ContentCodes[] = {20, 21, 22, 23, 24};

// Row i is the code of handshake-type ordinal i, including rows for the layer states, so the order
// must follow TScHandshakeType exactly.
constexpr uint8_t HandshakeCodes[] = {0,  1,  2,  4,   5,   8,   11,  12,  13, 14,
                                      15, 16, 20, 24, 254, 201, 202, 203, 204, 255};

// Row i is the code of alert-description ordinal i.
constexpr uint8_t AlertCodes[] = {0,  10, 20, 21, 22, 30,  40,  42,  43,  44,  45,
                                  46, 47, 48, 49, 50, 51,  60,  70,  71,  80,  86,
                                  90, 100, 109, 110, 112, 113, 115, 116, 120};
// A new enumerator without a row, or a row without an enumerator, stops the build instead of
// silently shifting every later code.
static_assert(sizeof(AlertCodes) == adNoApplicationProtocol + 1);
static_assert(sizeof(HandshakeCodes) == htNothing + 1);

// Row i is the two-byte code of named-group ordinal i, in the enumeration's order.
constexpr uint16_t NamedGroupCodes[] = {29, 16, 17, 15, 19, 18, 21, 20, 23, 22, 24,
                                        25, 2,  3,  1,  4,  5,  7,  6,  8,  10, 9,
                                        12, 11, 14, 13, 256, 257, 258, 259, 260};
static_assert(sizeof(NamedGroupCodes) / sizeof(uint16_t) == ScKExNamedGroupTypeCount);

}  // namespace

// --- TScSSLVersionHelper ---

TScSSLVersionRec TScSSLVersionHelper::GetVersion(TScSSLProtocol Protocol) {
  switch (Protocol) {
    case spSsl3: return {3, 0};
    case spTls1: return {3, 1};
    case spTls11: return {3, 2};
    default: return {3, 3};
  }
}

TScSSLProtocol TScSSLVersionHelper::GetProtocol(TScSSLVersionRec Version) {
  // Major and minor are folded into one number: {3,3} gives 33 and spTls12, {3,4} gives 34 and
  // also spTls12, {3,2} gives spTls11, and anything under 31, such as {2,0}, gives spSsl3.
  const int Value = Version.Major * 10 + Version.Minor;
  if (Value > 32) return spTls12;
  if (Value == 32) return spTls11;
  if (Value == 31) return spTls1;
  return spSsl3;
}

// An empty set yields spSsl3, the same as a set holding only SSL 3.0.
TScSSLProtocol TScSSLVersionHelper::GetMinProtocol(TScSSLProtocols Protocols) {
  for (int P = spSsl3; P <= spTls13; ++P)
    if (Protocols.Contains(TScSSLProtocol(P))) return TScSSLProtocol(P);
  return spSsl3;
}

// An empty set yields spSsl3 here as well.
TScSSLProtocol TScSSLVersionHelper::GetMaxProtocol(TScSSLProtocols Protocols) {
  for (int P = spTls13; P >= spSsl3; --P)
    if (Protocols.Contains(TScSSLProtocol(P))) return TScSSLProtocol(P);
  return spSsl3;
}

bool TScSSLVersionHelper::TryGetBestProtocol(TScSSLProtocols Protocols, TScSSLProtocol Offered,
                                             TScSSLProtocol& Protocol) {
  // Offers above TLS 1.3 are treated as the plain SSL 3.0 offer, as any
  // other unknown value.
  const int Top = Offered <= spTls13 ? int(Offered) : int(spSsl3);
  // The walk goes down from the offer. For example, allowed {spTls1, spTls12} with spTls11 offered
  // checks spTls11, then spTls1, and answers spTls1.
  for (int P = Top; P >= spSsl3; --P)
    if (Protocols.Contains(TScSSLProtocol(P))) {
      Protocol = TScSSLProtocol(P);
      return true;
    }
  return false;
}

TScSSLProtocol TScSSLVersionHelper::GetBestProtocol(TScSSLProtocols Protocols,
                                                    TScSSLProtocol Offered) {
  TScSSLProtocol Result;
  // There is no fallback value: a set with nothing at or below the offer raises.
  if (!TryGetBestProtocol(Protocols, Offered, Result)) throw EScError(seNotAgreeOnProtocol);
  return Result;
}

// --- TScCompressionHelper ---

TBytes TScCompressionHelper::GetCompressionMethods(TScCompression) { return TBytes{0}; }

TScCompression TScCompressionHelper::GetCompression(uint8_t Method) {
  // Only the null method is accepted.
  if (Method != 0) throw EScError(seInvalidCompressionAlgorithm);
  return csNone;
}

// --- TScLayersHelper ---

const std::array<uint8_t, 8> TScLayersHelper::DowngradeTls12 = {'D', 'O', 'W', 'N',
                                                                'G', 'R', 'D', 1};
const std::array<uint8_t, 8> TScLayersHelper::DowngradeTls11 = {'D', 'O', 'W', 'N',
                                                                'G', 'R', 'D', 0};
const std::array<uint8_t, 32> TScLayersHelper::HelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

uint8_t TScLayersHelper::ContentTypeCode(TScContentType Type) {
  // ctUnknown and any ordinal past it give 255.
  return Type < ctUnknown ? ContentCodes[Type] : 255;
}

uint8_t TScLayersHelper::HandshakeTypeCode(TScHandshakeType Type) {
  // Ordinals past htNothing give 255; htNothing itself reads its own row.
  return Type <= htNothing ? HandshakeCodes[Type] : 255;
}

uint8_t TScLayersHelper::AlertLevelCode(TScAlertLevel Level) { return Level == alFatal ? 2 : 1; }

uint8_t TScLayersHelper::AlertDescriptionCode(TScAlertDescription Description) {
  // This guard is what keeps the lookup within the table.
  if (Description > adNoApplicationProtocol) throw EScError(seInvalidInputArgs);
  return AlertCodes[Description];
}

uint8_t TScLayersHelper::KeyUpdateRequestCode(TScKeyUpdateRequest Request) {
  return Request == kurUpdateRequested ? 1 : 0;
}

uint16_t TScLayersHelper::NamedGroupCode(TScKExNamedGroupType Group) {
  // This range check is what keeps the lookup within the table.
  if (Group >= ScKExNamedGroupTypeCount) throw EScError(seInvalidInputArgs);
  return NamedGroupCodes[Group];
}

bool TScLayersHelper::TryCodeToNamedGroup(uint16_t Code, TScKExNamedGroupType& Group) {
  // A linear search that returns the first matching row.
  for (int I = 0; I < ScKExNamedGroupTypeCount; ++I)
    if (NamedGroupCodes[I] == Code) {
      Group = TScKExNamedGroupType(I);
      return true;
    }
  return false;
}

TScContentType TScLayersHelper::GetContentType(uint8_t Code) {
  // The offset works because the five content codes are consecutive: 22 gives ordinal 2,
  // ctHandshake.
  return Code >= 20 && Code <= 24 ? TScContentType(Code - 20) : ctUnknown;
}

TScHandshakeType TScLayersHelper::GetHandshakeType(uint8_t Code) {
  // The loop stops before htNothing's own row, so its code is never matched; any unmatched byte
  // falls through to htNothing.
  for (int I = 0; I < htNothing; ++I)
    if (HandshakeCodes[I] == Code) return TScHandshakeType(I);
  return htNothing;
}

// --- tickets and session ---

TScNewSessionTicket& TScNewSessionTicketList::Item(int32_t Index) const {
  // The returned reference stays valid only until the list is changed.
  if (Index < 0 || Index >= Count()) throw EScError(seInvalidInputArgs);
  return *Items_[Index];
}

void TScNewSessionTicketList::Add(std::unique_ptr<TScNewSessionTicket> Ticket) {
  if (!Ticket) throw EScError(seInvalidInputArgs);
  Items_.push_back(std::move(Ticket));
}

void TScNewSessionTicketList::KeepNewest(int32_t Count) {
  if (Count < 0) Count = 0;
  // The oldest tickets are at the front. With 5 tickets and Count 2, the first 3 are erased; a
  // negative Count clears the list.
  if (Items_.size() > size_t(Count)) Items_.erase(Items_.begin(), Items_.end() - Count);
}

void TScNewSessionTicketList::Assign(const TScNewSessionTicketList& Source) {
  if (&Source == this) return;
  // The copy is built in full before the list is replaced, so a failing Clone leaves this list as
  // it was.
  std::vector<std::unique_ptr<TScNewSessionTicket>> Copy;
  Copy.reserve(Source.Items_.size());
  for (const auto& T : Source.Items_) Copy.push_back(T->Clone());
  Items_ = std::move(Copy);
}

// WipeBytes runs on the master secret as the session is destroyed.
TScSSLSessionInfo::~TScSSLSessionInfo() { WipeBytes(MasterSecret_); }

void TScSSLSessionInfo::Assign(const TScSSLSessionInfo& Source) {
  if (&Source == this) return;
  // The flag is copied directly rather than through SetEnabled, so a disabled source does not run
  // Clear on this object.
  Enabled_ = Source.Enabled_;
  CipherAlgorithm = Source.CipherAlgorithm;
  Compression = Source.Compression;
  Protocol = Source.Protocol;
  RemoteCertificate = Source.RemoteCertificate;
  PeerCertificates = Source.PeerCertificates;
  DisableInsertEmptyFragment = Source.DisableInsertEmptyFragment;
  SessionId = Source.SessionId;
  // SetMasterSecret wipes this object's old secret before the new one is stored.
  SetMasterSecret(Source.MasterSecret_);
  ExtendedMasterSecret = Source.ExtendedMasterSecret;
  Tls13Declined = Source.Tls13Declined;
  TicketNonce = Source.TicketNonce;
  Tickets_.Assign(Source.Tickets_);
  TicketCounter = Source.TicketCounter;
}

void TScSSLSessionInfo::SetEnabled(bool Value) {
  Enabled_ = Value;
  // Enabling clears nothing; disabling runs Clear.
  if (!Value) Clear();
}

void TScSSLSessionInfo::SetMasterSecret(const TBytes& Value) {
  WipeBytes(MasterSecret_);
  MasterSecret_ = Value;
}

// SessionId, cipher, protocol and ticket nonce are left as they are.
void TScSSLSessionInfo::Clear() {
  WipeBytes(MasterSecret_);
  ExtendedMasterSecret = false;
  Tickets_.Clear();
  PeerCertificates.clear();
}

// --- finite-field groups ---

namespace {

#include "security/tls/ScFFDHEPrimes.inc"

constexpr const char* const FFDHEHex[] = {FFDHE2048Hex, FFDHE3072Hex, FFDHE4096Hex,
                                          FFDHE6144Hex, FFDHE8192Hex};
std::unique_ptr<TBigInteger> Generator;
// Index i holds the prime of TScFiniteFieldGroupType ordinal i, in FFDHEHex order.
std::unique_ptr<TBigInteger> Primes[5];

}  // namespace

void InitFFDHEPrimes() {
  // Calling it again replaces the earlier objects, so references handed out before become
  // dangling.
  Generator = std::make_unique<TBigInteger>(TBigInteger::CreateFromString("2"));
  for (int I = 0; I < 5; ++I)
    Primes[I] = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(FFDHEHex[I], 16));
}

void DoneFFDHEPrimes() {
  for (auto& P : Primes) P.reset();
  Generator.reset();
}

const TBigInteger& FFDHE_PRIME(TScFiniteFieldGroupType Group) {
  // This covers both an out-of-range group and a call made before InitFFDHEPrimes or after
  // DoneFFDHEPrimes.
  if (unsigned(Group) > unsigned(ffDHE8192) || !Primes[Group])
    throw Exception("Internal error in FFDHE_PRIME.\nInvalid FFGType: " +
                    std::to_string(unsigned(Group)));
  return *Primes[Group];
}

const TBigInteger& FFDHE_GENERATOR() {
  // It raises when InitFFDHEPrimes has not run, or DoneFFDHEPrimes has.
  if (!Generator) throw EScError(seInternalError);
  return *Generator;
}

TScAsyncResult::TScAsyncResult(TCallback Callback, void* AsyncState, TCriticalSection* Section)
    : Callback_(std::move(Callback)), AsyncState_(AsyncState), Section_(Section) {}

bool TScAsyncResult::GetIsCompleted() {
  std::lock_guard<std::mutex> Guard(Lock_);
  return Completed_;
}

TEvent& TScAsyncResult::GetAsyncWaitHandle() {
  std::lock_guard<std::mutex> Guard(Lock_);
  if (!WaitEvent_) {
    // If completion came before this first call, the new event is set at once, so a waiter never
    // misses a completion that has already happened.
    WaitEvent_ = std::make_unique<TEvent>(true, false);
    if (Completed_) WaitEvent_->SetEvent();
  }
  return *WaitEvent_;
}

void TScAsyncResult::Complete(std::exception_ptr E) {
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    // Completed_ is set under the lock, so only the first call goes on and later calls return
    // here.
    if (Completed_) return;
    Stored_ = std::move(E);
    Completed_ = true;
  }
  // The callback runs outside Lock_, so it may itself call GetIsCompleted or GetAsyncWaitHandle
  // without deadlocking on the non-recursive mutex.
  if (Callback_) {
    if (Section_) Section_->Leave();
    try {
      Callback_(this);
    } catch (...) {
      if (Section_) Section_->Enter();
      throw;
    }
    if (Section_) Section_->Enter();
  }
  // The event is set only after the callback returns, so a waiter wakes after the callback has
  // run.
  std::lock_guard<std::mutex> Guard(Lock_);
  if (WaitEvent_) WaitEvent_->SetEvent();
}

void TScAsyncResult::Complete() {
  std::exception_ptr E;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    // The kept failure is read rather than taken, so it stays for RaiseStoredException.
    E = Stored_;
  }
  Complete(E);
}

void TScAsyncResult::RaiseStoredException() {
  std::exception_ptr E;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    // The swap empties Stored_, so a second call raises nothing.
    E.swap(Stored_);
  }
  if (E) std::rethrow_exception(E);
}

}  // namespace ax
