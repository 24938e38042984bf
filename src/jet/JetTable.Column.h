// A column of an Access table: what its descriptor in the table definition
// says, what the table's properties say about it, and the codec between the
// bytes the column stores and the engine's values (text compression,
// decimals, dates, GUIDs, calculated-value wrapping, long values).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CRTypes.h"
#include "expression/JetExpression.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetConsts.h"
#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Values.h"
#include "rtl/Bcd.h"
#include "rtl/Variant.h"

namespace ax {

class TJetTable;
class TJetDatabase;
class TJetByteBuffer;
class TJetUsageMap;
class TJetPageHolder;

class TJetColumn : public TObject {
  AX_CLASS(TJetColumn, TObject)
 public:
  // Reads the descriptor at ADescriptorOffset of ADefinitionBuffer. The
  // table's property maps must exist (the column takes its map from them).
  TJetColumn(TJetTable* ATable, TJetByteBuffer* ADefinitionBuffer, int32_t ADescriptorOffset,
             const std::string& AName, int32_t ADisplayIndex, TJetFormat* AFormat);
  // A column with only a table and a type, used to decode property values.
  static std::unique_ptr<TJetColumn> CreateBare(TJetTable* ATable, uint8_t ATypeCode,
                                                TJetFormat* AFormat = nullptr);
  ~TJetColumn() override;

  // The sort order stored at Offset (a 16-bit code; in Jet4 and later a
  // version byte at Offset + 3); a code of 0 stands for the format's default.
  static TJetSortOrder ReadSortOrder(TJetByteBuffer& Buffer, int64_t Offset,
                                     const TJetFormat& Format);

  // A Yes/No column that is not calculated: its value is the null-mask bit.
  bool IsMaskBoolean() const noexcept { return TypeCode == jdtBoolean && !IsCalculated; }
  // The column's length in characters (text) or length units.
  int32_t LengthInUnits() const;

  // ---- Value codec ----
  std::unique_ptr<TJetValue> ReadValue(const TBytes& Bytes, bool LittleEndian = true);
  // The same value stored into Out (its type and value replaced).
  void ReadValueInto(const TBytes& Bytes, bool LittleEndian, TJetValue& Out);
  // The same value handed to Out in its own type (the one decoder of both).
  void ReadValueTo(TByteView Bytes, bool LittleEndian, TJetValueSink& Out);
  // Raises for a value the column cannot hold, the column named; a long
  // value stored out of the row may first raise the refusal of the row's
  // keys (EJetConstraintError, not named).
  TBytes WriteValue(const TJetValue& Value, int32_t RoomLeft, bool LittleEndian = true);
  // The null-mask bit of a Yes/No column's value (ValueToBoolean); raises
  // for a value that is neither Yes nor No (NaN), the column named.
  bool WriteBoolean(const TJetValue& Value) const;
  // Raises for a NaN given for a column that has no form for it (any but
  // Single and Double), the column named; checked before an update compares
  // the value with the stored one.
  void RefuseNaN(const TJetValue& Value) const;
  // Called in the handler of E, a failure to store or compare a value of
  // this column: puts the column's name before E's message and throws E on,
  // its class kept.
  [[noreturn]] void RethrowNamingColumn(Exception& E) const;
  AnsiString DecodeText(const TBytes& Bytes) const;
  // The same into Text (replaced; its storage is reused).
  void DecodeTextInto(TByteView Bytes, AnsiString& Text) const;
  // Whether the stored bytes of a text value are its UTF-8 form as they
  // stand (DecodeTextInto would copy them): all below 0x80, in a format
  // whose encoding keeps them and that stores them one byte a character.
  bool TextIsItsOwnUtf8(TByteView Bytes) const;
  // Whether every stored byte of a text value below 0x80 is one character,
  // that character (a format storing texts one byte a character, whole, in
  // an encoding that keeps ASCII): the decoded text then begins with the
  // ASCII characters its bytes begin with, whatever bytes follow them.
  bool TextKeepsAsciiBytes() const;
  // The characters of a stored text value where its bytes hold them as
  // they are: Width bytes each (little-endian), every code its character.
  // Width 0 where only decoding gives them.
  struct TPlainChars {
    TByteView Chars;
    uint8_t Width = 0;
  };
  // Whether this column's texts are stored in UTF-16, whole or in the
  // compressed form (PlainUtf16Chars reads them).
  bool TextIsUtf16() const;
  // Of the stored bytes of a text of a TextIsUtf16 column: its characters
  // where they lie plainly, as DecodeTextInto reads them: the compressed
  // form without a switch to two-byte characters (one byte a character,
  // U+0000 to U+00FF), or whole UTF-16 without a surrogate (a pair, or
  // half of one that the decoding refuses, is left to it).
  static TPlainChars PlainUtf16Chars(TByteView Bytes);
  // Raises EJetValueError naming the column for a stored UTF-16 text that
  // holds half a surrogate pair.
  [[noreturn]] void RefuseHalfPair() const;
  TBytes EncodeText(const TJetValue& Value, int32_t MinLength, int32_t MaxLength,
                    bool NoCompression) const;
  static AnsiString DecodeWithEncoding(const TBytes& Bytes, int32_t Start, int32_t Count,
                                       const TJetFormat& Format);
  // Bytes [Start, Start + Count) (Count > 0, within Bytes) read as text of
  // CodePage in TextEncoding.
  static AnsiString DecodeInCodePage(const TBytes& Bytes, int32_t Start, int32_t Count,
                                     TJetEngineType EngineType, int32_t CodePage,
                                     Encoding* TextEncoding);
  static TBytes UnwrapCalculated(TByteView Bytes);
  static TBytes WrapCalculated(const TBytes& Bytes);

