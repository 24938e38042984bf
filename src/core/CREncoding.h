// Text encodings: the Encoding family chosen by code page, the locale ANSI
// code page taken from LANG, and the conversions between UTF-8 and UTF-16.
//
// 8-bit strings hold UTF-8, 16-bit strings UTF-16 in host order, byte arrays
// whatever their file or protocol uses. No encoding writes, expects or skips
// a byte-order mark. Characters a code page cannot represent, and byte
// sequences it cannot decode, become "?".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CRTypes.h"

namespace ax {

// The converter's range errors ("invalid destination index [%d]" ...).
AX_EXCEPTION(EEncodingError, Exception)

// A converter between UTF-16 and one code page. Single-byte pages convert
// through tables built once from the system converter (read-only after
// creation); multi-byte pages go through the system converter under a lock.
class TCodePageConverter {
 public:
  explicit TCodePageConverter(uint32_t CodePage);
  ~TCodePageConverter();
  TCodePageConverter(const TCodePageConverter&) = delete;
  TCodePageConverter& operator=(const TCodePageConverter&) = delete;

  uint32_t CodePage() const noexcept { return CodePage_; }
  bool IsSingleByte() const noexcept { return SingleByte_; }
  // False when the system converter does not know the page; every
  // conversion then raises EEncodingError.
  bool Available() const noexcept { return Available_; }

  TBytes Encode(const char16_t* W, size_t Count) const;
  WideString Decode(const uint8_t* P, size_t Count) const;

 private:
  void CheckAvailable() const;
  uint32_t CodePage_;
  bool SingleByte_ = false;
  bool Available_ = false;
  // single-byte tables: byte -> unit (0xFFFF: not valid), unit -> byte (-1: none)
  std::vector<uint16_t> ToWide_;
  std::vector<int16_t> FromWide_;
  // multi-byte: single bytes the system converter lacks, and characters it
  // maps one way only (they would not decode back), which become "?"
  std::vector<std::pair<uint8_t, char16_t>> ExtraBytes_;
  std::vector<char16_t> OneWay_;
  void EncodeRun(std::vector<uint8_t>& R, size_t& Used, const char16_t* W, size_t Count) const;
  // multi-byte: system converter handles, guarded by Lock_
  mutable std::mutex Lock_;
  void* EncodeCd_ = nullptr;
  void* DecodeCd_ = nullptr;
};

// The name of the system converter's character set for a code page number.
std::string CodePageCharsetName(uint32_t CodePage);

class Encoding : public TObject {
  AX_CLASS(Encoding, TObject)
 public:
  bool IsSingleByte = false;

  // Character indexes (CharIndex) are 1-based, byte indexes 0-based.
  virtual TBytes GetBytes(const AnsiString& S) const;
  virtual int32_t GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                                TBytes& Bytes, int32_t ByteIndex) const;
  virtual TBytes GetWideBytes(const WideString& W) const;
  virtual int32_t GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                                    TBytes& Bytes, int32_t ByteIndex) const;
  virtual AnsiString GetAnsiString(const TBytes& Bytes) const;
  virtual AnsiString GetAnsiStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const;
  virtual WideString GetWideString(const TBytes& Bytes) const;
  virtual WideString GetWideStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const;
  virtual int32_t GetMaxByteCount(int32_t CharCount) const { return CharCount; }
  virtual int32_t GetMaxCharCount(int32_t ByteCount) const { return ByteCount; }

  // Whether any bytes below 0x80 decode to the same bytes as UTF-8 (a
  // single-byte code page or UTF-8 that keeps ASCII as it is): a text of
  // such bytes may be taken as it is. Found on the first call.
  bool KeepsAscii() const;

  AnsiString GetString(const TBytes& Bytes) const { return GetAnsiString(Bytes); }
  AnsiString GetStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const {
    return GetAnsiStringRange(Bytes, Index, Count);
  }

  // The shared objects (valid between CreateSharedEncodings and FreeSharedEncodings).
  static Encoding* GetDefault();
  static Encoding* GetASCII();
  static Encoding* GetANSI();
  static Encoding* GetUnicode();
  static Encoding* GetBigEndianUnicode();
  static Encoding* GetUTF8();
  // The encoding of a code page; made on first request and kept until unload.
  static Encoding* GetEncoding(uint32_t CodePage);

  static TBytes Convert(const Encoding* SrcEncoding, const Encoding* DstEncoding,
                        const TBytes& Bytes);
  static TBytes ConvertRange(const Encoding* SrcEncoding, const Encoding* DstEncoding,
                             const TBytes& Bytes, int32_t Index, int32_t Count);

 protected:
  // -1 until KeepsAscii looks, then 0 or 1.
  mutable std::atomic<int8_t> KeepsAscii_{-1};
  // N * Factor, held at the limits of a 32-bit count instead of wrapping.
  static int32_t MaxCount(int32_t N, int32_t Factor) noexcept {
    const int64_t R = int64_t(N) * Factor;
    return R > INT32_MAX ? INT32_MAX : (R < INT32_MIN ? INT32_MIN : int32_t(R));
  }
};

