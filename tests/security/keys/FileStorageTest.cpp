// The file storage: keys, certificates and users written to a folder come
// back equal through a fresh storage; item records are checked against
// records a Python script writes on its own; names that would leave the
// folder are refused; a failed password change leaves every item readable.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScSSHUtils.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/PKITestTools.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace {

using namespace ax;
using keytest::ReadFileText;
using asn1test::CodeOf;
using keytest::TSeededRandom;
using testtools::RunCommand;
namespace fs = std::filesystem;

std::vector<std::string> FilesIn(const fs::path& Dir) {
  std::vector<std::string> R;
  std::error_code E;
  for (fs::directory_iterator It(Dir, E), End; !E && It != End; It.increment(E))
    R.push_back(It->path().filename().string());
  std::sort(R.begin(), R.end());
  return R;
}

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Dir_.Path().empty()); }
  std::string Folder() const { return (Dir_ / "store").string(); }
  std::unique_ptr<TScFileStorage> Open(const std::string& Password = std::string(),
                                       TScSymmetricAlgorithm Algorithm = saTripleDES_cbc) {
    auto S = New<TScFileStorage>();
    S->SetPath(Folder());
    S->SetPassword(Password);
    S->SetAlgorithm(Algorithm);
    return S;
  }
  // An openssl-made key in PEM.
  std::unique_ptr<TScKey> OpenSSLKey(const std::string& GenArgs) {
    const std::string F = (Dir_ / "gen.key").string();
    EXPECT_TRUE(RunCommand("openssl genpkey " + GenArgs + " -out " + F + " 2>/dev/null").Ok());
    auto K = New<TScKey>();
    K->ImportFromFile(F);
    return K;
  }
  std::string SelfSigned(const std::string& CN,
                         const std::string& NewKey = "ec -pkeyopt ec_paramgen_curve:P-256") {
    const std::string D = Dir_.Path().string();
    EXPECT_TRUE(RunCommand("cd " + D + " && openssl req -x509 -newkey " + NewKey +
                           " -nodes -keyout c.key -subj '/CN=" + CN + "' -days 3 -out c.pem 2>/dev/null")
                    .Ok());
    return ReadFileText(Dir_ / "c.pem");
  }
  testtools::TTempDir Dir_{"axstore"};
};

// A user with every field set, its key a copy of Key (or none).
std::unique_ptr<TScUser> MakeUser(const std::string& Name, TScKey* Key) {
  auto U = New<TScUser>();
  U->SetName(Name);
  U->SetUserText("user text é");
  U->SetChannelText("chan");
  U->SetExtData(std::string("ext\0data", 8));
  U->SetChannelPermissions({cpAllowShell, cpAllowSFTP});
  TScUserAuthentications A{uaPassword, uaOSAuthentication};
  if (Key) A.Include(uaPublicKey);
  U->SetAuthentications(A);
  U->SetPassword("pässword");
  if (Key) U->SetKey(Key);
  return U;
}

TEST_F(FileStorageTest, KeysCertificatesAndUsersComeBackThroughAFreshStorage) {
  TSeededRandom R(5);
  auto Rsa = New<TScKey>();
  Rsa->Generate(aaRSA, 1024, &R);
  auto Ec = New<TScKey>();
  Ec->GenerateEC(secp256r1, &R);
  auto Ed = OpenSSLKey("-algorithm ed25519");
  // The public half of an RSA key.
  TBytes Blob;
  Rsa->GetPublicKeyBlob(Blob);
  auto RsaPublic = New<TScKey>();
  RsaPublic->SetPublicKeyBlob(Blob);
  const std::string CertPem = SelfSigned("Stored");

  struct TCase {
    const char* Password;
    TScSymmetricAlgorithm Algorithm;
  };
  for (const TCase& C : {TCase{"", saTripleDES_cbc}, TCase{"secret", saTripleDES_cbc},
                         TCase{"secret", saAES256_cbc}}) {
    SCOPED_TRACE(std::string("password '") + C.Password + "'");
    fs::remove_all(Folder());
    {
      auto S = Open(C.Password, C.Algorithm);
      for (auto [Name, Key] : {std::pair<const char*, TScKey*>{"rsa", Rsa.get()},
                               {"ec", Ec.get()}, {"ed", Ed.get()}, {"rsapub", RsaPublic.get()}}) {
        auto K = New<TScKey>();
        K->SetName(Name);
        K->Assign(Key);
        S->Keys()->Add(K);
      }
      auto Cert = New<TScCertificate>();
      Cert->SetName("cert");
      TBytesStream In(TBytes(CertPem.begin(), CertPem.end()));
      Cert->ImportFromStream(&In);
      S->Certificates()->Add(Cert);
      auto U1 = MakeUser("alice", RsaPublic.get());
      auto U2 = MakeUser("bob", Ec.get());
      auto U3 = MakeUser("carol", Ed.get());
      S->Users()->Add(U1);
      S->Users()->Add(U2);
      S->Users()->Add(U3);
      S->Users()->Add(MakeUser("dan", Rsa.get()));
    }
    // The key and certificate files are what openssl reads.
    for (const char* Name : {"rsa", "ec", "ed"})
      EXPECT_TRUE(RunCommand("openssl pkey -noout -passin 'pass:" + std::string(C.Password) + "' -in " +
                             Folder() + "/" + Name + ".key 2>/dev/null")
                      .Ok())
          << Name;
    EXPECT_TRUE(RunCommand("openssl pkey -pubin -noout -in " + Folder() + "/rsapub.key 2>/dev/null").Ok());
    EXPECT_TRUE(RunCommand("openssl x509 -noout -in " + Folder() + "/cert.crt 2>/dev/null").Ok());
    auto S = Open(C.Password, C.Algorithm);
    TStringList Names;
    S->Keys()->GetKeyNames(&Names);
    EXPECT_EQ(Names.Count(), 4);
    for (auto [Name, Key] : {std::pair<const char*, TScKey*>{"rsa", Rsa.get()}, {"ec", Ec.get()},
                             {"ed", Ed.get()}, {"rsapub", RsaPublic.get()}}) {
      TScKey* K = S->Keys()->KeyByName(Name);
      EXPECT_TRUE(K->IsEqual(Key)) << Name;
      EXPECT_EQ(K->IsPrivate(), Key->IsPrivate()) << Name;
    }
    TBytes Der, Expected;
    S->Certificates()->CertificateByName("cert")->GetRawData(Der);
    auto Original = New<TScCertificate>();
    TBytesStream In(TBytes(CertPem.begin(), CertPem.end()));
    Original->ImportFromStream(&In);
    Original->GetRawData(Expected);
    EXPECT_EQ(Der, Expected);
    for (auto [Name, Key] : {std::pair<const char*, TScKey*>{"alice", RsaPublic.get()},
                             {"bob", Ec.get()}, {"carol", Ed.get()}, {"dan", Rsa.get()}}) {
      TScUser* U = S->Users()->UserByName(Name);
      EXPECT_EQ(U->UserText(), "user text é");
      EXPECT_EQ(U->ChannelText(), "chan");
      EXPECT_EQ(U->ExtData(), std::string("ext\0data", 8));
      EXPECT_TRUE(U->ChannelPermissions() == (TScSSHChannelPermissions{cpAllowShell, cpAllowSFTP}));
      EXPECT_TRUE(U->Authentications() ==
                  (TScUserAuthentications{uaPassword, uaOSAuthentication, uaPublicKey}));
      EXPECT_EQ(U->Password(), "pässword");
      ASSERT_NE(U->Key(), nullptr);
      EXPECT_TRUE(U->Key()->IsEqual(Key)) << Name;
      EXPECT_EQ(U->Key()->IsPrivate(), Key->IsPrivate()) << Name;
    }
  }
}

TEST_F(FileStorageTest, UserRecordLinesAndPassword) {
  for (const char* Password : {"", "k3y"}) {
    SCOPED_TRACE(Password);
    fs::remove_all(Folder());
    {
      auto S = Open(Password);
      auto U = MakeUser("dave", nullptr);
      S->Users()->Add(U);
    }
    const std::string Text = ReadFileText(fs::path(Folder()) / "dave.usr");
    EXPECT_EQ(Text.substr(0, 4), *Password ? "KVE2" : "KVP2");
    ASSERT_EQ(Text.back(), '\n');
    const auto Lines = testtools::SplitLines(Text);
    ASSERT_GE(Lines.size(), 2u);
    for (size_t i = 0; i + 1 < Lines.size(); ++i) EXPECT_EQ(Lines[i].size(), 64u);
    EXPECT_LE(Lines.back().size(), 64u);
    EXPECT_EQ(Open(Password)->Users()->UserByName("dave")->Password(), "pässword");
    if (*Password)
      EXPECT_EQ(CodeOf([&] { Open("wrong")->Users()->UserByName("dave"); }), seWrongDataFormat);
  }
}

TEST_F(FileStorageTest, NamesThatLeaveTheFolderAreRefused) {
  TSeededRandom R(4);
  auto Key = New<TScKey>();
  Key->GenerateEC(secp256r1, &R);
  auto S = Open();
  S->Users()->Add(MakeUser("ok", nullptr));
  const std::vector<std::string> Bad = {"a/b", "../up", "..", "x..y", "a\\b", std::string("n\0l", 3),
                                        "tab\there", "line\nbreak", "del\x7f"};
  for (const std::string& Name : Bad) {
    SCOPED_TRACE(testtools::HexOf(TBytes(Name.begin(), Name.end())));
    auto U = MakeUser(Name, nullptr);
    EXPECT_EQ(CodeOf([&] { S->Users()->Add(U); }), seInvalidInputArgs);
    auto K = New<TScKey>();
    K->SetName(Name);
    K->Assign(Key.get());
    EXPECT_EQ(CodeOf([&] { S->Keys()->Add(K); }), seInvalidInputArgs);
    // Nor can a stored item be renamed so.
    EXPECT_EQ(CodeOf([&] { S->Users()->UserByName("ok")->SetName(Name); }), seInvalidInputArgs);
  }
  EXPECT_EQ(FilesIn(Folder()), std::vector<std::string>{"ok.usr"});
  EXPECT_EQ(FilesIn(Dir_.Path()), std::vector<std::string>{"store"});
}

TEST_F(FileStorageTest, ChangePasswordRewritesKeysAndUsers) {
  TSeededRandom R(8);
  {
    auto S = Open("old");
    auto K = New<TScKey>();
    K->SetName("k");
    K->Generate(aaRSA, 1024, &R);
    S->Keys()->Add(K);
    S->Users()->Add(MakeUser("u", nullptr));
    S->ChangePassword("new");
    EXPECT_EQ(S->Password(), "new");
  }
  EXPECT_EQ(FilesIn(Folder()), (std::vector<std::string>{"k.key", "u.usr"}));
  auto S = Open("new");
  EXPECT_TRUE(S->Keys()->KeyByName("k")->IsPrivate());
  EXPECT_EQ(S->Users()->UserByName("u")->Password(), "pässword");
  EXPECT_NE(CodeOf([&] { Open("old")->Users()->UserByName("u"); }), seSuccess);
  EXPECT_NE(CodeOf([&] { Open("old")->Keys()->KeyByName("k"); }), seSuccess);
}

