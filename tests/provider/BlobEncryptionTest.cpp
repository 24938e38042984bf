// The encryptor over the record store's blobs: a large object whose
// encrypted content spreads over several pieces is decrypted in place through
// its first piece, and the blob's size follows the pieces' new used sizes.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "crypto/CREncryption.h"
#include "memdata/MemData.h"

namespace {

using namespace ax;

std::unique_ptr<TCREncryptor> Make(TCREncryptionAlgorithm A, TCREncDataHeader Header,
                                   TCRHashAlgorithm Hash = haSHA1) {
  auto E = std::make_unique<TCREncryptor>();
  E->DataHeader = Header;
  E->HashAlgorithm = Hash;
  E->SetEncryptionAlgorithm(A);
  E->SetPassword("secret");
  return E;
}

using TBlobHolder = std::unique_ptr<TBlob, void (*)(TBlob*)>;
TBlobHolder NewBlob() { return TBlobHolder(NewShared<TBlob>(), [](TBlob* B) { B->Release(); }); }

TEST(EncryptionBlob, RecordStoreBlob) {
  std::mt19937 Rng(5);
  for (auto Header : {ehTagAndHash, ehNone}) {
    auto E = Make(eaCast128, Header, haMD5);
    TBytes Data(1000);
    for (auto& X : Data) X = static_cast<uint8_t>(Rng());
    uint32_t EncLen = uint32_t(Data.size());
    TBytes V = E->EncryptBuffer(Data.data(), EncLen);
    TBlobHolder Blob = NewBlob();
    Blob->SetPieceSize(100);  // the content spreads over several pieces
    Blob->SetLargePieceSize(100);
    Blob->Write(0, int32_t(V.size()), V.data());
    ASSERT_NE(Blob->GetFirstPiece()->Next, nullptr);
    uint32_t Len = 0;
    TCRDecryptedDataType K;
    E->DecryptValue(Blob->GetFirstPiece(), tcLobBinary, Len, K);
    EXPECT_EQ(K, ddtDecrypted);
    EXPECT_EQ(Len, Data.size());
    EXPECT_EQ(Blob->GetSize(), int32_t(Data.size()));
    EXPECT_EQ(Blob->GetAsBytes(), Data);
  }
  auto E = Make(eaAES128, ehTagAndHash);
  TBlobHolder Empty = NewBlob();
  uint32_t Len = 5;
  TCRDecryptedDataType K;
  E->DecryptValue(Empty->GetFirstPiece(), tcLobBinary, Len, K);
  EXPECT_EQ(K, ddtNonEncrypted);
}

}  // namespace
