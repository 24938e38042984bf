// The engine's value cell (an Access type code, a variant and a comparison
// operator), named lists of such cells (rows, search keys, catalog lookups)
// and ordered lists of column descriptors.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CRTypes.h"
#include "expression/JetExpressionRowSource.h"
#include "jet/JetConsts.h"
#include "jet/JetDataType.h"
#include "memdata/MemData.h"
#include "rtl/Classes.h"
#include "rtl/Currency.h"
#include "rtl/SysUtils.h"
#include "rtl/Variant.h"

namespace ax {

// The refusal of a text given for a date column that names no date and
// time: "'...' is not a valid date and time", the text as a message names
// it (NulEscaped: a NUL shows escaped).
EConvertError NoDateAndTime(const std::string& Text);

class TJetColumn;
class TJetDataType;
class TJetFormat;

// One cell: the Access type code (0 = null), the value and, for a search
// condition, how a row value must relate to it.
class TJetValue : public TObject {
  AX_CLASS(TJetValue, TObject)
 public:
  TJetValue() : Value(Variant::Null()) {}
  explicit TJetValue(uint8_t ADataType, const Variant& AValue = Variant::Null(),
                     uint8_t AOperator = ntEqual)
      : DataType(ADataType), Value(AValue), Operator(AOperator) {}

  bool IsNull() const noexcept { return DataType == 0 || Value.IsEmpty() || Value.IsNull(); }
  // Whether the value is bytes: a byte array, or an object other than a
  // time stamp (the engine's blob).
  bool HoldsBytes() const noexcept;
  // The text of the mark a cell of an update holds to keep the column's
  // stored value (of an add: to have the column's auto number made).
  static constexpr std::string_view KeepValueText = "<KEEP_VALUE>";
  // Whether Text is that mark, compared as its fixed bytes (the writes of
  // many rows ask it of every column they keep).
  static bool IsKeepValueText(const std::string& Text) noexcept {
    return Text.size() == KeepValueText.size() &&
           std::memcmp(Text.data(), KeepValueText.data(), KeepValueText.size()) == 0;
  }
  // A cell of an added row that the caller left out (unassigned, unlike an
  // explicit Null): only such a column takes its default value.
  bool IsLeftOut() const noexcept { return Value.IsEmpty(); }
  static std::unique_ptr<TJetValue> LeftOut() { return std::make_unique<TJetValue>(0, Variant()); }
  // Stores V and derives DataType from its kind; raises "Unknown variant
  // type" for a kind without an Access type (Value already holds V then).
  void SetValue(const Variant& V);

  std::string GetAsString() const;
  // The value as a decimal text: a floating value as its shortest text (the
  // number that was written, 0.1, not the binary neighbour the double holds),
  // any other value as GetAsString.
  std::string GetAsDecimalText() const;
  uint8_t GetAsByte() const;
  int16_t GetAsSmallInt() const;
  int32_t GetAsInteger() const;
  int64_t GetAsInt64() const;
  bool GetAsBoolean() const;
  // A text as a Yes/No value: the words Yes and No (as the column's values
  // are shown) besides True, False and numbers, blanks around them aside.
  static bool TextAsBoolean(const std::string& Text);
  float GetAsSingle() const;
  double GetAsDouble() const;
  Currency GetAsCurrency() const;
  // Text values are read with the format's date and time settings.
  double GetAsDateTime(const TJetFormat* Format) const;
  // The bytes of an OLE Object value; empty for any other type.
  TBytes GetAsBytes() const;

  // -1, 0 or 1; -2 when the two cannot be ordered (one null, two binary values).
  static int32_t Compare(const TJetValue& A, const TJetValue& B, const TJetDataType& ColumnType,
                         TJetColumnMatcher Matcher);
  // Compare as a search condition on Column sees it, in the order of the
  // column's index keys: numbers in the column's own type, a text searched in
  // a Date/Time column read in the format's form, and text by the column's
  // collation (except under jmCASE_INSENSITIVE, which compares the texts
  // ignoring ASCII case).
  static int32_t CompareInColumn(const TJetValue& A, const TJetValue& B, const TJetColumn& Column,
                                 TJetColumnMatcher Matcher);

