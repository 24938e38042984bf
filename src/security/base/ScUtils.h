// The security library's shared vocabulary: the algorithm, curve and option
// enumerations with their set types, the event method types of the layers
// above, and the small text and process services of the base unit.
//
// Enumeration values are numbered from 0 in declaration order; the ordinal is
// what sets, tables indexed by an enumeration and loops over all values use,
// so the order is part of the interface.
#pragma once

#include <bitset>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Object.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"

namespace ax {

class TStream;
class TStrings;
class Encoding;
class TCRVioTcp;
class IScTCPConnection;

// A bit set over an enumeration of at most 32 values: bit n stands for the
// value with ordinal n.
template <class E, int N>
class TScSet {
  static_assert(N > 0 && N <= 32, "a set holds at most 32 values");

 public:
  static constexpr int ValueCount = N;
  constexpr TScSet() noexcept = default;
  constexpr TScSet(std::initializer_list<E> Values) noexcept {
    for (E V : Values) Include(V);
  }
  constexpr void Include(E V) noexcept { Bits_ |= Bit(V); }
  constexpr void Exclude(E V) noexcept { Bits_ &= ~Bit(V); }
  constexpr bool Contains(E V) const noexcept { return (Bits_ & Bit(V)) != 0; }
  constexpr bool Empty() const noexcept { return Bits_ == 0; }
  constexpr uint32_t Bits() const noexcept { return Bits_; }
  // Every value of the enumeration.
  static constexpr TScSet All() noexcept {
    TScSet S;
    S.Bits_ = N == 32 ? 0xFFFFFFFFu : ((uint32_t(1) << N) - 1);
    return S;
  }
  constexpr bool operator==(const TScSet& O) const noexcept { return Bits_ == O.Bits_; }
  constexpr TScSet operator+(const TScSet& O) const noexcept {
    TScSet S;
    S.Bits_ = Bits_ | O.Bits_;
    return S;
  }
  constexpr TScSet operator*(const TScSet& O) const noexcept {
    TScSet S;
    S.Bits_ = Bits_ & O.Bits_;
    return S;
  }
  constexpr TScSet operator-(const TScSet& O) const noexcept {
    TScSet S;
    S.Bits_ = Bits_ & ~O.Bits_;
    return S;
  }

