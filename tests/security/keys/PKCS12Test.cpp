// PKCS #12 files from python3-cryptography-vectors and from `openssl pkcs12
// -export` import with the keys, certificates and friendly names Python's
// cryptography reads from them; keys join only the certificates they
// complete; storages take the items under unique names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "common/VectorFiles.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKeyDerivation.h"
#include "security/keys/ScPKCS12.h"

namespace {

using namespace ax;
using keytest::ReadFileBytes;
using asn1test::CodeOf;
using testtools::RunCommand;
namespace fs = std::filesystem;

// DER writing for the Python scripts below (tlv, integer, oid, seq, ctx0).
const std::string& kDerPieces = testtools::kDerWriterPy;

// Reads each file named in the input with the first password of the line
// that opens it ("-" for none) and prints: the password, the key as PKCS #8
// DER, then per certificate its DER, friendly name and whether it is the
// one that goes with the key.
const char* kOracle = R"PY(
import sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.serialization import pkcs12, Encoding, PrivateFormat, NoEncryption
for line in open(sys.argv[1]).read().splitlines():
    path, *pws = line.split(" ")
    data = open(path, "rb").read()
    for pw in pws:
        try:
            r = pkcs12.load_pkcs12(data, None if pw == "-" else bytes.fromhex(pw))
            break
        except Exception:
            r = None
    if r is None:
        print("fail"); continue
    key = r.key.private_bytes(Encoding.DER, PrivateFormat.PKCS8, NoEncryption()).hex() if r.key else "-"
    certs = [(c, 1) for c in [r.cert] if c] + [(c, 0) for c in r.additional_certs]
    print(pw, key, *["%s:%s:%d" % (c.certificate.public_bytes(Encoding.DER).hex(),
                                   c.friendly_name.hex() if c.friendly_name else "-", m) for c, m in certs])
)PY";

struct TExpected {
  std::string Password;  // hex, "-" for none
  TBytes Key;            // PKCS #8 DER, empty for none
  struct TCert {
    TBytes Der;
    std::string FriendlyName;
    bool WithKey = false;
  };
  std::vector<TCert> Certs;
};

// What Python reads from each file, trying the passwords in order.
std::vector<TExpected> AskPython(const std::vector<std::pair<std::string, std::vector<std::string>>>& Files) {
  std::string Input;
  for (auto& [Path, Passwords] : Files) {
    Input += Path;
    for (const std::string& P : Passwords)
      Input += " " + (P == "-" ? P : testtools::HexOf(TBytes(P.begin(), P.end())));
    Input += "\n";
  }
  const auto Lines = testtools::SplitLines(testtools::RunPython(kOracle, Input).Out);
  std::vector<TExpected> R;
  for (const std::string& L : Lines) {
    std::istringstream In(L);
    TExpected E;
    std::string Key, Cert;
    In >> E.Password >> Key;
    if (Key != "-") E.Key = testtools::BytesOfHex(Key);
    while (In >> Cert) {
      const size_t A = Cert.find(':'), B = Cert.rfind(':');
      TExpected::TCert C;
      C.Der = testtools::BytesOfHex(Cert.substr(0, A));
      const std::string Name = Cert.substr(A + 1, B - A - 1);
      C.FriendlyName = Name == "-" ? std::string() : testtools::TextOfHex(Name);
      C.WithKey = Cert.substr(B + 1) == "1";
      E.Certs.push_back(C);
    }
    R.push_back(E);
  }
  return R;
}

// The processor's reading of File against Python's.
void Compare(const std::string& File, const TExpected& E) {
  SCOPED_TRACE(File);
  ASSERT_NE(E.Password, "fail");
  TScPKCS12Processor P;
  const std::string Password = E.Password == "-" ? std::string() : testtools::TextOfHex(E.Password);
  ASSERT_NO_THROW(P.Import(File, Password));
  ASSERT_EQ(P.Keys().size(), E.Key.empty() ? 0u : 1u);
  if (!E.Key.empty()) {
    auto Want = New<TScKey>();
    Want->ImportPKCS8(E.Key);
    auto* Got = static_cast<TScKey*>(P.Keys()[0]->Item.get());
    EXPECT_TRUE(Got->IsPrivate());
    EXPECT_TRUE(Got->IsEqual(Want.get()));
  }
  ASSERT_EQ(P.Certificates().size(), E.Certs.size());
  for (auto& Bag : P.Certificates()) {
    auto* C = static_cast<TScCertificate*>(Bag->Item.get());
    TBytes Der;
    C->GetRawData(Der);
    auto It = std::find_if(E.Certs.begin(), E.Certs.end(), [&](auto& X) { return X.Der == Der; });
    ASSERT_NE(It, E.Certs.end()) << "a certificate Python does not see";
    EXPECT_EQ(Bag->FriendlyName, It->FriendlyName);
    EXPECT_EQ(C->GetKey()->IsPrivate(), It->WithKey && !E.Key.empty());
  }
}

TEST(PKCS12, VectorFilesReadAsPythonReadsThem) {
  const fs::path Dir = testtools::CryptographyVectors("pkcs12");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::vector<std::pair<std::string, std::vector<std::string>>> Files;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.path().extension() == ".p12")
      Files.push_back({E.path().string(), {"-", "cryptography", "password"}});
  std::sort(Files.begin(), Files.end());
  ASSERT_GE(Files.size(), 20u);
  const auto Expected = AskPython(Files);
  ASSERT_EQ(Expected.size(), Files.size());
  for (size_t i = 0; i < Files.size(); ++i) Compare(Files[i].first, Expected[i]);
}

