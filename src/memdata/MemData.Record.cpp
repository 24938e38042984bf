// TData: the record layout and the stored and external forms of field values.
#include <cmath>
#include <cstring>

#include "core/CRDataUtils.h"
#include "core/CRFunctions.Text.h"
#include "core/CRMemory.h"
#include "memdata/MemData.h"
#include "memdata/MemData.Buffer.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

using memdata_detail::At;
using memdata_detail::Load;
using memdata_detail::Store;
using memdata_detail::ClearShortBlob;
using memdata_detail::ShortBlobBuf;

// Type codes whose length is capped by Field.Length, or by 38 for GUID text, on both read and
// write; the range test relies on the codes from tcAnsiStr to tcWideStrRef being contiguous.
bool IsTextOrBinary(uint16_t T) noexcept {
  return (T >= tcAnsiStr && T <= tcWideStrRef) || T == tcBinFixed || T == tcBinVar ||
         T == tcBinVarRef || T == tcGuidStr;
}

// Copies text to Dest, a lone line feed becoming carriage return and line
// feed; at most Limit characters out, then a zero. Returns the length.
template <class C>
int32_t AddCRConvert(const C* Src, int32_t SrcLen, C* Dest, int32_t Limit) {
  int32_t I = 0, O = 0;
  while (I < SrcLen && O < Limit) {
    const C Ch = Src[I];
    // An existing CR LF pair is copied as it is, so line ends that are already converted are not
    // doubled.
    if (Ch == C('\r') && I + 1 < SrcLen && Src[I + 1] == C('\n')) {
      Dest[O++] = C('\r');
      if (O >= Limit) break;  // the zero takes the line feed's place
      Dest[O++] = C('\n');
      I += 2;
    } else if (Ch == 0) {
      break;
    } else if (Ch == C('\n')) {
      Dest[O++] = C('\r');
      if (O >= Limit) break;
      Dest[O++] = C('\n');
      ++I;
    } else {
      Dest[O++] = Ch;
      ++I;
    }
  }
  Dest[O] = 0;
  return O;
}

// Characters a string-heap text buffer can hold (its capacity less the zero).
int32_t HeapTextCapacity(const void* Buf, int32_t CharSize) noexcept {
  // For example, a 10-byte buffer holding 2-byte characters gives 10 / 2 - 1 = 4; a buffer smaller
  // than one character would give -1, which is clamped to 0.
  const int32_t Cap = TStringHeap::BufSize(Buf) / CharSize - 1;
  return Cap < 0 ? 0 : Cap;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

void TData::CalcRecordLayout() {
  // Each call gives the layout a new version number. Stored fields get consecutive offsets from 0,
  // so the record reads as data bytes, then null flags, then padding.
  ++FieldsVersion_;
  DataSize = 0;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (!IsStoredField(*F)) continue;
    F->Offset = DataSize;
    int32_t Extra = 0;
    // A wide string must start on an even offset. For example, after a 5-byte field at offset 0,
    // DataSize is 5, so the wide field moves to offset 6 and the skipped byte is counted in
    // DataSize.
    if (F->DataType == tcWideStr && (F->Offset & 1)) {
      Extra = 1;
      F->Offset++;
    }
    // With a length word, the 2-byte length sits at Offset and the value follows it, so Field.Size
    // includes those 2 bytes.
    F->DataOffset = F->HasValueLen ? F->Offset + 2 : F->Offset;
    DataSize += F->Size + Extra;
  }
  // The null flags follow DataSize; NullFlagOffset gives each field the byte at DataSize + FieldNo
  // - 1. The total is rounded up to an even size.
  RecordSize = GetNullFlagsSize() + DataSize;
  if (RecordSize & 1) RecordSize++;
}