  uint8_t DataType = 0;
  Variant Value;
  uint8_t Operator = ntEqual;
};

// Receives one column value in its own type. The column codec decodes a
// stored value once and hands it to a sink: into a TJetValue cell (the
// Variant form that keys, conditions and writes work on) or straight to a
// consumer that needs no Variant (the SQL engine reading a row).
class TJetValueSink {
 public:
  virtual ~TJetValueSink() = default;
  virtual void PutNull() = 0;
  virtual void PutBoolean(bool V) = 0;
  virtual void PutByte(uint8_t V) = 0;
  virtual void PutSmallInt(int16_t V) = 0;
  // A Long Integer, or the key of a complex column's rows (Type jdtComplex).
  virtual void PutLong(uint8_t Type, int32_t V) = 0;
  virtual void PutBigInt(int64_t V) = 0;
  virtual void PutSingle(float V) = 0;
  virtual void PutDouble(double V) = 0;
  virtual void PutCurrency(Currency V) = 0;
  virtual void PutDateTime(double V) = 0;
  // Text (jdtText) or a memo (jdtMemo) in UTF-8, decoded into TextBuffer();
  // the sink may take its contents.
  virtual void PutText(uint8_t Type, std::string& Text) = 0;
  // A Decimal as stored: the 128-bit magnitude (High * 2^64 + Low), its
  // sign and the column's scale, not checked. A sink that takes the value in
  // this form returns true; one that returns false (the default) gets it
  // next through PutOther as a packed decimal.
  virtual bool PutDecimal(bool Negative, uint64_t High, uint64_t Low, int32_t Scale) {
    (void)Negative, (void)High, (void)Low, (void)Scale;
    return false;
  }
  // Any other type, in its Variant form.
  virtual void PutOther(uint8_t Type, Variant&& V) = 0;
  // Where the codec decodes a text; a sink keeps it from value to value so
  // that its storage is reused.
  virtual std::string& TextBuffer() = 0;
};

// The sink that stores the value into a TJetValue cell.
class TJetCellSink final : public TJetValueSink {
 public:
  explicit TJetCellSink(TJetValue& AOut) : Out(AOut) {}
  void PutNull() override { Put(jdtNull, Variant::Null()); }
  void PutBoolean(bool V) override { Put(jdtBoolean, Variant(V)); }
  void PutByte(uint8_t V) override { Put(jdtByte, Variant(V)); }
  void PutSmallInt(int16_t V) override { Put(jdtInteger, Variant(V)); }
  void PutLong(uint8_t Type, int32_t V) override { Put(Type, Variant(V)); }
  void PutBigInt(int64_t V) override { Put(jdtBigInt, Variant(V)); }
  void PutSingle(float V) override { Put(jdtSingle, Variant(V)); }
  void PutDouble(double V) override { Put(jdtDouble, Variant(V)); }
  void PutCurrency(Currency V) override { Put(jdtCurrency, Variant(V)); }
  void PutDateTime(double V) override { Put(jdtDateTime, Variant::FromDate(V)); }
  void PutText(uint8_t Type, std::string& Text) override { Put(Type, Variant(std::move(Text))); }
  void PutOther(uint8_t Type, Variant&& V) override { Put(Type, std::move(V)); }
  std::string& TextBuffer() override { return Text_; }

