#include "security/tls/ScSessionTickets.h"

#include <cstring>
#include <mutex>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "crypto/CRRandom.h"
#include "crypto/ScConsts.h"
#include "rtl/WipedBytes.h"
#include "security/asn1/ScHMAC.h"

namespace ax {

namespace {

struct TTicketKeyState {
  std::mutex Lock;
  TScTicketKey Current;
  TScTicketKey Previous;
  int64_t KeyTime = 0;
};

TTicketKeyState& KeyState() {
  static TTicketKeyState State;
  return State;
}

TBytes RandomBytes(int32_t Count) {
  TBytes B(static_cast<size_t>(Count), 0);
  DefaultRandom->Random(B, 0, Count);
  return B;
}

void WipeKey(TScTicketKey& Key) {
  WipeBytes(Key.Name);
  WipeBytes(Key.CipherKey);
  WipeBytes(Key.MacKey);
}

void PutLE32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}

uint32_t GetLE32(const uint8_t* P) {
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

TBytes TicketMac(const TBytes& MacKey, const TBytes& Ticket) {
  auto Mac = MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), MacKey);
  Mac->HashData(Ticket, 0, 160);
  return Mac->FinishHash();
}

void CryptBody(const TBytes& Key, TBytes& Ticket, bool Encrypt) {
  Ref<TSymmetricAlgorithm> Aes = CipherClassOf<TCipher_Rijndael>().Create();
  Aes->SetMode(cmCBC);
  Aes->SetKey(Key);
  Aes->SetIVRange(Ticket, 16, 16);
  if (Encrypt)
    Aes->EncryptBuffer(Ticket.data() + 32, Ticket.data() + 32, 128);
  else
    Aes->DecryptBuffer(Ticket.data() + 32, Ticket.data() + 32, 128);
}

// The two keys of an application's secret: one secret never serves the
// cipher and the MAC alike.
TScTicketKey KeyFromPassword(const TBytes& Name, const TBytes& Password) {
  auto Derive = [&](const char* Label) {
    auto Mac = MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), Password);
    const std::string L = Label;
    Mac->HashData(TBytes(L.begin(), L.end()), 0, int32_t(L.size()));
    return Mac->FinishHash();
  };
  TBytes Cipher = Derive("ticket cipher key");
  TWipeOnExit CipherWipe(Cipher);
  // The digest's last 16 bytes are cut off: they are wiped before the cut,
  // and the rest moves into the key pair without a copy left behind.
  constexpr size_t CipherKeySize = 16;
  if (Cipher.size() > CipherKeySize) explicit_bzero(Cipher.data() + CipherKeySize, Cipher.size() - CipherKeySize);
  Cipher.resize(CipherKeySize);
  TScTicketKey Key;
  Key.Name = Name;
  Key.CipherKey = std::move(Cipher);
  Key.MacKey = Derive("ticket mac key");
  return Key;
}

}  // namespace

TScTicketKey GetTicketKeys(int64_t Now, const TScTicketEvents* Events) {
  if (Events && Events->OnGetTicketNameAndPassword) {
    TBytes Name, Password;
    TWipeOnExit PasswordWipe(Password);
    Events->OnGetTicketNameAndPassword(Name, Password);
    if (Name.size() != 16) throw EScError(seInternalError);
    return KeyFromPassword(Name, Password);
  }
  TTicketKeyState& S = KeyState();
  std::lock_guard<std::mutex> Guard(S.Lock);
  // Unsigned difference: a clock that went back rotates too.
  if (S.Current.Name.empty() || uint64_t(Now - S.KeyTime) > TicketKeyRotationSeconds) {
    WipeKey(S.Previous);
    S.Previous = std::move(S.Current);
    S.Current = {RandomBytes(16), RandomBytes(16), RandomBytes(32)};
    S.KeyTime = Now;
  }
  return S.Current;
}