 private:
  static constexpr uint32_t Bit(E V) noexcept {
    return unsigned(V) < unsigned(N) ? uint32_t(1) << unsigned(V) : 0;
  }
  uint32_t Bits_ = 0;
};

// The ciphers of a secure channel, each with its mode.
enum TScSymmetricAlgorithm : uint8_t {
  saAES256_ctr,
  saAES192_ctr,
  saAES128_ctr,
  saAES256_gcm,
  saAES128_gcm,
  saAES256_cbc,
  saAES192_cbc,
  saAES128_cbc,
  saChacha20Poly1305,
  saBlowfish_ctr,
  saBlowfish_cbc,
  saCast128_cbc,
  saTripleDES_ctr,
  saTripleDES_cbc,
};
constexpr int ScSymmetricAlgorithmCount = 14;
using TScSymmetricAlgorithms = TScSet<TScSymmetricAlgorithm, ScSymmetricAlgorithmCount>;

// A cipher named by algorithm alone; the mode is chosen separately.
enum TScSymmetricAlgorithmEx : uint8_t {
  sa_DES,
  sa_TripleDES,
  sa_Blowfish,
  sa_AES128,
  sa_AES192,
  sa_AES256,
  sa_Cast128,
  sa_RC2,
  sa_RC4,
};
constexpr int ScSymmetricAlgorithmExCount = 9;

// Digests. SHA-512 comes before SHA-224 and SHA-384.
enum TScHashAlgorithm : uint8_t {
  haNone,  // no digest
  haSHA1,
  haSHA2_256,
  haSHA2_512,
  haSHA2_224,
  haSHA2_384,
  haMD5,
  haMD4,
  haMD2,
};
constexpr int ScHashAlgorithmCount = 9;
using TScHashAlgorithms = TScSet<TScHashAlgorithm, ScHashAlgorithmCount>;

// Message authentication of a channel; the _etm values are the
// encrypt-then-MAC variants of the same digest.
enum TScHMACAlgorithm : uint8_t {
  hmacSHA2_256,
  hmacSHA2_512,
  hmacSHA2_224,
  hmacSHA2_384,
  hmacSHA2_256_etm,
  hmacSHA2_512_etm,
  hmacSHA2_224_etm,
  hmacSHA2_384_etm,
  hmacSHA1,
  hmacSHA1_etm,
  hmacMD5,
};
constexpr int ScHMACAlgorithmCount = 11;
using TScHMACAlgorithms = TScSet<TScHMACAlgorithm, ScHMACAlgorithmCount>;

// SSH key exchange methods.
enum TScKeyExchangeAlgorithm : uint8_t {
  keCurve25519Sha256,
  keECDHSha2Nistp521,
  keECDHSha2Nistp384,
  keECDHSha2Nistp256,
  keDHExchSha256,
  keDHGroup16Sha512,
  keDHGroup18Sha512,
  keDHGroup14Sha256,
  keDHGroup14Sha1,
  keDHGroup1Sha1,
  keDHExchSha1,
};
constexpr int ScKeyExchangeAlgorithmCount = 11;
using TScKeyExchangeAlgorithms = TScSet<TScKeyExchangeAlgorithm, ScKeyExchangeAlgorithmCount>;

// The public-key family of a key.
enum TScAsymmetricAlgorithm : uint8_t { aaDSA, aaRSA, aaEC };
constexpr int ScAsymmetricAlgorithmCount = 3;
using TScAsymmetricAlgorithms = TScSet<TScAsymmetricAlgorithm, ScAsymmetricAlgorithmCount>;

// Signature algorithms as certificates and CMS name them; the digest in a
// name is the one it signs with.
enum TScSignatureAlgorithm : uint8_t {
  saUnknown,
  saRSA_Encryption,
  saRSA_PSS_Encryption,
  saSHA1_RSA_Encryption,
  saSHA256_RSA_Encryption,
  saSHA224_RSA_Encryption,
  saSHA512_RSA_Encryption,
  saSHA384_RSA_Encryption,
  saMD5_RSA_Encryption,
  saMD4_RSA_Encryption,
  saMD2_RSA_Encryption,
  saDSA_Encryption,
  saDSA_SHA1,
  saDSA_SHA256,
  saDSA_SHA224,
  saEC_SHA1,
  saEC_SHA224,
  saEC_SHA256,
  saEC_SHA384,
  saEC_SHA512,
};
constexpr int ScSignatureAlgorithmCount = 20;

// Named elliptic curves: x25519, then the curves over prime fields, then
// those over binary fields.
enum TScECName : uint8_t {
  x25519,
  secp160r1,
  secp160r2,
  secp160k1,
  secp192r1,
  secp192k1,
  secp224r1,
  secp224k1,
  secp256r1,
  secp256k1,
  secp384r1,
  secp521r1,
  sect163r1,
  sect163r2,
  sect163k1,
  sect193r1,
  sect193r2,
  sect233r1,
  sect233k1,
  sect239k1,
  sect283r1,
  sect283k1,
  sect409r1,
  sect409k1,
  sect571r1,
  sect571k1,
};
constexpr int ScECNameCount = 26;

enum TScCompressionAlgorithm : uint8_t {
  csaNone,
  csaZLib,         // zlib from the start of the stream
  csaZLibOpenSSH,  // the delayed method of SSH: starts after user authentication
};
constexpr int ScCompressionAlgorithmCount = 3;
using TScCompressionAlgorithms = TScSet<TScCompressionAlgorithm, ScCompressionAlgorithmCount>;
// An ordered preference list.
using TScCompressionArray = std::vector<TScCompressionAlgorithm>;

enum TScCompression : uint8_t { csNone, csAllowed, csRequired };

// Rights of a user account.
enum TScSSHChannelPermission : uint8_t {
  cpAllowLocalForwarding,
  cpAllowRemoteForwarding,
  cpAllowShell,
  cpAllowSFTP,
};
constexpr int ScSSHChannelPermissionCount = 4;
using TScSSHChannelPermissions = TScSet<TScSSHChannelPermission, ScSSHChannelPermissionCount>;

// How a plain protocol connection uses TLS.
enum TScTLSMode : uint8_t {
  tmDisableTLS,
  tmImplicitTLS,         // TLS from the start of the connection
  tmRequireExplicitTLS,  // an explicit upgrade is required
  tmAllowExplicitTLS,    // an explicit upgrade is used when offered
};

// How the library delivers an event to its handler.
enum TScEventCallMode : uint8_t {
  ecAsynchronous,  // queued for the process-wide event thread
  ecSynchronous,   // run on the main thread, the caller waiting
  ecDirectly,      // called at once on the calling thread
};

// Event method types of the layers above.
using TScWriteDataToStreamEvent = TMethod<void(TStream* Stream, const TBytes& Data, int32_t Count)>;
using TScReadDataFromStreamEvent = TMethod<int32_t(TStream* Stream, TBytes& Data, int32_t Count)>;
using TScAfterClientHelloMessageEvent = TMethod<void(TObject* Sender, bool& Cancel)>;
using TScGetTicketNameAndPasswordEvent =
    TMethod<void(TObject* Sender, TBytes& TicketName, TBytes& Password)>;
using TScGetPasswordByTicketNameEvent =
    TMethod<void(TObject* Sender, const TBytes& Ticket, TBytes& Password)>;
using TScAsyncReceiveEvent = TMethod<void(TObject* Sender)>;
using TScErrorEvent = TMethod<void(TObject* Sender, const std::exception& E)>;
using TScConnectChangeEvent = TMethod<void(TObject* Sender, bool Connecting)>;
using TScBannerEvent = TMethod<void(TObject* Sender, const std::string& Banner)>;
using TScSendLineEvent = TMethod<void(TObject* Sender, const std::string& Line)>;
using TScReadLineEvent = TMethod<void(TObject* Sender, const std::string& Line)>;
using TScAfterAcceptEvent = TMethod<void(TObject* Sender, TCRVioTcp* Vio)>;
using TScAcceptConnectionEvent =
    TMethod<void(TObject* Sender, IScTCPConnection* Connection, bool& Cancel)>;
using TScCheckIfStopListenEvent = TMethod<void(TObject* Sender, bool& NeedStop)>;
using TScProcessConnectionEvent = TMethod<void(TObject* Sender, IScTCPConnection* Connection)>;
using TScLogMessageEvent = TMethod<void(TObject* Sender, const std::string& Message)>;
using TScLogErrorEvent =
    TMethod<void(TObject* Sender, const std::string& Message, const std::exception* E)>;

// ---------------------------------------------------------------------------
// Wildcard masks: "*" any run of characters, "?" one character, "[...]" a set
// (with "!" negated, "a-z" ranges); ASCII letters compare without case.
// Masks are glob patterns only: a host name is checked against the names of
// a certificate by the rules for that, not with a mask.

struct TMaskState {
  enum TKind : uint8_t { msLiteral, msAnyChar, msSet };
  bool SkipTo = false;  // a "*" came before this element
  TKind State = msLiteral;
  char Literal = 0;     // upper-cased; NUL for the final element
  bool Negate = false;  // a set written with "!"
  std::bitset<256> CharSet;  // upper-cased members of a set
};

// One backtracking entry of the matcher.
struct TStackRec {
  int32_t Position = 0;
  int32_t Element = 0;
};

class TScMask : public TObject {
  AX_CLASS(TScMask, TObject)
 public:
  // Compiles Mask; an invalid mask raises Exception
  // "'%s' is an invalid mask at (%d)".
  explicit TScMask(const std::string& Mask);
  bool Matches(const std::string& Name) const;
  const std::vector<TMaskState>& Elements() const noexcept { return Mask_; }

