// Lists of the converters of TDataConverters whose source is a
// floating-point value (tcReal32, tcReal64, tcMoney, tcReal80), a decimal
// (tcBcd, tcBcdFmt) or a boolean (tcBool). CRDataTypeMap.h declares them from
// these lists, CRDataTypeMap.Float.cpp defines them, and the tests reach every
// routine through them. X(S, D) names the routine S##To##D.
#pragma once

// The destinations every one of these sources has.
#define AX_FLOAT_SHARED_DESTS(X, S)                                                   \
  X(S, SInt8) X(S, UInt8) X(S, SInt16) X(S, UInt16) X(S, SInt32) X(S, UInt32)         \
  X(S, SInt64) X(S, UInt64) X(S, Bcd) X(S, BcdFmt) X(S, AnsiStr) X(S, WideStr)        \
  X(S, AnsiStrRef) X(S, WideStrRef) X(S, LobAnsi) X(S, LobWide) X(S, BinFixed)        \
  X(S, BinVar) X(S, BinFixedRef) X(S, BinVarRef) X(S, LobBinary) X(S, VariantBox)

// From floats. tcMoney shares the Real64 routines but has its own to tcBcd
// (Real64ToReal32 also serves tcMoney, Real32ToReal64 also gives tcMoney).
#define AX_FLOAT_CONVERTERS(X)                                                        \
  AX_FLOAT_SHARED_DESTS(X, Real32) X(Real32, Real64) X(Real32, Real80) X(Real32, Bool)  \
  AX_FLOAT_SHARED_DESTS(X, Real64) X(Real64, Real32) X(Real64, Real80) X(Real64, Bool)  \
  AX_FLOAT_SHARED_DESTS(X, Real80) X(Real80, Real32) X(Real80, Real64) X(Real80, Bool)  \
  X(Money, Bcd)

// From decimals: tcBcd (a 64-bit count of 1/10,000) and tcBcdFmt (TBcd).
#define AX_DECIMAL_CONVERTERS(X)                                                      \
  AX_FLOAT_SHARED_DESTS(X, Bcd) X(Bcd, Real32) X(Bcd, Real64) X(Bcd, Real80)          \
  X(Bcd, Bool)                                                                        \
  AX_FLOAT_SHARED_DESTS(X, BcdFmt) X(BcdFmt, Real32) X(BcdFmt, Real64)                \
  X(BcdFmt, Real80) X(BcdFmt, Bool)

// From the 16-bit boolean.
#define AX_BOOLEAN_CONVERTERS(X)                                                      \
  AX_FLOAT_SHARED_DESTS(X, Bool) X(Bool, Real32) X(Bool, Real64) X(Bool, Real80)

#define AX_FLOAT_ALL_CONVERTERS(X) \
  AX_FLOAT_CONVERTERS(X) AX_DECIMAL_CONVERTERS(X) AX_BOOLEAN_CONVERTERS(X)
