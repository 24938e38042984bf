// Key files: detection of the form, PEM armour (with the legacy encryption
// headers), RFC 4716, one-line SSH public keys, OpenSSH private keys, IETF
// SSH2 private keys and PuTTY key files.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "crypto/CRBase64.h"
#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCipherSuites.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScHMAC.h"
#include "security/asn1/ScSSHData.h"
#include "security/keys/ScArgon2.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"

namespace ax {

namespace {

constexpr int64_t kMaxKeyFileSize = 0xA00000;  // 10 MiB

// The boundary lines of the key forms.
const char* const kRSAPrivateBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char* const kRSAPrivateEnd = "-----END RSA PRIVATE KEY-----";
const char* const kRSAPublicBegin = "-----BEGIN RSA PUBLIC KEY-----";
const char* const kRSAPublicEnd = "-----END RSA PUBLIC KEY-----";
const char* const kDSAPrivateBegin = "-----BEGIN DSA PRIVATE KEY-----";
const char* const kDSAPrivateEnd = "-----END DSA PRIVATE KEY-----";
const char* const kDSAPublicBegin = "-----BEGIN DSA PUBLIC KEY-----";
const char* const kDSAPublicEnd = "-----END DSA PUBLIC KEY-----";
const char* const kECPrivateBegin = "-----BEGIN EC PRIVATE KEY-----";
const char* const kECPrivateEnd = "-----END EC PRIVATE KEY-----";
const char* const kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char* const kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
const char* const kECParamsBegin = "-----BEGIN EC PARAMETERS-----";
const char* const kECParamsEnd = "-----END EC PARAMETERS-----";
const char* const kPublicBegin = "-----BEGIN PUBLIC KEY-----";
const char* const kPublicEnd = "-----END PUBLIC KEY-----";
const char* const kPKCS8Begin = "-----BEGIN PRIVATE KEY-----";
const char* const kPKCS8End = "-----END PRIVATE KEY-----";
const char* const kEncPKCS8Begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
const char* const kEncPKCS8End = "-----END ENCRYPTED PRIVATE KEY-----";
const char* const kIETFBegin = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
const char* const kIETFEnd = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
const char* const kRFC4716Begin = "---- BEGIN SSH2 PUBLIC KEY ----";
const char* const kRFC4716End = "---- END SSH2 PUBLIC KEY ----";
const char* const kPuTTY3 = "PuTTY-User-Key-File-3";
const char* const kPuTTY2 = "PuTTY-User-Key-File-2";

bool StartsNoCase(const std::string& S, const std::string& Prefix) {
  return S.size() >= Prefix.size() && SameText(S.substr(0, Prefix.size()), Prefix);
}

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\r' || Text[i] == '\n') {
      Lines.push_back(Text.substr(Start, i - Start));
      if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      Start = i + 1;
    }
  }
  if (Start < Text.size()) Lines.push_back(Text.substr(Start));
  return Lines;
}

// The code point a lead octet at I and its continuation octets spell when
// read loosely, in an overlong form too (E0 82 85 for U+0085), or -1 when
// the octets there are no such sequence. A lenient decoder shows such a
// form as the character it spells.
int32_t LooseCodePoint(const std::string& S, size_t I) {
  const uint8_t Lead = uint8_t(S[I]);
  const size_t Need = (Lead & 0xE0) == 0xC0 ? 1 : (Lead & 0xF0) == 0xE0 ? 2 : (Lead & 0xF8) == 0xF0 ? 3 : 0;
  if (Need == 0 || S.size() - I <= Need) return -1;
  int32_t C = Lead & (0x3F >> Need);
  for (size_t K = 1; K <= Need; ++K) {
    const uint8_t B = uint8_t(S[I + K]);
    if ((B & 0xC0) != 0x80) return -1;
    C = (C << 6) | (B & 0x3F);
  }
  return C;
}