  // At most this many "*" groups in a mask.
  static constexpr int MaxGroups = 30;

 private:
  std::vector<TMaskState> Mask_;
};

bool MatchesMask(const std::string& Name, const std::string& Mask);

// Clears List and adds the pieces of Text cut at Delimiter; with TrimItems
// each piece loses leading and trailing spaces, TABs, CRs and LFs. Empty
// pieces are never added. A null List raises seInvalidInputArgs.
void SplitToStrings(TStrings* List, const std::string& Text, char Delimiter, bool TrimItems);

// Base32 of RFC 4648 with "=" padding.
class TBase32 {
 public:
  static TBytes Encode(const TBytes& Data);
  // Skips every byte outside the alphabet (lower-case letters included) and
  // stops at the first "="; bits left over at the end are dropped.
  static TBytes Decode(const TBytes& Data);
};

class TStreamUtils : public TObject {
  AX_CLASS(TStreamUtils, TObject)
 public:
  // Reads one line from the stream's position: it ends at LF, CR or CR LF
  // (the terminator is consumed), at the end of the stream or after
  // MaxLength bytes (negative: no limit). The stream is left just after the
  // consumed bytes. False with an empty Line for an empty line and at the end.
  bool ReadLine(TStream* Stream, std::string& Line, int32_t MaxLength, const Encoding* Enc);
  // Text as UTF-8, then one LF.
  static void WriteLine(TStream* Stream, const std::string& Text);