class OpenSSLPKCS12 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Dir_.Path().empty());
    const std::string D = Dir_.Path().string();
    ASSERT_TRUE(RunCommand("cd " + D +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=P12 CA' "
                           "-days 3 -out ca.pem 2>/dev/null"
                           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null"
                           " && openssl genpkey -algorithm ed25519 -out ed.key"
                           " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>/dev/null"
                           " && for k in ec ed rsa; do openssl req -new -key $k.key -subj \"/CN=leaf $k\" "
                           "-out $k.csr && openssl x509 -req -in $k.csr -CA ca.pem -CAkey ca.key -days 3 "
                           "-set_serial 9 -out $k.pem 2>/dev/null || exit 1; done")
                    .Ok());
  }
  std::string Path(const std::string& Name) const { return (Dir_ / Name).string(); }
  // `openssl pkcs12 -export` with Options; false when this openssl cannot.
  bool Export(const std::string& Out, const std::string& Options) {
    return RunCommand("cd " + Dir_.Path().string() + " && openssl pkcs12 -export " + Options + " -out " +
                      Out + " 2>/dev/null")
        .Ok();
  }
  testtools::TTempDir Dir_{"axp12"};
};

TEST_F(OpenSSLPKCS12, ExportVariantsReadAsPythonReadsThem) {
  struct TCase {
    const char* Name;
    const char* Options;
    const char* Password;
  };
  const TCase Cases[] = {
      {"aes", "-inkey rsa.key -in rsa.pem -passout pass:pw", "pw"},
      {"legacy", "-legacy -inkey rsa.key -in rsa.pem -passout pass:pw", "pw"},
      {"3des", "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 -inkey ec.key -in ec.pem -passout pass:pw",
       "pw"},
      {"iter", "-iter 1000 -inkey ec.key -in ec.pem -passout pass:pw", "pw"},
      {"empty", "-inkey rsa.key -in rsa.pem -passout pass:", ""},
      {"nomac", "-nomac -inkey ed.key -in ed.pem -passout pass:pw", "pw"},
      {"plain", "-keypbe NONE -certpbe NONE -inkey ec.key -in ec.pem -passout pass:pw", "pw"},
      {"chain", "-inkey ec.key -in ec.pem -certfile ca.pem -name 'my leaf' -caname 'the ca' -passout pass:pw",
       "pw"},
      {"unicode", "-inkey rsa.key -in rsa.pem -name 'näme ☺' -passout pass:pässwörd", "pässwörd"},
      {"nokey", "-nokeys -in ca.pem -passout pass:pw", "pw"},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> Files;
  for (const TCase& C : Cases) {
    const std::string Out = Path(std::string(C.Name) + ".p12");
    if (!Export(Out, C.Options)) {
      // -legacy needs OpenSSL's legacy provider.
      EXPECT_STREQ(C.Name, "legacy") << "openssl could not write this variant";
      continue;
    }
    Files.push_back({Out, {*C.Password ? C.Password : "-"}});
    if (!*C.Password) Files.back().second.push_back("");
  }
  const auto Expected = AskPython(Files);
  ASSERT_EQ(Expected.size(), Files.size());
  for (size_t i = 0; i < Files.size(); ++i) {
    TExpected E = Expected[i];
    if (E.Password == "-") E.Password = "";  // the empty password
    Compare(Files[i].first, E);
  }
}

// Passwords that are no UTF-8 open the files openssl wrote with their
// bytes, the PKCS #12 ciphers' keys and IVs included; each opens its own file
// only (every byte that was no UTF-8 read as the same "?" before).
TEST_F(OpenSSLPKCS12, PasswordsThatAreNoUtf8OpenTheirOwnFiles) {
  const std::string Passwords[] = {"\xff", "\xc3", "a\xff"};
  for (const std::string& Made : Passwords) {
    SCOPED_TRACE(testtools::HexOf(TBytes(Made.begin(), Made.end())));
    ASSERT_TRUE(testtools::WriteFile(Path("pass"), Made));
    ASSERT_TRUE(Export("raw.p12", "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 -inkey ec.key "
                                  "-in ec.pem -passout file:pass"));
    ASSERT_TRUE(Export("raw-nomac.p12", "-nomac -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -inkey ec.key "
                                        "-in ec.pem -passout file:pass"));
    for (const std::string& Given : Passwords) {
      SCOPED_TRACE(testtools::HexOf(TBytes(Given.begin(), Given.end())));
      TScPKCS12Processor P;
      if (Given == Made) {
        for (const char* File : {"raw.p12", "raw-nomac.p12"}) {
          ASSERT_EQ(CodeOf([&] { P.Import(Path(File), Given); }), seSuccess) << File;
          ASSERT_EQ(P.Keys().size(), 1u);
          ASSERT_EQ(P.Certificates().size(), 1u);
          EXPECT_TRUE(static_cast<TScCertificate*>(P.Certificates()[0]->Item.get())->GetKey()->IsPrivate());
        }
      } else {
        EXPECT_EQ(CodeOf([&] { P.Import(Path("raw.p12"), Given); }), sePKCS12DataBroken);
        EXPECT_NE(CodeOf([&] { P.Import(Path("raw-nomac.p12"), Given); }), seSuccess);
      }
    }
  }
}

TEST_F(OpenSSLPKCS12, WrongPasswordAndDamage) {
  ASSERT_TRUE(Export("a.p12", "-inkey rsa.key -in rsa.pem -passout pass:pw"));
  ASSERT_TRUE(Export("n.p12", "-nomac -inkey rsa.key -in rsa.pem -passout pass:pw"));
  TScPKCS12Processor P;
  EXPECT_EQ(CodeOf([&] { P.Import(Path("a.p12"), "px"); }), sePKCS12DataBroken);
  // Without a MAC a wrong password shows when the decrypted data are read:
  // a safe that decrypts to no safe contents is broken data, not a file of
  // another format; a key that decrypts to no key is a broken key.
  ASSERT_TRUE(Export("e.p12", "-nomac -certpbe AES-256-CBC -inkey rsa.key -in rsa.pem -passout pass:pw"));
  EXPECT_EQ(CodeOf([&] { P.Import(Path("e.p12"), "px"); }), sePKCS12DataBroken);
  EXPECT_EQ(CodeOf([&] { P.Import(Path("n.p12"), "px"); }), seBrokenKey);  // only the key is encrypted
  EXPECT_EQ(CodeOf([&] { P.Import(Path("e.p12"), "pw"); }), seSuccess);
  TBytesStream Junk(TBytes{0x30, 0x03, 0x02, 0x01, 0x03});
  EXPECT_EQ(CodeOf([&] { P.Import(&Junk, "pw"); }), seWrongPKCS12Context);
}

// Damaged files fail with the library's error, never otherwise. The random
// start is fixed; AX_MUTATION_START overrides it.
TEST_F(OpenSSLPKCS12, DamagedFilesFailCleanly) {
  ASSERT_TRUE(Export("m.p12", "-nomac -certpbe NONE -keypbe NONE -inkey ec.key -in ec.pem -certfile ca.pem "
                              "-name leaf -passout pass:pw"));
  const TBytes Good = ReadFileBytes(Path("m.p12"));
  uint64_t Start = 1212;
  if (const char* E = std::getenv("AX_MUTATION_START")) Start = std::strtoull(E, nullptr, 10);
  std::mt19937_64 Gen(Start);
  for (int Round = 0; Round < 400; ++Round) {
    TBytes Bad = Good;
    for (int i = 0, N = 1 + int(Gen() % 4); i < N; ++i) {
      if (Gen() % 4 == 0)
        Bad.resize(Gen() % Bad.size());
      else if (!Bad.empty())
        Bad[Gen() % Bad.size()] = uint8_t(Gen());
    }
    TBytesStream In(Bad);
    TScPKCS12Processor P;
    try {
      P.Import(&In, "pw");
    } catch (const EScError&) {
    } catch (const std::exception& E) {
      ADD_FAILURE() << "start " << Start << " round " << Round << ": " << E.what();
    }
  }
}

// Without a MAC the password is only confirmed by what a key bag decrypts
// to: noise that gives no key is a broken key, but a key that decrypts and
// then names a curve or a cipher this library does not support says so, as
// it does with a MAC.
TEST_F(OpenSSLPKCS12, UnsupportedKeyKeepsItsOwnErrorWithoutAMac) {
  ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                         " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1"
                         " -out bp.key 2>/dev/null")
                  .Ok());
  struct TCase {
    const char* Options;
    const char* Password;
    TScErrorCode Code;
  };
  const TCase Cases[] = {
      {"-nomac -nocerts -inkey bp.key -passout pass:pw", "pw", seUnknownEllipticCurveId},
      {"-nocerts -inkey bp.key -passout pass:pw", "pw", seUnknownEllipticCurveId},
      {"-nomac -nocerts -inkey bp.key -passout pass:pw", "px", seBrokenKey},
      {"-nomac -nocerts -inkey rsa.key -keypbe CAMELLIA-256-CBC -passout pass:pw", "pw", seCipherNotSupported},
      {"-nocerts -inkey rsa.key -keypbe CAMELLIA-256-CBC -passout pass:pw", "pw", seCipherNotSupported},
      {"-nomac -nocerts -inkey rsa.key -keypbe AES-256-CBC -passout pass:pw", "px", seBrokenKey},
      {"-nomac -nocerts -inkey rsa.key -keypbe AES-256-CBC -passout pass:pw", "pw", seSuccess},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Options) + " / " + C.Password);
    ASSERT_TRUE(Export("k.p12", C.Options));
    TScPKCS12Processor P;
    EXPECT_EQ(CodeOf([&] { P.Import(Path("k.p12"), C.Password); }), C.Code);
  }
}

