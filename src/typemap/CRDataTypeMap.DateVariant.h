// The converters of TDataConverters whose source is a date, a time of day, a
// date with a time, an SQL time stamp (with or without a zone), a variant
// field or a GUID held as text. This header only names them: CRDataTypeMap.h
// declares them inside the class (block "Converters from dates, time stamps,
// variants and GUID text (DateVariant)") and CRDataTypeMap.DateVariant.cpp
// defines them.
//
// Each list calls X(Source, Dest) once per routine SourceToDest; the
// VariantBoxToReal64 routine serves tcMoney as well.
#pragma once

// The text, large-object and byte destinations every date and time stamp
// source has.
#define AX_DV_SHAPED_DESTS(X, S)                                                              \
  X(S, AnsiStr) X(S, WideStr) X(S, AnsiStrRef) X(S, WideStrRef) X(S, LobAnsi) X(S, LobWide)   \
  X(S, BinFixed) X(S, BinVar) X(S, BinFixedRef) X(S, BinVarRef) X(S, LobBinary)

#define AX_DV_DATE_CONVERTERS(X)                                                              \
  X(Date, DateTimeVal) X(Date, SqlStamp) X(Date, SqlStampTz) X(Date, VariantBox)              \
  AX_DV_SHAPED_DESTS(X, Date)                                                                 \
  X(TimeOfDay, DateTimeVal) X(TimeOfDay, SqlStamp) X(TimeOfDay, SqlStampTz)                   \
  X(TimeOfDay, VariantBox) AX_DV_SHAPED_DESTS(X, TimeOfDay)                                   \
  X(DateTimeVal, Date) X(DateTimeVal, TimeOfDay) X(DateTimeVal, SqlStamp)                     \
  X(DateTimeVal, SqlStampTz) X(DateTimeVal, VariantBox) AX_DV_SHAPED_DESTS(X, DateTimeVal)

#define AX_DV_STAMP_CONVERTERS(X)                                                             \
  X(SqlStamp, Date) X(SqlStamp, TimeOfDay) X(SqlStamp, DateTimeVal) X(SqlStamp, SqlStampTz)   \
  AX_DV_SHAPED_DESTS(X, SqlStamp)                                                             \
  X(SqlStampTz, Date) X(SqlStampTz, TimeOfDay) X(SqlStampTz, DateTimeVal)                     \
  X(SqlStampTz, SqlStamp) AX_DV_SHAPED_DESTS(X, SqlStampTz)

#define AX_DV_VARIANT_CONVERTERS(X)                                                           \
  X(VariantBox, SInt8) X(VariantBox, UInt8) X(VariantBox, SInt16) X(VariantBox, UInt16)       \
  X(VariantBox, SInt32) X(VariantBox, UInt32) X(VariantBox, SInt64) X(VariantBox, UInt64)     \
  X(VariantBox, Real32) X(VariantBox, Real64) X(VariantBox, Real80) X(VariantBox, Bcd)        \
  X(VariantBox, BcdFmt) X(VariantBox, Bool) X(VariantBox, Date) X(VariantBox, TimeOfDay)      \
  X(VariantBox, DateTimeVal) X(VariantBox, AnsiStr) X(VariantBox, AnsiStrRef)                 \
  X(VariantBox, WideStr) X(VariantBox, WideStrRef) X(VariantBox, BinFixed)                    \
  X(VariantBox, BinVar) X(VariantBox, BinFixedRef) X(VariantBox, BinVarRef)                   \
  X(VariantBox, LobBinary)

#define AX_DV_GUID_CONVERTERS(X)                                                              \
  X(GuidStr, AnsiStr) X(GuidStr, AnsiStrRef) X(GuidStr, WideStr) X(GuidStr, WideStrRef)       \
  X(GuidStr, BinFixed) X(GuidStr, BinVar) X(GuidStr, BinFixedRef) X(GuidStr, BinVarRef)

#define AX_DV_ALL_CONVERTERS(X)                                                               \
  AX_DV_DATE_CONVERTERS(X) AX_DV_STAMP_CONVERTERS(X) AX_DV_VARIANT_CONVERTERS(X)              \
  AX_DV_GUID_CONVERTERS(X)
