/*
 * Maps code page numbers to iconv charset names and builds text encodings on top of them.
 * TCodePageConverter holds an iconv handle for each direction. For single-byte pages it also keeps
 * lookup tables, so most conversions skip iconv. The Encoding classes treat AnsiString as UTF-8
 * text throughout: UTF-8 bytes are copied, UTF-16 is packed by hand, and the ANSI and code-page
 * encodings go through a converter. Shared instances live in one function-local static.
 * CreateSharedEncodings must run before the Get accessors return objects, and FreeSharedEncodings
 * releases them again. The locale's ANSI page comes from LANG; the process page comes from the
 * LC_CTYPE codeset.
 */
#include "core/CREncoding.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rtl/AsciiCase.h"
#include "rtl/Threads.h"

namespace ax {

// ---------------------------------------------------------------------------
// The code-page converter

std::string CodePageCharsetName(uint32_t CodePage) {
  // Special pages get their iconv name directly. Both 20932 and 51932 map to the same name.
  switch (CodePage) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 12000: return "UTF-32LE";
    case 12001: return "UTF-32BE";
    case 20127: return "ANSI_X3.4-1968";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932:
    case 51932: return "EUC-JP";
    case 20936: return "GB2312";
    case 50220: return "ISO-2022-JP";
    case 50225: return "ISO-2022-KR";
    case 51936: return "EUC-CN";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 65000: return "UTF-7";
    case 65001: return "UTF-8";
    case 10000: return "MACINTOSH";
    case 28600: return "ISO-8859-10";
    case 28601: return "ISO-8859-11";
    case 28603: return "ISO-8859-13";
    case 28604: return "ISO-8859-14";
    case 28605: return "ISO-8859-15";
    case 28606: return "ISO-8859-16";
    default: break;
  }
  // 28591 to 28599 give "ISO-8859-" plus the last digit, so 28593 gives "ISO-8859-3". Any other
  // number is passed through as "CP" plus the number, so 1252 gives "CP1252".
  if (CodePage >= 28591 && CodePage <= 28599) return "ISO-8859-" + std::to_string(CodePage - 28590);
  return "CP" + std::to_string(CodePage);
}

namespace {

constexpr const char* kUtf16 = "UTF-16LE";
// The class stores its iconv handles as void*, and Cd turns them back into iconv_t.
inline iconv_t Cd(void* P) { return static_cast<iconv_t>(P); }
inline bool IsHigh(char16_t C) { return C >= 0xD800 && C <= 0xDBFF; }
inline bool IsLow(char16_t C) { return C >= 0xDC00 && C <= 0xDFFF; }

// Decodes one byte alone: 1 = one unit (in Unit), 0 = not valid,
// -1 = it needs more bytes or gives other than one unit.
int ProbeByte(iconv_t D, uint8_t B, uint16_t& Unit) {
  // Resets the shift state so the previously probed byte cannot affect this one.
  iconv(D, nullptr, nullptr, nullptr, nullptr);
  char In = char(B);
  char* InP = &In;
  size_t InLeft = 1;
  // There is room for several units, so a byte that decodes to more than one unit is counted and
  // reported as -1 rather than cut.
  char16_t Out[8];
  char* OutP = reinterpret_cast<char*>(Out);
  size_t OutLeft = sizeof Out;
  size_t R = iconv(D, &InP, &InLeft, &OutP, &OutLeft);
  int Err = R == size_t(-1) ? errno : 0;
  // A stateful converter may keep output back until the flush. Flushing into the same buffer makes
  // Units include it.
  iconv(D, nullptr, nullptr, &OutP, &OutLeft);  // flush a held character
  // EILSEQ means the byte is invalid. EINVAL (an unfinished sequence) and any other error mean the
  // byte cannot stand alone.
  if (Err == EILSEQ) return 0;
  if (Err != 0) return -1;
  size_t Units = (sizeof Out - OutLeft) / 2;
  if (Units != 1) return -1;
  Unit = Out[0];
  return 1;
}

}  // namespace