// Iteration counts are read in DER's one form only: openssl's files with the
// count 255 (INTEGER 00 FF) in the MAC, the certificates' encrypted safe and
// the key bag import; each count alone rewritten padded (00 00 FF) or as FF
// (which is -1, and was once read as 255) is refused with the error of the
// structure that holds it, as openssl refuses it. The safe and the key are
// rewritten in a file without a MAC, which would not cover the change.
TEST_F(OpenSSLPKCS12, CountsNotWrittenAsDERAreRefused) {
  ASSERT_TRUE(Export("mac.p12", "-iter 255 -certpbe NONE -keypbe NONE -inkey ec.key -in ec.pem -passout pass:pw"));
  ASSERT_TRUE(Export("nomac.p12", "-iter 255 -nomac -certpbe AES-256-CBC -inkey ec.key -in ec.pem -passout pass:pw"));
  struct TCase {
    const char* File;
    int Occurrence;  // of the count among the INTEGERs 00 FF, -1: none
    const char* Content;
    TScErrorCode Code;
  };
  const TCase Cases[] = {
      {"mac.p12", -1, "", seSuccess},          {"nomac.p12", -1, "", seSuccess},
      {"mac.p12", 0, "0000ff", sePKCS12DataBroken}, {"mac.p12", 0, "ff", sePKCS12DataBroken},
      {"nomac.p12", 0, "0000ff", sePKCS12DataBroken}, {"nomac.p12", 0, "ff", sePKCS12DataBroken},
      {"nomac.p12", 1, "0000ff", seBrokenKey},   {"nomac.p12", 1, "ff", seBrokenKey},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.File) + " " + std::to_string(C.Occurrence) + " " + C.Content);
    int Occurrence = C.Occurrence;
    const TBytes Changed = keytest::WithIntegerReplaced(ReadFileBytes(Path(C.File)), testtools::BytesOfHex("00ff"),
                                                        testtools::BytesOfHex(C.Content), Occurrence);
    ASSERT_EQ(Occurrence, -1);
    std::ofstream(Path("changed.p12"), std::ios::binary)
        .write(reinterpret_cast<const char*>(Changed.data()), std::streamsize(Changed.size()));
    EXPECT_EQ(RunCommand("cd " + Dir_.Path().string() +
                         " && openssl pkcs12 -in changed.p12 -passin pass:pw -nodes -out /dev/null "
                         "2>/dev/null")
                  .Ok(),
              C.Code == seSuccess);
    TScPKCS12Processor P;
    EXPECT_EQ(CodeOf([&] { P.Import(Path("changed.p12"), "pw"); }), C.Code);
    if (C.Code == seSuccess) {
      EXPECT_EQ(P.Keys().size(), 1u);
      EXPECT_EQ(P.Certificates().size(), 1u);
    }
  }
}