class UTF8Encoding : public Encoding {
  AX_CLASS(UTF8Encoding, Encoding)
 public:
  TBytes GetBytes(const AnsiString& S) const override;
  int32_t GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                        TBytes& Bytes, int32_t ByteIndex) const override;
  TBytes GetWideBytes(const WideString& W) const override;
  int32_t GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                            TBytes& Bytes, int32_t ByteIndex) const override;
  AnsiString GetAnsiStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  WideString GetWideStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  int32_t GetMaxByteCount(int32_t CharCount) const override { return MaxCount(CharCount, 3); }
  int32_t GetMaxCharCount(int32_t ByteCount) const override { return ByteCount; }
};

// UTF-16 little-endian.
class UnicodeEncoding : public Encoding {
  AX_CLASS(UnicodeEncoding, Encoding)
 public:
  TBytes GetBytes(const AnsiString& S) const override;
  int32_t GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                        TBytes& Bytes, int32_t ByteIndex) const override;
  TBytes GetWideBytes(const WideString& W) const override;
  int32_t GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                            TBytes& Bytes, int32_t ByteIndex) const override;
  AnsiString GetAnsiStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  WideString GetWideStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  int32_t GetMaxByteCount(int32_t CharCount) const override { return MaxCount(CharCount, 2); }
  int32_t GetMaxCharCount(int32_t ByteCount) const override { return ByteCount / 2; }
};

// UTF-16 big-endian.
class BigEndianUnicodeEncoding : public UnicodeEncoding {
  AX_CLASS(BigEndianUnicodeEncoding, UnicodeEncoding)
 public:
  int32_t GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                            TBytes& Bytes, int32_t ByteIndex) const override;
  AnsiString GetAnsiStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  WideString GetWideStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
};

// The locale ANSI code page (see GetLocaleAnsiCodePage).
class ANSIEncoding : public Encoding {
  AX_CLASS(ANSIEncoding, Encoding)
 public:
  ANSIEncoding();
  TBytes GetBytes(const AnsiString& S) const override;
  int32_t GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                        TBytes& Bytes, int32_t ByteIndex) const override;
  TBytes GetWideBytes(const WideString& W) const override;
  int32_t GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                            TBytes& Bytes, int32_t ByteIndex) const override;
  AnsiString GetAnsiStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  WideString GetWideStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
};

// Converts exactly as ANSIEncoding (the locale code page, not only 7 bits).
class ASCIIEncoding : public ANSIEncoding {
  AX_CLASS(ASCIIEncoding, ANSIEncoding)
 public:
  ASCIIEncoding() { IsSingleByte = true; }
};

