// The item record: the signed, optionally encrypted text form in which user
// accounts (and older key files) are kept, and the choice of form for every
// item a storage reads or writes.
//
// A record is a four-character signature ("KV", then "P" plain or "E"
// encrypted with the storage password, then "1" when the digest covers the
// stored bytes or "2" when it covers the plain payload) followed by Base64
// of the payload and its 20-byte SHA-1 digest, in lines of 64 characters.
#include <algorithm>
#include <mutex>

#include "crypto/CRBase64.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace ax {

namespace {

constexpr size_t kDigestSize = 20;
constexpr int32_t kRecordLineLength = 64;

TBytes SHA1Of(const uint8_t* Data, size_t Count) {
  return CipherFactory::CreateHash(haSHA1)->ComputeHash(TBytes(Data, Data + Count));
}

bool IsBase64Char(uint8_t C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
         C == '/';
}

// Base64 text among other characters (line breaks): those are skipped and
// the text ends at the first "=".
TBytes DecodeRecordBody(const TBytes& Text, size_t From) {
  TBytes Clean;
  Clean.reserve(Text.size() - std::min(From, Text.size()));
  for (size_t i = From; i < Text.size() && Text[i] != '='; ++i)
    if (IsBase64Char(Text[i])) Clean.push_back(Text[i]);
  if (Clean.size() % 4 == 1) throw EScError(seWrongDataFormat);
  while (Clean.size() % 4 != 0) Clean.push_back('=');
  return TBase64::Decode(Clean);
}

// Clears the loading flag on every way out of a read.
class TLoadingScope {
 public:
  explicit TLoadingScope(TScStorageItem* Item) : Item_(Item) { Item_->SetLoading(true); }
  ~TLoadingScope() { Item_->SetLoading(false); }
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  TScStorageItem* Item_;
};

void ReadKeyPayload(TScKey* Key, const TBytes& Payload) {
  Key->SetReady(false);
  if (Payload.size() < 2 || Payload[0] != 1) throw EScError(seWrongDataFormat);
  const bool Private = Payload[1] != 0;
  const TBytes Blob(Payload.begin() + 2, Payload.end());
  if (Private)
    Key->ImportIETF(Blob, std::string());
  else
    Key->ImportSSHPublicBlob(Blob);
  if (!Key->Ready()) throw EScError(seBrokenKey);
}

}  // namespace

Ref<TSymmetricAlgorithm> TScStorage::CreateItemCipher(TScSymmetricAlgorithm Algorithm,
                                                      const std::string& Password) {
  TBytes Key = SHA1Of(reinterpret_cast<const uint8_t*>(Password.data()), Password.size());
  Key.resize(size_t(CipherFactory::GetCipherKeySize(Algorithm)), 0);
  const TBytes IV(size_t(CipherFactory::GetCipherBlockSize(Algorithm)), 0);
  Ref<TSymmetricAlgorithm> Cipher = CipherFactory::CreateCipher(Algorithm, Key, IV);
  std::fill(Key.begin(), Key.end(), 0);
  return Cipher;
}

void TScStorage::ReadItem(TStream* Stream, TScStorageItem* Item, TScSymmetricAlgorithm Algorithm,
                          const std::string& Password) {
  if (!Stream || !Item) throw EScError(seInvalidInputArgs);
  const int64_t Start = Stream->Position();
  const int64_t Left = Stream->Size() - Start;
  if (Left < 5) throw EScError(seWrongDataFormat);
  if (Item->Loading()) return;
  TLoadingScope Scope(Item);

  if (Item->ReadOwnForm(Stream)) return;

  TBytes Text(size_t(Left), 0);
  Stream->ReadBuffer(Text.data(), Left);
  const std::string Signature(Text.begin(), Text.begin() + 4);
  const bool Known = Signature == "KVP1" || Signature == "KVE1" || Signature == "KVP2" ||
                     Signature == "KVE2";
  auto* Key = dynamic_cast<TScKey*>(Item);
  if (!Known) {
    if (!Key) throw EScError(seWrongDataFormat);
    // Any key file form, the storage's own PEM among them.
    Stream->SetPosition(Start);
    Key->ImportFrom(Stream, Password);
    return;
  }

  TBytes Decoded = DecodeRecordBody(Text, 4);
  if (Decoded.size() <= kDigestSize + 4) throw EScError(seWrongDataFormat);
  const size_t N = Decoded.size() - kDigestSize;
  auto DigestMatches = [&] {
    const TBytes D = SHA1Of(Decoded.data(), N);
    return ConstantTimeCompare(D.data(), Decoded.data() + N, int32_t(kDigestSize)) == 0;
  };
  const char Version = Signature[3];
  if (Version == '1' && !DigestMatches()) throw EScError(seWrongDataFormat);
  if (!Password.empty() && Signature[2] == 'E')
    CreateItemCipher(Algorithm, Password)->DecryptBuffer(Decoded.data(), Decoded.data(), int32_t(N));
  if (Version == '2' && !DigestMatches()) throw EScError(seWrongDataFormat);
  TBytes Payload(Decoded.begin(), Decoded.begin() + std::ptrdiff_t(N));
  std::fill(Decoded.begin(), Decoded.end(), 0);

  if (Key) {
    ReadKeyPayload(Key, Payload);
  } else if (auto* User = dynamic_cast<TScUser*>(Item)) {
    User->ReadRecord(Payload);
  } else {
    throw EScError(seInvalidInputArgs);
  }
  std::fill(Payload.begin(), Payload.end(), 0);
}

void TScStorage::WriteItem(TStream* Stream, TScStorageItem* Item, TScSymmetricAlgorithm Algorithm,
                           const std::string& Password, bool StoreUserPassword) {
  if (!Stream || !Item) throw EScError(seInvalidInputArgs);
  if (!Item->Ready())
    throw EScError::CreateFmt(ScErrorMessage(seObjNotReady), {Item->ClassName()}, seObjNotReady);
  if (auto* Key = dynamic_cast<TScKey*>(Item)) {
    if (Key->IsPrivate())
      Key->ExportTo(Stream, false, Password, Algorithm, kfPKCS8enc);
    else
      Key->ExportTo(Stream, true, std::string(), Algorithm, kfPKCS1);
    return;
  }
  if (Item->WriteOwnForm(Stream)) return;
  auto* User = dynamic_cast<TScUser*>(Item);
  if (!User) throw EScError(seInvalidInputArgs);

  TBytes Payload;
  User->WriteRecord(Payload, StoreUserPassword);
  TBytes Body = Payload;
  const TBytes Digest = SHA1Of(Payload.data(), Payload.size());
  std::string Signature = "KVP2";
  if (!Password.empty()) {
    CreateItemCipher(Algorithm, Password)->EncryptBuffer(Body.data(), Body.data(), int32_t(Body.size()));
    Signature = "KVE2";
  }
  Body.insert(Body.end(), Digest.begin(), Digest.end());
  TBytes Text(Signature.begin(), Signature.end());
  const TBytes B64 = TBase64::Encode(Body);
  Text.insert(Text.end(), B64.begin(), B64.end());
  User->WriteLines(Stream, Text, kRecordLineLength, false);
  std::fill(Payload.begin(), Payload.end(), 0);
  std::fill(Body.begin(), Body.end(), 0);
}

}  // namespace ax