// Schemes openssl writes that this library does not support are named,
// with a MAC or without: RC2-CBC under PBES2 for the key or for the
// certificates' safe. The RC2 schemes of PKCS #12 itself are read.
TEST_F(OpenSSLPKCS12, UnsupportedSchemesAreNamed) {
  struct TCase {
    const char* Options;
    TScErrorCode Code;
  };
  const TCase Cases[] = {
      {"-keypbe rc2-cbc -certpbe NONE", seCipherNotSupported},
      {"-nomac -keypbe rc2-cbc -certpbe NONE", seCipherNotSupported},
      {"-keypbe AES-256-CBC -certpbe rc2-cbc", seCipherNotSupported},
      {"-nomac -keypbe AES-256-CBC -certpbe rc2-cbc", seCipherNotSupported},
      {"-keypbe PBE-SHA1-RC2-40 -certpbe PBE-SHA1-RC2-40", seSuccess},
      {"-nomac -keypbe PBE-SHA1-RC2-128 -certpbe PBE-SHA1-RC2-40", seSuccess},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Options);
    ASSERT_TRUE(Export("s.p12", std::string("-provider legacy -provider default ") + C.Options +
                                     " -inkey ec.key -in ec.pem -passout pass:pw"));
    ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                           " && openssl pkcs12 -provider legacy -provider default -in s.p12 -passin pass:pw "
                           "-nomacver -nodes -out /dev/null 2>/dev/null")
                    .Ok());
    TScPKCS12Processor P;
    EXPECT_EQ(CodeOf([&] { P.Import(Path("s.p12"), "pw"); }), C.Code);
    if (C.Code == seSuccess) {
      EXPECT_EQ(P.Keys().size(), 1u);
      EXPECT_EQ(P.Certificates().size(), 1u);
    }
  }
}

// A PFX whose shrouded key bags are each repeated Count times, without the
// MAC.
const char* kRepeatKeyBag = R"PY(
import sys
path, count = open(sys.argv[1]).read().split()
d = open(path, "rb").read()
def rd(b, i):  # tag, where the body starts, its length
    l = b[i + 1]; j = i + 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[j:j + n], "big"); j += n
    return b[i], j, l
def body(e): t, j, l = rd(e, 0); return e[j:j + l]
def kids(e):
    out, b, i = [], body(e), 0
    while i < len(b):
        t, s, n = rd(b, i); out.append(b[i:s + n]); i = s + n
    return out
def tlv(tag, body):
    n = len(body)
    if n < 128: return bytes([tag, n]) + body
    k = n.to_bytes((n.bit_length() + 7) // 8, "big"); return bytes([tag, 0x80 | len(k)]) + k + body
DATA = bytes.fromhex("06092a864886f70d010701")
SHROUDED = bytes.fromhex("060b2a864886f70d010c0a0102")
pfx = kids(d)
info = kids(pfx[1])
safes = []
for ci in kids(body(body(info[1]))):
    oid, content = kids(ci)
    if oid == DATA:
        bags = []
        for bag in kids(body(body(content))):
            bags += [bag] * (int(count) if kids(bag)[0] == SHROUDED else 1)
        content = tlv(0xa0, tlv(4, tlv(0x30, b"".join(bags))))
    safes.append(tlv(0x30, oid + content))
info = tlv(0x30, info[0] + tlv(0xa0, tlv(4, tlv(0x30, b"".join(safes)))))
sys.stdout.write(tlv(0x30, pfx[0] + info).hex())  # no MAC: the bags changed
)PY";