// Both directions must open. If either fails, both are closed and Available_ stays unset, so
// CheckAvailable raises on every later conversion.
TCodePageConverter::TCodePageConverter(uint32_t CodePage) : CodePage_(CodePage) {
  std::string Name = CodePageCharsetName(CodePage);
  iconv_t E = iconv_open(Name.c_str(), kUtf16);
  iconv_t D = iconv_open(kUtf16, Name.c_str());
  if (E == iconv_t(-1) || D == iconv_t(-1)) {
    if (E != iconv_t(-1)) iconv_close(E);
    if (D != iconv_t(-1)) iconv_close(D);
    return;
  }
  Available_ = true;
  EncodeCd_ = E;
  DecodeCd_ = D;
  // 0xFFFF marks a byte that decodes to nothing. The probe stops at the first byte that shows the
  // page is not single-byte.
  std::vector<uint16_t> Table(256, 0xFFFF);
  bool Single = true;
  for (int B = 0; B < 256 && Single; ++B) {
    uint16_t U = 0;
    int R = ProbeByte(D, uint8_t(B), U);
    // A byte that needs more bytes, or one that decodes to a surrogate half, rules out the table
    // path. An invalid byte (R == 0) only leaves its 0xFFFF entry.
    if (R < 0 || (R == 1 && (IsHigh(U) || IsLow(U)))) Single = false;
    else if (R == 1) Table[B] = U;
  }
  // A single-byte page must also encode a character into one byte.
  if (Single && Table['A'] != u'A') Single = false;
  // For this page, ExtraBytes_ pairs bytes with units that the multi-byte paths of Encode and
  // Decode handle themselves. The units in OneWay_ are always encoded as "?".
  if (!Single && CodePage == 932) {
    // The vendor's single bytes of this page, and the characters the system
    // converter writes as look-alikes that decode to something else.
    ExtraBytes_ = {{0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3}};
    OneWay_ = {0x00A2, 0x00A3, 0x00A5, 0x00AC, 0x2014, 0x2016, 0x203E, 0x2212, 0x301C};
  }
  // FromWide_ is the reverse table, with -1 where no byte exists. Bytes are walked downward, so
  // when two bytes decode to the same unit the lower byte is written last and wins. For example,
  // if bytes 5 and 200 both decoded to one unit, encoding that unit gives 5.
  if (Single) {
    SingleByte_ = true;
    ToWide_ = std::move(Table);
    FromWide_.assign(65536, -1);
    for (int B = 255; B >= 0; --B)
      if (ToWide_[B] != 0xFFFF) FromWide_[ToWide_[B]] = int16_t(B);
  }
}

// A handle is stored only after both opened, so a failed open leaves nothing to close.
TCodePageConverter::~TCodePageConverter() {
  if (EncodeCd_) iconv_close(Cd(EncodeCd_));
  if (DecodeCd_) iconv_close(Cd(DecodeCd_));
}

// Raises EEncodingError naming the code page.
void TCodePageConverter::CheckAvailable() const {
  if (!Available_)
    throw EEncodingError("No mapping for the code page " + std::to_string(CodePage_));
}

// Each byte table is built only from non-surrogate units. So on the single-byte path an unpaired
// surrogate looks up -1 and becomes "?", and a surrogate pair is consumed as one "?".
TBytes TCodePageConverter::Encode(const char16_t* W, size_t Count) const {
  CheckAvailable();
  TBytes R;
  if (Count == 0) return R;
  if (SingleByte_) {
    R.reserve(Count);
    for (size_t I = 0; I < Count; ++I) {
      char16_t C = W[I];
      if (IsHigh(C) && I + 1 < Count && IsLow(W[I + 1])) {
        ++I;  // a character outside the basic plane: one "?"
        R.push_back('?');
        continue;
      }
      int16_t B = FromWide_[C];
      R.push_back(B < 0 ? uint8_t('?') : uint8_t(B));
    }
    return R;
  }
  // The iconv handle carries shift state, so the multi-byte path serializes on Lock_. It resets
  // the state before the text.
  std::lock_guard<std::mutex> G(Lock_);
  iconv(Cd(EncodeCd_), nullptr, nullptr, nullptr, nullptr);
  // The buffer starts at 4 bytes a unit plus 16. EncodeRun and the final flush double it whenever
  // iconv reports E2BIG.
  R.resize(Count * 4 + 16);
  size_t Used = 0;
  size_t Start = 0;
  // The text is cut at each special unit. For "ab", then an extra unit, then "c": the run "ab" is
  // encoded, the unit's byte is appended, and the run "c" follows.
  for (size_t I = 0; I < Count; ++I) {
    char16_t C = W[I];
    int Special = -1;  // -2: one-way character, else the extra byte
    // Both lists are scanned for each unit. A unit found in OneWay_ overrides an ExtraBytes_
    // match, because that list is checked second.
    for (auto& X : ExtraBytes_)
      if (X.second == C) Special = X.first;
    for (char16_t O : OneWay_)
      if (O == C) Special = -2;
    if (Special == -1) continue;
    EncodeRun(R, Used, W + Start, I - Start);
    if (Special == -2) {
      EncodeRun(R, Used, u"?", 1);
    } else {
      // The extra byte is written directly, not through iconv, after growing the buffer if it is
      // full.
      if (Used + 1 > R.size()) R.resize(R.size() * 2);
      R[Used++] = uint8_t(Special);
    }
    Start = I + 1;
  }
  EncodeRun(R, Used, W + Start, Count - Start);
  // the end of the text: back to the initial shift state
  iconv_t E = Cd(EncodeCd_);
  // Iconv with no input writes the bytes that return a stateful page to its initial state. E2BIG
  // doubles the buffer and retries.
  for (;;) {
    char* OutP = reinterpret_cast<char*>(R.data()) + Used;
    size_t OutLeft = R.size() - Used;
    size_t Res = iconv(E, nullptr, nullptr, &OutP, &OutLeft);
    Used = R.size() - OutLeft;
    if (Res == size_t(-1) && errno == E2BIG) {
      R.resize(R.size() * 2);
      continue;
    }
    break;
  }
  R.resize(Used);
  return R;
}