// Calculated fields live after RecordSize, in the part of a buffer such as the sort buffers, which
// are RecordSize + CalcRecordSize long. They are numbered 1, 2, ... in ActualFieldNo, and that
// number picks their flag byte after CalcDataSize.
void TData::CalcCalcFieldsLayout() {
  CalcDataSize = 0;
  int32_t N = 0;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (F->FieldDescKind != fdkCalculated) continue;
    // For example, with RecordSize 20, calculated fields of sizes 4 and 8 get offsets 20 and 24,
    // and CalcDataSize ends at 12.
    F->Offset = RecordSize + CalcDataSize;
    int32_t Extra = 0;
    if (F->DataType == tcWideStr && (F->Offset & 1)) {
      Extra = 1;
      F->Offset++;
    }
    F->DataOffset = F->HasValueLen ? F->Offset + 2 : F->Offset;
    CalcDataSize += F->Size + Extra;
    F->ActualFieldNo = ++N;
  }
  CalcRecordSize = N * GetNullFlagSize() + CalcDataSize;
  // With no calculated fields, CalcRecordSize stays 0 and is not padded.
  if (CalcRecordSize > 0 && (CalcRecordSize & 1)) CalcRecordSize++;
}

int32_t TData::NullFlagOffset(const TFieldDesc& Field) const {
  if (Field.FieldDescKind == fdkCalculated) {
    // A calculated field's flag lies after all calculated data, at RecordSize + CalcDataSize +
    // ActualFieldNo - 1.
    if (Field.ActualFieldNo < 1) throw EMemDataError("Invalid calculated field number");
    return RecordSize + CalcDataSize + Field.ActualFieldNo - 1;
  }
  // A field number outside 1..Count throws, so no flag byte is ever addressed outside the record.
  if (Field.FieldNo < 1 || Field.FieldNo > FieldDescs->Count())
    throw EMemDataError(Format("Invalid field number %d", {int32_t(Field.FieldNo)}));
  return DataSize + Field.FieldNo - 1;
}

void TData::AllocRecBuf(void*& RecBuf) const {
  // At least one byte is allocated, even for an empty layout.
  RecBuf = Marshal::AllocMemory(size_t(RecordSize > 0 ? RecordSize : 1));
}

void TData::FreeRecBuf(void* RecBuf) const { Marshal::FreeMemory(RecBuf); }

void TData::InitRecord(void* RecBuf) {
  // Only layouts with complex fields are zeroed, so their pointer and object slots start empty;
  // otherwise the data bytes are left as allocated. Every stored field then starts null, with its
  // flag set to 1.
  if (HasComplexFields) std::memset(RecBuf, 0, size_t(RecordSize));
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* F = FieldDescs->GetItems(I);
    if (IsStoredField(*F)) *At(RecBuf, NullFlagOffset(*F)) = 1;
  }
}

// ---------------------------------------------------------------------------
// Values in place

uint8_t* TData::GetFieldValueAddr(void* RecBuf, const TFieldDesc& Field,
                                  uint16_t*& LenWord) const {
  // LenWord is null for a field without a length word, so callers must test it before writing.
  LenWord = Field.HasValueLen ? reinterpret_cast<uint16_t*>(At(RecBuf, Field.Offset)) : nullptr;
  return At(RecBuf, Field.DataOffset);
}

const void* TData::GetFieldValue(const void* RecBuf, const TFieldDesc& Field, uint16_t& Len,
                                 bool& IsBlank, bool& NoFree) {
  // A child field has no slot of its own; its value comes from the parent's object, and when
  // NoFree is false the caller must free it.
  if (Field.HasParent) {
    void* V = nullptr;
    ReadChildValue(Field, RecBuf, V, Len, IsBlank, NoFree);
    return V;
  }
  IsBlank = IsFieldNull(Field, RecBuf);
  // The pointer returned is into RecBuf itself, so NoFree is true. Len is 0 for fields without a
  // length word.
  Len = Field.HasValueLen ? Load<uint16_t>(At(RecBuf, Field.Offset)) : 0;
  NoFree = true;
  return At(RecBuf, Field.DataOffset);
}