// Each count is bounded on its own, and the counts of one import together:
// a file of many key bags, each at a count a file may carry, is refused once
// their sum passes what an import may run, not read for as long as it has
// bags.
TEST_F(OpenSSLPKCS12, IterationsOfOneImportAreBoundedTogether) {
  ASSERT_TRUE(Export("big.p12", "-iter 7000000 -certpbe NONE -keypbe AES-256-CBC -inkey ec.key -in ec.pem "
                                "-passout pass:pw"));
  const auto Made = testtools::RunPython(kRepeatKeyBag, Path("big.p12") + " 3");
  ASSERT_TRUE(Made.Ok()) << Made.Out;
  TBytesStream In(testtools::BytesOfHex(Made.Out));
  TScPKCS12Processor P;
  EXPECT_EQ(CodeOf([&] { P.Import(&In, "pw"); }), seBrokenKey);
}

// A PFX put together by a script: no MAC, plain bags, local key ids as the
// case says. The key belongs to certificate "one".
const std::string kBuilder = kDerPieces + R"PY(
import sys
from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding, PrivateFormat, NoEncryption, load_pem_private_key
d, lid_key, lid_one, lid_two = open(sys.argv[1]).read().split()
def attrs(lid):
    if lid == "-": return b""
    return tlv(0x31, seq(oid("1.2.840.113549.1.9.21"), tlv(0x31, tlv(4, bytes.fromhex(lid)))))
def certbag(path, lid):
    der = x509.load_pem_x509_certificate(open(path, "rb").read()).public_bytes(Encoding.DER)
    return seq(oid("1.2.840.113549.1.12.10.1.3"),
               ctx0(seq(oid("1.2.840.113549.1.9.22.1"), ctx0(tlv(4, der)))), attrs(lid))
key = load_pem_private_key(open(d + "/rsa.key", "rb").read(), None)
keybag = seq(oid("1.2.840.113549.1.12.10.1.1"),
             ctx0(key.private_bytes(Encoding.DER, PrivateFormat.PKCS8, NoEncryption())), attrs(lid_key))
safe = seq(certbag(d + "/ec.pem", lid_two), certbag(d + "/rsa.pem", lid_one), keybag)
auth = seq(seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, safe))))
pfx = seq(tlv(2, b"\x03"), seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, auth))))
sys.stdout.write(pfx.hex())
)PY";

TEST_F(OpenSSLPKCS12, KeysJoinOnlyTheCertificatesTheyComplete) {
  struct TCase {
    const char* What;
    const char* KeyId;
    const char* OneId;  // the key's own certificate
    const char* TwoId;  // another certificate, listed first
  };
  const TCase Cases[] = {
      {"no local key ids", "-", "-", "-"},
      {"matching ids", "aa01", "aa01", "-"},
      {"the id names the wrong certificate", "aa01", "-", "aa01"},
      {"ids that differ", "aa01", "bb02", "cc03"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const auto R = testtools::RunPython(kBuilder, Dir_.Path().string() + " " + C.KeyId + " " + C.OneId + " " +
                                                      C.TwoId);
    ASSERT_FALSE(R.Out.empty());
    TBytesStream In(testtools::BytesOfHex(R.Out));
    TScPKCS12Processor P;
    P.Import(&In, "");
    ASSERT_EQ(P.Certificates().size(), 2u);
    auto* Two = static_cast<TScCertificate*>(P.Certificates()[0]->Item.get());
    auto* One = static_cast<TScCertificate*>(P.Certificates()[1]->Item.get());
    EXPECT_EQ(Two->GetSubject(), "leaf ec");
    EXPECT_TRUE(One->GetKey()->IsPrivate());
    EXPECT_FALSE(Two->GetKey()->IsPrivate());
  }
}

// A certificate bag is what the caller imports, not a helper of the file:
// one whose certificate cannot be read (here a signature BIT STRING with an
// unused bit) fails the import with the certificate's own error rather
// than leaving the storage short of it without a word.
TEST_F(OpenSSLPKCS12, UnreadableCertificateBagFailsTheImport) {
  const std::string Script = kDerPieces + R"PY(
import sys, base64
d = open(sys.argv[1]).read().strip()
def der(path):
    t = open(path).read(); return base64.b64decode("".join(l for l in t.splitlines() if not l.startswith("-----")))
def rd(b, i):
    l = b[i + 1]; j = i + 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[j:j + n], "big"); j += n
    return j, l
cert = der(d + "/ca.pem")
j, l = rd(cert, 0)
tbs_end = sum(rd(cert, j)); alg_end = sum(rd(cert, tbs_end))
bits = alg_end + (rd(cert, alg_end)[0] - alg_end)  # the unused-bits octet
bad = cert[:bits] + b"\x01" + cert[bits + 1:]
def certbag(c):
    return seq(oid("1.2.840.113549.1.12.10.1.3"), ctx0(seq(oid("1.2.840.113549.1.9.22.1"), ctx0(tlv(4, c)))))
safe = seq(certbag(der(d + "/rsa.pem")), certbag(bad))
auth = seq(seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, safe))))
pfx = seq(tlv(2, b"\x03"), seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, auth))))
sys.stdout.write(pfx.hex() + " " + bad.hex())
)PY";
  const auto R = testtools::RunPython(Script, Dir_.Path().string());
  ASSERT_TRUE(R.Ok()) << R.Out;
  const size_t Space = R.Out.find(' ');
  ASSERT_NE(Space, std::string::npos);
  TScCertificate Alone;
  const TScErrorCode Own = CodeOf([&] { Alone.ImportFromDER(testtools::BytesOfHex(R.Out.substr(Space + 1))); });
  ASSERT_NE(Own, seSuccess);
  TBytesStream In(testtools::BytesOfHex(R.Out.substr(0, Space)));
  TScPKCS12Processor P;
  EXPECT_EQ(CodeOf([&] { P.Import(&In, ""); }), Own);
}