 private:
  TBytes Buffer_;
};

// The encoding of a MIME character-set name (any case); the default
// encoding for an unknown or empty name.
Encoding* GetEncodingByCharset(const std::string& Charset);

struct TScCharsetSpec {
  const char* Name;
  uint32_t CodePage;
};
// The character-set table: row 0 is empty, the others name a code page.
extern const TScCharsetSpec ScCharsets[];
extern const int ScCharsetCount;

// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string EncodeUrl(const std::string& Text);
// Removes every space (0x20); other white space stays.
void RemoveSpaces(std::string& Text);
bool IsAsciiLetter(char Ch) noexcept;
// "<" and ">" around a non-empty text unless already there.
std::string EnsureAngleBrackets(const std::string& Text);
// The text between a leading double quote and the next one; other texts stay.
std::string UnquoteText(const std::string& Text);
// 1-based positions; 0 when there is none.
int32_t FindFirstOf(const std::string& Chars, const std::string& Text, int32_t Start);
int32_t FindFirstNotOf(const std::string& Chars, const std::string& Text, int32_t Start);

// ---------------------------------------------------------------------------
// Semaphores, logger and process services.

// A counting semaphore of one unit whose holder may acquire it again; each
// Acquire that succeeded needs one Release.
class TSimpleSemaphore : public TObject {
  AX_CLASS(TSimpleSemaphore, TObject)
 public:
  TSimpleSemaphore() = default;
  TSimpleSemaphore(const TSimpleSemaphore&) = delete;
  TSimpleSemaphore& operator=(const TSimpleSemaphore&) = delete;
  // Waits up to Timeout milliseconds (0: does not wait); false on time-out.
  bool Acquire(uint32_t Timeout);
  void Release();

 private:
  TCriticalSection Lock_;
  TEvent Event_{true, false};
  int32_t Count_ = 1;
  int32_t Recursion_ = 0;
  TThreadID Owner_ = 0;
};

class IScSemaphore {
 public:
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  virtual void Acquire() = 0;
  virtual void ReleaseSemaphore() = 0;
  virtual void WaitFor() = 0;

 protected:
  ~IScSemaphore() = default;
};

// A busy marker: the thread that set it may nest it; other threads can wait
// until the last Release clears it.
class TScSemaphore : public TInterfacedObject, public IScSemaphore {
  AX_CLASS(TScSemaphore, TInterfacedObject)
 public:
  void AddRef() noexcept override { TInterfacedObject::AddRef(); }
  void Release() noexcept override { TInterfacedObject::Release(); }
  void Acquire() override;
  // Release of the busy mark (Release is the reference count's).
  void ReleaseSemaphore() override;
  // Returns at once on the owning thread or when not busy; otherwise waits
  // for the last release.
  void WaitFor() override;