const void* TData::MapStoredValue(const TFieldDesc&, const void* Value, uint16_t&, uint16_t&,
                                  bool, bool, bool& NoFree) {
  // This base mapping returns the stored value unchanged, with nothing for the caller to free.
  NoFree = true;
  return Value;
}

// ---------------------------------------------------------------------------
// Null flags

bool TData::IsFieldNull(const TFieldDesc& Field, const void* RecBuf) {
  // Only a flag byte of exactly 1 means null.
  if (Field.HasParent) return IsChildNull(Field, RecBuf);
  if (*At(RecBuf, NullFlagOffset(Field)) != 1) return false;
  if (Field.IsBlob) {
    const void* Data = nullptr;
    int32_t Bytes = 0;
    // A blob slot holds either a short value in place or a reference to a shared object; either
    // form with content overrides the flag.
    const bool Short = ShortBlobData(At(RecBuf, Field.DataOffset), Data, Bytes);
    TSharedObject* Obj = Short ? nullptr : GetObjectFromBuf(At(RecBuf, Field.DataOffset));
    if (Short ? Bytes != 0 : (Obj && Obj->Is<TBlob>() && static_cast<TBlob*>(Obj)->GetSize() != 0)) {
      // Content written through the blob itself makes the field non-null.
      SetFieldNull(Field, const_cast<void*>(RecBuf), false);
      return false;
    }
  }
  return true;
}

void TData::SetFieldNull(const TFieldDesc& Field, void* RecBuf, bool Value) {
  // For a child field, the null state lives in the parent's object, set by writing a null value
  // there.
  if (Field.HasParent) {
    WriteChildValue(Field, RecBuf, nullptr, 0);
    return;
  }
  *At(RecBuf, NullFlagOffset(Field)) = Value ? 1 : 0;
  // Emptying the blob along with the flag keeps IsFieldNull from turning the field back to
  // non-null on its next read.
  if (Value && Field.IsBlob) {
    void* Slot = At(RecBuf, Field.DataOffset);
    const void* Data = nullptr;
    int32_t Bytes = 0;
    if (ShortBlobData(Slot, Data, Bytes)) {
      // The short value is emptied where it lies, for every buffer that
      // refers to it, as its blob would be.
      ClearShortBlob(ShortBlobBuf(Load<void*>(Slot)));
      return;
    }
    TSharedObject* Obj = GetObjectFromBuf(Slot);
    if (Obj && Obj->Is<TBlob>()) static_cast<TBlob*>(Obj)->Clear();
  }
}

// ---------------------------------------------------------------------------
// Reading