TEST_F(OpenSSLPKCS12, StorageImportNamesItems) {
  ASSERT_TRUE(Export("a.p12", "-inkey ec.key -in ec.pem -certfile ca.pem -name leaf -passout pass:pw"));
  ASSERT_TRUE(Export("b.p12", "-inkey rsa.key -in rsa.pem -name leaf -passout pass:pw"));
  TScMemoryStorage S;
  S.ImportFromPKCS12(Path("a.p12"), "pw");
  TStringList Names;
  S.Certificates()->GetCertificateNames(&Names);
  ASSERT_EQ(Names.Count(), 2);
  EXPECT_EQ(Names.Get(0), "leaf");
  EXPECT_EQ(Names.Get(1), "crt0");  // the CA certificate has no friendly name
  S.Keys()->GetKeyNames(&Names);
  ASSERT_EQ(Names.Count(), 1);
  EXPECT_EQ(Names.Get(0), "leaf");
  EXPECT_TRUE(S.Certificates()->CertificateByName("leaf")->GetKey()->IsPrivate());
  // The same items again are skipped; a taken friendly name gets a number.
  S.ImportFromPKCS12(Path("a.p12"), "pw");
  S.ImportFromPKCS12(Path("b.p12"), "pw");
  S.Certificates()->GetCertificateNames(&Names);
  ASSERT_EQ(Names.Count(), 3);
  EXPECT_EQ(Names.Get(2), "crt1");
  EXPECT_EQ(S.Certificates()->CertificateByName("crt1")->GetSubject(), "leaf rsa");
  S.Keys()->GetKeyNames(&Names);
  ASSERT_EQ(Names.Count(), 2);
  EXPECT_EQ(Names.Get(1), "key1");
}

// Friendly names come from the file: one that would leave a file storage's
// folder stops the import before anything is written there.
TEST_F(OpenSSLPKCS12, HostileFriendlyNameIsRefusedByAFileStorage) {
  ASSERT_TRUE(Export("evil.p12", "-inkey ec.key -in ec.pem -name ../evil -passout pass:pw"));
  TScFileStorage S;
  S.SetPath(Path("store"));
  EXPECT_EQ(CodeOf([&] { S.ImportFromPKCS12(Path("evil.p12"), "pw"); }), seInvalidInputArgs);
  EXPECT_FALSE(fs::exists(Dir_ / "evil.key"));
  EXPECT_FALSE(fs::exists(Dir_ / "evil.crt"));
}

}  // namespace

namespace {

// The pieces of a PFX whose safes are protected by public keys: plain safe
// contents, an authenticated safe around an enveloped safe (made by openssl
// cms), the PFX around a signed authenticated safe.
const std::string kPublicKeyPieces = kDerPieces + R"PY(
import sys
from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding, PrivateFormat, NoEncryption, load_pem_private_key
stage, d = open(sys.argv[1]).read().split()
if stage == "safe":
    der = x509.load_pem_x509_certificate(open(d + "/ec.pem", "rb").read()).public_bytes(Encoding.DER)
    key = load_pem_private_key(open(d + "/ec.key", "rb").read(), None)
    cert = seq(oid("1.2.840.113549.1.12.10.1.3"), ctx0(seq(oid("1.2.840.113549.1.9.22.1"), ctx0(tlv(4, der)))))
    keybag = seq(oid("1.2.840.113549.1.12.10.1.1"),
                 ctx0(key.private_bytes(Encoding.DER, PrivateFormat.PKCS8, NoEncryption())))
    open(d + "/safe.der", "wb").write(seq(cert, keybag))
elif stage == "auth":
    open(d + "/auth.der", "wb").write(seq(open(d + "/env.der", "rb").read()))
else:
    open(d + "/pk.p12", "wb").write(seq(tlv(2, b"\x03"), open(d + "/signed.der", "rb").read()))
print("ok")
)PY";