// A line of an armoured block holds text: its only white space is the
// blank and the tab (CR and LF end lines). Any other control character is
// refused where it stands, before trimming could drop it from a line's ends
// or a header keep it: C0, DEL and C1 (U+0080 to U+009F as UTF-8
// characters), and the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), which make a comment show other
// than it reads; so too where an overlong form spells one. A lone octet 80
// to 9F, no part of UTF-8, is text of a legacy code page (a cp1252 curly
// quote) and stays.
void CheckArmourLine(const std::vector<std::string>& Lines, size_t Index) {
  const std::string& Line = Lines[Index];
  const auto Refused = [](int32_t C) {
    return (C >= 0 && C < 0x20 && C != '\t') || (C >= 0x7F && C <= 0x9F) || (C >= 0x202A && C <= 0x202E) ||
           (C >= 0x2066 && C <= 0x2069);
  };
  for (size_t I = 0; I < Line.size();) {
    const detail::TUtf8Piece Piece = detail::DecodeUtf8(Line, I);
    // A lone octet (80 and above) is legacy text unless it leads an
    // overlong form of a refused character.
    if (Refused(Piece.Raw ? LooseCodePoint(Line, I) : int32_t(Piece.Code)))
      throw EScError(Format("Wrong data format: the PEM text has a control character at line %d", {int32_t(Index) + 1}),
                     seWrongDataFormat);
    I += Piece.Len;
  }
}

TBytes Base64Decode(const std::string& S) { return TBase64::Decode(TBytes(S.begin(), S.end())); }

TBytes HexDecode(const std::string& S) {
  TBytes Out;
  for (size_t i = 0; i + 1 < S.size(); i += 2) {
    int32_t V;
    if (!TryStrToInt("$" + S.substr(i, 2), V)) throw EConvertError("'" + S.substr(i, 2) + "' is an invalid integer");
    Out.push_back(uint8_t(V));
  }
  return Out;
}

std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

void Wipe(TBytes& B) { std::fill(B.begin(), B.end(), 0); }

TScSymmetricAlgorithm LegacyPEMCipher(const std::string& Name) {
  struct TRow {
    const char* Name;
    TScSymmetricAlgorithm Cipher;
  };
  static const TRow Rows[] = {
      {"DES-EDE3-CBC", saTripleDES_cbc}, {"AES-128-CBC", saAES128_cbc}, {"AES-192-CBC", saAES192_cbc},
      {"AES-256-CBC", saAES256_cbc},     {"AES-128-CTR", saAES128_ctr}, {"AES-192-CTR", saAES192_ctr},
      {"AES-256-CTR", saAES256_ctr},
  };
  for (const TRow& R : Rows)
    if (Name == R.Name) return R.Cipher;
  throw EScError(seCipherNotSupported);
}

// The SSH string of Text.
void WriteSSHString(TBytes& Out, const TBytes& Data) {
  for (int s = 24; s >= 0; s -= 8) Out.push_back(uint8_t(Data.size() >> s));
  Out.insert(Out.end(), Data.begin(), Data.end());
}

}  // namespace

// ---- Entry points -----------------------------------------------------------

void TScKey::ImportFrom(TStream* Stream, const std::string& Password) {
  std::string Comment;
  ImportFrom(Stream, Password, Comment);
}

void TScKey::ImportFromFile(const std::string& FileName, const std::string& Password) {
  std::string Comment;
  ImportFromFile(FileName, Password, Comment);
}

void TScKey::ImportFromFile(const std::string& FileName, const std::string& Password,
                            std::string& Comment) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  ImportFrom(&F, Password, Comment);
}

void TScKey::ImportFrom(TStream* Stream, const std::string& Password, std::string& Comment) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  FillInPlace([&] {
    SetReady(false);
    Comment.clear();
    const int64_t Pos = Stream->Position(), Size = Stream->Size();
    if (Pos >= Size)
      throw EScError(std::string(ScErrorMessage(seBrokenKey)) + ": Stream.Position = Stream.Size", seBrokenKey);
    TBytes Data(size_t(std::min(Size - Pos, kMaxKeyFileSize)));
    Stream->ReadBuffer(Data.data(), int64_t(Data.size()));
    std::string Text(Data.begin(), Data.end());
    ImportText(Data, Text, Password, Comment);
    if (!Ready()) RaiseBrokenKey();
  });
  SaveKeyAndUsers();
}