void TData::ReadField(const TFieldDesc& Field, const void* RecBuf, void* Dest, uint16_t& DestLen,
                      bool NeedConvert, bool& IsBlank) {
  // With Dest null, only IsBlank is reported.
  DestLen = 0;
  IsBlank = IsFieldNull(Field, RecBuf);
  if (!Dest) return;
  const uint16_t DT = Field.DataType;
  // A blank field returns here, except for complex fields other than the heap references and
  // variant boxes; those still have their slot copied, so the caller receives the reference they
  // hold.
  if (IsBlank && !(Field.IsComplex && DT != tcAnsiStrRef && DT != tcWideStrRef &&
                   DT != tcBinVarRef && DT != tcVariantBox))
    return;
  if (Field.HasParent) {
    void* Value = nullptr;
    uint16_t Len = 0;
    bool ChildBlank = true, NoFree = true;
    // A child value may be a buffer that the caller owns. It is freed after conversion, on the
    // throwing path as well.
    ReadChildValue(Field, RecBuf, Value, Len, ChildBlank, NoFree);
    if (Value) {
      try {
        StorageToExternal(Field, Value, Len, Dest, NeedConvert);
      } catch (...) {
        if (!NoFree) Marshal::FreeMemory(Value);
        throw;
      }
      if (!NoFree) Marshal::FreeMemory(Value);
      DestLen = Len;
    }
  } else {
    // The length word is only a starting point; StorageToExternal may clamp it or change it during
    // line-end conversion.
    if (Field.HasValueLen) DestLen = Load<uint16_t>(At(RecBuf, Field.Offset));
    StorageToExternal(Field, At(RecBuf, Field.DataOffset), DestLen, Dest, NeedConvert);
  }
  if (IsBlank || DestLen == 0) return;
  switch (Field.GetMapDataType()) {
    case tcAnsiStr:
    case tcAnsiStrRef:
      // Fixed-length and variable-length fields each have their own trim option.
      if (Field.Fixed ? TrimFixedStrings : TrimVarStrings)
        DestLen = uint16_t(RightTrimBuffer(static_cast<char*>(Dest), DestLen));
      break;
    case tcWideStr:
    case tcWideStrRef:
      if (Field.Fixed ? TrimFixedStrings : TrimVarStrings)
        DestLen = uint16_t(RightTrimWideBuffer(static_cast<char16_t*>(Dest), DestLen));
      break;
    case tcBinFixed: {
      const int32_t MapLen = Field.GetMapLength();
      // A fixed binary value shorter than its mapped length is padded with zeros. For example,
      // MapLen 16 and DestLen 10 clear bytes 10 to 15.
      if (MapLen > DestLen) std::memset(At(Dest, DestLen), 0, size_t(MapLen - DestLen));
      break;
    }
    default:
      break;
  }
}