// Encodes a run of units through the system converter, one "?" for each
// character it cannot represent. Lock_ is held.
void TCodePageConverter::EncodeRun(std::vector<uint8_t>& R, size_t& Used, const char16_t* W,
                                   size_t Count) const {
  // Step converts as much as fits. It returns 0 when its input is used up, or the errno that
  // stopped it.
  iconv_t E = Cd(EncodeCd_);
  char* InP = const_cast<char*>(reinterpret_cast<const char*>(W));
  size_t InLeft = Count * 2;
  auto Step = [&](char** In, size_t* Left) -> int {
    for (;;) {
      // Output pointers are recomputed on every pass, because resize may move R's storage.
      char* OutP = reinterpret_cast<char*>(R.data()) + Used;
      size_t OutLeft = R.size() - Used;
      size_t Res = iconv(E, In, Left, &OutP, &OutLeft);
      int Err = Res == size_t(-1) ? errno : 0;
      // Used is derived from the room left, so it counts every byte written before an error.
      Used = R.size() - OutLeft;
      if (Err == E2BIG) {
        R.resize(R.size() * 2);
        continue;
      }
      return Err;
    }
  };
  while (InLeft > 0) {
    // A zero result means the whole remaining run was converted.
    if (Step(&InP, &InLeft) == 0) break;
    // Not representable (EILSEQ) or an unfinished pair at the end (EINVAL):
    // one "?" for the character, written through the converter so that a
    // stateful page stays in step.
    const char16_t* At = reinterpret_cast<const char16_t*>(InP);
    // A surrogate pair is skipped as 4 bytes, so it gives one "?". Anything else skips one unit,
    // and the skip never passes the end of the run.
    size_t Skip = (InLeft >= 4 && IsHigh(At[0]) && IsLow(At[1])) ? 4 : 2;
    if (Skip > InLeft) Skip = InLeft;
    char* QP = const_cast<char*>(reinterpret_cast<const char*>(u"?"));
    size_t QLeft = 2;
    // The "?" goes through Step so a stateful page stays in step; its result is not checked.
    Step(&QP, &QLeft);
    InP += Skip;
    InLeft -= Skip;
  }
}

// On the single-byte path each byte gives exactly one unit, and a byte marked 0xFFFF gives "?".
WideString TCodePageConverter::Decode(const uint8_t* P, size_t Count) const {
  CheckAvailable();
  WideString R;
  if (Count == 0) return R;
  if (SingleByte_) {
    R.resize(Count);
    for (size_t I = 0; I < Count; ++I) {
      uint16_t U = ToWide_[P[I]];
      R[I] = U == 0xFFFF ? u'?' : char16_t(U);
    }
    return R;
  }
  std::lock_guard<std::mutex> G(Lock_);
  iconv_t D = Cd(DecodeCd_);
  iconv(D, nullptr, nullptr, nullptr, nullptr);
  // R is counted in units. It starts at Count + 16 and is doubled on E2BIG.
  R.resize(Count + 16);
  char* InP = const_cast<char*>(reinterpret_cast<const char*>(P));
  size_t InLeft = Count;
  size_t Used = 0;  // in units
  // With Flush set, Run writes only the output pending in the converter's state. Used is converted
  // from bytes back to units.
  auto Run = [&](bool Flush) -> int {
    for (;;) {
      char* OutP = reinterpret_cast<char*>(R.data() + Used);
      size_t OutLeft = (R.size() - Used) * 2;
      size_t Res = Flush ? iconv(D, nullptr, nullptr, &OutP, &OutLeft)
                         : iconv(D, &InP, &InLeft, &OutP, &OutLeft);
      int Err = Res == size_t(-1) ? errno : 0;
      Used = R.size() - OutLeft / 2;
      if (Err == E2BIG) {
        R.resize(R.size() * 2);
        continue;
      }
      return Err;
    }
  };
  while (InLeft > 0) {
    int Err = Run(false);
    if (Err == 0) break;
    // Makes room for the substitute unit.
    if (Used + 1 > R.size()) R.resize(R.size() * 2);
    char16_t Sub = u'?';
    // Only a byte rejected with EILSEQ is looked up in ExtraBytes_. A match replaces "?" with that
    // byte's unit.
    if (Err == EILSEQ)
      for (auto& X : ExtraBytes_)
        if (X.first == uint8_t(*InP)) Sub = X.second;
    R[Used++] = Sub;
    // EINVAL drops the unfinished tail after its single "?". Any other error skips one byte, as
    // EILSEQ does.
    if (Err == EINVAL) {  // an unfinished sequence at the end: one "?"
      InLeft = 0;
      break;
    }
    ++InP;  // a byte that starts no valid sequence
    --InLeft;
  }
  // Writes any output the converter still holds before the length is cut to Used.
  Run(true);
  R.resize(Used);
  return R;
}

// ---------------------------------------------------------------------------
// Shared objects