void TScKey::ImportText(const TBytes& Data, const std::string& FullText, const std::string& Password,
                        std::string& Comment) {
  std::string Text = FullText;
  size_t Marker = Text.find("-----BEGIN ");
  if (Marker == std::string::npos) Marker = Text.find("---- BEGIN ");
  if (Marker != std::string::npos && Marker > 0) Text.erase(0, Marker);
  const TLines Lines = SplitLines(Text);
  const std::string First = Lines.empty() ? std::string() : Lines[0];

  if (StartsNoCase(First, kPuTTY3) || StartsNoCase(First, kPuTTY2)) {
    ImportPuTTY(Lines, Password, Comment);
    return;
  }
  if (StartsNoCase(First, "ssh-rsa") || StartsNoCase(First, "ssh-dss") || StartsNoCase(First, "ecdsa") ||
      StartsNoCase(First, "ssh-ed25519")) {
    TBytes Blob;
    ParseOneLinePublicKey(Blob, First, Comment);
    ImportSSHPublicBlob(Blob);
    return;
  }
  TBytes Body;
  if (First == kRSAPrivateBegin) {
    ReadPEMBody(Body, Lines, Password, kRSAPrivateEnd, Comment);
    ImportPKCS1(Body, aaRSA, false);
  } else if (First == kRSAPublicBegin) {
    ReadArmouredBody(Body, Lines, kRSAPublicEnd, Comment);
    ImportPKCS1(Body, aaRSA, true);
  } else if (First == kDSAPrivateBegin) {
    ReadPEMBody(Body, Lines, Password, kDSAPrivateEnd, Comment);
    ImportPKCS1(Body, aaDSA, false);
  } else if (First == kDSAPublicBegin) {
    ReadArmouredBody(Body, Lines, kDSAPublicEnd, Comment);
    ImportPKCS1(Body, aaDSA, true);
  } else if (First == kECPrivateBegin) {
    ReadPEMBody(Body, Lines, Password, kECPrivateEnd, Comment);
    ImportPKCS1(Body, aaEC, false);
  } else if (First == kOpenSSHBegin) {
    ReadPEMBody(Body, Lines, Password, kOpenSSHEnd, Comment);
    ImportOpenSSHPrivate(Body, Password);
  } else if (First == kECParamsBegin) {
    ImportECParamsAndKey(Lines, Password, Comment);
  } else if (First == kPublicBegin) {
    ReadArmouredBody(Body, Lines, kPublicEnd, Comment);
    ImportOpenSSLPublic(Body, true);
    if (!Ready()) ImportPKCS1(Body, aaRSA, true);
    if (!Ready()) ImportPKCS1(Body, aaDSA, true);
    if (!Ready()) ImportPKCS1(Body, aaEC, true);
  } else if (First == kPKCS8Begin) {
    ReadArmouredBody(Body, Lines, kPKCS8End, Comment);
    ImportPKCS8(Body);
  } else if (First == kEncPKCS8Begin) {
    ReadArmouredBody(Body, Lines, kEncPKCS8End, Comment);
    ImportEncryptedPKCS8(Body, Password);
  } else if (First == kIETFBegin) {
    ReadArmouredBody(Body, Lines, kIETFEnd, Comment);
    ImportIETF(Body, Password);
  } else if (First == kRFC4716Begin) {
    ReadArmouredBody(Body, Lines, kRFC4716End, Comment);
    ImportSSHPublicBlob(Body);
  } else {
    // Bare DER. (A file-storage item record is read by its storage.)
    TScAsymmetricAlgorithm Algorithm;
    bool PublicOnly;
    if (DetectDERKey(Data, Algorithm, PublicOnly)) {
      try {
        ImportPKCS1(Data, Algorithm, PublicOnly);
      } catch (const std::exception&) {
        SetReady(false);
      }
    }
    if (!Ready()) {
      try {
        ImportPKCS8(Data);
      } catch (const std::exception&) {
        SetReady(false);
      }
    }
    // Last, an item record of a file storage, read without password.
    if (!Ready() && Data.size() >= 4 && Data[0] == 'K' && Data[1] == 'V') {
      try {
        TBytesStream Record(Data);
        TScStorage::ReadItem(&Record, this, saTripleDES_cbc, std::string());
      } catch (const std::exception&) {
        SetReady(false);
      }
    }
  }
  std::fill(Body.begin(), Body.end(), 0);
}

void TScKey::ImportECParamsAndKey(TLines Lines, const std::string& Password, std::string& Comment) {
  TBytes Params;
  ReadArmouredBody(Params, Lines, kECParamsEnd, Comment);
  auto End = std::find_if(Lines.begin(), Lines.end(),
                          [](const std::string& L) { return SameText(Trim(L), kECParamsEnd); });
  if (End == Lines.end()) RaiseBrokenKey();
  Lines.erase(Lines.begin(), End + 1);
  if (Lines.empty() || Lines[0] != kECPrivateBegin) RaiseBrokenKey();
  TBytes Body;
  ReadPEMBody(Body, Lines, Password, kECPrivateEnd, Comment);
  ImportECPrivateKey(Body, Params);
  Wipe(Body);
}