// A password change that fails half way must not leave some items under the
// new password and others under the old one.
TEST_F(FileStorageTest, FailedChangePasswordLeavesEveryItemUnderTheOldPassword) {
  TSeededRandom R(9);
  {
    auto S = Open("old");
    auto K = New<TScKey>();
    K->SetName("k");
    K->GenerateEC(secp256r1, &R);
    S->Keys()->Add(K);
    for (const char* N : {"a", "b", "c"}) S->Users()->Add(MakeUser(N, nullptr));
  }
  // The last user in name order cannot be read.
  ASSERT_TRUE(testtools::WriteFile(fs::path(Folder()) / "zz.usr", "KVE2 not a record at all\n"));
  const auto Before = FilesIn(Folder());
  auto S = Open("old");
  EXPECT_NE(CodeOf([&] { S->ChangePassword("new"); }), seSuccess);
  EXPECT_EQ(S->Password(), "old");
  EXPECT_EQ(FilesIn(Folder()), Before);
  auto Again = Open("old");
  EXPECT_TRUE(Again->Keys()->KeyByName("k")->IsPrivate());
  for (const char* N : {"a", "b", "c"}) EXPECT_EQ(Again->Users()->UserByName(N)->Password(), "pässword");
}

TEST_F(FileStorageTest, ExtensionsAndListing) {
  auto S = Open();
  S->SetKeyExt(" pem ");
  EXPECT_EQ(S->KeyExt(), "pem");
  EXPECT_EQ(CodeOf([&] { S->SetKeyExt("  "); }), seEmptyFileExtension);
  EXPECT_EQ(S->KeyExt(), "pem");
  S->SetKeyExt("key");
  fs::create_directories(Folder());
  TSeededRandom R(3);
  auto K = New<TScKey>();
  K->Generate(aaRSA, 1024, &R);
  K->ExportToFile(Folder() + "/upper.KEY", false);
  fs::create_directories(Folder() + "/dir.key");
  S->Invalidate();
  TStringList Names;
  S->Keys()->GetKeyNames(&Names);
  ASSERT_EQ(Names.Count(), 1);
  EXPECT_EQ(Names.Get(0), "upper");
  // Extensions are expected in lower case.
  S->SetKeyExt("KEY");
  S->Keys()->GetKeyNames(&Names);
  EXPECT_EQ(Names.Count(), 0);
  // Settings copy to another file storage.
  S->SetPassword("p");
  S->SetAlgorithm(saAES128_cbc);
  S->SetCRLExt("rl");
  TScFileStorage Copy;
  S->AssignTo(&Copy);
  EXPECT_EQ(Copy.Path(), S->Path());
  EXPECT_EQ(Copy.KeyExt(), "KEY");
  EXPECT_EQ(Copy.CRLExt(), "rl");
  EXPECT_EQ(Copy.Password(), "p");
  EXPECT_EQ(Copy.Algorithm(), saAES128_cbc);
}

TEST_F(FileStorageTest, PathStartingWithDotUsesTheStartFolder) {
  const fs::path Here = fs::current_path();
  fs::current_path(Dir_.Path());
  auto S = New<TScFileStorage>();
  S->SetPath("./rel");
  const std::string Full = S->FullPath();
  fs::current_path(Here);
  EXPECT_EQ(Full, ScStartFolder() + "/./rel");
  EXPECT_EQ(ScStartFolder(), Here.string());
}

// Records written by a script of its own: an old version 1 record, the
// "digest of stored bytes" form, section names in lower case, an unknown
// section before a known one, and a record cut short.
TEST_F(FileStorageTest, RecordsFromAnotherWriter) {
  const char* Script = R"PY(
import base64, hashlib, struct, sys, os
out = open(sys.argv[1]).read().strip()
def s(b): return struct.pack(">I", len(b)) + b
def rec(sig, payload):
    body = base64.b64encode(payload + hashlib.sha1(payload).digest()).decode()
    text = sig + body
    return "\n".join(text[i:i+64] for i in range(0, len(text), 64)) + "\n"
v1 = bytes([1]) + s(b"old") + bytes([0, 1, 0]) + s(b"pw1") + bytes([0])
v4 = (bytes([4]) + s(b"new") + bytes([0, 1, 1]) + s(b"ut") + s(b"ct") + s(b"") +
      s(hashlib.sha1(b"pw4").hexdigest().encode()) + bytes([0]) +
      s(b"Unknown") + s(b"extdata") + s(b"xd") + s(b"sshperms") + struct.pack(">I", 4 | 16))
cut = v4[:20]
for name, sig, payload in [("old", "KVP1", v1), ("new", "KVP2", v4), ("cut", "KVP2", cut),
                           ("wrongname", "KVP2", v1)]:
    open(os.path.join(out, name + ".usr"), "w").write(rec(sig, payload))
print("ok")
)PY";
  fs::create_directories(Folder());
  ASSERT_EQ(testtools::RunPython(Script, Folder()).Out, "ok\n");
  auto S = Open();
  TScUser* Old = S->Users()->UserByName("old");
  EXPECT_EQ(Old->Password(), "pw1");
  EXPECT_EQ(Old->UserText(), "");
  EXPECT_EQ(Old->PasswordHash().size(), 40u);
  EXPECT_TRUE(Old->ChannelPermissions() == TScSSHChannelPermissions::All());
  TScUser* U = S->Users()->UserByName("new");
  EXPECT_EQ(U->UserText(), "ut");
  EXPECT_EQ(U->ChannelText(), "ct");
  EXPECT_EQ(U->Password(), "");
  EXPECT_EQ(U->ExtData(), "xd");
  // Bit 16 is no permission of ours and is passed over.
  EXPECT_TRUE(U->ChannelPermissions() == TScSSHChannelPermissions{cpAllowShell});
  TScSSHClientInfo Info;
  bool Accept = true;
  U->CheckPassword(&Info, "pw4", Accept);
  EXPECT_TRUE(Accept);
  EXPECT_EQ(Info.UserText(), "ut");
  EXPECT_TRUE(Info.OSAuthentication());
  U->CheckPassword(&Info, "pw5", Accept);
  EXPECT_FALSE(Accept);
  EXPECT_EQ(CodeOf([&] { S->Users()->UserByName("cut"); }), seWrongDataFormat);
  EXPECT_EQ(CodeOf([&] { S->Users()->UserByName("wrongname"); }), seWrongDataFormat);
}

TEST(UserAccount, PasswordChecks) {
  struct TCase {
    const char* What;
    TScUserAuthentications Auth;
    const char* Stored;
    const char* Given;
    bool Accept;
  };
  const TCase Cases[] = {
      {"right password", {uaPassword}, "pw", "pw", true},
      {"wrong password", {uaPassword}, "pw", "px", false},
      {"differs in the first character", {uaPassword}, "secret", "Secret", false},
      {"a prefix of the password", {uaPassword}, "secret", "secre", false},
      {"the password and one more", {uaPassword}, "secret", "secrets", false},
      {"password not allowed", {uaPublicKey}, "pw", "pw", false},
      {"no password accepts only empty", {uaPassword}, "", "", true},
      {"no password refuses text", {uaPassword}, "", "x", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    auto U = New<TScUser>();
    U->SetName("u");
    U->SetAuthentications(C.Auth);
    U->SetPassword(C.Stored);
    bool Accept = true;
    U->CheckPassword(nullptr, C.Given, Accept);
    EXPECT_EQ(Accept, C.Accept);
  }
}

// The setting holds from the first write on, when the user joins the list.
TEST_F(FileStorageTest, WithoutStoredPasswordTheDigestStillChecks) {
  {
    auto S = Open();
    S->SetStoreUserPassword(false);
    S->Users()->Add(MakeUser("eve", nullptr));
  }
  auto S = Open();
  TScUser* U = S->Users()->UserByName("eve");
  EXPECT_EQ(U->Password(), "");
  EXPECT_EQ(U->PasswordHash().size(), 40u);
  TScSSHClientInfo Info;
  Info.Account = "eve";
  for (auto [Given, Want] : {std::pair<const char*, bool>{"pässword", true},
                             {"password", false},
                             {"pässwore", false},
                             {"pässword ", false},
                             {"", false}}) {
    bool Accept = true;
    S->DoCheckUserPass(&Info, Given, Accept);
    EXPECT_EQ(Accept, Want) << Given;
  }
  Info.Account = "nobody";
  bool Accept = true;
  S->DoCheckUserPass(&Info, "pässword", Accept);
  EXPECT_FALSE(Accept);
}

// A user record written while another thread frees the user's storage,
// which was set not to keep password texts: the record never carries the
// password. Once the storage went, no record is written (seStorageNoSet).
// (The fault: the storage was read after the step that found it had ended,
// and a user whose storage went wrote its password.)
TEST_F(FileStorageTest, UserRecordWhileItsStorageIsFreedKeepsNoPassword) {
  const testtools::Watchdog Guard(120);
  const std::string Password = "pässword";  // MakeUser's
  for (int Round = 0; Round < 100; ++Round) {
    auto S = std::make_unique<TScMemoryStorage>();
    S->SetStoreUserPassword(false);
    TScUser* U = S->Users()->Add(MakeUser("eve", nullptr));
    const std::shared_ptr<TScStorageList> Held = U->HoldList();
    ASSERT_TRUE(Held);
    // Freed before the write in round 0, beside it in the others.
    std::thread Freer([&] { S.reset(); });
    if (Round == 0) Freer.join();
    TBytes Record;
    const int Code = CodeOf([&] { U->WriteRecord(Record); });
    if (Round != 0) Freer.join();
    SCOPED_TRACE("round " + std::to_string(Round));
    if (Round == 0) EXPECT_EQ(Code, seStorageNoSet);
    ASSERT_TRUE(Code == seSuccess || Code == seStorageNoSet) << Code;
    EXPECT_EQ(std::search(Record.begin(), Record.end(), Password.begin(), Password.end()), Record.end());
  }
}

TEST(UserAccount, KeyFollowsPublicKeyAuthentication) {
  auto U = New<TScUser>();
  U->SetName("k");
  EXPECT_EQ(U->Key(), nullptr);
  TSeededRandom R(1);
  auto K = New<TScKey>();
  K->GenerateEC(secp256r1, &R);
  EXPECT_EQ(CodeOf([&] { U->SetKey(K.get()); }), seKeyAuthNotSupported);
  U->SetAuthentications({uaPublicKey});
  U->SetKey(K.get());
  bool Accept = true;
  U->CheckKey(nullptr, K.get(), Accept);
  EXPECT_TRUE(Accept);
  auto Other = New<TScKey>();
  Other->GenerateEC(secp256r1, &R);
  U->CheckKey(nullptr, Other.get(), Accept);
  EXPECT_FALSE(Accept);
  U->SetAuthentications({uaPassword});
  EXPECT_EQ(U->Key(), nullptr);
}

TEST(UserAccount, NamingMakesReady) {
  TScMemoryStorage S;
  auto Unnamed = New<TScUser>();
  EXPECT_EQ(CodeOf([&] { S.Users()->Add(Unnamed); }), seObjNameMissing);
  auto Plain = New<TScUser>();
  EXPECT_FALSE(Plain->Ready());
  Plain->SetName("p");
  EXPECT_TRUE(Plain->Ready());
  S.Users()->Add(Plain);
  EXPECT_EQ(S.Users()->GetCount(), 1);
}

TEST(MemoryStorage, DeleteStorageClearsEveryList) {
  TScMemoryStorage S;
  S.Users()->Add(MakeUser("a", nullptr));
  TSeededRandom R(2);
  auto K = New<TScKey>();
  K->SetName("k");
  K->GenerateEC(secp256r1, &R);
  S.Keys()->Add(K);
  S.DeleteStorage();
  EXPECT_EQ(S.Users()->GetCount(), 0);
  EXPECT_EQ(S.Keys()->GetCount(), 0);
  S.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { S.DeleteStorage(); }), seChangingReadOnlyStorage);
}