bool FindTicketKey(const TBytes& Ticket, TScTicketKey& Key, const TScTicketEvents* Events) {
  if (Ticket.size() < 16) return false;
  if (Events && Events->OnGetPasswordByTicketName) {
    TBytes Password;
    TWipeOnExit PasswordWipe(Password);
    Events->OnGetPasswordByTicketName(Ticket, Password);
    if (Password.empty()) return false;
    WipeKey(Key);
    Key = KeyFromPassword(TBytes(Ticket.begin(), Ticket.begin() + 16), Password);
    return true;
  }
  TTicketKeyState& S = KeyState();
  std::lock_guard<std::mutex> Guard(S.Lock);
  for (const TScTicketKey* K : {&S.Current, &S.Previous})
    if (K->Name.size() == 16 && std::memcmp(K->Name.data(), Ticket.data(), 16) == 0) {
      Key = *K;
      return true;
    }
  return false;
}

void ClearTicketKeys() {
  TTicketKeyState& S = KeyState();
  std::lock_guard<std::mutex> Guard(S.Lock);
  WipeKey(S.Current);
  WipeKey(S.Previous);
  S.KeyTime = 0;
}

std::unique_ptr<TScNewSessionTicket> EncodeTicket(TScSSLSessionInfo& Session, uint32_t Lifetime,
                                                  int64_t Now, const TScTicketEvents* Events) {
  auto T = std::make_unique<TScNewSessionTicket>();
  T->CreateTime = int32_t(Now);
  T->Lifetime = Lifetime;
  const TBytes AgeAdd = RandomBytes(4);
  T->AgeAdd = GetLE32(AgeAdd.data());
  T->Nonce = TBytes(8, 0);
  T->Nonce[7] = uint8_t(Session.TicketCounter);
  ++Session.TicketCounter;
  // The session the application keeps for this ticket carries the nonce:
  // a TLS 1.3 resumption key is made from the two together.
  Session.TicketNonce = T->Nonce;
  if (Events && Events->OnCreateNewSessionTicket) {
    Events->OnCreateNewSessionTicket(Session, *T);
    return T;
  }

  TScTicketKey Key = GetTicketKeys(Now, Events);
  // The copy of the keys is wiped however making the ticket ends.
  TWipeOnExit NameWipe(Key.Name), CipherKeyWipe(Key.CipherKey), MacKeyWipe(Key.MacKey);
  // The body holds the master secret in clear until it is encrypted.
  TBytes B(SessionTicketSize, 0);
  TWipeOnExit BodyWipe(B);
  std::memcpy(B.data(), Key.Name.data(), 16);
  DefaultRandom->Random(B, 16, 16);
  PutLE32(B.data() + 32, uint32_t(Now));
  PutLE32(B.data() + 36, T->AgeAdd);
  std::memcpy(B.data() + 40, T->Nonce.data(), 8);
  B[48] = uint8_t(Session.Protocol);
  TCipherSuites::WriteCipherCode(Session.CipherAlgorithm, B, 49);
  // Bit 0: compression; bit 1: the session's master secret is an extended
  // one, which a resumption must match.
  B[51] = uint8_t((Session.Compression == csRequired ? 1 : 0) |
                  (Session.ExtendedMasterSecret ? 2 : 0));
  const size_t IdLength = Session.SessionId.size();
  B[52] = uint8_t(IdLength <= 32 ? IdLength : 0);
  if (IdLength >= 1 && IdLength <= 32) std::memcpy(B.data() + 53, Session.SessionId.data(), IdLength);
  const TBytes& Master = Session.MasterSecret();
  B[85] = uint8_t(Master.size() <= 48 ? Master.size() : 0);
  if (!Master.empty() && Master.size() <= 48)
    std::memcpy(B.data() + 86, Master.data(), Master.size());
  DefaultRandom->Random(B, 134, 26);
  CryptBody(Key.CipherKey, B, true);
  const TBytes Mac = TicketMac(Key.MacKey, B);
  std::memcpy(B.data() + 160, Mac.data(), 32);
  T->Ticket = std::move(B);
  return T;
}

