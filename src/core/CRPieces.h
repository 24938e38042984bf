// The header of one piece of content held in a chain of separately
// allocated pieces (a blob's content). The record store owns such chains; the
// encryptor decrypts a chain in place, lowering the pieces' used sizes.
#pragma once

#include <cstdint>

namespace ax {

// One piece of a blob's content: a header followed by Size data bytes, in
// one allocation.
#pragma pack(push, 1)
struct TPieceHeader {
  void* Owner;          // the TCRBlobData whose chain holds the piece, or nullptr
  int32_t Size;         // capacity of the data area
  int32_t Used;         // bytes of content
  TPieceHeader* Prev;
  TPieceHeader* Next;
};
#pragma pack(pop)
// Bytes before a piece's data: the header and two bytes of padding.
constexpr int32_t PieceHeaderSize = 34;
using PPieceHeader = TPieceHeader*;

// The data area of a piece, which directly follows its header; nullptr for
// no piece.
inline uint8_t* PieceData(PPieceHeader Piece) noexcept {
  return Piece ? reinterpret_cast<uint8_t*>(Piece) + PieceHeaderSize : nullptr;
}

}  // namespace ax