 private:
  TEvent Event_{true, true};
  TCriticalSection Lock_;
  int32_t Count_ = 0;
  TThreadID Owner_ = 0;
};

class TScLogger : public TObject {
  AX_CLASS(TScLogger, TObject)
 public:
  // Each calls its handler, when assigned, with the logger as Sender and
  // under the logger's lock.
  virtual void Info(const std::string& Message);
  virtual void Warning(const std::string& Message);
  virtual void Debug(const std::string& Message);
  virtual void Error(const std::string& Message, const std::exception* E);

  TScLogMessageEvent OnInfo;
  TScLogMessageEvent OnWarning;
  TScLogMessageEvent OnDebug;
  TScLogErrorEvent OnError;

 private:
  TCriticalSection Lock_;
};

// A front that accepts a null logger (and then does nothing).
class Log {
 public:
  static void Info(TScLogger* Logger, const std::string& Message);
  static void Info(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args);
  static void Warning(TScLogger* Logger, const std::string& Message);
  static void Warning(TScLogger* Logger, const std::string& Fmt,
                      std::initializer_list<TVarRec> Args);
  static void Debug(TScLogger* Logger, const std::string& Message);
  static void Debug(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args);
  // The message passed on is Message, CR LF and the exception's message when
  // E is given.
  static void Error(TScLogger* Logger, const std::string& Message, const std::exception* E);
  static void Error(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args,
                    const std::exception* E);
};

// The process-wide logger (made at load, no handlers).
TScLogger* ScLogger();

class IScCompression {
 public:
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  // Compresses Count bytes of In from Offset into Out (grown as needed) and
  // sets OutCount; the stream continues from call to call, and every call
  // ends with a flush so the peer can decompress what it has received.
  // Returns the flag it was given.
  virtual bool Compress(const TBytes& In, int32_t Offset, int32_t Count, TBytes& Out,
                        int32_t& OutCount, bool Flag) = 0;
  // Decompresses into Out and sets OutCount; damaged data raises
  // seWrongDataFormat.
  virtual bool Decompress(const TBytes& In, int32_t Offset, int32_t Count, TBytes& Out,
                          int32_t& OutCount) = 0;

 protected:
  ~IScCompression() = default;
};

// zlib streams (RFC 1950) in both directions.
class TScZCompression : public TInterfacedObject, public IScCompression {
  AX_CLASS(TScZCompression, TInterfacedObject)
 public:
  TScZCompression();
  ~TScZCompression() override;
  void AddRef() noexcept override { TInterfacedObject::AddRef(); }
  void Release() noexcept override { TInterfacedObject::Release(); }
  bool Compress(const TBytes& In, int32_t Offset, int32_t Count, TBytes& Out, int32_t& OutCount,
                bool Flag) override;
  bool Decompress(const TBytes& In, int32_t Offset, int32_t Count, TBytes& Out,
                  int32_t& OutCount) override;

  // Most output one Decompress call may produce, against decompression bombs.
  static constexpr int32_t MaxDecompressedSize = 64 * 1024 * 1024;

 private:
  struct TStreams;
  std::unique_ptr<TStreams> Z_;
};

std::string GetHomeDirectory();
int32_t GetLastSystemError() noexcept;
void LockSection(TCriticalSection& Section);
void UnlockSection(TCriticalSection& Section);
// The local time-zone offset (east of UTC positive) in days.
double GetUTCOffsetDays();
// Seconds since 1970-01-01 00:00:00 on the local clock.
uint32_t GetLocalUnixTime();
// Seconds since 1970-01-01 00:00:00 UTC.
int64_t GetUTCUnixTime();
// The first of BaseDir/Kelvorn00000.tmp, Kelvorn00001.tmp, ... that does not
// exist (the system's temporary directory for an empty BaseDir). Nothing is
// created.
std::string GetStorageTempName(const std::string& BaseDir);
// Appends "<date time>\t<Message>\r\n" to the debug log file; failures are
// swallowed.
void WriteDebugLog(const std::string& Message);
// The name of the debug log file, relative to the current directory.
extern const char* const ScDebugLogFileName;

// Unit initialisation of the base unit: the process-wide logger.
void InitScUtils();
void DoneScUtils();

}  // namespace ax