namespace {

// Owns every shared encoding. The accessors hand out raw pointers to these objects, and those
// pointers stay valid until FreeSharedEncodings or another CreateSharedEncodings. Entries in
// CodePages are only ever added, never removed, before then.
struct TSharedEncodings {
  std::unique_ptr<ASCIIEncoding> ASCII;
  std::unique_ptr<UnicodeEncoding> Unicode;
  std::unique_ptr<BigEndianUnicodeEncoding> BigEndianUnicode;
  std::unique_ptr<UTF8Encoding> UTF8;
  std::unique_ptr<ANSIEncoding> ANSI;
  TCriticalSection ListLock;  // guards CodePages
  std::vector<std::unique_ptr<CodePageEncoding>> CodePages;
  std::unique_ptr<TCodePageConverter> LocaleConverter;
  std::mutex LocaleLock;
  uint32_t ProcessCodePage = 0;
};

// The object is built on first use; C++ makes this first construction thread-safe.
TSharedEncodings& Shared() {
  static TSharedEncodings S;
  return S;
}

// Source ranges are kept inside the data: a range that starts before it or
// passes its end is cut to the part inside.
void ClampRange(size_t Len, int64_t Start, int64_t Count, size_t& From, size_t& N) {
  // End is computed before Start is clamped, so a range starting early loses its front instead of
  // being shifted. For example, Len 10, Start -2, Count 5 gives From 0, N 3. Start 8, Count 5
  // gives From 8, N 2. A negative count gives nothing.
  if (Count < 0) Count = 0;
  int64_t End = Start + Count;
  if (Start < 0) Start = 0;
  if (End > int64_t(Len)) End = int64_t(Len);
  if (Start > int64_t(Len) || End <= Start) {
    From = 0;
    N = 0;
    return;
  }
  From = size_t(Start);
  N = size_t(End - Start);
}

// Raises Exception when N bytes starting at ByteIndex do not fit in Bytes.
void CheckDest(const TBytes& Bytes, int32_t ByteIndex, size_t N) {
  if (ByteIndex < 0 || Bytes.size() < size_t(ByteIndex) + N)
    throw Exception("Invalid buffer length");
}

// The converter's encoding into a caller's array, with its range checks.
int32_t EncodeInto(const TCodePageConverter& Conv, const WideString& W, int32_t CharIndex,
                   int32_t CharCount, TBytes& Bytes, int32_t ByteIndex) {
  // CharIndex is 1-based and ByteIndex is 0-based. The slice is encoded into a temporary first, so
  // a destination that is too small raises before anything is written.
  if (Bytes.empty()) throw EEncodingError("invalid destination array");
  if (ByteIndex < 0 || size_t(ByteIndex) >= Bytes.size())
    throw EEncodingError("invalid destination index [" + std::to_string(ByteIndex) + "]");
  if (CharIndex < 1)
    throw EEncodingError("character index out of bounds [" + std::to_string(CharIndex) + "]");
  // For a 5-unit W, CharIndex 4 with CharCount 2 passes (3 + 2 = 5), while CharCount 3 raises.
  if (int64_t(CharIndex) - 1 + CharCount > int64_t(W.size()))
    throw EEncodingError("invalid count [" + std::to_string(CharCount) + "]");
  TBytes Enc = Conv.Encode(W.data() + CharIndex - 1, size_t(CharCount));
  CheckDest(Bytes, ByteIndex, Enc.size());
  if (!Enc.empty()) std::memcpy(Bytes.data() + ByteIndex, Enc.data(), Enc.size());
  return int32_t(Enc.size());
}

// Index must lie inside the array even though the count is clamped afterwards, so an empty array
// always raises.
WideString DecodeRange(const TCodePageConverter& Conv, const TBytes& Bytes, int32_t Index,
                       int32_t Count) {
  if (Index < 0 || size_t(Index) >= Bytes.size())
    throw EEncodingError("invalid destination index [" + std::to_string(Index) + "]");
  size_t From, N;
  ClampRange(Bytes.size(), Index, Count, From, N);
  return Conv.Decode(Bytes.data() + From, N);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

TBytes Encoding::GetBytes(const AnsiString&) const { AbstractError(); }
int32_t Encoding::GetBytesRange(const AnsiString&, int32_t, int32_t, TBytes&, int32_t) const {
  AbstractError();
}
TBytes Encoding::GetWideBytes(const WideString&) const { AbstractError(); }
int32_t Encoding::GetWideBytesRange(const WideString&, int32_t, int32_t, TBytes&, int32_t) const {
  AbstractError();
}
// Decodes the whole array.
AnsiString Encoding::GetAnsiString(const TBytes& Bytes) const {
  return GetAnsiStringRange(Bytes, 0, int32_t(Bytes.size()));
}
AnsiString Encoding::GetAnsiStringRange(const TBytes&, int32_t, int32_t) const { AbstractError(); }

// KeepsAscii_ below 0 means not yet computed. Relaxed ordering is enough because concurrent
// callers compute the same answer and store it.
bool Encoding::KeepsAscii() const {
  int8_t K = KeepsAscii_.load(std::memory_order_relaxed);
  if (K >= 0) return K != 0;
  // Only an encoding without shift states reads each byte alone, so that
  // what the 128 bytes in one text decode to holds for any text of them.
  bool Keeps = false;
  if (IsSingleByte || Is<UTF8Encoding>()) {
    TBytes B(128);
    for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I);
    try {
      // Decodes bytes 0 to 127 in one text and compares the result with the same bytes. Any
      // exception counts as not keeping ASCII.
      Keeps = GetAnsiStringRange(B, 0, int32_t(B.size())) == std::string(B.begin(), B.end());
    } catch (...) {
      Keeps = false;
    }
  }
  KeepsAscii_.store(Keeps ? 1 : 0, std::memory_order_relaxed);
  return Keeps;
}
WideString Encoding::GetWideString(const TBytes& Bytes) const {
  return GetWideStringRange(Bytes, 0, int32_t(Bytes.size()));
}
WideString Encoding::GetWideStringRange(const TBytes&, int32_t, int32_t) const { AbstractError(); }

// Returns null before CreateSharedEncodings and after FreeSharedEncodings, like the accessors
// below.
Encoding* Encoding::GetDefault() { return Shared().UTF8.get(); }
Encoding* Encoding::GetASCII() { return Shared().ASCII.get(); }
Encoding* Encoding::GetANSI() { return Shared().ANSI.get(); }
Encoding* Encoding::GetUnicode() { return Shared().Unicode.get(); }
Encoding* Encoding::GetBigEndianUnicode() { return Shared().BigEndianUnicode.get(); }
Encoding* Encoding::GetUTF8() { return Shared().UTF8.get(); }

// The pages 1200, 1201, 20127 and 65001 return fixed objects, and the process page returns the
// ANSI object. Any other page is looked up in the list under ListLock and created once. A page
// whose converter could not be opened is still listed, and its conversions raise through
// CheckAvailable.
Encoding* Encoding::GetEncoding(uint32_t CodePage) {
  TSharedEncodings& S = Shared();
  switch (CodePage) {
    case 1200: return S.Unicode.get();
    case 1201: return S.BigEndianUnicode.get();
    case 20127: return S.ASCII.get();
    case 65001: return S.UTF8.get();
    default: break;
  }
  // ProcessCodePage is 0 until CreateSharedEncodings sets it.
  if (CodePage == S.ProcessCodePage && S.ANSI) return S.ANSI.get();
  std::lock_guard<TCriticalSection> G(S.ListLock);
  for (auto& E : S.CodePages)
    if (E->CodePage == CodePage) return E.get();
  S.CodePages.push_back(std::make_unique<CodePageEncoding>(CodePage));
  return S.CodePages.back().get();
}

// Identical objects copy the clamped byte range without decoding it. Different objects, even for
// the same page, go through UTF-16.
TBytes Encoding::ConvertRange(const Encoding* SrcEncoding, const Encoding* DstEncoding,
                              const TBytes& Bytes, int32_t Index, int32_t Count) {
  if (SrcEncoding == DstEncoding) {
    size_t From, N;
    ClampRange(Bytes.size(), Index, Count, From, N);
    return TBytes(Bytes.begin() + From, Bytes.begin() + From + N);
  }
  return DstEncoding->GetWideBytes(SrcEncoding->GetWideStringRange(Bytes, Index, Count));
}

TBytes Encoding::Convert(const Encoding* SrcEncoding, const Encoding* DstEncoding,
                         const TBytes& Bytes) {
  return ConvertRange(SrcEncoding, DstEncoding, Bytes, 0, int32_t(Bytes.size()));
}

// ---------------------------------------------------------------------------
// UTF8Encoding

TBytes UTF8Encoding::GetBytes(const AnsiString& S) const { return TBytes(S.begin(), S.end()); }

// CharIndex is 1-based and counts bytes of the UTF-8 text, not characters. For "héllo" (6 bytes),
// CharIndex 2 with CharCount 2 copies the two bytes of "é".
int32_t UTF8Encoding::GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                                    TBytes& Bytes, int32_t ByteIndex) const {
  size_t From, N;
  ClampRange(S.size(), int64_t(CharIndex) - 1, CharCount, From, N);
  CheckDest(Bytes, ByteIndex, N);
  if (N) std::memcpy(Bytes.data() + ByteIndex, S.data() + From, N);
  return int32_t(N);
}