// ---- Armour -----------------------------------------------------------------

void TScKey::ReadArmouredBody(TBytes& Data, const TLines& Lines, const std::string& EndMarker,
                              std::string& Comment) {
  Comment.clear();
  // The body lines as they stand, for the one PEM body reader: headers
  // come before them, and blank lines count only between body lines.
  std::string Body;
  int32_t Blanks = 0;
  bool Ended = false;
  for (size_t i = 1; i < Lines.size() && !Ended; ++i) {
    CheckArmourLine(Lines, i);
    std::string Line = Trim(Lines[i]);
    if (StartsNoCase(Line, EndMarker)) {
      Ended = true;
      break;
    }
    if (Body.empty() && Line.find(':') != std::string::npos) {
      while (!Line.empty() && Line.back() == '\\' && i + 1 < Lines.size()) {
        Line.pop_back();
        CheckArmourLine(Lines, ++i);
        Line += Trim(Lines[i]);
      }
      if (StartsNoCase(Line, "Comment:")) Comment = Trim(Line.substr(8));
      continue;
    }
    if (Line.empty()) {
      ++Blanks;
      continue;
    }
    if (!Body.empty()) Body.append(size_t(Blanks) + 1, '\n');
    Blanks = 0;
    Body += Line;
  }
  if (!Ended) RaiseBrokenKey();
  Data = TScStorageItem::DecodePEMBody(Body);
}

void TScKey::ReadPEMBody(TBytes& Data, const TLines& Lines, const std::string& Password,
                         const std::string& EndMarker, std::string& Comment) {
  if (Lines.size() < 4 || Lines[1].compare(0, 22, "Proc-Type: 4,ENCRYPTED") != 0) {
    ReadArmouredBody(Data, Lines, EndMarker, Comment);
    return;
  }
  std::string CipherName;
  TBytes IV;
  if (Lines[2].compare(0, 10, "DEK-Info: ") == 0) {
    const std::string Rest = Lines[2].substr(10);
    const size_t Comma = Rest.find(',');
    if (Comma == std::string::npos) RaiseBrokenKey();
    CipherName = Rest.substr(0, Comma);
    IV = HexDecode(Trim(Rest.substr(Comma + 1)));
  }
  const TScSymmetricAlgorithm Cipher = LegacyPEMCipher(CipherName);
  // The IV must fill the cipher's block: it also salts the key.
  if (int32_t(IV.size()) != CipherFactory::GetCipherIVSize(Cipher)) RaiseBrokenKey();
  TBytes Key;
  TScKeyDerivationProcessor::BytesToKey(Key, haMD5, Password, IV, CipherFactory::GetCipherKeySize(Cipher),
                                        1, false);
  Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(Cipher, Key, IV);
  Wipe(Key);
  ReadArmouredBody(Data, Lines, EndMarker, Comment);
  // A block cipher needs whole blocks; anything else is not a key.
  const int32_t Block = CipherFactory::GetCipherBlockSize(Cipher);
  if (Cipher != saAES128_ctr && Cipher != saAES192_ctr && Cipher != saAES256_ctr && Block > 0 &&
      Data.size() % size_t(Block) != 0)
    RaiseBrokenKey();
  C->DecryptBytes(Data);
}

void TScKey::ParseOneLinePublicKey(TBytes& Blob, const std::string& Line, std::string& Comment) {
  const size_t First = Line.find(' ');
  Comment.clear();
  if (First == std::string::npos) {
    Blob.clear();
    return;
  }
  const size_t Second = Line.find(' ', First + 1);
  if (Second == std::string::npos) {
    Blob = Base64Decode(Line.substr(First + 1));
  } else {
    Blob = Base64Decode(Line.substr(First + 1, Second - First - 1));
    Comment = Line.substr(Second + 1);
  }
}

// ---- SSH blobs and files ----------------------------------------------------