// A memory storage made read-only keeps its items (its lists are their only
// copy) and only refuses changes; made writable again it takes them.
TEST(MemoryStorage, ReadOnlyKeepsItsItems) {
  TScMemoryStorage S;
  S.Users()->Add(MakeUser("a", nullptr));
  S.SetReadOnly(true);
  ASSERT_EQ(S.Users()->GetCount(), 1);
  EXPECT_EQ(S.Users()->UserByName("a")->Password(), "pässword");
  EXPECT_EQ(CodeOf([&] { S.Users()->Add(MakeUser("b", nullptr)); }), seChangingReadOnlyStorage);
  EXPECT_EQ(CodeOf([&] { S.Users()->UserByName("a")->SetUserText("x"); }), seChangingReadOnlyStorage);
  S.SetReadOnly(false);
  S.Users()->Add(MakeUser("b", nullptr));
  EXPECT_EQ(S.Users()->GetCount(), 2);
}

// A key of a memory storage imported again and again while another thread
// turns the storage read-only and back: an import refused on the way never
// leaves the key without its data (a memory storage has nowhere to load it
// from again); it holds one of the two keys.
TEST_F(FileStorageTest, ImportsRefusedAsTheStorageTurnsReadOnlyLoseNoKey) {
  TSeededRandom R(9);
  auto Ec = New<TScKey>();
  Ec->GenerateEC(secp256r1, &R);
  auto Rsa = New<TScKey>();
  Rsa->Generate(aaRSA, 1024, &R);
  std::string EcPem, RsaPem, EcPrint, RsaPrint;
  Ec->ExportToFile((Dir_ / "ec.pem").string(), false);
  Rsa->ExportToFile((Dir_ / "rsa.pem").string(), false);
  Ec->GetFingerprintText(haSHA1, EcPrint);
  Rsa->GetFingerprintText(haSHA1, RsaPrint);
  TScMemoryStorage S;
  {
    auto K = New<TScKey>();
    K->ImportFromFile((Dir_ / "ec.pem").string());
    K->SetName("k");
    S.Keys()->Add(std::move(K));
  }
  TScKey* K = S.Keys()->FindKey("k");
  std::optional<testtools::TRunMeanwhile> Flip(std::in_place, [&](int Round) { S.SetReadOnly(Round % 2 == 0); });
  int Emptied = 0;
  for (int I = 0; I < 1000; ++I) {
    const int Code = CodeOf([&] { K->ImportFromFile((Dir_ / (I % 2 ? "rsa.pem" : "ec.pem")).string()); });
    ASSERT_TRUE(Code == seSuccess || Code == seChangingReadOnlyStorage) << Code;
    std::string Print;
    if (CodeOf([&] { K->GetFingerprintText(haSHA1, Print); }) != seSuccess) ++Emptied;
    else EXPECT_TRUE(Print == EcPrint || Print == RsaPrint);
  }
  Flip.reset();
  EXPECT_EQ(Emptied, 0);
}

// Two processes saving the same item over and over each write a file of
// their own and put it in place whole: no save fails for want of its file
// (the other process renamed a temporary they shared), the item loads with
// the text one of them wrote last, and no temporary file stays behind.
TEST_F(FileStorageTest, TwoProcessesSavingOneItemLeaveItWhole) {
  Open()->Users()->Add(MakeUser("amy", nullptr));
  constexpr int kSaves = 1000;
  pid_t Children[2];
  for (int P = 0; P < 2; ++P) {
    Children[P] = fork();
    ASSERT_GE(Children[P], 0);
    if (Children[P] == 0) {
      int Code = 0;
      try {
        auto S = Open();
        TScUser* U = S->Users()->UserByName("amy");
        for (int I = 0; I < kSaves; ++I) U->SetUserText(std::string(size_t(100 + P * 50), char('a' + P)) + std::to_string(I));
      } catch (...) {
        Code = 1;
      }
      _exit(Code);
    }
  }
  for (pid_t C : Children) {
    int Status = 0;
    ASSERT_EQ(waitpid(C, &Status, 0), C);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "a save failed in process " << C;
  }
  const std::string Text = Open()->Users()->UserByName("amy")->UserText();
  EXPECT_TRUE(Text == std::string(100, 'a') + std::to_string(kSaves - 1) || Text == std::string(150, 'b') + std::to_string(kSaves - 1))
      << Text;
  EXPECT_EQ(FilesIn(Folder()), std::vector<std::string>{"amy.usr"});
}

TEST_F(FileStorageTest, ImportCertificatesNamesThemAfterTheFile) {
  const std::string Pem = SelfSigned("One") + SelfSigned("Two") + "\n\n  \n";
  const fs::path File = Dir_ / "roots.pem";
  ASSERT_TRUE(testtools::WriteFile(File, Pem));
  auto S = Open();
  S->ImportCertificates(File.string(), "");
  TStringList Names;
  S->Certificates()->GetCertificateNames(&Names);
  ASSERT_EQ(Names.Count(), 2);
  EXPECT_EQ(Names.Get(0), "roots_0");
  EXPECT_EQ(Names.Get(1), "roots_1");
  EXPECT_EQ(S->Certificates()->CertificateByName("roots_1")->GetSubject(), "Two");
  // A second import under the same names stops at the first duplicate.
  EXPECT_EQ(CodeOf([&] { S->ImportCertificates(File.string(), ""); }), seDuplicateObjName);
  EXPECT_EQ(Open()->Certificates()->GetCount(), 2);
}

// Damaged record files fail with the storage's errors, never otherwise. The
// random start is fixed; AX_MUTATION_START overrides it.
TEST_F(FileStorageTest, DamagedRecordsFailCleanly) {
  TSeededRandom R(11);
  auto Key = New<TScKey>();
  Key->Generate(aaRSA, 1024, &R);
  {
    auto S = Open("pw");
    S->Users()->Add(MakeUser("m", Key.get()));
  }
  const fs::path File = fs::path(Folder()) / "m.usr";
  const std::string Good = ReadFileText(File);
  uint64_t Start = 20261212;
  if (const char* E = std::getenv("AX_MUTATION_START")) Start = std::strtoull(E, nullptr, 10);
  std::mt19937_64 Gen(Start);
  int Failed = 0;
  for (int Round = 0; Round < 300; ++Round) {
    std::string Bad = Good;
    const int Changes = 1 + int(Gen() % 3);
    for (int i = 0; i < Changes; ++i) {
      switch (Gen() % 3) {
        case 0: Bad[Gen() % Bad.size()] = char(Gen()); break;
        case 1: Bad.resize(Gen() % Bad.size()); break;
        default: Bad.insert(Gen() % (Bad.size() + 1), 1, char(Gen())); break;
      }
      if (Bad.empty()) Bad = "K";
    }
    ASSERT_TRUE(testtools::WriteFile(File, Bad));
    auto S = Open("pw");
    try {
      TScUser* U = S->Users()->UserByName("m");
      // A change the reader skips (a character outside the Base64 text)
      // leaves the record as it was.
      EXPECT_EQ(U->Password(), "pässword") << "start " << Start << " round " << Round;
    } catch (const EScError& E) {
      ++Failed;
      EXPECT_TRUE(E.ErrorCode == seWrongDataFormat || E.ErrorCode == seBrokenKey ||
                  E.ErrorCode == seObjectNotFound)
          << E.what() << " start " << Start << " round " << Round;
    }
  }
  EXPECT_GT(Failed, 200);
}

}  // namespace

namespace {

// Key records (plain and encrypted by a script with the storage's cipher)
// are read by a storage and, without password, by the key import.
TEST_F(FileStorageTest, KeyRecordsFromAnotherWriter) {
  TSeededRandom R(21);
  auto Rsa = New<TScKey>();
  Rsa->Generate(aaRSA, 1024, &R);
  TBytes PrivateBlob, PublicBlob;
  Rsa->ExportIETF(PrivateBlob, "");
  Rsa->ExportSSHPublicBlob(PublicBlob);
  const char* Script = R"PY(
import base64, hashlib, sys, os, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
out, private, public = open(sys.argv[1]).read().split()
def cbc(key, data):
    # CBC over the whole blocks; a short last block is XORed with the
    # encrypted last cipher block (the IV when there is none).
    full = len(data) - len(data) % 8
    enc = Cipher(algorithms.TripleDES(key), modes.CBC(bytes(8))).encryptor()
    head = enc.update(data[:full]) + enc.finalize()
    last = head[-8:] if full else bytes(8)
    ecb = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
    ks = ecb.update(last) + ecb.finalize()
    return head + bytes(a ^ b for a, b in zip(data[full:], ks))
def rec(sig, payload, password=None):
    digest = hashlib.sha1(payload).digest()
    if password:
        key = (hashlib.sha1(password).digest() + bytes(4))[:24]
        payload = cbc(key, payload)
        if sig.endswith("1"): digest = hashlib.sha1(payload).digest()
    text = sig + base64.b64encode(payload + digest).decode()
    return "\n".join(text[i:i+64] for i in range(0, len(text), 64)) + "\n"
priv = bytes([1, 1]) + bytes.fromhex(private)
pub = bytes([1, 0]) + bytes.fromhex(public)
files = {"priv.key": rec("KVP2", priv), "pub.key": rec("KVP1", pub),
         "enc2.key": rec("KVE2", pub, b"pw"), "enc1.key": rec("KVE1", pub, b"pw"),
         "broken.key": rec("KVP2", bytes([2, 0]) + bytes.fromhex(public))}
for name, text in files.items():
    open(os.path.join(out, name), "w").write(text)
print("ok")
)PY";
  fs::create_directories(Folder());
  ASSERT_EQ(testtools::RunPython(Script, Folder() + " " + testtools::HexOf(PrivateBlob) + " " +
                                             testtools::HexOf(PublicBlob))
                .Out,
            "ok\n");
  auto S = Open("pw");
  EXPECT_TRUE(S->Keys()->KeyByName("priv")->IsPrivate());
  EXPECT_TRUE(S->Keys()->KeyByName("priv")->IsEqual(Rsa.get()));
  for (const char* Name : {"pub", "enc2", "enc1"}) {
    TScKey* K = S->Keys()->KeyByName(Name);
    EXPECT_FALSE(K->IsPrivate()) << Name;
    EXPECT_TRUE(K->IsEqual(Rsa.get())) << Name;
  }
  EXPECT_EQ(CodeOf([&] { S->Keys()->KeyByName("broken"); }), seWrongDataFormat);
  // The key import reads records too, without a password.
  auto K = New<TScKey>();
  K->ImportFromFile(Folder() + "/priv.key");
  EXPECT_TRUE(K->IsEqual(Rsa.get()));
  EXPECT_EQ(CodeOf([&] { K->ImportFromFile(Folder() + "/broken.key"); }), seBrokenKey);
  // A corrupted byte of a "digest of stored bytes" record fails before any
  // decryption.
  std::string Text = ReadFileText(fs::path(Folder()) / "enc1.key");
  Text[10] = Text[10] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(testtools::WriteFile(fs::path(Folder()) / "enc1.key", Text));
  EXPECT_EQ(CodeOf([&] { Open("pw")->Keys()->KeyByName("enc1"); }), seWrongDataFormat);
}

}  // namespace