  // Conversions by the value's own type (null gives 0, false or "").
  static bool ValueToBoolean(const TJetValue& V);
  static double ValueToDouble(const TJetValue& V);
  static int16_t ValueToSmallInt(const TJetValue& V);
  static int32_t ValueToInteger(const TJetValue& V);
  static std::string ValueToString(const TJetValue& V) { return V.GetAsString(); }
  static WideString ValueToWideString(const TJetValue& V);
  // The text the index keys of this column are made from: Text as the file
  // stores it, read in the code page the column's keys are built in
  // (KeyCodePage). A Jet3 file opened with another character set stores
  // text in that set's bytes, which every other reader takes as characters
  // of the file's own page.
  WideString KeyText(const WideString& Text) const;
  // Whether KeyText gives every text back as it is (all but Jet3 text read
  // in another code page than the one its keys are built in): a caller may
  // then key the text without the copy.
  bool KeyTextIsText() const noexcept;
  // Whether every stored text that reads as Text has the key of
  // KeyText (Text), so that an index walk by that key misses none of them.
  // Where text reads in the page the keys are built in it always has;
  // read in another page, only when that page reads each stored byte as a
  // character of its own (a single-byte page) and Text holds none of the
  // characters several bytes read as. Where the column and the header name
  // different pages, Text must also key alike in both. Other texts must
  // not narrow a walk.
  bool KeysTellText(const WideString& Text) const;
  // Whether this Jet3 column names another code page than its file's
  // header: the file does not tell which of the two built its keys.
  bool PagesDisagree() const;
  // Whether Text keys otherwise in the column's page than in the header's
  // (PagesDisagree, and a text past what the two pages read alike).
  bool KeyDependsOnPage(const WideString& Text) const;
  // KeyText with the keys built in Page, of encoding E.
  WideString KeyTextIn(const WideString& Text, int32_t Page, Encoding* E) const;

  // Typed decoders; each checks the length of Bytes.
  static uint8_t BytesToByte(TByteView B);
  static int16_t BytesToSmallInt(TByteView B, bool LittleEndian = true);
  static int32_t BytesToInteger(TByteView B, bool LittleEndian = true);
  static int64_t BytesToInt64(TByteView B, bool LittleEndian = true);
  static float BytesToSingle(TByteView B, bool LittleEndian = true);
  static double BytesToDouble(TByteView B, bool LittleEndian = true);
  static double BytesToDateTime(TByteView B, bool LittleEndian = true);
  static Currency BytesToCurrency(TByteView B, bool LittleEndian = true);
  static std::string BytesToGuid(TByteView B, bool LittleEndian = true);
  static Variant BytesToBinary(TByteView B);
  // A Date/Time Extended value as the text "yyyy-mm-dd hh:nn:ss.fffffff",
  // which keeps the stored fraction of 100-ns units whole.
  static Variant BytesToDateTimeExt(TByteView B);
  static TBcd DecodeDecimal(TByteView B, int32_t Scale, bool LittleEndian = true);
  // Whether B, a stored value of this column's type (a Decimal, a Single or
  // a Double) in the given byte order, is a zero of either sign: a Decimal
  // whose magnitude is 0, a Single or Double whose every bit but the sign
  // is 0. Negative, when given, then tells whether the sign is set. Any
  // other type, or bytes of another length, is no zero.
  bool IsZeroImage(TByteView B, bool LittleEndian, bool* Negative = nullptr) const;
  // The 16-byte payload of a calculated Decimal: 2 reserved bytes, scale,
  // sign (0x80 negative), then the 96-bit magnitude as a 32-bit high part
  // and a 64-bit low part, little-endian.
  static TBcd DecodeCalculatedDecimal(TByteView B);

