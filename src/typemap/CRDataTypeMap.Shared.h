// Helpers the converter files of TDataConverters share (Integer, Float,
// DateVariant, TextBytes), also used by the SQLite binding's converters and
// row readers. CRDataTypeMap.h does not include this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "typemap/CRDataTypeMap.h"

namespace ax::typemap_detail {

// Unaligned reads and writes of a value in a record or parameter buffer.
template <class T>
T Get(const void* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

template <class T>
void Put(void* P, const T& V) {
  std::memcpy(P, &V, sizeof V);
}

// The destinations that take the byte image of a value.
enum class TByteDest { BinFixed, BinVar, BinFixedRef, BinVarRef, LobBinary };

// Each converter file has its own list of destinations; its byte kinds carry
// the same names. Every kind that is not one of the first four is LobBinary.
template <class E>
constexpr TByteDest ByteDestOf(E D) {
  switch (D) {
    case E::BinFixed: return TByteDest::BinFixed;
    case E::BinVar: return TByteDest::BinVar;
    case E::BinFixedRef: return TByteDest::BinFixedRef;
    case E::BinVarRef: return TByteDest::BinVarRef;
    default: return TByteDest::LobBinary;
  }
}

// Delivers the N bytes at Bytes to a byte destination, offsets 0 on both
// sides; sets I.SourceLen to N. An inline destination shorter than N takes
// the first DestLen bytes with csBinaryTruncated under the ignore flag and
// fails with it otherwise; a large object has its content replaced.
TConvertStatus DeliverBytes(TConvertInfo& I, TByteDest D, const void* Bytes, int32_t N);

template <class E>
TConvertStatus DeliverBytes(TConvertInfo& I, E D, const void* Bytes, int32_t N) {
  return DeliverBytes(I, ByteDestOf(D), Bytes, N);
}

}  // namespace ax::typemap_detail