void TScKey::ImportSSHPublicBlob(const TBytes& Blob) {
  FillInPlace([&] {
    TSSHDataReader R(Blob);
    const std::string Name = Text(R.ReadString());
    const TScAsymmetricAlgorithm Algorithm = CipherFactory::SSHNameToPublicKey(Name);
    ClearForImport(Algorithm);
    switch (Algorithm) {
      case aaDSA:
        FDSA.P = R.ReadMPInt();
        FDSA.Q = R.ReadMPInt();
        FDSA.G = R.ReadMPInt();
        FDSA.Y = R.ReadMPInt();
        break;
      case aaRSA:
        FRSA.PubExp = R.ReadMPInt();
        FRSA.PubMod = R.ReadMPInt();
        break;
      case aaEC: {
        if (SameText(Name, "ssh-ed25519")) {
          SetCurve25519(true);
        } else {
          const TScECName Curve = TCipherSuites::SSHNameToECName(Text(R.ReadString()));
          FEC.ECName = Curve;
          FEC.Crypto = CreateECCryptography(Curve);
        }
        const TBytes Point = R.ReadString();
        FEC.PublicPoint = FEC.Crypto->DecodePoint(Point, 0, int32_t(Point.size()));
        break;
      }
    }
    if (R.GetRemaining() != 0) RaiseBrokenKey();
    MarkReady();
  });
}

int32_t TScKey::OpenSSHTagLength(TScSymmetricAlgorithm Cipher) {
  return Cipher == saAES128_gcm || Cipher == saAES256_gcm || Cipher == saChacha20Poly1305 ? 16 : 0;
}

void TScKey::CryptOpenSSHSection(TBytes& Section, TBytes& Tag, bool Encrypt, TScSymmetricAlgorithm Cipher,
                                 const std::string& Password, const TBytes& Salt, uint32_t Rounds) {
  const bool ChaCha = Cipher == saChacha20Poly1305;
  const int32_t KeyLength = ChaCha ? 64 : CipherFactory::GetCipherKeySize(Cipher);
  const int32_t IVLength = ChaCha ? 0 : CipherFactory::GetCipherIVSize(Cipher);
  TBytes KeyIV;
  TScKeyDerivationProcessor::BcryptPbkdf(KeyIV, Password, Salt, int32_t(Rounds), KeyLength + IVLength);
  if (ChaCha) {
    // OpenSSH's construction with packet number 0: the first 32 key bytes
    // drive the stream (the other 32 would encrypt packet lengths, which a
    // key file has none of); keystream block 0 gives the one-time Poly1305
    // key, the section is XORed from block 1 on, and the tag is a plain
    // Poly1305 over the encrypted section.
    const TBytes Key(KeyIV.begin(), KeyIV.begin() + 32), Nonce(12, 0);
    Wipe(KeyIV);
    Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(Cipher, Key, Nonce);
    TBytes PolyKey(64, 0);
    C->EncryptBytes(PolyKey);
    TBytes Computed(16);
    if (!Encrypt) {
      Poly1305(PolyKey.data(), Section.data(), Section.size(), Computed.data());
      const bool Ok = Tag.size() == 16 && ConstantTimeCompare(Computed.data(), Tag.data(), 16) == 0;
      if (!Ok) {
        Wipe(PolyKey);
        throw EScError(seWrongDataFormat);
      }
    }
    C->SetIV(Nonce);
    C->IncrementCounter();
    if (Encrypt) {
      C->EncryptBytes(Section);
      Poly1305(PolyKey.data(), Section.data(), Section.size(), Computed.data());
      Tag = Computed;
    } else {
      C->DecryptBytes(Section);
    }
    Wipe(PolyKey);
    return;
  }
  const TBytes Key(KeyIV.begin(), KeyIV.begin() + KeyLength);
  const TBytes IV(KeyIV.begin() + KeyLength, KeyIV.end());
  Wipe(KeyIV);
  Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(Cipher, Key, IV);
  const bool Gcm = OpenSSHTagLength(Cipher) != 0;
  if (Encrypt) {
    C->EncryptBytes(Section);
    if (Gcm) C->GetTag(Tag);
    return;
  }
  if (Gcm) {
    if (Tag.size() != 16) throw EScError(seWrongDataFormat);
    C->SetTag(Tag.data(), 0, 16);
    try {
      C->DecryptBytes(Section);
    } catch (const EScError&) {
      throw;
    } catch (const Exception&) {
      throw EScError(seWrongDataFormat);  // the tag does not match
    }
    return;
  }
  C->DecryptBytes(Section);
}