TBytes UTF8Encoding::GetWideBytes(const WideString& W) const {
  AnsiString S = Utf16ToUtf8(W);
  return TBytes(S.begin(), S.end());
}

// The range is counted in UTF-16 units. A half pair left at either edge gives no bytes.
int32_t UTF8Encoding::GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                                        TBytes& Bytes, int32_t ByteIndex) const {
  size_t From, N;
  ClampRange(W.size(), int64_t(CharIndex) - 1, CharCount, From, N);
  AnsiString S = Utf16ToUtf8(W.data() + From, N);
  CheckDest(Bytes, ByteIndex, S.size());
  if (!S.empty()) std::memcpy(Bytes.data() + ByteIndex, S.data(), S.size());
  return int32_t(S.size());
}

// The bytes are copied as they are, without any UTF-8 check.
AnsiString UTF8Encoding::GetAnsiStringRange(const TBytes& Bytes, int32_t Index,
                                            int32_t Count) const {
  size_t From, N;
  ClampRange(Bytes.size(), Index, Count, From, N);
  return AnsiString(reinterpret_cast<const char*>(Bytes.data()) + From, N);
}

WideString UTF8Encoding::GetWideStringRange(const TBytes& Bytes, int32_t Index,
                                            int32_t Count) const {
  size_t From, N;
  ClampRange(Bytes.size(), Index, Count, From, N);
  return Utf8ToUtf16(Bytes.data() + From, N);
}

// ---------------------------------------------------------------------------
// UnicodeEncoding and BigEndianUnicodeEncoding