 private:
  void Put(uint8_t Type, Variant&& V) {
    Out.DataType = Type;
    Out.Value = std::move(V);
  }
  TJetValue& Out;
  std::string Text_;
};

// The sink of a value read only to be checked: whether it is null, and
// whether its text is empty. A text is decoded into a buffer the sink keeps
// from value to value and taken no further; any other value is kept as a
// cell would hold it, and answers as that cell does.
class TJetCheckedValueSink final : public TJetValueSink {
 public:
  // Before a read: no value (a column that reads none stays so).
  void Reset() {
    TextType_ = -1;
    Cell_.DataType = jdtNull;
    Cell_.Value = Variant::Null();
  }
  bool IsNull() const { return TextType_ >= 0 ? TextType_ == jdtNull : Cell_.IsNull(); }
  bool IsEmptyText() const { return TextType_ >= 0 ? TextEmpty_ : Cell_.GetAsString().empty(); }
  void PutNull() override { Other().PutNull(); }
  void PutBoolean(bool V) override { Other().PutBoolean(V); }
  void PutByte(uint8_t V) override { Other().PutByte(V); }
  void PutSmallInt(int16_t V) override { Other().PutSmallInt(V); }
  void PutLong(uint8_t Type, int32_t V) override { Other().PutLong(Type, V); }
  void PutBigInt(int64_t V) override { Other().PutBigInt(V); }
  void PutSingle(float V) override { Other().PutSingle(V); }
  void PutDouble(double V) override { Other().PutDouble(V); }
  void PutCurrency(Currency V) override { Other().PutCurrency(V); }
  void PutDateTime(double V) override { Other().PutDateTime(V); }
  void PutText(uint8_t Type, std::string& Text) override {
    TextType_ = Type;
    TextEmpty_ = Text.empty();
    // The buffer is kept for the next text unless it holds far more room
    // than this one needed (a long memo read once).
    if (HoldsSpareRoom(Text_.capacity(), Text_.size())) std::string().swap(Text_);
  }
  void PutOther(uint8_t Type, Variant&& V) override { Other().PutOther(Type, std::move(V)); }
  std::string& TextBuffer() override { return Text_; }

 private:
  // A sink onto Cell_, made for each such value.
  TJetCellSink Other() {
    TextType_ = -1;
    return TJetCellSink(Cell_);
  }
  TJetValue Cell_;
  // The type of the text read last (-1: the value read is in Cell_), and
  // whether it was empty.
  int32_t TextType_ = -1;
  bool TextEmpty_ = false;
  std::string Text_;
};

// An ordered list of named values. Names are looked up ignoring ASCII case;
// the first entry of a name wins. Expressions of the table read a row's
// values through it.
class TJetColumnSet : public TObject, public TJetExpressionRowSource {
  AX_CLASS(TJetColumnSet, TObject)
 public:
  explicit TJetColumnSet(bool ANotOwner = false) : NotOwner(ANotOwner) {}
  TJetColumnSet(bool ANotOwner, int32_t Count);
  ~TJetColumnSet() override;
  TJetColumnSet(const TJetColumnSet&) = delete;
  TJetColumnSet& operator=(const TJetColumnSet&) = delete;

  static std::unique_ptr<TJetColumnSet> CreateFilled(bool ANotOwner, int32_t Count) {
    return std::make_unique<TJetColumnSet>(ANotOwner, Count);
  }
  static std::unique_ptr<TJetColumnSet> CreateSized(int32_t Count) {
    return CreateFilled(false, Count);
  }

  int32_t GetCount() const noexcept { return static_cast<int32_t>(Entries.size()); }
  const std::string& GetName(int32_t Index) const;
  void SetName(int32_t Index, const std::string& Name);
  // Never nullptr: a missing value is made (null) and stored.
  TJetValue* GetValue(int32_t Index) {
    CheckIndex(Index);
    TEntry& E = Entries[size_t(Index)];
    return E.Value ? E.Value.get() : MakeValue(E);
  }
  // Stores Value (the set takes it over); the previous value is freed unless
  // it is the same object.
  void SetValue(int32_t Index, TJetValue* Value);
  void SetValue(int32_t Index, std::unique_ptr<TJetValue> Value) { SetValue(Index, Value.release()); }
  int32_t AddName(const std::string& Name);
  int32_t AddValue(const std::string& Name, TJetValue* Value);
  int32_t AddValue(const std::string& Name, std::unique_ptr<TJetValue> Value) {
    return AddValue(Name, Value.release());
  }
  int32_t AddInteger(const std::string& Name, int32_t Value);
  int32_t AddText(const std::string& Name, const std::string& Text);
  int32_t IndexOfName(const std::string& Name) const;
  bool Contains(const std::string& Name) const { return IndexOfName(Name) >= 0; }
  // The value of the first entry of that name (made when missing), or
  // nullptr when no entry has the name.
  TJetValue* FindValue(const std::string& Name);
  // Stores Value at the first entry of that name; nothing when there is none
  // (Value then stays with the caller).
  bool SetValueByName(const std::string& Name, TJetValue* Value);

