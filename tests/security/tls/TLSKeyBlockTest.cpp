// The TLS 1.0-1.2 key block: its length per suite, its order (client MAC,
// server MAC, client key, server key, client IV, server IV), and records
// sealed by one end opened by the other.
#include <gtest/gtest.h>

#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/tls/ScRecordProtection.h"
#include "security/tls/ScTLSPRF.h"

namespace {

using namespace ax;

// Each expected length is twice the per-side sum of MAC key, cipher key and IV; for the SHA-384
// CBC suite that is 2 * (48 + 32 + 16) = 192.
TEST(TLSKeyBlock, Lengths) {
  struct {
    TScSSLCipherAlgorithm Suite;
    int32_t Length;
  } Cases[] = {{caECDHE_RSA_AES_128_GCM_SHA256, 40},
               {caRSA_AES_128_CBC_SHA, 104},
               {caECDHE_ECDSA_AES_256_CBC_SHA384, 2 * (48 + 32 + 16)},
               {caECDHE_RSA_CHACHA20_POLY1305_SHA256, 88}};
  // The suite's number is printed on failure so a bad row can be told apart.
  for (const auto& C : Cases) EXPECT_EQ(TLSKeyBlockLength(C.Suite), C.Length) << int(C.Suite);
}

// Both ends derive their keys from the same master secret and randoms. A record sealed by the
// client's write side must open on the server's read side.
TEST(TLSKeyBlock, EndsMirrorEachOtherAndFollowTheBlockOrder) {
  const TBytes Master(48, 0x0B), ClientRandom(32, 0x0C), ServerRandom(32, 0x0D);
  for (TScSSLCipherAlgorithm Suite :
       {caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_256_GCM_SHA384, caRSA_AES_128_CBC_SHA,
        caECDHE_RSA_AES_128_CBC_SHA256, caECDHE_RSA_CHACHA20_POLY1305_SHA256}) {
    for (TScSSLProtocol Protocol : {spTls11, spTls12}) {
      const TCipherDefinition& D = TCipherSuites::Definition(Suite);
      // Suites are checked only under the protocols their definition lists; other pairs are
      // skipped rather than failed.
      if (!D.Protocols.Contains(Protocol)) continue;
      auto Client = DeriveTLSKeys(Protocol, Suite, Master, ClientRandom, ServerRandom, ceClient);
      auto Server = DeriveTLSKeys(Protocol, Suite, Master, ClientRandom, ServerRandom, ceServer);
      TRecordProtection ClientWrite(Protocol), ServerRead(Protocol);
      ClientWrite.SetCipher(Client->Encryptor, Client->LocalIV, Client->LocalMac);
      // The server reads with its remote keys, so this passes only if they equal the client's
      // local ones.
      ServerRead.SetCipher(Server->Decryptor, Server->RemoteIV, Server->RemoteMac);
      TBytes Record;
      const TBytes Plain(300, 0x5A);
      ClientWrite.Encode(ctApplicationData, Plain.data(), 300, Record);
      TBytes Opened;
      ServerRead.Decode(Record.data(), int32_t(Record.size()), Opened);
      EXPECT_EQ(Opened, Plain) << int(Suite) << " " << int(Protocol);

      // The server's read side keyed by hand from the block: the client
      // key and IV come after both MAC keys.
      TBytes Seed = ServerRandom;
      // The key expansion seed puts the server random first and the client random second.
      Seed.insert(Seed.end(), ClientRandom.begin(), ClientRandom.end());
      const TBytes Block = CreateTLSPRF(Protocol, Master, "key expansion", Seed, D.Hash)
                               ->GetBytes(TLSKeyBlockLength(Suite));
      // GCM suites carry no MAC keys, so Mac is 0 and every offset below shrinks by the MAC part.
      // For the AES-128-CBC-SHA suite, Mac is 20, the client key starts at 40 and the client IV at
      // 40 + 32 = 72.
      const int32_t Mac = D.Mode == cmGCM ? 0 : CipherFactory::GetHashSize(D.Hash);
      auto At = [&](int32_t Offset, int32_t Count) {
        return TBytes(Block.begin() + Offset, Block.begin() + Offset + Count);
      };
      Ref<TSymmetricAlgorithm> C = D.CipherClass.Create();
      // The ChaCha20-Poly1305 cipher is left without SetMode; every other cipher takes the suite's
      // mode.
      const bool ChaCha = dynamic_cast<TCipher_Chacha20Poly1305*>(C.Get()) != nullptr;
      if (!ChaCha) C->SetMode(D.Mode);
      C->SetKey(At(2 * Mac, D.KeySize));
      Ref<THMAC> Hmac;
      // When Mac is 0, Hmac stays null and the record layer gets no MAC.
      if (Mac) Hmac = MakeRef<THMAC>(CipherFactory::GetHashClass(D.Hash), At(0, Mac));
      TRecordProtection ByHand(Protocol);
      ByHand.SetCipher(C, At(2 * Mac + 2 * D.KeySize, D.IVSize), Hmac);
      TBytes Again;
      // Opening the same record again with keys cut from the block shows the block order the
      // derivation uses.
      ByHand.Decode(Record.data(), int32_t(Record.size()), Again);
      EXPECT_EQ(Again, Plain) << int(Suite) << " " << int(Protocol);
    }
  }
}

}  // namespace