TBytes UnicodeEncoding::GetBytes(const AnsiString& S) const { return GetWideBytes(Utf8ToUtf16(S)); }

// S is first decoded to UTF-16, so the indexes count its units.
int32_t UnicodeEncoding::GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                                       TBytes& Bytes, int32_t ByteIndex) const {
  return GetWideBytesRange(Utf8ToUtf16(S), CharIndex, CharCount, Bytes, ByteIndex);
}

// R is sized at exactly two bytes a unit, so CheckDest passes.
TBytes UnicodeEncoding::GetWideBytes(const WideString& W) const {
  TBytes R(W.size() * 2);
  GetWideBytesRange(W, 1, int32_t(W.size()), R, 0);
  return R;
}

// Writes the low byte first; for example U+20AC becomes AC 20.
int32_t UnicodeEncoding::GetWideBytesRange(const WideString& W, int32_t CharIndex,
                                           int32_t CharCount, TBytes& Bytes,
                                           int32_t ByteIndex) const {
  size_t From, N;
  ClampRange(W.size(), int64_t(CharIndex) - 1, CharCount, From, N);
  CheckDest(Bytes, ByteIndex, N * 2);
  uint8_t* D = Bytes.data() + ByteIndex;
  for (size_t I = 0; I < N; ++I) {
    D[2 * I] = uint8_t(W[From + I]);
    D[2 * I + 1] = uint8_t(W[From + I] >> 8);
  }
  return int32_t(N * 2);
}

AnsiString UnicodeEncoding::GetAnsiStringRange(const TBytes& Bytes, int32_t Index,
                                               int32_t Count) const {
  // Text of ASCII characters only is copied a byte per character; any other
  // goes through the wide string.
  size_t From, N;
  ClampRange(Bytes.size(), Index, Count, From, N);
  // A final odd byte is ignored.
  AnsiString R(N / 2, '\0');
  for (size_t I = 0; I < R.size(); ++I) {
    const uint8_t Low = Bytes[From + 2 * I], High = Bytes[From + 2 * I + 1];
    // At the first non-ASCII unit, the whole range is decoded again through the wide string.
    if (High != 0 || Low >= 0x80) return Utf16ToUtf8(GetWideStringRange(Bytes, Index, Count));
    R[I] = char(Low);
  }
  return R;
}

WideString UnicodeEncoding::GetWideStringRange(const TBytes& Bytes, int32_t Index,
                                               int32_t Count) const {
  size_t From, N;
  ClampRange(Bytes.size(), Index, Count, From, N);
  // An odd final byte is dropped.
  WideString R(N / 2, u'\0');
  for (size_t I = 0; I < R.size(); ++I)
    R[I] = char16_t(Bytes[From + 2 * I] | (Bytes[From + 2 * I + 1] << 8));
  return R;
}

int32_t BigEndianUnicodeEncoding::GetWideBytesRange(const WideString& W, int32_t CharIndex,
                                                    int32_t CharCount, TBytes& Bytes,
                                                    int32_t ByteIndex) const {
  // Writes little-endian first, then swaps each pair in place, so U+20AC becomes 20 AC.
  int32_t N = UnicodeEncoding::GetWideBytesRange(W, CharIndex, CharCount, Bytes, ByteIndex);
  uint8_t* D = Bytes.data() + ByteIndex;
  for (int32_t I = 0; I + 1 < N; I += 2) std::swap(D[I], D[I + 1]);
  return N;
}

AnsiString BigEndianUnicodeEncoding::GetAnsiStringRange(const TBytes& Bytes, int32_t Index,
                                                        int32_t Count) const {
  return Utf16ToUtf8(GetWideStringRange(Bytes, Index, Count));
}

WideString BigEndianUnicodeEncoding::GetWideStringRange(const TBytes& Bytes, int32_t Index,
                                                        int32_t Count) const {
  size_t From, N;
  ClampRange(Bytes.size(), Index, Count, From, N);
  WideString R(N / 2, u'\0');
  for (size_t I = 0; I < R.size(); ++I)
    R[I] = char16_t((Bytes[From + 2 * I] << 8) | Bytes[From + 2 * I + 1]);
  return R;
}

// ---------------------------------------------------------------------------
// ANSIEncoding (and ASCIIEncoding, which converts the same way)

ANSIEncoding::ANSIEncoding() { IsSingleByte = GetLocaleAnsiEncoding()->IsSingleByte(); }

// Goes through the locale's converter, which is created on first use.
TBytes ANSIEncoding::GetBytes(const AnsiString& S) const {
  WideString W = Utf8ToUtf16(S);
  return GetLocaleAnsiEncoding()->Encode(W.data(), W.size());
}

int32_t ANSIEncoding::GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                                    TBytes& Bytes, int32_t ByteIndex) const {
  // A count of zero or less returns 0 before any index check.
  if (CharCount <= 0) return 0;
  return EncodeInto(*GetLocaleAnsiEncoding(), Utf8ToUtf16(S), CharIndex, CharCount, Bytes,
                    ByteIndex);
}

TBytes ANSIEncoding::GetWideBytes(const WideString& W) const { return GetBytes(Utf16ToUtf8(W)); }