namespace {

TEST_F(FileStorageTest, CRLsComeBackThroughAFreshStorage) {
  ASSERT_TRUE(pkitest::MakePKI(Dir_ / "pki", "ec"));
  auto CRL = pkitest::LoadCRL(Dir_ / "pki/root/crl.pem");
  TBytes Der;
  CRL->GetRawData(Der);
  {
    auto S = Open("pw");
    CRL->SetName("root");
    S->CRLs()->Add(CRL);
  }
  // Written as openssl writes the list, byte for byte.
  EXPECT_EQ(ReadFileText(fs::path(Folder()) / "root.crl"), ReadFileText(Dir_ / "pki/root/crl.pem"));
  auto S = Open("pw");
  TBytes Back;
  S->CRLs()->CRLByName("root")->GetRawData(Back);
  EXPECT_EQ(Back, Der);
  S->DeleteStorage();
  EXPECT_FALSE(fs::exists(Folder()));
}

// The CRLs fetched for chain checks live in one process-wide list: the CRL
// list of the process-wide CRL storage in $HOME/CRL.
TEST(CRLStorage, ItsListServesTheProcess) {
  ASSERT_NE(CRLStorage(), nullptr);
  EXPECT_EQ(ScSystemCRLList(), CRLStorage()->CRLs());
  const char* Home = std::getenv("HOME");
  EXPECT_EQ(CRLStorage()->Path(), std::string(Home ? Home : "") + "/CRL");
}

// A test run keeps its CRLs in a home of its own, empty when the run starts:
// lists kept by earlier runs (from other keys under the same issuer name)
// must not decide this run's checks, and this run leaves none behind.
TEST(CRLStorage, ATestRunKeepsItsListsInAFreshHomeOfItsOwn) {
  const struct passwd* Account = getpwuid(getuid());
  ASSERT_NE(Account, nullptr);
  const fs::path Store = CRLStorage()->Path();
  EXPECT_NE(fs::weakly_canonical(Store).parent_path(), fs::weakly_canonical(Account->pw_dir)) << Store;
  EXPECT_EQ(fs::weakly_canonical(Store).parent_path().parent_path(),
            fs::weakly_canonical(fs::temp_directory_path()))
      << Store;
}

}  // namespace

namespace {

TEST_F(FileStorageTest, ChangesOfListedItemsReachTheFolder) {
  TSeededRandom R(31);
  {
    auto S = Open("pw");
    TScUser* U = S->Users()->Add(MakeUser("ann", nullptr));
    U->SetUserText("changed");
    U->SetName("anna");
    auto K = New<TScKey>();
    K->SetName("k1");
    K->GenerateEC(secp256r1, &R);
    TScKey* Listed = S->Keys()->Add(K);
    Listed->Generate(aaRSA, 1024, &R);
    auto Gone = New<TScKey>();
    Gone->SetName("gone");
    Gone->GenerateEC(secp256r1, &R);
    S->Keys()->Remove(S->Keys()->Add(Gone));
  }
  EXPECT_EQ(FilesIn(Folder()), (std::vector<std::string>{"anna.usr", "k1.key"}));
  auto S = Open("pw");
  EXPECT_EQ(S->Users()->UserByName("anna")->UserText(), "changed");
  EXPECT_EQ(S->Keys()->KeyByName("k1")->Algorithm(), aaRSA);
  // A rename onto a stored name is refused and changes nothing.
  S->Users()->Add(MakeUser("bo", nullptr));
  EXPECT_EQ(CodeOf([&] { S->Users()->UserByName("bo")->SetName("ANNA"); }), seDuplicateObjName);
  EXPECT_EQ(FilesIn(Folder()), (std::vector<std::string>{"anna.usr", "bo.usr", "k1.key"}));
}

TEST_F(FileStorageTest, ChangePasswordToAndFromEmpty) {
  TSeededRandom R(32);
  {
    auto S = Open("");
    auto K = New<TScKey>();
    K->SetName("k");
    K->Generate(aaRSA, 1024, &R);
    S->Keys()->Add(K);
    S->Users()->Add(MakeUser("u", nullptr));
    S->ChangePassword("x");
  }
  EXPECT_EQ(ReadFileText(fs::path(Folder()) / "u.usr").substr(0, 4), "KVE2");
  {
    auto S = Open("x");
    EXPECT_TRUE(S->Keys()->KeyByName("k")->IsPrivate());
    S->ChangePassword("");
  }
  EXPECT_EQ(ReadFileText(fs::path(Folder()) / "u.usr").substr(0, 4), "KVP2");
  auto S = Open("");
  EXPECT_TRUE(S->Keys()->KeyByName("k")->IsPrivate());
  EXPECT_EQ(S->Users()->UserByName("u")->Password(), "pässword");
  S->SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { S->ChangePassword("y"); }), seChangingReadOnlyStorage);
}

TEST(UserAccount, StorageEventsHaveTheLastWord) {
  TScMemoryStorage S;
  S.Users()->Add(MakeUser("amy", nullptr));
  TScSSHClientInfo Info;
  Info.Account = "amy";
  std::vector<bool> Seen;
  S.SetOnCheckUserPass(TScCheckUserPass([&](TScStorage*, TScSSHClientInfo*, const std::string& P, bool& Accept) {
    Seen.push_back(Accept);
    if (P == "master") Accept = true;
  }));
  bool Accept = true;
  S.DoCheckUserPass(&Info, "pässword", Accept);
  EXPECT_TRUE(Accept);
  S.DoCheckUserPass(&Info, "master", Accept);
  EXPECT_TRUE(Accept);
  // Refused on entry: only the event is asked.
  Accept = false;
  S.DoCheckUserPass(&Info, "pässword", Accept);
  EXPECT_FALSE(Accept);
  EXPECT_EQ(Seen, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(Info.ChannelText(), "chan");
}

}  // namespace

namespace {

// A save that fails half way (here: a cipher PKCS #8 cannot name, found when
// the key is written) leaves the stored file as it was.
TEST_F(FileStorageTest, FailedSaveKeepsTheStoredItem) {
  TSeededRandom R(41);
  auto Original = New<TScKey>();
  Original->GenerateEC(secp256r1, &R);
  auto S = Open("pw");
  auto K = New<TScKey>();
  K->SetName("k");
  K->Assign(Original.get());
  TScKey* Listed = S->Keys()->Add(K);
  const std::string Before = ReadFileText(fs::path(Folder()) / "k.key");
  S->SetAlgorithm(saBlowfish_ctr);
  EXPECT_NE(CodeOf([&] { Listed->GenerateEC(secp256r1, &R); }), seSuccess);
  EXPECT_EQ(ReadFileText(fs::path(Folder()) / "k.key"), Before);
  EXPECT_EQ(FilesIn(Folder()), std::vector<std::string>{"k.key"});
  EXPECT_TRUE(Open("pw")->Keys()->KeyByName("k")->IsEqual(Original.get()));
}

// A listed certificate saved while another thread imports or assigns it
// again is written as one certificate whole: each save reads the item under
// its lock, so no save finds it emptied in the middle of an import ("not
// ready") nor reads a DER being replaced, and the file left behind holds the
// certificate the item holds. (The fault was a save that read the DER after
// the item's lock was let go.)
TEST_F(FileStorageTest, SavesRacingImportsOfTheSameCertificateWriteItWhole) {
  const testtools::Watchdog Guard(120);
  const std::string PemA = SelfSigned("Alpha");
  const std::string PemB = SelfSigned("Beta with a longer RSA key", "rsa:2048");
  ASSERT_NE(PemA.size(), PemB.size());
  const auto Read = [](const std::string& Pem) {
    auto C = New<TScCertificate>();
    TBytesStream In(TBytes(Pem.begin(), Pem.end()));
    C->ImportFromStream(&In);
    return C;
  };
  auto S = Open();
  {
    auto C = Read(PemA);
    C->SetName("c");
    S->Certificates()->Add(C);
  }
  TScCertificate* Listed = S->Certificates()->CertificateByName("c");
  const auto B = Read(PemB);
  std::atomic<int> Failed{0};
  std::mutex FirstLock;
  std::string First;
  const auto Note = [&](const Exception& E) {
    if (Failed++ == 0) {
      std::lock_guard<std::mutex> G(FirstLock);
      First = E.Message();
    }
  };
  std::thread Assigner([&] {
    for (int I = 0; I < 300; ++I) try {
        Listed->Assign(B.get());
      } catch (const Exception& E) {
        Note(E);
      }
  });
  for (int I = 0; I < 300; ++I) try {
      TBytesStream In(TBytes(PemA.begin(), PemA.end()));
      Listed->ImportFromStream(&In);
    } catch (const Exception& E) {
      Note(E);
    }
  Assigner.join();
  EXPECT_EQ(Failed, 0) << First;
  // The last save wrote what the item holds now, byte for byte as openssl
  // wrote that certificate.
  TBytesStream Now;
  Listed->ExportToStream(&Now, cfPEM);
  const TBytes HeldBytes = Now.DataBytes();
  const std::string Held(HeldBytes.begin(), HeldBytes.end());
  EXPECT_TRUE(Held == PemA || Held == PemB);
  EXPECT_EQ(ReadFileText(fs::path(Folder()) / "c.crt"), Held);
}

}  // namespace

// A certificate found in a file storage's list outlives a refresh of that
// list: whoever found it reads it on, and the list then hands out the item
// read afresh from the folder. The refreshed-away object lives until the
// list itself is freed. (The fault: the refresh freed the object a finder
// was still reading.)
TEST_F(FileStorageTest, FoundCertificateOutlivesARefreshOfItsList) {
  const std::string Pem = SelfSigned("kept");
  auto S = Open("pw");
  {
    auto C = New<TScCertificate>();
    TBytesStream In(TBytes(Pem.begin(), Pem.end()));
    C->ImportFromStream(&In);
    C->SetName("c");
    S->Certificates()->Add(C);
  }
  TScCertificate* Found = S->Certificates()->FindCertificate("c");
  ASSERT_NE(Found, nullptr);
  const std::weak_ptr<const void> Life = Found->Life();
  const std::string Subject = Found->GetSubject();
  S->Certificates()->Refresh();
  ASSERT_FALSE(Life.expired());
  EXPECT_EQ(Found->GetSubject(), Subject);
  TScCertificate* Again = S->Certificates()->FindCertificate("c");
  ASSERT_NE(Again, nullptr);
  EXPECT_NE(Again, Found);
  EXPECT_EQ(Again->GetSubject(), Subject);
  // Freed with the list.
  S->Invalidate();
  EXPECT_TRUE(Life.expired());
}