  // Typed encoders.
  static TBytes EncodeByte(const TJetValue& V);
  static TBytes EncodeSmallInt(const TJetValue& V, bool LittleEndian = true);
  static TBytes EncodeInteger(const TJetValue& V, bool LittleEndian = true);
  static TBytes EncodeInt64(const TJetValue& V, bool LittleEndian = true);
  static TBytes EncodeSingle(const TJetValue& V, bool LittleEndian = true);
  static TBytes EncodeDouble(const TJetValue& V, bool LittleEndian = true);
  TBytes EncodeDateTime(const TJetValue& V, bool LittleEndian = true) const;
  // The same for a stored value: a number outside 0001-01-01 ..
  // 9999-12-31 23:59:59.999 raises EJetValueError.
  TBytes EncodeStoredDateTime(const TJetValue& V, bool LittleEndian = true) const;
  static TBytes EncodeCurrency(const TJetValue& V, bool LittleEndian = true);
  static TBytes EncodeGuid(const TJetValue& V, bool LittleEndian = true);
  TBytes EncodeDecimal(const TJetValue& V, bool LittleEndian = true) const;
  // The 16-byte payload of a calculated Decimal (DecodeCalculatedDecimal's
  // form), with the value's own scale.
  TBytes EncodeCalculatedDecimal(const TJetValue& V) const;
  TBytes EncodeDateTimeExt(const TJetValue& V) const;