int32_t ANSIEncoding::GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                                        TBytes& Bytes, int32_t ByteIndex) const {
  // The indexes count UTF-16 units of W after the round trip through UTF-8.
  return GetBytesRange(Utf16ToUtf8(W), CharIndex, CharCount, Bytes, ByteIndex);
}

AnsiString ANSIEncoding::GetAnsiStringRange(const TBytes& Bytes, int32_t Index,
                                            int32_t Count) const {
  // A zero count returns empty without checking Index. A negative count still checks Index, then
  // clamps to nothing.
  if (Count == 0) return AnsiString();
  return Utf16ToUtf8(DecodeRange(*GetLocaleAnsiEncoding(), Bytes, Index, Count));
}

WideString ANSIEncoding::GetWideStringRange(const TBytes& Bytes, int32_t Index,
                                            int32_t Count) const {
  return Utf8ToUtf16(GetAnsiStringRange(Bytes, Index, Count));
}

// ---------------------------------------------------------------------------
// CodePageEncoding

CodePageEncoding::CodePageEncoding(uint32_t ACodePage)
    : CodePage(ACodePage), Converter(std::make_unique<TCodePageConverter>(ACodePage)) {
  // Copies the converter's probe result.
  IsSingleByte = Converter->IsSingleByte();
}

TBytes CodePageEncoding::GetBytes(const AnsiString& S) const {
  return GetWideBytes(Utf8ToUtf16(S));
}

int32_t CodePageEncoding::GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                                        TBytes& Bytes, int32_t ByteIndex) const {
  return GetWideBytesRange(Utf8ToUtf16(S), CharIndex, CharCount, Bytes, ByteIndex);
}

TBytes CodePageEncoding::GetWideBytes(const WideString& W) const {
  // Empty text returns without CheckAvailable, so an unavailable page does not raise here.
  if (W.empty()) return TBytes();
  return Converter->Encode(W.data(), W.size());
}

int32_t CodePageEncoding::GetWideBytesRange(const WideString& W, int32_t CharIndex,
                                            int32_t CharCount, TBytes& Bytes,
                                            int32_t ByteIndex) const {
  if (CharCount <= 0) return 0;
  return EncodeInto(*Converter, W, CharIndex, CharCount, Bytes, ByteIndex);
}

AnsiString CodePageEncoding::GetAnsiStringRange(const TBytes& Bytes, int32_t Index,
                                                int32_t Count) const {
  return Utf16ToUtf8(GetWideStringRange(Bytes, Index, Count));
}

WideString CodePageEncoding::GetWideStringRange(const TBytes& Bytes, int32_t Index,
                                                int32_t Count) const {
  // A count of zero or less returns empty before the converter is reached.
  if (Count <= 0) return WideString();
  return DecodeRange(*Converter, Bytes, Index, Count);
}

// ---------------------------------------------------------------------------
// The locale ANSI code page

namespace {

// Keys are matched exactly against the lower-cased locale name cut at its first "_".
const TCodePageMapEntry kLanguageTable[] = {
    {"ar", 1256},      {"fa", 1256},      {"pa-arab", 1256}, {"ur", 1256},
    {"uz-arab", 1256}, {"az-cyrl", 1251}, {"be", 1251},      {"bg", 1251},
    {"kk", 1251},      {"mk", 1251},      {"ru", 1251},      {"sr-cyrl", 1251},
    {"uk", 1251},      {"uz-cyrl", 1251}, {"az-latn", 1254}, {"tr", 1254},
    {"uz-latn", 1254}, {"cs", 1250},      {"hr", 1250},      {"hu", 1250},
    {"pl", 1250},      {"ro", 1250},      {"sk", 1250},      {"sl", 1250},
    {"sq", 1250},      {"sr-latn", 1250}, {"el", 1253},      {"et", 1257},
    {"lt", 1257},      {"lv", 1257},      {"he", 1255},      {"ja", 932},
    {"ko", 949},       {"th", 874},       {"vi", 1258},
};

// Keys are matched against the whole lower-cased locale name cut at "@". For example, LANG "zh_TW"
// gives "zh_tw", which gives 950.
const TCodePageMapEntry kChineseTable[] = {
    {"zh_cn", 936}, {"zh_hk", 950}, {"zh-hans_hk", 936}, {"zh_mo", 950},
    {"zh-hans_mo", 936}, {"zh_sg", 936}, {"zh_tw", 950},
};


}  // namespace

// High is the last index searched, inclusive; the search stops at the first match.
bool FindCodePageEntry(const std::string& Name, const TCodePageMapEntry* Table, int32_t High,
                       int32_t& CodePage) {
  for (int32_t I = 0; I <= High; ++I)
    if (Name == Table[I].Name) {
      CodePage = Table[I].CodePage;
      return true;
    }
  return false;
}

std::string GetLocaleName() {
  // An unset LANG counts as "en_US". Any encoding suffix is replaced by ".utf8", so
  // "de_DE.ISO-8859-1" becomes "de_DE.utf8". A value that starts with "." becomes empty.
  const char* V = std::getenv("LANG");
  std::string S = V ? V : "en_US";
  size_t Dot = S.find('.');
  if (Dot != std::string::npos) {
    S.resize(Dot);
    if (Dot > 0) S += ".utf8";
  }
  return S;
}

