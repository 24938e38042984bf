// libFuzzer target for the value and page encryptor's decryption: the first
// input bytes choose algorithm, header mode, hash, invalid-hash action, data
// type and piece layout; the rest is the stored value. Decryption must either
// succeed within the value or fail with one of the encryptor's exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/CREncryption.h"
#include "crypto/CryptoLayer.h"

using namespace ax;

namespace {

TCREncryptor* Encryptor(int Index) {
  // One keyed encryptor per algorithm, made once (keying is the slow part).
  static std::unique_ptr<TCREncryptor> All[7];
  if (!All[Index]) {
    All[Index] = std::make_unique<TCREncryptor>();
    All[Index]->SetEncryptionAlgorithm(static_cast<TCREncryptionAlgorithm>(Index));
    All[Index]->SetPassword("fuzz");
  }
  return All[Index].get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartCrypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const uint8_t A = Data[0], B = Data[1], PieceSize = Data[2];
  Data += 3;
  Size -= 3;
  TCREncryptor* E = Encryptor(A % 7);
  E->DataHeader = static_cast<TCREncDataHeader>((A / 7) % 3);
  E->HashAlgorithm = static_cast<TCRHashAlgorithm>(B & 3);
  E->InvalidHashAction = static_cast<TCRInvalidHashAction>(((B >> 2) & 3) % 3);
  static const uint16_t Types[] = {tcAnsiStr, tcWideStr, tcBinFixed, tcLobAnsi, tcLobWide,
                                   tcLobBinary};
  const uint16_t Type = Types[(B >> 4) % 6];
  try {
    if (Type == tcLobBinary) {
      // The value spread over pieces of 1 to 256 bytes.
      const int32_t Step = PieceSize + 1;
      std::vector<PPieceHeader> Pieces;
      size_t Pos = 0;
      do {
        int32_t N = static_cast<int32_t>(Size - Pos < size_t(Step) ? Size - Pos : Step);
        auto* P = static_cast<PPieceHeader>(std::calloc(1, PieceHeaderSize + (N ? N : 1)));
        P->Size = N;
        P->Used = N;
        if (N) std::memcpy(PieceData(P), Data + Pos, size_t(N));
        if (!Pieces.empty()) {
          Pieces.back()->Next = P;
          P->Prev = Pieces.back();
        }
        Pieces.push_back(P);
        Pos += size_t(N);
      } while (Pos < Size);
      uint32_t Len = 0;
      TCRDecryptedDataType K;
      try {
        E->DecryptBlobValue(Pieces[0], Len, K);
      } catch (const Exception&) {
      }
      for (PPieceHeader P : Pieces) std::free(P);
      return 0;
    }
    // The value in a block of exactly its size; text types get their
    // terminator (two zero bytes serve both widths).
    const bool Terminated = Type == tcAnsiStr || Type == tcWideStr;
    const size_t Alloc = Size + (Terminated ? 2 : 0);
    std::unique_ptr<uint8_t[]> Buf(new uint8_t[Alloc ? Alloc : 1]);
    if (Size) std::memcpy(Buf.get(), Data, Size);
    if (Terminated) {
      Buf[Size] = 0;
      Buf[Size + 1] = 0;
      if (Type == tcWideStr && Size % 2) return 0;  // 16-bit text is whole units
    }
    uint32_t Len = static_cast<uint32_t>(Type == tcLobWide ? Size / 2 : Size);
    TCRDecryptedDataType K;
    E->DecryptValue(Buf.get(), Type, Len, K);
    if (Len > Size) std::abort();  // the plain value never outgrows the stored one
  } catch (const Exception&) {
  }
  return 0;
}