namespace {

// The lifetime checks every accepted ticket passes, however it was opened.
bool TicketYoungEnough(const TScNewSessionTicket& Ticket, uint32_t Created, uint32_t Lifetime,
                       int64_t Now) {
  // TLS 1.3: the client's view of the ticket's age must fit the lifetime.
  if (Ticket.Lifetime != 0) {
    const uint32_t AgeMs = Ticket.Lifetime - Ticket.AgeAdd;
    if (uint64_t(AgeMs) > uint64_t(Lifetime) * 1000) return false;
  }
  const int64_t Age = Now - int64_t(Created);
  return Age >= 0 && Age <= int64_t(Lifetime);
}

}  // namespace

bool DecodeTicketData(TScNewSessionTicket& Ticket, TScSSLSessionInfo& Session,
                      uint32_t Lifetime, int64_t Now, const TScTicketEvents* Events) {
  if (Events && Events->OnDecodeTicket) {
    bool IsValid = false;
    Events->OnDecodeTicket(Ticket, Session, IsValid);
    return IsValid && TicketYoungEnough(Ticket, uint32_t(Ticket.CreateTime), Lifetime, Now);
  }
  if (Ticket.Ticket.size() < size_t(SessionTicketSize)) return false;
  TScTicketKey Key;
  // The copy of the keys is wiped however opening the ticket ends.
  TWipeOnExit NameWipe(Key.Name), CipherKeyWipe(Key.CipherKey), MacKeyWipe(Key.MacKey);
  if (!FindTicketKey(Ticket.Ticket, Key, Events)) return false;
  // Once decrypted, the body holds the master secret in clear.
  TBytes B(Ticket.Ticket.begin(), Ticket.Ticket.begin() + SessionTicketSize);
  TWipeOnExit BodyWipe(B);
  const TBytes Mac = TicketMac(Key.MacKey, B);
  if (ConstantTimeCompare(Mac.data(), B.data() + 160, 32) != 0) return false;
  CryptBody(Key.CipherKey, B, false);
  WipeKey(Key);

  const uint32_t Created = GetLE32(B.data() + 32);
  Ticket.CreateTime = int32_t(Created);
  Ticket.AgeAdd = GetLE32(B.data() + 36);
  Session.TicketNonce.assign(B.begin() + 40, B.begin() + 48);
  bool Ok = true;
  if (B[48] > spTls13) {
    Ok = false;
  } else {
    Session.Protocol = TScSSLProtocol(B[48]);
    const TScSSLCipherAlgorithm Suite =
        TCipherSuites::CodeToCipherAlgorithm(uint16_t((B[49] << 8) | B[50]));
    if (Suite == caNone) {
      Ok = false;
    } else {
      Session.CipherAlgorithm = Suite;
      Session.Compression = (B[51] & 1) ? csRequired : csNone;
      Session.ExtendedMasterSecret = (B[51] & 2) != 0;
      const uint8_t IdLength = B[52];
      if (IdLength >= 1 && IdLength <= 32)
        Session.SessionId.assign(B.begin() + 53, B.begin() + 53 + IdLength);
      else
        Session.SessionId.clear();
      const uint8_t MasterLength = B[85];
      if (MasterLength >= 1 && MasterLength <= 48) {
        // The session keeps a copy: this one is wiped before it is freed.
        TBytes Master(B.begin() + 86, B.begin() + 86 + MasterLength);
        TWipeOnExit MasterWipe(Master);
        Session.SetMasterSecret(Master);
      } else {
        Session.SetMasterSecret({});
        Ok = false;
      }
    }
  }
  if (!Ok) return false;
  return TicketYoungEnough(Ticket, Created, Lifetime, Now);
}

}  // namespace ax