// "ru_RU.UTF-8" is cut to "ru", which gives 1251. "C.UTF-8" has no "_", becomes "c.utf8", is not
// found and gives 1252.
uint32_t GetLocaleAnsiCodePage() {
  std::string Name = GetLocaleName();
  for (size_t I = 0; I < Name.size(); ++I) {
    if (Name[I] == '_') {
      Name.resize(I);
      break;
    }
    Name[I] = LowCaseAscii(Name[I]);
  }
  // An empty name, or one that does not start with a letter, gives 1252.
  if (Name.empty() || Name[0] < 'a' || Name[0] > 'z') return 1252;
  int32_t Cp = 0;
  if (Name[0] == 'z') {
    std::string Full = GetLocaleName();
    for (size_t I = 0; I < Full.size(); ++I) {
      if (Full[I] == '@') {
        Full.resize(I);
        break;
      }
      Full[I] = LowCaseAscii(Full[I]);
    }
    if (FindCodePageEntry(Full, kChineseTable, int32_t(std::size(kChineseTable)) - 1, Cp))
      return uint32_t(Cp);
    // An unmatched name whose second character is "h" gives 936; any other gives 1252.
    return (Full.size() >= 2 && Full[1] == 'h') ? 936 : 1252;
  }
  if (FindCodePageEntry(Name, kLanguageTable, int32_t(std::size(kLanguageTable)) - 1, Cp))
    return uint32_t(Cp);
  return 1252;
}

// The converter is built once under LocaleLock. LANG is read only then, until FreeSharedEncodings
// resets it.
TCodePageConverter* GetLocaleAnsiEncoding() {
  TSharedEncodings& S = Shared();
  std::lock_guard<std::mutex> G(S.LocaleLock);
  if (!S.LocaleConverter)
    S.LocaleConverter = std::make_unique<TCodePageConverter>(GetLocaleAnsiCodePage());
  return S.LocaleConverter.get();
}

namespace {

// Maps a codeset name back to a code page, or to 0 when it is unknown. "CP1252" gives 1252, and
// "ISO-8859-1" reads 1 and gives 28591.
uint32_t CharsetCodePage(const std::string& Name) {
  if (Name == "UTF-8") return 65001;
  if (Name == "ANSI_X3.4-1968") return 20127;
  if (Name.rfind("ISO-8859-", 0) == 0) {
    int N = std::atoi(Name.c_str() + 9);
    if (N >= 1 && N <= 9) return uint32_t(28590 + N);
    if (N >= 10 && N <= 16) return uint32_t(28590 + N);  // 28600 ... 28606
    return 0;
  }
  if (Name.rfind("CP", 0) == 0) return uint32_t(std::atoi(Name.c_str() + 2));
  if (Name == "KOI8-R") return 20866;
  if (Name == "KOI8-U") return 21866;
  if (Name == "EUC-JP") return 20932;
  if (Name == "GB2312" || Name == "GBK") return 936;
  if (Name == "BIG5" || Name == "BIG5-HKSCS") return 950;
  if (Name == "EUC-KR") return 949;
  if (Name == "GB18030") return 54936;
  if (Name == "TIS-620") return 874;
  return 0;
}

}  // namespace

// A stored value is returned as it is. Otherwise the environment's LC_CTYPE is queried (falling
// back to "C") and the result is returned without being stored.
uint32_t GetProcessCodePage() {
  TSharedEncodings& S = Shared();
  if (S.ProcessCodePage) return S.ProcessCodePage;
  locale_t L = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  if (L == locale_t(0)) L = newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  uint32_t Cp = 0;
  if (L != locale_t(0)) {
    // The codeset string belongs to the locale, so it is read before freelocale.
    Cp = CharsetCodePage(nl_langinfo_l(CODESET, L));
    freelocale(L);
  }
  return Cp;
}

// Calling this again replaces every object and empties the list, so pointers returned earlier no
// longer point to live objects.
void CreateSharedEncodings() {
  TSharedEncodings& S = Shared();
  S.ProcessCodePage = GetProcessCodePage();
  S.ASCII = std::make_unique<ASCIIEncoding>();
  S.Unicode = std::make_unique<UnicodeEncoding>();
  S.BigEndianUnicode = std::make_unique<BigEndianUnicodeEncoding>();
  S.UTF8 = std::make_unique<UTF8Encoding>();
  S.ANSI = std::make_unique<ANSIEncoding>();
  std::lock_guard<TCriticalSection> G(S.ListLock);
  S.CodePages.clear();
}

// Afterwards the accessors return null and ProcessCodePage is 0. Resetting LocaleConverter makes
// the next GetLocaleAnsiEncoding read LANG again.
void FreeSharedEncodings() {
  TSharedEncodings& S = Shared();
  S.ANSI.reset();
  S.ASCII.reset();
  S.Unicode.reset();
  S.BigEndianUnicode.reset();
  S.UTF8.reset();
  {
    std::lock_guard<TCriticalSection> G(S.ListLock);
    S.CodePages.clear();
  }
  std::lock_guard<std::mutex> G(S.LocaleLock);
  S.LocaleConverter.reset();
  S.ProcessCodePage = 0;
}

}  // namespace ax