TEST_F(OpenSSLPKCS12, SafesSignedAndEnvelopedForCertificates) {
  const std::string D = Dir_.Path().string();
  auto Stage = [&](const char* Name) { return testtools::RunPython(kPublicKeyPieces, std::string(Name) + " " + D).Out; };
  ASSERT_EQ(Stage("safe"), "ok\n");
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl cms -encrypt -binary -aes256 -outform DER -in safe.der "
                         "-out env.der rsa.pem 2>/dev/null").Ok());
  ASSERT_EQ(Stage("auth"), "ok\n");
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl cms -sign -binary -nodetach -outform DER -in auth.der "
                         "-signer ca.pem -inkey ca.key -out signed.der 2>/dev/null").Ok());
  ASSERT_EQ(Stage("pfx"), "ok\n");

  auto Recipient = New<TScCertificate>();
  Recipient->ImportFromFile(Path("rsa.pem"));
  auto RecipientKey = New<TScKey>();
  RecipientKey->ImportFromFile(Path("rsa.key"));
  Recipient->GetKey()->Assign(RecipientKey.get());
  auto Signer = New<TScCertificate>();
  Signer->ImportFromFile(Path("ca.pem"));
  auto Stranger = New<TScCertificate>();
  Stranger->ImportFromFile(Path("ec.pem"));

  TScPKCS12Processor P;
  EXPECT_EQ(CodeOf([&] { P.Import(Path("pk.p12"), ""); }), seCertificateSignNotSet);
  P.CertificateSign = Signer.get();
  EXPECT_EQ(CodeOf([&] { P.Import(Path("pk.p12"), ""); }), seCertificateEncNotSet);
  P.CertificateEnc = Recipient.get();
  P.Import(Path("pk.p12"), "");
  ASSERT_EQ(P.Keys().size(), 1u);
  ASSERT_EQ(P.Certificates().size(), 1u);
  auto* Cert = static_cast<TScCertificate*>(P.Certificates()[0]->Item.get());
  EXPECT_EQ(Cert->GetSubject(), "leaf ec");
  EXPECT_TRUE(Cert->GetKey()->IsPrivate());
  // Another signer's certificate does not verify the authenticated safe.
  P.CertificateSign = Stranger.get();
  EXPECT_NE(CodeOf([&] { P.Import(Path("pk.p12"), ""); }), seSuccess);
}

}  // namespace

namespace {

// Safe-contents bags inside one another: a few levels are read as if they
// stood at the top; a deep pile is refused rather than followed.
// A MAC whose iteration count no real file carries is refused before its
// key is derived (deriving it would take minutes).
TEST(PKCS12, MacIterationCountBeyondAnyRealFileIsRefused) {
  const std::string Script = kDerPieces + R"PY(
import sys
iters = int(open(sys.argv[1]).read())
auth = seq(seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, seq()))))
sha256 = seq(oid("2.16.840.1.101.3.4.2.1"), tlv(5, b""))
mac = seq(seq(sha256, tlv(4, bytes(32))), tlv(4, b"saltsalt"), tlv(2, iters.to_bytes(4, "big")))
sys.stdout.write(seq(tlv(2, b"\x03"), seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, auth))), mac).hex())
)PY";
  for (const int64_t Iters : {int64_t(MaxPBEIterations) + 1, int64_t(INT32_MAX)}) {
    SCOPED_TRACE(Iters);
    TBytesStream In(testtools::BytesOfHex(testtools::RunPython(Script, std::to_string(Iters)).Out));
    TScPKCS12Processor P;
    EXPECT_EQ(CodeOf([&] { P.Import(&In, "pw"); }), sePKCS12DataBroken);
  }
}

// A PFX whose MAC, encrypted safe or shrouded key bag carries the PBKDF2
// parameters of the case: an iteration count beyond any real file's, or an
// INTEGER too long for any number, is refused before anything is derived,
// with the error of the structure that holds it. The ciphertext is never
// reached.
const std::string kParamsBuilder = kDerPieces + R"PY(
import sys
where, iters, keylen = open(sys.argv[1]).read().split()
def pbes2(it, kl):
    kdf = tlv(4, b"saltsalt") + tlv(2, bytes.fromhex(it)) + (tlv(2, bytes.fromhex(kl)) if kl != "-" else b"")
    return seq(oid("1.2.840.113549.1.5.13"),
               seq(seq(oid("1.2.840.113549.1.5.12"), seq(kdf)),
                   seq(oid("2.16.840.1.101.3.4.1.42"), tlv(4, bytes(16)))))
good = ("0800", "-")
mine = (iters, keylen)
keybag = seq(oid("1.2.840.113549.1.12.10.1.2"),
             ctx0(seq(pbes2(*(mine if where == "key" else good)), tlv(4, bytes(48)))))
safes = [seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, seq(keybag))))]
if where == "safe":
    enc = seq(tlv(2, b"\x00"), seq(oid("1.2.840.113549.1.7.1"), pbes2(*mine), tlv(0x80, bytes(48))))
    safes.insert(0, seq(oid("1.2.840.113549.1.7.6"), ctx0(enc)))
auth = seq(*safes)
pfx = [tlv(2, b"\x03"), seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, auth)))]
if where == "mac":
    sha256 = seq(oid("2.16.840.1.101.3.4.2.1"), tlv(5, b""))
    pfx.append(seq(seq(sha256, tlv(4, bytes(32))), tlv(4, b"saltsalt"), tlv(2, bytes.fromhex(iters))))
sys.stdout.write(seq(*pfx).hex())
)PY";