void TScKey::ImportOpenSSHPrivate(const TBytes& Data, const std::string& Password) {
  static const char kMagic[] = "openssh-key-v1";
  if (Data.size() < 15 || !SameText(std::string(Data.begin(), Data.begin() + 14), kMagic) || Data[14] != 0)
    throw EScError(seWrongDataFormat);
  TSSHDataReader R(TBytes(Data.begin() + 15, Data.end()));
  const std::string CipherName = Text(R.ReadString());
  const std::string KdfName = Text(R.ReadString());
  const TBytes KdfOptions = R.ReadString();
  if (R.ReadUInt32() != 1) throw EScError(seWrongDataFormat);
  R.ReadString();  // the public key blob
  TBytes Private = R.ReadString();
  if (SameText(KdfName, "bcrypt")) {
    if (Password.empty()) throw EScError(sePasswordNotSpecified);
    TSSHDataReader O(KdfOptions);
    const TBytes Salt = O.ReadString();
    const uint32_t Rounds = O.ReadUInt32();
    if (Rounds == 0) throw EScError(seWrongDataFormat);
    // Refused before anything is derived: the rounds are paid before the
    // password can be checked.
    if (Rounds > MaxBcryptRounds) throw EScError(seUnsupportedBCryptParameters);
    const TScSymmetricAlgorithm Cipher = CipherFactory::SSHNameToCipher(CipherName);
    // OpenSSH pads the section to the cipher's block, to 8 bytes for the
    // stream cipher ChaCha20.
    const int32_t Block = Cipher == saChacha20Poly1305 ? 8 : CipherFactory::GetCipherBlockSize(Cipher);
    if (Block > 1 && Private.size() % size_t(Block) != 0) throw EScError(seWrongDataFormat);
    // The authenticated ciphers put their tag behind the section.
    TBytes Tag;
    if (const int32_t TagLength = OpenSSHTagLength(Cipher)) R.ReadBytes(Tag, TagLength);
    CryptOpenSSHSection(Private, Tag, false, Cipher, Password, Salt, Rounds);
  } else if (!SameText(KdfName, "none")) {
    throw EScError(seUnsupportedKeyEncryption);
  }
  FillInPlace([&] {
    TSSHDataReader P(Private);
    if (P.ReadUInt32() != P.ReadUInt32()) throw EScError(seWrongDataFormat);
    const std::string Type = Text(P.ReadString());
    if (SameText(Type, "ssh-rsa")) {
      ClearForImport(aaRSA);
      FRSA.PubMod = P.ReadMPInt();
      FRSA.PubExp = P.ReadMPInt();
      FRSA.D = P.ReadMPInt();
      FRSA.U = P.ReadMPInt();
      FRSA.P = P.ReadMPInt();
      FRSA.Q = P.ReadMPInt();
      NormalizeRSAData(FRSA);
    } else if (Type == "ssh-ed25519") {
      const TBytes Pub = P.ReadString();
      const TBytes Priv = P.ReadString();
      if (Pub.size() != 32 || Priv.size() != 64) throw EScError(seWrongDataFormat);
      ClearForImport(aaEC);
      SetCurve25519(true);
      auto Point = std::make_unique<TScECPointX25519>();
      std::copy(Pub.begin(), Pub.end(), Point->Bytes.begin());
      FEC.PublicPoint = std::move(Point);
      FEC.PrivateSeed.assign(Priv.begin(), Priv.begin() + 32);
    } else if (StartsNoCase(Type, "ecdsa-sha2-")) {
      ClearForImport(aaEC);
      const TScECName Curve = TCipherSuites::SSHNameToECName(Text(P.ReadString()));
      FEC.ECName = Curve;
      FEC.Crypto = CreateECCryptography(Curve);
      const TBytes Point = P.ReadString();
      FEC.PublicPoint = FEC.Crypto->DecodePoint(Point, 0, int32_t(Point.size()));
      FEC.PrivateKey = P.ReadMPInt();
    } else {
      throw EScError(seWrongDataFormat);
    }
    Wipe(Private);
    MarkReady();
  });
}