class CodePageEncoding : public Encoding {
  AX_CLASS(CodePageEncoding, Encoding)
 public:
  explicit CodePageEncoding(uint32_t ACodePage);
  TBytes GetBytes(const AnsiString& S) const override;
  int32_t GetBytesRange(const AnsiString& S, int32_t CharIndex, int32_t CharCount,
                        TBytes& Bytes, int32_t ByteIndex) const override;
  TBytes GetWideBytes(const WideString& W) const override;
  int32_t GetWideBytesRange(const WideString& W, int32_t CharIndex, int32_t CharCount,
                            TBytes& Bytes, int32_t ByteIndex) const override;
  AnsiString GetAnsiStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;
  WideString GetWideStringRange(const TBytes& Bytes, int32_t Index, int32_t Count) const override;

  uint32_t CodePage = 0;
  std::unique_ptr<TCodePageConverter> Converter;
};

struct TCodePageMapEntry {
  const char* Name;
  int32_t CodePage;
};

// The name LANG gives ("en_US" when unset): the part before the first ".",
// with ".utf8" appended when a "." follows at least one character.
std::string GetLocaleName();
// The ANSI code page of the language LANG names; 1252 when none matches.
uint32_t GetLocaleAnsiCodePage();
// The locale converter, made on the first call and kept until unload.
TCodePageConverter* GetLocaleAnsiEncoding();
bool FindCodePageEntry(const std::string& Name, const TCodePageMapEntry* Table, int32_t High,
                       int32_t& CodePage);
// The code page of the process locale's character set (65001 for UTF-8).
uint32_t GetProcessCodePage();

// UTF-16 to UTF-8; unpaired surrogates give nothing.
AnsiString Utf16ToUtf8(const WideString& W);
AnsiString Utf16ToUtf8(const char16_t* W, size_t Count);
// The same appended to R from Units little-endian UTF-16 units at P (the
// bytes of a stored text, read without a wide string between); false when
// an unpaired surrogate was left out.
bool AppendUtf16LEToUtf8(AnsiString& R, const uint8_t* P, size_t Units);
// Count characters U+0000..U+00FF, one byte each, appended to R in UTF-8.
void AppendLatin1ToUtf8(AnsiString& R, const uint8_t* P, size_t Count);
// UTF-8 to UTF-16; each ill-formed sequence gives one "?".
WideString Utf8ToUtf16(const AnsiString& S);
// Whether S holds no sequence that Utf8ToUtf16 would give as "?".
bool IsWellFormedUtf8(const AnsiString& S) noexcept;
WideString Utf8ToUtf16(const uint8_t* P, size_t Count);
// The same into R, whose buffer is kept for the next text.
void Utf8ToUtf16(WideString& R, const uint8_t* P, size_t Count);

// Zero-terminated conversions into a caller's buffer. Without Dest: the
// size the whole text needs plus 1. With Dest: at most MaxDest - 1 bytes
// (units) of whole characters, then a zero; the result counts the zero. A
// zero MaxDest writes nothing and gives 0; a null Source gives 0.
uint32_t Utf16ToUtf8Terminated(uint8_t* Dest, uint32_t MaxDestBytes, const char16_t* Source,
                               uint32_t SourceChars);
uint32_t Utf8ToUtf16Terminated(char16_t* Dest, uint32_t MaxDestUnits, const uint8_t* Source,
                               uint32_t SourceBytes);

// Whole-source conversions into a caller's buffer without a terminating
// zero; the last character is converted on its own so that it still fits
// when the terminating routine would leave no room. Nothing is written past
// DestBytes (DestUnits). Without Dest: the size the whole source needs.
uint32_t Utf16ToUtf8Buffer(uint8_t* Dest, uint32_t DestBytes, const char16_t* Src,
                           uint32_t SrcUnits);
uint32_t Utf8ToUtf16Buffer(char16_t* Dest, uint32_t DestUnits, const uint8_t* Src,
                           uint32_t SrcBytes);
// Offset of the start of the last UTF-8 sequence (-1 for an empty buffer).
int32_t Utf8LastSequenceStart(const uint8_t* P, uint32_t Len);

// Unit initialisation: the shared encodings and the empty code-page list.
void CreateSharedEncodings();
void FreeSharedEncodings();

}  // namespace ax