namespace {

// An item found before a refresh of its list is no longer in the list: a
// change of it cannot reach the storage and fails with the storage's error
// for an item it does not hold, while the stored item stays as it was and
// the found one can still be read. (The fault: the change reported success
// and was lost, neither saved nor seen by the list.)
TEST_F(FileStorageTest, ChangeOfAnItemARefreshLetGoFails) {
  TSeededRandom R(47);
  const struct {
    const char* Name;
    std::function<void(TScKey&)> Change;
  } Cases[] = {
      {"generate", [&](TScKey& K) { K.Generate(aaRSA, 1024, &R); }},
      {"assign", [&](TScKey& K) {
         TScKey Other;
         Other.GenerateEC(secp384r1, &R);
         K.Assign(&Other);
       }},
      {"rename", [](TScKey& K) { K.SetName("k2"); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto S = Open("pw");
    S->Keys()->Clear();
    {
      auto K = New<TScKey>();
      K->SetName("k");
      K->GenerateEC(secp256r1, &R);
      S->Keys()->Add(K);
    }
    TScKey* Found = S->Keys()->FindKey("k");
    ASSERT_NE(Found, nullptr);
    TScKey Original;
    Original.Assign(Found);
    S->Keys()->Refresh();
    EXPECT_EQ(CodeOf([&] { Case.Change(*Found); }), seObjectNotFound);
    // Read on as before.
    EXPECT_TRUE(Found->Ready());
    EXPECT_NO_THROW(Found->KeySize());
    EXPECT_EQ(FilesIn(Folder()), std::vector<std::string>{"k.key"});
    auto Fresh = Open("pw");
    TScKey* Stored = Fresh->Keys()->FindKey("k");
    ASSERT_NE(Stored, nullptr);
    EXPECT_TRUE(Stored->IsEqual(&Original));
  }
}

// A user check that throws refuses: Accept reads false once the error has
// passed, whatever it held before, whether the event threw or the storage's
// own check did (a user record that does not read).
TEST_F(FileStorageTest, ThrowingUserChecksRefuse) {
  TSeededRandom R(7);
  auto Key = New<TScKey>();
  Key->GenerateEC(secp256r1, &R);
  auto S = Open();
  S->Users()->Add(MakeUser("amy", Key.get()));
  std::ofstream(fs::path(Folder()) / "bob.usr") << "KVP2 not a record";
  const auto Throw = [](auto&&...) { throw EScError(seInvalidInputArgs); };
  struct TCase {
    const char* What;
    const char* Account;
    bool ByKey, EventThrows;
  } Cases[] = {
      {"password event throws after the right password", "amy", false, true},
      {"key event throws after the right key", "amy", true, true},
      {"the user's record does not read (password)", "bob", false, false},
      {"the user's record does not read (key)", "bob", true, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    S->Invalidate();  // bob is read afresh
    S->SetOnCheckUserPass(C.EventThrows ? TScCheckUserPass(Throw) : TScCheckUserPass());
    S->SetOnCheckUserKey(C.EventThrows ? TScCheckUserKey(Throw) : TScCheckUserKey());
    TScSSHClientInfo Info;
    Info.Account = C.Account;
    bool Accept = true;
    EXPECT_NE(CodeOf([&] {
                if (C.ByKey)
                  S->DoCheckUserKey(&Info, Key.get(), Accept);
                else
                  S->DoCheckUserPass(&Info, "pässword", Accept);
              }),
              seSuccess);
    EXPECT_FALSE(Accept);
  }
  // Without the throwing events the same checks accept.
  S->SetOnCheckUserPass(TScCheckUserPass());
  S->SetOnCheckUserKey(TScCheckUserKey());
  TScSSHClientInfo Info;
  Info.Account = "amy";
  bool Accept = true;
  S->DoCheckUserPass(&Info, "pässword", Accept);
  EXPECT_TRUE(Accept);
  S->DoCheckUserKey(&Info, Key.get(), Accept);
  EXPECT_TRUE(Accept);
}

// The events may be set on one thread while another runs the checks: each
// check runs one event whole, the old or the new, never one being replaced.
// (The fault was a check that called the event while a setter on another
// thread overwrote it; ThreadSanitizer reports that race.)
TEST(UserAccount, EventsSetWhileChecksRun) {
  const testtools::Watchdog Guard(120);
  TScMemoryStorage S;
  S.Users()->Add(MakeUser("amy", nullptr));
  // The password event keeps the answer, the key event turns it round.
  const auto SetEvents = [&](int I) {
    const std::string Tag(64, char('a' + I % 26));
    S.SetOnCheckUserPass(TScCheckUserPass([Tag](TScStorage*, TScSSHClientInfo*, const std::string&, bool& Accept) {
      Accept = Accept && Tag.size() == 64;
    }));
    S.SetOnCheckUserKey(TScCheckUserKey([Tag](TScStorage*, TScSSHClientInfo*, TScKey*, bool& Accept) {
      Accept = Tag.size() == 64 && !Accept;
    }));
  };
  SetEvents(0);
  std::atomic<bool> Done{false};
  std::thread Setter([&] {
    for (int I = 1; !Done; ++I) SetEvents(I);
  });
  TScSSHClientInfo Info;
  Info.Account = "amy";
  int Refused = 0;
  for (int I = 0; I < 2000; ++I) {
    bool Accept = true;
    S.DoCheckUserPass(&Info, "pässword", Accept);
    if (!Accept) ++Refused;
    Accept = false;
    S.DoCheckUserKey(&Info, nullptr, Accept);
    if (!Accept) ++Refused;
  }
  Done = true;
  Setter.join();
  EXPECT_EQ(Refused, 0);
}

}  // namespace

namespace {

// A check that keeps state between calls (here: counting a client's tries
// and refusing from the fourth on) sees every check: the check runs the
// event that was set, not a fresh copy of it each time.
TEST(UserAccount, AStatefulCheckKeepsItsStateFromCheckToCheck) {
  TScMemoryStorage S;
  S.Users()->Add(MakeUser("amy", nullptr));
  TScSSHClientInfo Info;
  Info.Account = "amy";
  S.SetOnCheckUserPass(
      TScCheckUserPass([Tries = 0](TScStorage*, TScSSHClientInfo*, const std::string&, bool& Accept) mutable {
        if (++Tries > 3) Accept = false;
      }));
  S.SetOnCheckUserKey(TScCheckUserKey([Tries = 0](TScStorage*, TScSSHClientInfo*, TScKey*, bool& Accept) mutable {
    Accept = ++Tries <= 2;
  }));
  std::vector<bool> Pass, Key;
  for (int I = 0; I < 5; ++I) {
    bool Accept = true;
    S.DoCheckUserPass(&Info, "pässword", Accept);
    Pass.push_back(Accept);
    Accept = false;
    S.DoCheckUserKey(&Info, nullptr, Accept);
    Key.push_back(Accept);
  }
  EXPECT_EQ(Pass, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(Key, (std::vector<bool>{true, true, false, false, false}));
}

// Every item name a file name can hold is saved and loaded back, however
// long, and the same item saves again and again (the file written aside
// first must not be longer than the item's own file name).
TEST_F(FileStorageTest, EveryNameThatFitsAFileNameIsSavedAndLoaded) {
  const size_t Longest = 255 - std::string(".usr").size();
  auto S = Open();
  for (size_t Length : {size_t(1), size_t(200), size_t(242), size_t(243), size_t(247), Longest}) {
    SCOPED_TRACE(Length);
    const std::string Name(Length, 'n');
    EXPECT_EQ(CodeOf([&] { S->Users()->Add(MakeUser(Name, nullptr)); }), seSuccess);
    EXPECT_EQ(Open()->Users()->UserByName(Name)->UserText(), "user text é");
  }
  TScUser* U = S->Users()->UserByName(std::string(Longest, 'n'));
  for (int I = 0; I < 25; ++I) U->SetUserText("text " + std::to_string(I));
  EXPECT_EQ(Open()->Users()->UserByName(std::string(Longest, 'n'))->UserText(), "text 24");
  // A name one byte longer than a file name can hold fails, and leaves
  // nothing behind.
  EXPECT_ANY_THROW(S->Users()->Add(MakeUser(std::string(Longest + 1, 'n'), nullptr)));
  EXPECT_EQ(FilesIn(Folder()).size(), 6u);
}

// A save cut off in its process (here by the file size limit, whose signal
// ends the process as a kill would) leaves its file written aside behind.
// Later saves pass it over (whether its process is gone cannot be told from
// another process namespace or host sharing the folder, where it may be a
// save under way) and it is never listed as an item; deleting the storage
// removes such leftovers of ended processes, so the folder goes.
TEST_F(FileStorageTest, LeftoversOfEndedSavesGoWithTheStorage) {
  Open()->Users()->Add(MakeUser("amy", nullptr));
  const auto CutOffSave = [&] {
    const pid_t C = fork();
    if (C == 0) {
      auto S = Open();
      TScUser* U = S->Users()->UserByName("amy");
      const rlimit Limit{1, 1};
      setrlimit(RLIMIT_FSIZE, &Limit);
      U->SetUserText(std::string(5000, 'x'));
      _exit(0);
    }
    int Status = 0;
    EXPECT_EQ(waitpid(C, &Status, 0), C);
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGXFSZ);
    return C;
  };
  CutOffSave();
  std::vector<std::string> Files = FilesIn(Folder());
  ASSERT_EQ(Files.size(), 2u);
  EXPECT_EQ(Open()->Users()->GetCount(), 1);  // the leftover is not listed as an item
  Open()->Users()->UserByName("amy")->SetUserText("after");
  EXPECT_EQ(FilesIn(Folder()), Files);  // "." sorts first
  EXPECT_EQ(Open()->Users()->UserByName("amy")->UserText(), "after");
  CutOffSave();
  EXPECT_EQ(FilesIn(Folder()).size(), 3u);
  auto S = Open();
  S->Users()->Remove(S->Users()->UserByName("amy"));
  S->DeleteStorage();
  EXPECT_FALSE(fs::exists(Folder()));
}

// Names a save would write aside under, taken beforehand by links (to
// nowhere, or to a file outside the folder that must stay as it is), are
// passed over: the save neither fails nor writes through a link. The names
// are this process's, "..<process id>-<number>.part", two of every three
// numbers taken, so that any save meets at least one.
TEST_F(FileStorageTest, TakenNamesForTheFileWrittenAsideArePassedOver) {
  const fs::path Outside = Dir_ / "outside.txt";
  ASSERT_TRUE(testtools::WriteFile(Outside, "precious"));
  fs::create_directories(Folder());
  for (int N = 1; N <= 30000; ++N)
    if (N % 3 != 0)
      fs::create_symlink(N % 2 ? Outside : Dir_ / "nowhere",
                         fs::path(Folder()) / (".." + std::to_string(getpid()) + "-" + std::to_string(N) + ".part"));
  auto S = Open();
  S->Users()->Add(MakeUser("amy", nullptr));
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(CodeOf([&] { S->Users()->UserByName("amy")->SetUserText(std::to_string(I)); }), seSuccess);
  EXPECT_EQ(Open()->Users()->UserByName("amy")->UserText(), "2");
  EXPECT_EQ(ReadFileText(Outside), "precious");
}

// A change to an item of a read-only storage is refused before anything
// changes: the item reads as before, in a memory storage (whose items are
// their only copy) and in a file storage's loaded items alike.
TEST_F(FileStorageTest, RefusedChangesOfAReadOnlyStorageChangeNothing) {
  TSeededRandom R(7);
  const std::string CertPem = SelfSigned("Kept");
  const std::string OtherPem = SelfSigned("Other");
  const auto Cert = [](const std::string& Pem, const std::string& Name) {
    auto C = New<TScCertificate>();
    TBytesStream In(TBytes(Pem.begin(), Pem.end()));
    C->ImportFromStream(&In);
    C->SetName(Name);
    return C;
  };
  std::unique_ptr<TScStorage> Storages[2];
  Storages[0] = New<TScMemoryStorage>();
  Storages[1] = Open();
  for (auto& S : Storages) {
    SCOPED_TRACE(S->ClassName());
    S->Users()->Add(MakeUser("amy", nullptr));
    auto K = New<TScKey>();
    K->Generate(aaRSA, 1024, &R);
    K->SetName("k");
    S->Keys()->Add(K);
    S->Certificates()->Add(Cert(CertPem, "c"));
    const std::string Serial = S->Certificates()->CertificateByName("c")->GetSerialNumber();
    S->SetReadOnly(true);
    const auto Amy = [&] { return S->Users()->UserByName("amy"); };
    const auto Accepts = [&](const std::string& Password) {
      TScSSHClientInfo Info;
      Info.Account = "amy";
      bool Accept = true;
      S->DoCheckUserPass(&Info, Password, Accept);
      return Accept;
    };
    auto Other = MakeUser("amy", nullptr);
    Other->SetUserText("other");
    auto OtherCert = Cert(OtherPem, "c");
    const std::pair<const char*, std::function<void()>> Changes[] = {
        {"user text", [&] { Amy()->SetUserText("after"); }},
        {"channel text", [&] { Amy()->SetChannelText("after"); }},
        {"extended data", [&] { Amy()->SetExtData("after"); }},
        {"permissions", [&] { Amy()->SetChannelPermissions({cpAllowShell}); }},
        {"authentications", [&] { Amy()->SetAuthentications({uaPublicKey}); }},
        {"password", [&] { Amy()->SetPassword("new"); }},
        {"user assigned", [&] { Amy()->Assign(Other.get()); }},
        {"user set in the list", [&] { S->Users()->SetUser(0, Other.get()); }},
        {"key generated", [&] { S->Keys()->KeyByName("k")->GenerateEC(secp256r1, &R); }},
        {"certificate set in the list", [&] { S->Certificates()->SetItem(0, OtherCert.get()); }},
        {"item created", [&] { S->Keys()->CreateItem(); }},
        {"item renamed", [&] { S->Keys()->KeyByName("k")->SetName("k2"); }},
        {"key restricted to PSS", [&] { S->Keys()->KeyByName("k")->RestrictToPSS(TBytes()); }},
    };
    for (const auto& [What, Change] : Changes) {
      SCOPED_TRACE(What);
      EXPECT_EQ(CodeOf(Change), seChangingReadOnlyStorage);
      EXPECT_EQ(Amy()->UserText(), "user text é");
      EXPECT_EQ(Amy()->ChannelText(), "chan");
      EXPECT_EQ(Amy()->ExtData(), std::string("ext\0data", 8));
      EXPECT_EQ(Amy()->ChannelPermissions(), (TScSSHChannelPermissions{cpAllowShell, cpAllowSFTP}));
      EXPECT_EQ(Amy()->Authentications(), (TScUserAuthentications{uaPassword, uaOSAuthentication}));
      EXPECT_TRUE(Accepts("pässword"));
      EXPECT_FALSE(Accepts("new"));
      EXPECT_EQ(S->Keys()->GetCount(), 1);
      EXPECT_EQ(S->Keys()->KeyByName("k")->Algorithm(), aaRSA);
      EXPECT_FALSE(S->Keys()->KeyByName("k")->IsPSSOnly());
      EXPECT_EQ(S->Certificates()->CertificateByName("c")->GetSerialNumber(), Serial);
    }
    S->SetReadOnly(false);
    Amy()->SetUserText("after");
    EXPECT_EQ(Amy()->UserText(), "after");
  }
}

}  // namespace

namespace {

// Every file of a folder with its bytes: a refused change leaves it as it was.
std::map<std::string, std::string> FolderBytes(const fs::path& Dir) {
  std::map<std::string, std::string> R;
  for (const std::string& Name : FilesIn(Dir)) R[Name] = ReadFileText(Dir / Name);
  return R;
}

// A key that did not load (the storage opened with another password) is
// listed but holds nothing. In a read-only storage every change of it is
// refused before anything changes: had the change run in memory and only
// its save been refused, the caller would be told the change was refused
// while the item served the key it was refused.
TEST_F(FileStorageTest, ChangesOfAKeyThatFailedToLoadInAReadOnlyStorageAreRefused) {
  TSeededRandom R(11);
  auto Other = New<TScKey>();
  Other->GenerateEC(secp256r1, &R);
  Other->ExportToFile((Dir_ / "other.pem").string(), false);
  TBytes OtherBlob, OtherPkcs8;
  Other->GetPublicKeyBlob(OtherBlob);
  Other->ExportPKCS8(OtherPkcs8);
  {
    auto S = Open("p");
    auto K = New<TScKey>();
    K->Generate(aaRSA, 1024, &R);
    K->SetName("k");
    S->Keys()->Add(K);
  }
  const auto Before = FolderBytes(Folder());
  ASSERT_EQ(Before.size(), 1u);
  auto S = Open("wrong");
  S->SetReadOnly(true);
  EXPECT_NE(CodeOf([&] { S->Keys()->FindKey("k"); }), seSuccess);
  TScKey* K = S->Keys()->FindKey("k");
  ASSERT_NE(K, nullptr);
  ASSERT_FALSE(K->Ready());
  const std::pair<const char*, std::function<void()>> Changes[] = {
      {"import from a file", [&] { K->ImportFromFile((Dir_ / "other.pem").string()); }},
      {"import of DER", [&] { K->ImportPKCS8(OtherPkcs8); }},
      {"import of bytes", [&] { K->ImportFromBytes(OtherPkcs8, kefPKCS8, aaEC, false); }},
      {"import of an SSH blob", [&] { K->ImportSSHPublicBlob(OtherBlob); }},
      {"public key blob", [&] { K->SetPublicKeyBlob(OtherBlob); }},
      {"generated", [&] { K->Generate(aaRSA, 1024, &R); }},
      {"generated on a curve", [&] { K->GenerateEC(secp256r1, &R); }},
      {"assigned", [&] { K->Assign(Other.get()); }},
      {"set in the list", [&] { S->Keys()->SetItem(0, Other.get()); }},
      {"curve data set", [&] {
         TScECData D;
         D.ECName = secp256r1;
         K->SetECData(std::move(D));
       }},
  };
  for (const auto& [What, Change] : Changes) {
    SCOPED_TRACE(What);
    EXPECT_EQ(CodeOf(Change), seChangingReadOnlyStorage);
    EXPECT_FALSE(K->Ready());
    EXPECT_EQ(S->Keys()->FindKey("k"), K);
  }
  EXPECT_EQ(FolderBytes(Folder()), Before);
}

// A user's record carries its key, so the key of a user of a read-only
// storage is as read-only as the user: a refused change of it must leave
// the key the user is checked against as it was (a refused import must not
// log anyone in with the key it was refused).
TEST_F(FileStorageTest, ChangesOfAUsersKeyInAReadOnlyStorageAreRefused) {
  TSeededRandom R(13);
  auto Own = New<TScKey>();
  Own->GenerateEC(secp256r1, &R);
  auto Other = New<TScKey>();
  Other->GenerateEC(secp256r1, &R);
  Other->ExportToFile((Dir_ / "other.pem").string(), true);
  TBytes OtherBlob;
  Other->GetPublicKeyBlob(OtherBlob);
  std::unique_ptr<TScStorage> Storages[2];
  Storages[0] = New<TScMemoryStorage>();
  Storages[1] = Open("p");
  for (auto& S : Storages) {
    SCOPED_TRACE(S->ClassName());
    S->Users()->Add(MakeUser("amy", Own.get()));
    S->SetReadOnly(true);
    const auto Before = FolderBytes(Folder());
    const auto Amy = [&] { return S->Users()->UserByName("amy"); };
    const auto Accepts = [&](TScKey* Key) {
      TScSSHClientInfo Info;
      Info.Account = "amy";
      bool Accept = true;
      S->DoCheckUserKey(&Info, Key, Accept);
      return Accept;
    };
    ASSERT_TRUE(Accepts(Own.get()));
    const std::pair<const char*, std::function<void()>> Changes[] = {
        {"import from a file", [&] { Amy()->Key()->ImportFromFile((Dir_ / "other.pem").string()); }},
        {"public key blob", [&] { Amy()->Key()->SetPublicKeyBlob(OtherBlob); }},
        {"generated", [&] { Amy()->Key()->GenerateEC(secp256r1, &R); }},
        {"assigned", [&] { Amy()->Key()->Assign(Other.get()); }},
        {"set on the user", [&] { Amy()->SetKey(Other.get()); }},
    };
    for (const auto& [What, Change] : Changes) {
      SCOPED_TRACE(What);
      EXPECT_EQ(CodeOf(Change), seChangingReadOnlyStorage);
      EXPECT_TRUE(Amy()->Key()->IsEqual(Own.get()));
      EXPECT_TRUE(Accepts(Own.get()));
      EXPECT_FALSE(Accepts(Other.get()));
    }
    EXPECT_EQ(FolderBytes(Folder()), Before);
    S->SetReadOnly(false);
    Amy()->Key()->Assign(Other.get());
    EXPECT_TRUE(Accepts(Other.get()));
  }
}

// A certificate or CRL whose file does not read is listed but not ready;
// in a read-only storage an import into it is refused before it takes
// anything, and the file stays as it was.
TEST_F(FileStorageTest, ImportsIntoItemsThatFailedToLoadInAReadOnlyStorageAreRefused) {
  ASSERT_TRUE(pkitest::MakePKI(Dir_ / "pki", "ec"));
  const std::string CertPem = ReadFileText(Dir_ / "pki/root/ca.pem");
  const std::string CRLPem = ReadFileText(Dir_ / "pki/root/crl.pem");
  ASSERT_FALSE(CertPem.empty());
  ASSERT_FALSE(CRLPem.empty());
  fs::create_directories(Folder());
  const std::string Damaged = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  ASSERT_TRUE(testtools::WriteFile(fs::path(Folder()) / "c.crt", Damaged));
  ASSERT_TRUE(testtools::WriteFile(fs::path(Folder()) / "l.crl", Damaged));
  const auto Before = FolderBytes(Folder());
  auto S = Open();
  S->SetReadOnly(true);
  EXPECT_NE(CodeOf([&] { S->Certificates()->FindCertificate("c"); }), seSuccess);
  EXPECT_NE(CodeOf([&] { S->CRLs()->FindCRL("l"); }), seSuccess);
  TScCertificate* C = S->Certificates()->FindCertificate("c");
  TScCRL* L = S->CRLs()->FindCRL("l");
  ASSERT_NE(C, nullptr);
  ASSERT_NE(L, nullptr);
  ASSERT_FALSE(C->Ready());
  ASSERT_FALSE(L->Ready());
  auto OtherCRL = pkitest::LoadCRL(Dir_ / "pki/root/crl.pem");
  const std::pair<const char*, std::function<void()>> Changes[] = {
      {"certificate imported", [&] {
         TBytesStream In(TBytes(CertPem.begin(), CertPem.end()));
         C->ImportFromStream(&In);
       }},
      {"CRL imported", [&] {
         TBytesStream In(TBytes(CRLPem.begin(), CRLPem.end()));
         L->ImportFromStream(&In);
       }},
      {"CRL assigned", [&] { L->Assign(OtherCRL.get()); }},
  };
  for (const auto& [What, Change] : Changes) {
    SCOPED_TRACE(What);
    EXPECT_EQ(CodeOf(Change), seChangingReadOnlyStorage);
    EXPECT_FALSE(C->Ready());
    EXPECT_FALSE(L->Ready());
  }
  EXPECT_EQ(FolderBytes(Folder()), Before);
}

// The revoked entries of a stored CRL answer which certificates are
// revoked: in a read-only storage no change of them is taken.
TEST_F(FileStorageTest, RevokedEntriesOfAReadOnlyStorageStayAsTheyAre) {
  ASSERT_TRUE(pkitest::MakePKI(Dir_ / "pki", "ec"));
  auto Revoked = pkitest::LoadCertificate(Dir_ / "pki/inter/revoked.pem");
  std::unique_ptr<TScStorage> Storages[2];
  Storages[0] = New<TScMemoryStorage>();
  Storages[1] = Open();
  for (auto& S : Storages) {
    SCOPED_TRACE(S->ClassName());
    auto CRL = pkitest::LoadCRL(Dir_ / "pki/inter/crl.pem");
    CRL->SetName("inter");
    S->CRLs()->Add(CRL);
    S->SetReadOnly(true);
    TScCRL* L = S->CRLs()->CRLByName("inter");
    const auto Entries = L->GetRevokedCertificates();
    ASSERT_EQ(Entries->Count(), 2);
    const std::string First = Entries->GetRevokedCertificate(0)->GetSerialNumber();
    const std::string Second = Entries->GetRevokedCertificate(1)->GetSerialNumber();
    const std::pair<const char*, std::function<void()>> Changes[] = {
        {"cleared", [&] { Entries->Clear(); }},
        {"deleted", [&] { Entries->Delete(0); }},
        {"removed", [&] { Entries->Remove(Entries->GetRevokedCertificate(1)); }},
        {"added", [&] { Entries->Add(Entries->GetRevokedCertificate(0)->Clone()); }},
        {"inserted", [&] { Entries->Insert(0, Entries->GetRevokedCertificate(1)->Clone()); }},
        {"replaced", [&] {
           auto E = std::unique_ptr<TScRevokedCertificate>(
               static_cast<TScRevokedCertificate*>(Entries->GetRevokedCertificate(1)->Clone().release()));
           Entries->SetRevokedCertificate(0, std::move(E));
         }},
        {"entry assigned", [&] { Entries->GetRevokedCertificate(0)->Assign(Entries->GetRevokedCertificate(1)); }},
    };
    for (const auto& [What, Change] : Changes) {
      SCOPED_TRACE(What);
      EXPECT_EQ(CodeOf(Change), seChangingReadOnlyStorage);
      ASSERT_EQ(Entries->Count(), 2);
      EXPECT_EQ(Entries->GetRevokedCertificate(0)->GetSerialNumber(), First);
      EXPECT_EQ(Entries->GetRevokedCertificate(1)->GetSerialNumber(), Second);
      TScCRLReason Reason;
      EXPECT_TRUE(L->IsRevoked(Revoked.get(), Reason));
    }
    // Writable again, the entries change as before.
    S->SetReadOnly(false);
    L = S->CRLs()->CRLByName("inter");
    L->GetRevokedCertificates()->Clear();
    EXPECT_EQ(L->GetRevokedCertificates()->Count(), 0);
  }
}


// An entry added to a stored CRL's list while its storage was writable is
// the list's like the others: once the storage is read-only, it refuses to
// change too.
TEST_F(FileStorageTest, RevokedEntryAddedWhileWritableStaysOnceReadOnly) {
  ASSERT_TRUE(pkitest::MakePKI(Dir_ / "pki", "ec"));
  TScMemoryStorage S;
  auto CRL = pkitest::LoadCRL(Dir_ / "pki/inter/crl.pem");
  CRL->SetName("inter");
  S.CRLs()->Add(CRL);
  const auto Entries = S.CRLs()->CRLByName("inter")->GetRevokedCertificates();
  ASSERT_EQ(Entries->Count(), 2);
  Entries->Add(Entries->GetRevokedCertificate(0)->Clone());
  Entries->Insert(0, Entries->GetRevokedCertificate(1)->Clone());
  S.SetReadOnly(true);
  ASSERT_EQ(Entries->Count(), 4);
  std::vector<std::string> Serials;
  for (int32_t I = 0; I < Entries->Count(); ++I) Serials.push_back(Entries->GetRevokedCertificate(I)->GetSerialNumber());
  // Each added entry (first and last) given the serial of the other kind.
  for (const auto& [Added, From] : {std::pair{0, 1}, std::pair{3, 2}}) {
    SCOPED_TRACE(Added);
    ASSERT_NE(Serials[size_t(Added)], Serials[size_t(From)]);
    EXPECT_EQ(CodeOf([&] { Entries->GetRevokedCertificate(Added)->Assign(Entries->GetRevokedCertificate(From)); }),
              seChangingReadOnlyStorage);
  }
  for (int32_t I = 0; I < Entries->Count(); ++I)
    EXPECT_EQ(Entries->GetRevokedCertificate(I)->GetSerialNumber(), Serials[size_t(I)]);
}

// A stored certificate's key is part of the certificate: in a read-only
// storage it takes no private part (the certificate keeps a key that only
// verifies), in a memory storage and a file storage alike.
TEST_F(FileStorageTest, CertificateKeyOfAReadOnlyStorageTakesNoPrivatePart) {
  ASSERT_TRUE(pkitest::MakePKI(Dir_ / "pki", "ec"));
  std::unique_ptr<TScStorage> Storages[2];
  Storages[0] = New<TScMemoryStorage>();
  Storages[1] = Open();
  for (auto& S : Storages) {
    SCOPED_TRACE(S->ClassName());
    auto C = pkitest::LoadCertificate(Dir_ / "pki/root/ca.pem");
    C->SetName("c");
    S->Certificates()->Add(C);
    S->SetReadOnly(true);
    const auto Before = FolderBytes(Folder());
    auto Key = S->Certificates()->FindCertificate("c")->GetKey();
    ASSERT_FALSE(Key->IsPrivate());
    EXPECT_EQ(CodeOf([&] { Key->ImportFromFile((Dir_ / "pki/root/ca.key").string()); }),
              seChangingReadOnlyStorage);
    EXPECT_FALSE(S->Certificates()->FindCertificate("c")->GetKey()->IsPrivate());
    EXPECT_EQ(FolderBytes(Folder()), Before);
    // Writable again, the key is completed.
    S->SetReadOnly(false);
    Key = S->Certificates()->FindCertificate("c")->GetKey();
    Key->ImportFromFile((Dir_ / "pki/root/ca.key").string());
    EXPECT_TRUE(Key->IsPrivate());
  }
}

// A user that did not load (the storage opened with another password) holds
// nothing, not even the key its record carries: in a read-only storage
// every change of it is refused as a change of a read-only storage, before
// the user is asked whether it could take the change at all.
TEST_F(FileStorageTest, ChangesOfAUserThatFailedToLoadInAReadOnlyStorageAreRefusedAsSuch) {
  TSeededRandom R(17);
  auto Own = New<TScKey>();
  Own->GenerateEC(secp256r1, &R);
  auto Other = New<TScKey>();
  Other->GenerateEC(secp256r1, &R);
  {
    auto S = Open("p");
    S->Users()->Add(MakeUser("amy", Own.get()));
  }
  const auto Before = FolderBytes(Folder());
  auto S = Open("wrong");
  S->SetReadOnly(true);
  EXPECT_NE(CodeOf([&] { S->Users()->FindUser("amy"); }), seSuccess);
  TScUser* U = S->Users()->FindUser("amy");
  ASSERT_NE(U, nullptr);
  ASSERT_FALSE(U->Ready());
  ASSERT_EQ(U->Key(), nullptr);
  auto Replacement = MakeUser("amy", nullptr);
  const std::pair<const char*, std::function<void()>> Changes[] = {
      {"key set", [&] { U->SetKey(Other.get()); }},
      {"user text", [&] { U->SetUserText("x"); }},
      {"password", [&] { U->SetPassword("x"); }},
      {"authentications", [&] { U->SetAuthentications({uaPassword}); }},
      {"user assigned", [&] { U->Assign(Replacement.get()); }},
  };
  for (const auto& [What, Change] : Changes) {
    SCOPED_TRACE(What);
    EXPECT_EQ(CodeOf(Change), seChangingReadOnlyStorage);
    EXPECT_EQ(U->Key(), nullptr);
  }
  EXPECT_EQ(FolderBytes(Folder()), Before);
}

// A stored key made anew while another thread turns its storage read-only:
// the new key pair is either put in place and saved before the storage
// turned, or refused with the key and its files as they were, never both
// (a memory storage's key is the only copy). A file storage lets go of its
// lists as it turns read-only; the key made meanwhile, and a user's key,
// stay alive until the change ends. (The faults: the key pair was made in
// place and its save refused afterwards, so the key changed though the
// change was refused; the file storage freed the key being made.)
// A seeded random source that tells when it is asked first after Arm: the
// work on a key pair has begun.
class TTellingRandom : public TSeededRandom {
 public:
  using TSeededRandom::TSeededRandom;
  void Random(uint8_t* Buffer, int32_t Count) override {
    {
      std::lock_guard<std::mutex> L(M_);
      Asked_ = true;
      Changed_.notify_all();
    }
    TSeededRandom::Random(Buffer, Count);
  }
  void Arm() {
    std::lock_guard<std::mutex> L(M_);
    Asked_ = false;
  }
  void WaitUntilAsked() {
    std::unique_lock<std::mutex> L(M_);
    Changed_.wait_for(L, std::chrono::seconds(60), [&] { return Asked_; });
  }

 private:
  std::mutex M_;
  std::condition_variable Changed_;
  bool Asked_ = false;
};

TEST_F(FileStorageTest, KeyMadeWhileTheStorageTurnsReadOnlyIsSavedOrRefusedWhole) {
  const testtools::Watchdog Guard(600);
  TTellingRandom R(19);
  int Refused = 0;
  for (int Round = 0; Round < 8; ++Round) {
    SCOPED_TRACE(Round);
    const bool Memory = Round % 4 < 2;
    const bool UsersKey = Round % 2 == 1;
    std::unique_ptr<TScStorage> S;
    if (Memory) {
      S = New<TScMemoryStorage>();
    } else {
      auto F = New<TScFileStorage>();
      F->SetPath((Dir_ / ("flip" + std::to_string(Round))).string());
      S = std::move(F);
    }
    auto K = New<TScKey>();
    K->GenerateEC(secp256r1, &R);
    K->SetName("k");
    S->Users()->Add(MakeUser("amy", K.get()));
    S->Keys()->Add(K);
    TScKey* Made = UsersKey ? S->Users()->UserByName("amy")->Key() : S->Keys()->KeyByName("k");
    TBytes Old;
    Made->GetPublicKeyBlob(Old);
    const std::string Where = Memory ? std::string() : (Dir_ / ("flip" + std::to_string(Round))).string();
    const auto FilesBefore = Memory ? std::map<std::string, std::string>() : FolderBytes(Where);
    // Early in the work on the first rounds, mostly after it on the others.
    const bool Late = Round >= 4;
    const int32_t Bits = Late ? 1024 : 2048;
    R.Arm();
    // Once the work has begun (the key is held from then on: a user's key
    // goes with its user when the storage lets go of its lists, and a call
    // on a key already gone would be this test's own fault).
    std::thread Flip([&] {
      R.WaitUntilAsked();
      std::this_thread::sleep_for(std::chrono::milliseconds(Late ? 1500 : 10));
      S->SetReadOnly(true);
    });
    const int Code = CodeOf([&] { Made->Generate(aaRSA, Bits, &R); });
    Flip.join();
    ASSERT_TRUE(Code == seSuccess || Code == seChangingReadOnlyStorage) << Code;
    // What the storage holds now: the memory storage's own item, or the
    // file storage's items read afresh.
    TScKey* Now = UsersKey ? S->Users()->UserByName("amy")->Key() : S->Keys()->KeyByName("k");
    if (Code == seChangingReadOnlyStorage) {
      ++Refused;
      TBytes Seen;
      Now->GetPublicKeyBlob(Seen);
      EXPECT_EQ(Seen, Old);
      EXPECT_EQ(Now->Algorithm(), aaEC);
      if (!Memory) EXPECT_EQ(FolderBytes(Where), FilesBefore);
    } else {
      EXPECT_EQ(Now->Algorithm(), aaRSA);
      EXPECT_EQ(Now->KeySize(), Bits / 8);
    }
  }
  std::printf("refused %d of 8\n", Refused);
}

}  // namespace

// A source of random bytes that lets its first caller wait until the test
// lets it go on.
class TGatedRandom : public keytest::TSeededRandom {
 public:
  using TSeededRandom::TSeededRandom;
  void Random(uint8_t* Buffer, int32_t Count) override {
    if (!Asked_.exchange(true)) {
      std::unique_lock<std::mutex> L(M_);
      Cv_.wait(L, [&] { return Open_; });
    }
    TSeededRandom::Random(Buffer, Count);
  }
  bool Asked() const { return Asked_; }
  void Open() {
    std::lock_guard<std::mutex> L(M_);
    Open_ = true;
    Cv_.notify_all();
  }

 private:
  std::atomic<bool> Asked_{false};
  std::mutex M_;
  std::condition_variable Cv_;
  bool Open_ = false;
};

// A storage freed while a stored key's pair is being made on another
// thread: the pair finds the storage gone and is refused with the storage
// error; nothing reads what was freed. (The fault: the key's list outlived
// the storage and the change read the freed storage through it.)
TEST_F(FileStorageTest, StorageFreedWhileAKeyPairIsMadeRefusesThePair) {
  TSeededRandom R(7);
  auto S = Open();
  auto K = New<TScKey>();
  K->GenerateEC(secp256r1, &R);
  K->SetName("k");
  S->Keys()->Add(K);
  TScKey* Stored = S->Keys()->FindKey("k");
  const auto Before = FolderBytes(Folder());
  TGatedRandom Gate(8);
  int Code = -1;
  std::thread T([&] { Code = CodeOf([&] { Stored->Generate(aaRSA, 1024, &Gate); }); });
  while (!Gate.Asked()) std::this_thread::yield();
  S.reset();
  Gate.Open();
  T.join();
  EXPECT_EQ(Code, seStorageNoSet);
  EXPECT_EQ(FolderBytes(Folder()), Before);
}

// A file storage whose next save first runs a step of the test on the
// saving thread, inside the storage's own save. The step returns true when
// it freed the storage: the save then ends without reaching it again.
class TSteppedFileStorage : public TScFileStorage {
 public:
  // Uses end before the step goes.
  ~TSteppedFileStorage() override { EndUses(); }
  std::function<bool()> Step;

 protected:
  void InternalSave(TScStorageItem* Item) override {
    if (Step) {
      const std::function<bool()> Run = std::move(Step);
      Step = nullptr;
      if (Run()) return;
    }
    TScFileStorage::InternalSave(Item);
  }
};

// A storage freed on one thread while another thread's save is inside the
// storage's own writing: the storage waits for that save before any of its
// parts go, so the save writes the item whole where the storage keeps it.
// (The fault: the wait came after the file storage's own parts were freed,
// and the save read a freed path.)
TEST_F(FileStorageTest, StorageFreedDuringASaveWaitsForItBeforeItsPartsGo) {
  const testtools::Watchdog Guard(120);
  TSeededRandom R(7);
  auto S = std::make_unique<TSteppedFileStorage>();
  S->SetPath(Folder());
  auto K = New<TScKey>();
  K->GenerateEC(secp256r1, &R);
  K->SetName("k");
  S->Keys()->Add(K);
  TScKey* Stored = S->Keys()->FindKey("k");
  std::atomic<bool> InSave{false};
  S->Step = [&] {
    InSave = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return false;
  };
  int Code = -1;
  // The key is read no more once the call returns: it went with the storage.
  std::thread T([&] { Code = CodeOf([&] { Stored->GenerateEC(secp384r1, &R); }); });
  while (!InSave) std::this_thread::yield();
  S.reset();
  T.join();
  // The save ran whole; what came after it found the storage gone.
  ASSERT_TRUE(Code == seSuccess || Code == seStorageNoSet) << Code;
  auto Again = Open();
  TScKey* Read = Again->Keys()->KeyByName("k");
  EXPECT_EQ(Read->BitCount(), 384);
}

// A storage freed from inside its own save (a step of the save on the same
// thread): the destruction does not wait for that save, and the save fails
// with the storage error. (The fault: the destruction waited for the very
// use it was called from, for ever.)
TEST_F(FileStorageTest, StorageFreedFromInsideItsOwnSaveFailsThatSave) {
  const testtools::Watchdog Guard(120);
  TSeededRandom R(7);
  auto* S = new TSteppedFileStorage();
  S->SetPath(Folder());
  auto K = New<TScKey>();
  K->GenerateEC(secp256r1, &R);
  K->SetName("k");
  S->Keys()->Add(K);
  TScKey* Stored = S->Keys()->FindKey("k");
  S->Step = [&] {
    delete S;
    return true;
  };
  EXPECT_EQ(CodeOf([&] { Stored->GenerateEC(secp384r1, &R); }), seStorageNoSet);
}

// A storage that frees itself inside one of its own primitives (an
// application's override deleting the storage it belongs to) and returns:
// it reads nothing of itself after the delete.
class TSelfFreeingFileStorage : public TScFileStorage {
 public:
  enum TPrimitive { pLoad, pSave, pDelete, pRename, pNames };
  ~TSelfFreeingFileStorage() override { EndUses(); }
  std::optional<TPrimitive> FreeIn;

 protected:
  void InternalLoad(TScStorageItem* Item) override {
    if (!FreeFirst(pLoad)) TScFileStorage::InternalLoad(Item);
  }
  void InternalSave(TScStorageItem* Item) override {
    if (!FreeFirst(pSave)) TScFileStorage::InternalSave(Item);
  }
  void InternalDelete(TScStorageItem* Item) override {
    if (!FreeFirst(pDelete)) TScFileStorage::InternalDelete(Item);
  }
  void InternalRename(TScStorageItem* Item, const std::string& NewName, bool CheckExists) override {
    if (!FreeFirst(pRename)) TScFileStorage::InternalRename(Item, NewName, CheckExists);
  }
  void InternalGetNames(const TClass* ItemClass, TStrings* Names) override {
    if (!FreeFirst(pNames)) TScFileStorage::InternalGetNames(ItemClass, Names);
  }

 private:
  bool FreeFirst(TPrimitive P) {
    if (FreeIn != P) return false;
    delete this;
    return true;
  }
};

// Each list operation whose storage primitive frees the storage fails with
// the storage error and leaves no lock or list behind: the list (the
// storage's own, which the storage let go of) stays whole until the
// operation has let go of its locks. (The fault: the list went as soon as
// the primitive returned, under the operation's own lock of it: valgrind
// showed writes to freed memory, and some runs crashed.)
TEST_F(FileStorageTest, StorageFreedInsideItsOwnPrimitiveFailsTheListOperation) {
  const testtools::Watchdog Guard(120);
  using TSelf = TSelfFreeingFileStorage;
  struct TCase {
    const char* What;
    TSelf::TPrimitive In;
    bool LoadedBefore;  // "k" loaded before the primitive is armed
    std::function<void(TSelf*)> Use;
  };
  TSeededRandom R(7);
  const auto NewKey = [&](const char* Name) {
    auto K = New<TScKey>();
    K->GenerateEC(secp256r1, &R);
    K->SetName(Name);
    return K;
  };
  const TCase Cases[] = {
      {"an item added", TSelf::pSave, true, [&](TSelf* S) { S->Keys()->Add(NewKey("added")); }},
      {"an item loaded", TSelf::pLoad, false, [](TSelf* S) { S->Keys()->FindKey("k"); }},
      {"a dropped item asked for", TSelf::pLoad, true,
       [](TSelf* S) {
         TScKey* K = S->Keys()->FindKey("k");
         K->SetReady(false);
         K->CheckReady();
       }},
      {"an item removed", TSelf::pDelete, true, [](TSelf* S) { S->Keys()->Remove(S->Keys()->FindKey("k")); }},
      {"an item renamed", TSelf::pRename, true, [](TSelf* S) { S->Keys()->FindKey("k")->SetName("k2"); }},
      {"a list refreshed", TSelf::pNames, true, [](TSelf* S) { S->Keys()->Refresh(); }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(Folder());
    {
      auto Setup = Open();
      Setup->Keys()->Add(NewKey("k"));
    }
    auto* S = new TSelf();
    S->SetPath(Folder());
    S->Keys();  // the names listed before the primitive is armed
    if (C.LoadedBefore) S->Keys()->FindKey("k");
    S->FreeIn = C.In;
    EXPECT_EQ(CodeOf([&] { C.Use(S); }), seStorageNoSet);
  }
}