void TScKey::ImportIETF(const TBytes& Data, const std::string& Password) {
  TSSHDataReader R(Data);
  if (R.ReadUInt32() != 0x3F6FF9EB) return;
  R.ReadUInt32();  // total length
  const std::string Type = Text(R.ReadString());
  TScAsymmetricAlgorithm Algorithm;
  if (Type == "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}")
    Algorithm = aaRSA;
  else if (Type == "dl-modp{sign{dsa-nist-sha1},dh{plain}}")
    Algorithm = aaDSA;
  else
    return;
  const std::string CipherName = Text(R.ReadString());
  TBytes Blob = R.ReadString();
  if (CipherName == "3des-cbc") {
    TBytes Key;
    TScKeyDerivationProcessor::BytesToKey(Key, haMD5, Password, TBytes(), 24, 1, true);
    Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(saTripleDES_cbc, Key, TBytes(8, 0));
    Wipe(Key);
    if (Blob.size() % 8 != 0) RaiseBrokenKey();
    C->DecryptBytes(Blob);
  } else if (CipherName != "none") {
    return;
  }
  FillInPlace([&] {
    TSSHDataReader K(Blob);
    K.ReadUInt32();
    ClearForImport(Algorithm);
    if (Algorithm == aaRSA) {
      FRSA.PubExp = K.ReadBitCountBigInteger();
      FRSA.D = K.ReadBitCountBigInteger();
      FRSA.PubMod = K.ReadBitCountBigInteger();
      FRSA.U = K.ReadBitCountBigInteger();
      FRSA.Q = K.ReadBitCountBigInteger();
      FRSA.P = K.ReadBitCountBigInteger();
      NormalizeRSAData(FRSA);
    } else {
      K.ReadUInt32();
      FDSA.P = K.ReadBitCountBigInteger();
      FDSA.G = K.ReadBitCountBigInteger();
      FDSA.Q = K.ReadBitCountBigInteger();
      FDSA.Y = K.ReadBitCountBigInteger();
      FDSA.X = K.ReadBitCountBigInteger();
    }
    Wipe(Blob);
    MarkReady();
  });
}

// ---- PuTTY ------------------------------------------------------------------