TEST(PKCS12, UnusableDerivationParametersAreTheirStructuresError) {
  struct TCase {
    const char* Where;
    const char* Iterations;  // hex of the INTEGER's contents
    const char* KeyLength;   // "-": none
    TScErrorCode Code;
  };
  const TCase Cases[] = {
      {"mac", "00989681", "-", sePKCS12DataBroken},  // 10,000,001
      {"mac", "010000000000000001", "-", sePKCS12DataBroken},
      {"safe", "00989681", "-", sePKCS12DataBroken},
      {"safe", "010000000000000001", "-", sePKCS12DataBroken},
      {"safe", "0800", "010000000000000020", sePKCS12DataBroken},
      {"key", "00989681", "-", seBrokenKey},
      {"key", "010000000000000001", "-", seBrokenKey},
      {"key", "0800", "010000000000000020", seBrokenKey},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Where) + " " + C.Iterations + " " + C.KeyLength);
    const auto Made =
        testtools::RunPython(kParamsBuilder, std::string(C.Where) + " " + C.Iterations + " " + C.KeyLength);
    ASSERT_TRUE(Made.Ok()) << Made.Out;
    TBytesStream In(testtools::BytesOfHex(Made.Out));
    TScPKCS12Processor P;
    EXPECT_EQ(CodeOf([&] { P.Import(&In, "pw"); }), C.Code);
  }
}

// A PFX whose certificates' safe or whose key bag is encrypted under PBES2
// with a key derivation function other than PBKDF2: scrypt, or one whose
// identifier is an empty OBJECT IDENTIFIER.
const std::string kKdfBuilder = kDerPieces + R"PY(
import sys
where, kdf = open(sys.argv[1]).read().split()
pbkdf2 = seq(oid("1.2.840.113549.1.5.12"), seq(tlv(4, b"saltsalt"), tlv(2, bytes.fromhex("0800"))))
mine = {"scrypt": seq(oid("1.3.6.1.4.1.11591.4.11"), seq(tlv(4, b"saltsalt"), integer(1024), integer(8), integer(1))),
        "empty-oid": seq(tlv(6, b""), seq(tlv(4, b"saltsalt"), tlv(2, bytes.fromhex("0800"))))}[kdf]
def pbes2(derivation):
    return seq(oid("1.2.840.113549.1.5.13"), seq(derivation, seq(oid("2.16.840.1.101.3.4.1.42"), tlv(4, bytes(16)))))
keybag = seq(oid("1.2.840.113549.1.12.10.1.2"),
             ctx0(seq(pbes2(mine if where == "key" else pbkdf2), tlv(4, bytes(48)))))
safes = [seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, seq(keybag))))]
if where == "safe":
    enc = seq(tlv(2, b"\x00"), seq(oid("1.2.840.113549.1.7.1"), pbes2(mine), tlv(0x80, bytes(48))))
    safes.insert(0, seq(oid("1.2.840.113549.1.7.6"), ctx0(enc)))
pfx = [tlv(2, b"\x03"), seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, seq(*safes))))]
sys.stdout.write(seq(*pfx).hex())
)PY";

// A safe encrypted under a key derivation this library does not read has no
// cipher here: the file is of a format not read. A key bag so encrypted
// names its encryption as not supported, as the key does on its own. An
// empty identifier names no function at all: the parameters are broken.
TEST(PKCS12, KeyDerivationOtherThanPBKDF2) {
  const struct {
    const char* Where;
    const char* Kdf;
    TScErrorCode Code;
  } Cases[] = {
      {"safe", "scrypt", seWrongPKCS12Context},
      {"key", "scrypt", seUnsupportedKeyEncryption},
      {"safe", "empty-oid", sePKCS12DataBroken},
      {"key", "empty-oid", seBrokenKey},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Where) + " " + C.Kdf);
    const auto Made = testtools::RunPython(kKdfBuilder, std::string(C.Where) + " " + C.Kdf);
    ASSERT_TRUE(Made.Ok()) << Made.Out;
    TBytesStream In(testtools::BytesOfHex(Made.Out));
    TScPKCS12Processor P;
    EXPECT_EQ(CodeOf([&] { P.Import(&In, "pw"); }), C.Code);
  }
}

TEST(PKCS12, NestedSafeContents) {
  const std::string Script = kDerPieces + R"PY(
import sys
depth = int(open(sys.argv[1]).read())
secret = seq(oid("1.2.840.113549.1.12.10.1.5"), ctx0(seq(oid("1.2.3.4"), ctx0(tlv(4, b"secret")))))
safe = seq(secret)
for _ in range(depth):
    safe = seq(seq(oid("1.2.840.113549.1.12.10.1.6"), ctx0(safe)))
auth = seq(seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, safe))))
sys.stdout.write(seq(tlv(2, b"\x03"), seq(oid("1.2.840.113549.1.7.1"), ctx0(tlv(4, auth)))).hex())
)PY";
  for (int Depth : {0, 3, 8, 9, 200}) {
    SCOPED_TRACE(Depth);
    TBytesStream In(testtools::BytesOfHex(testtools::RunPython(Script, std::to_string(Depth)).Out));
    TScPKCS12Processor P;
    if (Depth <= 8) {
      P.Import(&In, "");
      ASSERT_EQ(P.Secrets().size(), 1u);
      EXPECT_EQ(P.Secrets()[0]->SecretTypeId, "1.2.3.4");
      EXPECT_EQ(P.Secrets()[0]->SecretValue, TBytes({'s', 'e', 'c', 'r', 'e', 't'}));
    } else {
      EXPECT_EQ(CodeOf([&] { P.Import(&In, ""); }), seWrongPKCS12Context);
    }
  }
}

}  // namespace