void TData::StorageToExternal(const TFieldDesc& Field, const void* StoredValue, uint16_t& Len,
                              void* Dest, bool) {
  const uint16_t DT = Field.DataType;
  // The length word is record data: never let it lead past the value.
  if (IsTextOrBinary(DT)) {
    if (DT == tcAnsiStrRef || DT == tcWideStrRef || DT == tcBinVarRef) {
      // Heap-reference slots hold a pointer to a string-heap buffer, and Len is limited to what
      // that buffer can hold.
      const void* Buf = Load<void*>(StoredValue);
      int32_t Cap = 0;
      if (Buf)
        Cap = DT == tcBinVarRef ? TStringHeap::BufSize(Buf)
                                : HeapTextCapacity(Buf, DT == tcWideStrRef ? 2 : 1);
      if (Len > Cap) Len = uint16_t(Cap);
    } else if (DT == tcGuidStr) {
      // GUID text is never longer than 38 characters.
      if (Len > 38) Len = 38;
    } else if (Len > Field.Length) {
      Len = Field.Length;
    }
  }
  switch (DT) {
    case tcAnsiStr:
    case tcAnsiStrRef:
    case tcGuidStr: {
      // For tcAnsiStrRef the slot holds a pointer to the text; for the other two types it holds
      // the characters themselves.
      const char* Src = DT == tcAnsiStrRef ? Load<const char*>(StoredValue)
                                           : static_cast<const char*>(StoredValue);
      char* D = static_cast<char*>(Dest);
      // A reference slot with no buffer reads as an empty string.
      if (!Src) {
        Len = 0;
        D[0] = 0;
      } else if (DT != tcGuidStr && NeedConvertEOL()) {
        Len = uint16_t(AddCRConvert(Src, Len, D, Field.Length));
      } else {
        // Dest receives Len bytes plus a terminating zero.
        std::memcpy(D, Src, Len);
        D[Len] = 0;
      }
      break;
    }
    case tcWideStr:
    case tcWideStrRef: {
      const char16_t* Src = DT == tcWideStrRef ? Load<const char16_t*>(StoredValue)
                                               : static_cast<const char16_t*>(StoredValue);
      char16_t* D = static_cast<char16_t*>(Dest);
      if (!Src) {
        Len = 0;
        D[0] = 0;
      } else if (NeedConvertEOL()) {
        Len = uint16_t(AddCRConvert(Src, Len, D, Field.Length));
      } else {
        // Wide text takes 2 bytes per character, followed by a 2-byte zero.
        std::memcpy(D, Src, size_t(Len) * 2);
        D[Len] = 0;
      }
      break;
    }
    case tcUInt32:
      // The external form of a 4-byte unsigned value is 8 bytes wide.
      Store<uint64_t>(Dest, Load<uint32_t>(StoredValue));
      break;
    case tcReal32:
      // The stored 4-byte float is widened to an 8-byte double externally.
      Store<double>(Dest, double(Load<float>(StoredValue)));
      break;
    case tcBcdFmt:
      // A BCD value is copied as 34 raw bytes, with no conversion.
      CopyBuffer(StoredValue, Dest, 34);
      break;
    case tcDate:
      // Date and time values are stored as TDateTime and converted to the requested external
      // format.
      StoredDateTimeToExternal(StoredValue, Dest, Field.HasParent, dfDate);
      break;
    case tcTimeOfDay:
      StoredDateTimeToExternal(StoredValue, Dest, Field.HasParent, dfTime);
      break;
    case tcDateTimeVal:
      StoredDateTimeToExternal(StoredValue, Dest, Field.HasParent, dfMSecs);
      break;
    case tcBinFixed:
      // Only Len bytes are copied; ReadField pads the rest with zeros up to the mapped length.
      std::memcpy(Dest, StoredValue, Len);
      break;
    case tcBinVar:
    case tcBinVarRef: {
      const void* Src = DT == tcBinVarRef ? Load<const void*>(StoredValue) : StoredValue;
      if (!Src) Len = 0;
      // The external form of variable binary is a 2-byte length followed by the bytes, so Len 5
      // writes 7 bytes in all.
      Store<uint16_t>(Dest, Len);
      if (Len) std::memcpy(At(Dest, 2), Src, Len);
      break;
    }
    case tcVariantBox: {
      TSharedObject* Obj = GetObjectFromBuf(StoredValue);
      auto* V = static_cast<Variant*>(Dest);
      // A missing slot object, or an object of another kind, reads as a Null variant.
      if (Obj && Obj->Is<TVariantObject>())
        *V = static_cast<TVariantObject*>(Obj)->Value;
      else
        *V = Variant::Null();
      break;
    }
    default: {
      // A slot with a length word keeps its value in the bytes after it.
      const int32_t N = Field.IsBlob ? 8 : Field.Size - (Field.HasValueLen ? 2 : 0);
      if (N > 0) std::memcpy(Dest, StoredValue, size_t(N));
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

double TData::RoundToScale(double X, int32_t Scale) noexcept {
  // The value is rounded half away from zero to Scale decimals. For example, X -1.25 with Scale 1
  // gives Y -12.5, then -13, so the result is -1.3.
  if (Scale <= 0) return X;
  uint64_t Bits;
  std::memcpy(&Bits, &X, 8);
  const int32_t Exp = int32_t((Bits >> 52) & 0x7FF);
  // Zero and subnormal values are returned unchanged. So are values of magnitude 2^50 or more,
  // which include infinities and NaN, since their exponent field 0x7FF gives 1024.
  if (Exp == 0 || Exp - 1023 >= 50) return X;
  const double F = PowerOfTen(uint32_t(Scale));
  double Y = X * F;
  // When the product overflows or is already whole, X is returned unchanged, so values that fit
  // the scale never pick up new rounding error.
  if (!std::isfinite(Y) || Y == std::trunc(Y)) return X;
  Y = (Bits >> 63) ? Y - 0.5 : Y + 0.5;
  return std::trunc(Y) / F;
}

void TData::WriteField(const TFieldDesc& Field, void* RecBuf, const void* Source, uint16_t Len,
                       bool NeedConvert, bool Exact) {
  // A constraint that reads only this field is checked before anything is written, so a failure
  // leaves the record unchanged.
  if (Field.FieldConstraint && !Field.FieldConstraint->UsesOtherFields)
    CheckFieldConstraint(Field, RecBuf, Source, Len, *Field.FieldConstraint);
  // A null Source means null: the flag is set, any blob content is emptied, and the field is
  // marked changed.
  if (!Source) {
    SetFieldNull(Field, RecBuf, true);
    SetFieldChanged(Field, RecBuf, true);
    return;
  }
  if (Field.HasParent) {
    WriteChildValue(Field, RecBuf, Source, Len);
    return;
  }
  // The flag offset is taken before the write, so a bad field number throws before any data
  // changes.
  uint8_t* Flag = At(RecBuf, NullFlagOffset(Field));
  if (Field.HasValueLen) {
    void* LenWord = At(RecBuf, Field.Offset);
    ExternalToStorage(Field, At(RecBuf, Field.DataOffset), LenWord, Source, Len, NeedConvert,
                      Exact);
    // An empty string of either width leaves the field null when either of the two empty-to-null
    // options is on; any other written value clears the flag.
    const uint16_t DT = Field.DataType;
    *Flag = (DT >= tcAnsiStr && DT <= tcWideStrRef && Load<uint16_t>(LenWord) == 0 &&
             (EmptyStrToNull || EmptyWideStrToNull))
                ? 1
                : 0;
  } else {
    ExternalToStorage(Field, At(RecBuf, Field.DataOffset), nullptr, Source, Len, NeedConvert,
                      Exact);
    *Flag = 0;
  }
  SetFieldChanged(Field, RecBuf, true);
}

void TData::ExternalToStorage(const TFieldDesc& Field, void* StoredValue, void* LenWord,
                              const void* Source, uint16_t Len, bool, bool Exact) {
  const uint16_t DT = Field.DataType;
  if (IsTextOrBinary(DT)) {
    // The incoming length is capped the same way as on the read side: 38 characters for GUID text,
    // otherwise Field.Length.
    const uint16_t Limit = DT == tcGuidStr ? uint16_t(38) : Field.Length;
    if (Len > Limit) Len = Limit;
  }
  // Fields without a length word simply skip the length update.
  auto SetLen = [LenWord](uint16_t L) {
    if (LenWord) Store<uint16_t>(LenWord, L);
  };
  // Buffers of a cleared heap are gone already; the slot no longer owns one.
  auto ReleaseOld = [this, StoredValue]() {
    void* Old = Load<void*>(StoredValue);
    if (Old && !StringHeap->Empty) StringHeap->DisposeBuf(Old);
    Store<void*>(StoredValue, nullptr);
  };
  switch (DT) {
    case tcAnsiStr:
    case tcGuidStr:
      // Inline text is stored with a terminating zero after the Len characters.
      std::memcpy(StoredValue, Source, Len);
      static_cast<char*>(StoredValue)[Len] = 0;
      SetLen(Len);
      break;
    case tcAnsiStrRef: {
      // The old heap buffer is released before the new copy is allocated, so each write replaces
      // the reference it owned.
      ReleaseOld();
      Store<void*>(StoredValue, StringHeap->AllocStr(static_cast<const char*>(Source), Len));
      SetLen(Len);
      break;
    }
    case tcWideStr:
      std::memcpy(StoredValue, Source, size_t(Len) * 2);
      Store<char16_t>(At(StoredValue, Len * 2), 0);
      SetLen(Len);
      break;
    case tcWideStrRef: {
      ReleaseOld();
      Store<void*>(StoredValue,
                   StringHeap->AllocWideStr(static_cast<const char16_t*>(Source), Len));
      SetLen(Len);
      break;
    }
    case tcReal32:
      // The 8-byte external double is narrowed to the stored 4-byte float.
      Store<float>(StoredValue, float(Load<double>(Source)));
      break;
    case tcReal64: {
      const double X = Load<double>(Source);
      // Exact stores the double as given; otherwise it is rounded to Field.Scale.
      Store<double>(StoredValue, Exact ? X : RoundToScale(X, Field.Scale));
      break;
    }
    case tcDate:
      ExternalDateTimeToStored(StoredValue, Source, Field.HasParent, dfDate);
      break;
    case tcTimeOfDay:
      ExternalDateTimeToStored(StoredValue, Source, Field.HasParent, dfTime);
      break;
    case tcDateTimeVal:
      ExternalDateTimeToStored(StoredValue, Source, Field.HasParent, dfMSecs);
      break;
    case tcBinFixed:
      std::memcpy(StoredValue, Source, Len);
      SetLen(Len);
      break;
    case tcBinVar:
    case tcBinVarRef: {
      // The source carries its own 2-byte length, which is capped at Field.Length. For example,
      // 300 with Field.Length 255 copies 255 bytes.
      uint16_t L = Source ? Load<uint16_t>(Source) : uint16_t(0);
      if (L > Field.Length) L = Field.Length;
      if (DT == tcBinVarRef) {
        ReleaseOld();
        // An empty value leaves a reference slot holding no buffer at all.
        if (Source && L > 0) {
          void* Buf = StringHeap->AllocBuf(L);
          std::memcpy(Buf, At(Source, 2), L);
          Store<void*>(StoredValue, Buf);
        }
      } else if (L > 0) {
        std::memcpy(StoredValue, At(Source, 2), L);
      }
      SetLen(L);
      break;
    }
    case tcVariantBox: {
      TSharedObject* Obj = GetObjectFromBuf(StoredValue);
      // The variant holder is created on the first write; a slot that holds an object of any other
      // kind throws.
      if (!Obj) {
        Obj = NewShared<TVariantObject>();
        SetObjectToBuf(StoredValue, Obj);
      }
      if (!Obj->Is<TVariantObject>()) throw EMemDataError("Invalid variant object");
      static_cast<TVariantObject*>(Obj)->Value = *static_cast<const Variant*>(Source);
      break;
    }
    default: {
      const int32_t N = Field.IsBlob ? 8 : Field.Size - (Field.HasValueLen ? 2 : 0);
      if (N > 0) std::memcpy(StoredValue, Source, size_t(N));
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Dates

void TData::StoredDateTimeToExternal(const void* Source, void* Dest, bool,
                                     TDateFormat Fmt) const {
  // The stored form is always a TDateTime, and every format except dfDateTime goes through a time
  // stamp.
  const TDateTime DT = Load<TDateTime>(Source);
  if (Fmt == dfDateTime) {
    Store<TDateTime>(Dest, DT);
    return;
  }
  const TTimeStamp TS = DateTimeToTimeStamp(DT);
  switch (Fmt) {
    case dfMSecs:
      // Milliseconds are counted from day zero. For example, TS.Date 2 with TS.Time 1000 gives 2 *
      // MSecsPerDay + 1000.
      Store<double>(Dest, double(TS.Date) * MSecsPerDay + TS.Time);
      break;
    case dfTime:
      Store<int32_t>(Dest, TS.Time);
      break;
    case dfDate:
      Store<int32_t>(Dest, TS.Date);
      break;
    default:
      break;
  }
}

void TData::ExternalDateTimeToStored(void* Dest, const void* Source, bool,
                                     TDateFormat Fmt) const {
  TDateTime Result = 0;
  switch (Fmt) {
    case dfMSecs: {
      const double MS = Load<double>(Source);
      // Outside the range of day numbers the value is no time stamp.
      if (!std::isfinite(MS) || MS < 0 || MS >= double(INT32_MAX) * MSecsPerDay)
        throw EConvertError(Format("'%d.%d' is not a valid timestamp", {int32_t(0), int32_t(0)}));
      // Fractions of a millisecond are dropped. For example, 3 * MSecsPerDay + 500 splits into day
      // 3 and time 500, packed as day << 32 | time.
      const int64_t Total = int64_t(MS);
      const int64_t D = Total / MSecsPerDay;
      const int64_t T = Total % MSecsPerDay;
      Result = PackedTimeStampToDateTime((D << 32) | uint32_t(T));
      break;
    }
    case dfDateTime:
      Result = Load<TDateTime>(Source);
      break;
    case dfTime: {
      const int32_t T = Load<int32_t>(Source);
      // A time-only value gets DateDelta as its day part.
      Result = PackedTimeStampToDateTime((int64_t(DateDelta) << 32) | uint32_t(T));
      break;
    }
    case dfDate: {
      const int32_t D = Load<int32_t>(Source);
      // A date-only value has a time part of 0.
      Result = PackedTimeStampToDateTime(int64_t(uint64_t(int64_t(D)) << 32));
      break;
    }
    default:
      Result = 0;
      break;
  }
  Store<TDateTime>(Dest, Result);
}

// ---------------------------------------------------------------------------
// Child fields

void TData::BuildAttributePath(const TFieldDesc& Field, std::string& Path,
                               const TFieldDesc*& Top) const {
  // The path is built from the field's own name, with each ancestor that itself has a parent added
  // in front: an array parent is joined without a dot, any other with one. The top ancestor
  // contributes no name and is returned in Top. For example, X under A under top O gives "A.X"
  // with Top O.
  Path = Field.Name;
  const TFieldDesc* Cur = &Field;
  const TFieldDesc* Child = &Field;
  int32_t Depth = 0;
  Top = nullptr;
  while (Cur->ParentField) {
    // The depth limit stops the walk on a parent chain that is too deep or loops.
    if (++Depth > MaxAttributePathDepth) throw EMemDataError("Field nesting is too deep");
    const TFieldDesc* P = Cur->ParentField;
    if (P->HasParent) {
      if (P->DataType == tcArray)
        Path = P->Name + Path;
      else
        Path = P->Name + "." + Path;
    }
    (void)Child;
    Child = Cur;
    Cur = P;
  }
  Top = Cur;
}

void TData::ReadChildValue(const TFieldDesc& Field, const void* RecBuf, void*& Value,
                           uint16_t& Len, bool& IsBlank, bool& NoFree) {
  std::string Path;
  const TFieldDesc* Top = nullptr;
  BuildAttributePath(Field, Path, Top);
  // The object lives in the top ancestor's slot; a record with no such object reads as blank, with
  // nothing to free.
  TSharedObject* Obj = Top ? GetObjectFromBuf(At(RecBuf, Top->DataOffset)) : nullptr;
  if (!Obj || !Obj->Is<TDBObject>()) {
    IsBlank = true;
    NoFree = true;
    Value = nullptr;
    Len = 0;
    return;
  }
  static_cast<TDBObject*>(Obj)->GetAttributeValue(Path, Value, Len, IsBlank, NoFree);
}

void TData::WriteChildValue(const TFieldDesc& Field, void* RecBuf, const void* Value,
                            uint16_t Len) {
  std::string Path;
  const TFieldDesc* Top = nullptr;
  BuildAttributePath(Field, Path, Top);
  TSharedObject* Obj = Top ? GetObjectFromBuf(At(RecBuf, Top->DataOffset)) : nullptr;
  // With no object in the top slot, the write is dropped.
  if (!Obj || !Obj->Is<TDBObject>()) return;
  static_cast<TDBObject*>(Obj)->SetAttributeValue(Path, Value, Len);
}

bool TData::IsChildNull(const TFieldDesc& Field, const void* RecBuf) {
  std::string Path;
  const TFieldDesc* Top = nullptr;
  BuildAttributePath(Field, Path, Top);
  TSharedObject* Obj = Top ? GetObjectFromBuf(At(RecBuf, Top->DataOffset)) : nullptr;
  // With no object in the top slot, the child field counts as null.
  if (!Obj || !Obj->Is<TDBObject>()) return true;
  return static_cast<TDBObject*>(Obj)->GetAttributeIsNull(Path);
}

}  // namespace ax