  // A Date/Time Extended value as its three stored numbers.
  struct TExtendedDateTime {
    int64_t Days = 0;     // since 0001-01-01
    int32_t Seconds = 0;  // of the day
    int32_t Ticks = 0;    // fraction of the second in units of 100 ns
  };
  // The parts of a value: the text the codec reads (or any date text the
  // format reads, the fraction after its decimal separator, padded to 7
  // digits or more of them rounded to the nearest 100 ns, ties to even), a
  // SQL time stamp (fraction in microseconds), a date or a number (to the
  // millisecond). False for anything else and for dates
  // outside 0001-01-01 .. 9999-12-31.
  static bool TryValueToDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                    TExtendedDateTime& R);
  // The same, with PastCalendar set (and false returned) for a value that
  // reads as an instant past 9999-12-31 23:59:59.9999999 or before
  // 0001-01-01.
  static bool TryValueToDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                    TExtendedDateTime& R, bool& PastCalendar);
  static std::string DateTimeExtToString(const TExtendedDateTime& X);
  // The fraction digits of a second (the text after the decimal separator)
  // in 100 ns steps; Ticks is 10,000,000 when they round up to a whole
  // second. False for an empty text or one with a character other than a
  // digit.
  static bool FractionTicks(const std::string& Digits, int32_t& Ticks);
  // The parts a Date/Time Extended column stores for a value given on
  // write: a date the value reads as, else a day count. False for a value
  // the column refuses (no date, or past the calendar).
  static bool TryWrittenDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                    TExtendedDateTime& R);

  // ---- Long values ----
  // The bytes of a long value from its definition (inline, one LVAL row or
  // a chain of LVAL rows); a corrupt definition or chain raises EJetError.
  TBytes ReadLongValue(const TBytes& Definition, bool LittleEndian = true);
  // The same into Bytes (replaced; its storage is reused).
  void ReadLongValueInto(TByteView Definition, bool LittleEndian, TBytes& Bytes);
  // True for an inline definition, with Bytes its value's bytes where they
  // lie after the definition (none when the definition holds none).
  bool InlineLongValue(TByteView Definition, bool LittleEndian, TByteView& Bytes) const;
  // True for a definition whose bytes live in LVAL rows (not inline, not empty).
  bool IsLongValueOutOfRow(const TBytes& Definition, bool LittleEndian = true) const;
  // Flags the LVAL rows of a superseded definition as deleted. A definition
  // whose chain does not read, or leads off the long-value pages, is left
  // alone (its rows stay, unreachable, rather than risk another row).
  void FreeLongValue(const TBytes& Definition, bool LittleEndian = true);
  // A data page tagged as a page of long values.
  static bool IsLongValuePage(const TJetByteBuffer& Page);
  // The LVAL rows FreeLongValue would flag, in chain order; false (and no
  // rows) when there are none or the chain is damaged or leaves the
  // long-value pages.
  bool LongValueRowsToFree(const TBytes& Definition, bool LittleEndian,
                           std::vector<TJetRowId>& Rows);
  std::unique_ptr<TJetValue> ReadMemoValue(const TBytes& Definition, bool LittleEndian = true);
  // The text of a memo into Text (replaced).
  void ReadMemoText(TByteView Definition, bool LittleEndian, AnsiString& Text);
  std::unique_ptr<TJetValue> ReadOleValue(const TBytes& Definition, bool LittleEndian = true);
  // Stores a long value and returns the definition for the row: inline when
  // RoomLeft (the room left in the row being built) takes it, else in one
  // LVAL row or a chain of them.
  TBytes WriteLongValue(const TBytes& Bytes, int32_t RoomLeft, bool LittleEndian = true);
  TBytes WriteMemoValue(const TJetValue& Value, int32_t RoomLeft, bool LittleEndian = true);
  TBytes WriteOleValue(const TJetValue& Value, int32_t RoomLeft, bool LittleEndian = true);
  // The bytes of a binary value: a blob, an array of bytes or the bytes of
  // an 8-bit string; anything else (a number, a UTF-16 text, a date) is no
  // binary data and raises EVariantTypeCastError "Invalid variant type cast",
  // as other columns refuse a value of a kind they cannot take.
  static TBytes ValueToBytes(const TJetValue& Value);

  // ---- Fields ----
  TJetTable* Table = nullptr;
  // The table's database (long values are read through its page channel).
  TJetDatabase* Database = nullptr;
  TJetFormat* Format = nullptr;
  TJetByteBuffer* DefinitionBuffer = nullptr;
  std::string Name;
  int32_t DescriptorOffset = 0;
  int32_t Index = 0;
  int32_t DisplayIndex = 0;
  int32_t ColumnNumber = 0;
  int32_t Length = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
  int32_t VarLenIndex = 0;
  int32_t FixedOffset = 0;
  uint8_t TypeCode = 0;
  uint8_t StoredTypeCode = 0;  // the type byte of the descriptor
  uint8_t Flags = 0;
  uint8_t ExtFlags = 0;
  std::unique_ptr<TJetDataType> DataType;
  bool IsVariableLength = false;
  bool IsAutoNumber = false;
  bool IsCalculated = false;
  bool Flags02 = false;
  bool Required = false;
  bool AllowZeroLength = true;
  Variant DefaultValue = Variant::Null();
  Variant Expression = Variant::Null();
  std::vector<std::string> Dependencies;
  // The parsed DefaultValue and Expression properties (made on first use).
  std::unique_ptr<TJetExpression> DefaultExpression;
  std::unique_ptr<TJetExpression> CalcExpression;
  TJetSortOrder SortOrder;
  TJetSortOrderType SortOrderType = joGeneral97;
  int32_t CodePage = 0;
  // The code page the index keys of a Jet3 text column are built in, and
  // its encoding: the page the column's descriptor names, where the system
  // converts it, else the page of the file's header. A header naming
  // another page than its columns changes how text reads, not the keys the
  // file's index entries hold.
  int32_t KeyCodePage = 0;
  Encoding* KeyEncoding = nullptr;
  bool IsCompressedUnicode = false;
  bool IsHyperlink = false;
  std::unique_ptr<TJetUsageMap> LvOwnedPages;
  std::unique_ptr<TJetUsageMap> LvFreeSpacePages;
  std::unique_ptr<TJetPageHolder> LvPage;
  std::unique_ptr<TJetPageHolder> LvNextPage;
  int32_t ComplexId = 0;

 private:
  // WriteValue by the column's type, without naming the column in a failure.
  TBytes WriteTypedValue(const TJetValue& Value, int32_t RoomLeft, bool LittleEndian);
  TJetColumn() = default;
  // The last text KeyTextIn converted, with the pages it read in and its
  // result: a row write keys the same text once for every index holding
  // the column, and each conversion goes through the system converter.
  struct TKeyTextMemo {
    bool Valid = false;
    int32_t Page = 0;
    const Encoding* KeyEncoding = nullptr;
    int32_t TextPage = 0;
    const Encoding* TextEncoding = nullptr;
    WideString Text;
    WideString Keyed;
  };
  mutable TKeyTextMemo KeyTextMemo_;
  const TJetFormat& Fmt() const;
  // A page of the column's long values with room for a row of Size bytes
  // (at most a whole LVAL row), held in Holder.
  TJetByteBuffer& SelectLongValuePage(TJetPageHolder& Holder, int32_t Size);
  TJetByteBuffer& NewLongValuePage(TJetPageHolder& Holder);
  // Calls OnRow with each LVAL row of an out-of-row definition and the value
  // bytes it holds, in order, through the column's page buffer; returns the
  // value's length. An inline definition visits nothing (Inline tells it).
  // A damaged definition or chain raises EJetError.
  using TLongValueRowVisit = std::function<void(const TJetRowId&, const uint8_t*, uint32_t)>;
  uint32_t WalkLongValue(TByteView Definition, bool LittleEndian, const TLongValueRowVisit& OnRow,
                         bool* Inline = nullptr);
  std::unique_ptr<TJetByteBuffer> LvBuffer_;
  // The bytes of the last memo read as text, kept so that its storage is
  // reused from row to row.
  TBytes MemoBytes_;
};

}  // namespace ax