void TScKey::ImportPuTTY(const TLines& Lines, const std::string& Password, std::string& Comment) {
  int Version = 0;
  std::string AlgorithmName, Encryption, KeyDerivation, Argon2Salt;
  int32_t Argon2Memory = 0, Argon2Passes = 0, Argon2Parallelism = 0;
  TBytes PublicBlob, PrivateBlob, Mac;
  auto IntValue = [](const std::string& V) {
    int32_t N;
    return TryStrToInt(V, N) ? N : 0;
  };
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string Line = Trim(Lines[i]);
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    const std::string Name = Trim(Line.substr(0, Colon)), Value = Trim(Line.substr(Colon + 1));
    if (SameText(Name, kPuTTY3) || SameText(Name, kPuTTY2)) {
      Version = SameText(Name, kPuTTY3) ? 3 : 2;
      AlgorithmName = Value;
      if (!SameText(Value, "ssh-dss") && !SameText(Value, "ssh-rsa") && !SameText(Value, "ssh-ed25519") &&
          !StartsNoCase(Value, "ecdsa"))
        throw EScError::CreateFmt("Unknown algorithm %s", {Value}, seUnknownAlgorithm);
    } else if (SameText(Name, "Encryption")) {
      Encryption = Value;
    } else if (SameText(Name, "Comment")) {
      Comment = Value;
    } else if (SameText(Name, "Key-Derivation")) {
      KeyDerivation = Value;
    } else if (SameText(Name, "Argon2-Salt")) {
      Argon2Salt = Value;
    } else if (SameText(Name, "Argon2-Memory")) {
      Argon2Memory = IntValue(Value);
    } else if (SameText(Name, "Argon2-Passes")) {
      Argon2Passes = IntValue(Value);
    } else if (SameText(Name, "Argon2-Parallelism")) {
      Argon2Parallelism = IntValue(Value);
    } else if (SameText(Name, "Public-Lines") || SameText(Name, "Private-Lines")) {
      int32_t N;
      if (!TryStrToInt(Value, N)) N = -1;
      if (N <= 0 || size_t(N) > Lines.size() - i - 1) RaiseBrokenKey();
      std::string Joined;
      for (int32_t k = 0; k < N; ++k) Joined += Lines[++i];
      (SameText(Name, "Public-Lines") ? PublicBlob : PrivateBlob) = Base64Decode(Joined);
    } else if (SameText(Name, "Private-MAC")) {
      Mac = HexDecode(Value);
    }
  }
  if (PublicBlob.empty()) RaiseBrokenKey();
  ImportSSHPublicBlob(PublicBlob);
  if (!Ready()) RaiseBrokenKey();
  if (PrivateBlob.empty()) return;  // a public key alone

  const TBytes PassBytes(Password.begin(), Password.end());
  const bool Encrypted = !SameText(Encryption, "none");
  TBytes MacKey;
  if (Encrypted) {
    if (Password.empty()) throw EScError(sePasswordNotSpecified);
    TBytes Key, IV;
    if (Version == 3) {
      std::unique_ptr<TArgon2> A;
      if (SameText(KeyDerivation, "Argon2i"))
        A = std::make_unique<TArgon2i>(80);
      else if (SameText(KeyDerivation, "Argon2d"))
        A = std::make_unique<TArgon2d>(80);
      else if (SameText(KeyDerivation, "Argon2id"))
        A = std::make_unique<TArgon2id>(80);
      else
        throw EScError(seUnsupportedKeyEncryption);
      // Refused before anything is laid out or hashed: a hostile file must
      // not make the reader take gigabytes or minutes, and parameters no
      // hash can run with are no key derivation this reader supports.
      if (!Argon2ParametersAllowed(Argon2Memory, Argon2Passes, Argon2Parallelism))
        throw EScError(seUnsupportedKeyEncryption);
      A->DegreeOfParallelism = Argon2Parallelism;
      A->MemorySize = Argon2Memory;
      A->Iterations = Argon2Passes;
      A->Salt = HexDecode(Argon2Salt);
      TBytes Out;
      A->ComputeHash(Out, PassBytes);
      Key.assign(Out.begin(), Out.begin() + 32);
      IV.assign(Out.begin() + 32, Out.begin() + 48);
      MacKey.assign(Out.begin() + 48, Out.end());
      Wipe(Out);
    } else {
      Ref<THashAlgorithm> H = CipherFactory::CreateHash(haSHA1);
      // SHA-1 of a 32-bit counter and the password, for counters 0 and 1.
      TBytes In(4 + PassBytes.size(), 0);
      std::copy(PassBytes.begin(), PassBytes.end(), In.begin() + 4);
      Key = H->ComputeHash(In);
      In[3] = 1;
      H->Initialize();
      TBytes Second = H->ComputeHash(In);
      Key.insert(Key.end(), Second.begin(), Second.begin() + 12);
      IV.assign(16, 0);
      Wipe(In);
    }
    const TScSymmetricAlgorithm Cipher = CipherFactory::SSHNameToCipher(Encryption);
    Ref<TSymmetricAlgorithm> C = CipherFactory::CreateCipher(Cipher, Key, IV);
    Wipe(Key);
    if (PrivateBlob.size() % 16 != 0) RaiseBrokenKey();
    C->DecryptBytes(PrivateBlob);
  }
  // The MAC over the algorithm, encryption, comment and both blobs.
  Ref<THMAC> Hmac;
  if (Version == 3) {
    Hmac = MakeRef<THMAC>(CipherFactory::GetHashClass(haSHA2_256), MacKey);
  } else {
    const std::string Prefix = "putty-private-key-file-mac-key";
    TBytes In(Prefix.begin(), Prefix.end());
    if (Encrypted) In.insert(In.end(), PassBytes.begin(), PassBytes.end());
    Hmac = MakeRef<THMAC>(CipherFactory::GetHashClass(haSHA1), CipherFactory::CreateHash(haSHA1)->ComputeHash(In));
  }
  TBytes MacData;
  WriteSSHString(MacData, TBytes(AlgorithmName.begin(), AlgorithmName.end()));
  WriteSSHString(MacData, TBytes(Encryption.begin(), Encryption.end()));
  WriteSSHString(MacData, TBytes(Comment.begin(), Comment.end()));
  WriteSSHString(MacData, PublicBlob);
  WriteSSHString(MacData, PrivateBlob);
  if (Hmac->ComputeHash(MacData) != Mac) {
    SetReady(false);
    RaiseBrokenKey();
  }
  std::lock_guard<TCriticalSection> G(Lock());
  TSSHDataReader P(PrivateBlob);
  switch (FAlgorithm) {
    case aaDSA:
      FDSA.X = P.ReadMPInt();
      break;
    case aaRSA:
      FRSA.D = P.ReadMPInt();
      FRSA.P = P.ReadMPInt();
      FRSA.Q = P.ReadMPInt();
      FRSA.U = P.ReadMPInt();
      NormalizeRSAData(FRSA);
      break;
    case aaEC:
      if (FEC.Crypto->Is<TScECCryptographyX25519>()) {
        const TBytes S = P.ReadString();
        if (S.size() < 32) RaiseBrokenKey();
        FEC.PrivateSeed.assign(S.begin(), S.begin() + 32);
      } else {
        FEC.PrivateKey = P.ReadMPInt();
      }
      break;
  }
  Wipe(PrivateBlob);
  Wipe(MacData);
}

}  // namespace ax
