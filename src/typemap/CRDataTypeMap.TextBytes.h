// The converters of TDataConverters whose source is text (8-bit or UTF-16,
// inline or in the string heap), a large object or a run of bytes. This
// header only names them: CRDataTypeMap.h declares them inside the class
// (block "Converters from text, large objects and bytes (TextBytes)") and
// CRDataTypeMap.TextBytes.cpp defines them.
//
// Each list calls X(Source, Dest) once per routine SourceToDest; a routine
// serving several pairs carries the name of its main pair (the Real64 ones
// serve Money too, AnsiStrToLobAnsi serves LobBinary, LobToBinFixed serves
// every large-object type).
#pragma once

// The destinations read out of text by parsing, and the destinations a run of
// bytes or a binary large object fills with its image.
#define AX_TB_VALUE_DESTS(X, S)                                                               \
  X(S, SInt8) X(S, UInt8) X(S, SInt16) X(S, UInt16) X(S, SInt32) X(S, UInt32) X(S, SInt64)    \
  X(S, UInt64) X(S, Real32) X(S, Real64) X(S, Real80) X(S, Bcd) X(S, BcdFmt) X(S, Bool)       \
  X(S, Date) X(S, TimeOfDay) X(S, DateTimeVal) X(S, SqlStamp) X(S, SqlStampTz)

#define AX_TB_TEXT_SOURCES(Y) Y(AnsiStr) Y(AnsiStrRef) Y(WideStr) Y(WideStrRef)
#define AX_TB_BYTE_SOURCES(Y) Y(BinFixed) Y(BinVar) Y(BinVarRef) Y(BinFixedRef)

// Text-shaped destinations of 8-bit text (the LobAnsi routine serves LobBinary).
#define AX_TB_ANSI_TEXT_DESTS(X, S)                                                           \
  X(S, AnsiStr) X(S, AnsiStrRef) X(S, WideStr) X(S, WideStrRef) X(S, LobAnsi) X(S, LobWide)   \
  X(S, BinFixed) X(S, BinVar) X(S, BinFixedRef) X(S, BinVarRef) X(S, VariantBox) X(S, GuidStr)

// Text-shaped destinations of UTF-16 text.
#define AX_TB_WIDE_TEXT_DESTS(X, S) AX_TB_ANSI_TEXT_DESTS(X, S) X(S, LobBinary)

// The other destinations of a run of bytes.
#define AX_TB_BYTE_OTHER_DESTS(X, S)                                                          \
  X(S, AnsiStr) X(S, AnsiStrRef) X(S, WideStr) X(S, WideStrRef) X(S, BinFixed) X(S, BinVar)   \
  X(S, BinFixedRef) X(S, BinVarRef) X(S, VariantBox) X(S, LobBinary) X(S, GuidStr)

// Large-object routines that are not a value image or a parse.
#define AX_TB_LOB_OTHER(X)                                                                    \
  X(LobBinary, WideStr) X(LobBinary, WideStrRef) X(LobBinary, VariantBox)                     \
  X(LobAnsi, AnsiStr) X(LobAnsi, AnsiStrRef) X(LobAnsi, WideStr) X(LobAnsi, WideStrRef)       \
  X(LobWide, AnsiStr) X(LobWide, AnsiStrRef) X(LobWide, WideStr) X(LobWide, WideStrRef)       \
  X(Lob, BinFixed) X(Lob, BinVar) X(Lob, BinFixedRef) X(Lob, BinVarRef)

// Every routine of the group, as X(Source, Dest).
#define AX_TB_ALL_CONVERTERS(X)                                                               \
  AX_TB_VALUE_DESTS(X, AnsiStr) AX_TB_VALUE_DESTS(X, AnsiStrRef)                              \
  AX_TB_VALUE_DESTS(X, WideStr) AX_TB_VALUE_DESTS(X, WideStrRef)                              \
  AX_TB_ANSI_TEXT_DESTS(X, AnsiStr) AX_TB_ANSI_TEXT_DESTS(X, AnsiStrRef)                      \
  AX_TB_WIDE_TEXT_DESTS(X, WideStr) AX_TB_WIDE_TEXT_DESTS(X, WideStrRef)                      \
  AX_TB_VALUE_DESTS(X, LobBinary) AX_TB_VALUE_DESTS(X, LobAnsi) AX_TB_VALUE_DESTS(X, LobWide) \
  AX_TB_LOB_OTHER(X)                                                                          \
  AX_TB_VALUE_DESTS(X, BinFixed) AX_TB_VALUE_DESTS(X, BinVar)                                 \
  AX_TB_VALUE_DESTS(X, BinVarRef) AX_TB_VALUE_DESTS(X, BinFixedRef)                           \
  AX_TB_BYTE_OTHER_DESTS(X, BinFixed) AX_TB_BYTE_OTHER_DESTS(X, BinVar)                       \
  AX_TB_BYTE_OTHER_DESTS(X, BinVarRef) AX_TB_BYTE_OTHER_DESTS(X, BinFixedRef)
