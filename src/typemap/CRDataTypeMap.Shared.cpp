// Helpers the converter files of TDataConverters share.
#include "typemap/CRDataTypeMap.Shared.h"

#include "memdata/MemData.h"

namespace ax::typemap_detail {

// Writes the N-byte image of a value into the destination form named by D and sets I.SourceLen to
// N first. The fixed and var inline forms are written here, with var putting a 16-bit count ahead
// of the bytes. Heap and blob forms go to TDataConverters with both offsets 0. E.g. N 16, DestLen
// 10: with ignore set, 10 bytes are written and csBinaryTruncated is returned; with it clear,
// nothing is written.
TConvertStatus DeliverBytes(TConvertInfo& I, TByteDest D, const void* Bytes, int32_t N) {
  const bool Ignore = I.IgnoreConvertErrors;
  I.SourceLen = N;
  switch (D) {
    case TByteDest::BinFixed:
    case TByteDest::BinVar: {
      TConvertStatus St = csSuccess;
      int32_t Count = N;
      if (I.DestLen < N) {
        St = csBinaryTruncated;
        if (!Ignore) return St;
        Count = I.DestLen > 0 ? I.DestLen : 0;
      }
      auto* P = static_cast<uint8_t*>(I.Dest);
      if (D == TByteDest::BinVar) {
        Put<uint16_t>(P, uint16_t(Count));
        P += 2;
      }
      std::memcpy(P, Bytes, size_t(Count));
      return St;
    }
    case TByteDest::BinFixedRef:
      return TDataConverters::CopyBytesToHeap(I.StringHeap, Bytes, 0, &I.SourceLen,
                                              static_cast<void**>(I.Dest), 0, &I.DestLen, Ignore);
    case TByteDest::BinVarRef: {
      // Room is a copy, so the callee's update of the length does not reach I.DestLen, unlike the
      // BinFixedRef case, which passes I.DestLen itself.
      int32_t Room = I.DestLen;
      return TDataConverters::CopyBytesToHeapVar(I.StringHeap, Bytes, 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), 0, &Room, Ignore);
    }
    case TByteDest::LobBinary: {
      int32_t Room = I.DestLen;
      return TDataConverters::WriteBlob(Bytes, 0, &I.SourceLen, static_cast<TBlob**>(I.Dest), 0,
                                        &Room, Ignore);
    }
  }
  return csInvalidDataMapping;  // not reached: every kind is handled above
}

}  // namespace ax::typemap_detail