  std::string GetString(const std::string& Name);
  int32_t GetInteger(const std::string& Name);
  int64_t GetInt64(const std::string& Name);
  uint8_t GetByte(const std::string& Name);
  TBytes GetBytes(const std::string& Name);

  // Each entry's value without making one (nullptr when it has none).
  TJetValue* PeekValue(int32_t Index) const {
    CheckIndex(Index);
    return Entries[size_t(Index)].Value.get();
  }

  // The value of the first entry of that name; Null when there is none or
  // it holds no value.
  Variant GetExpressionValue(const std::string& Name) override;

  struct TEntry {
    std::string Name;
    std::unique_ptr<TJetValue> Value;
  };
  std::vector<TEntry> Entries;
  // A set that does not own its values lets go of them, unfreed, when it is
  // destroyed; values it replaces are freed either way.
  bool NotOwner = false;

 private:
  void CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= GetCount()) ListError("List index (%lld) out of bounds", Index);
  }
  static TJetValue* MakeValue(TEntry& E);
};

enum TJetColumnSortType : uint8_t {
  csColumnNumber, csVarLenTableIndex, csDisplayIndex, csCalcFields
};

// An ordered list of column descriptors, sortable once.
class TJetColumns : public TObject {
  AX_CLASS(TJetColumns, TObject)
 public:
  explicit TJetColumns(bool AOwnsColumns = false);
  ~TJetColumns() override;
  TJetColumns(const TJetColumns&) = delete;
  TJetColumns& operator=(const TJetColumns&) = delete;

  int32_t GetCount() const noexcept { return static_cast<int32_t>(Items.size()); }
  TJetColumn* GetItem(int32_t Index) const {
    if (Index < 0 || Index >= GetCount()) ListError("List index (%lld) out of bounds", Index);
    return Items[size_t(Index)];
  }
  TJetColumn* operator[](int32_t Index) const { return GetItem(Index); }
  // A list that owns its columns takes Column over.
  void Add(TJetColumn* Column);
  // Adds Column and owns it, whatever OwnsColumns says.
  TJetColumn* AddOwned(std::unique_ptr<TJetColumn> Column);
  // Takes Column out of the list (and out of its ownership) without freeing it.
  void Remove(TJetColumn* Column);
  TJetColumn* FindByNumber(int32_t ColumnNumber) const;
  TJetColumn* FindByName(const std::string& Name) const;
  TJetColumn* FindByType(uint8_t TypeCode) const;
  // Sorts once; later calls do nothing.
  void Sort(TJetColumnSortType SortType);

  std::vector<TJetColumn*> Items;
  bool OwnsColumns = false;
  bool Sorted = false;

 private:
  // The columns of an owning list, in no particular order.
  std::vector<std::unique_ptr<TJetColumn>> Owned_;
};

// Byte-order reversal of 16-, 32- and 64-bit values.
inline int16_t SwapInt16(int16_t V) noexcept {
  return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(V)));
}
inline uint16_t SwapWord(uint16_t V) noexcept { return __builtin_bswap16(V); }
inline int32_t SwapInt32(int32_t V) noexcept {
  return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(V)));
}
inline uint32_t SwapLongWord(uint32_t V) noexcept { return __builtin_bswap32(V); }
inline int64_t SwapInt64(int64_t V) noexcept {
  return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(V)));
}

}  // namespace ax
