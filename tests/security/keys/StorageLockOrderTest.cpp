// A storage, its lists and their items on several threads at once: user
// checks beside renames, adds, removals, deletion of the whole storage and
// lists dropped by a read-only switch. Nothing waits for good (a watchdog
// ends the run otherwise) and every check judges the user that is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScSSHUtils.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace {

using namespace ax;
using keytest::TSeededRandom;

std::unique_ptr<TScUser> PasswordUser(const std::string& Name) {
  auto U = New<TScUser>();
  U->SetName(Name);
  U->SetAuthentications(TScUserAuthentications{uaPassword});
  U->SetPassword("pw");
  return U;
}

std::unique_ptr<TScKey> ECKey(const std::string& Name, uint32_t Seed) {
  TSeededRandom R(Seed);
  auto K = New<TScKey>();
  K->GenerateEC(secp256r1, &R);
  K->SetName(Name);
  return K;
}

// Runs each body on a thread of its own, Rounds times, and counts the
// rounds that ended in an error.
int RunTogether(int Rounds, const std::vector<std::function<void(int)>>& Bodies) {
  std::atomic<int> Errors{0};
  std::vector<std::thread> Threads;
  for (const auto& Body : Bodies)
    Threads.emplace_back([&, Body] {
      for (int I = 0; I < Rounds; ++I) {
        try {
          Body(I);
        } catch (const Exception&) {
          ++Errors;
        }
      }
    });
  for (auto& T : Threads) T.join();
  return Errors;
}

// A key check with a key that is itself an item of the storage, beside
// renames of that key: the check reads the key under its lock, the rename
// holds the key's list and the key and then reaches the storage. The
// user's key is a copy of the listed one, so every check accepts.
TEST(StorageLocks, KeyCheckBesideRenamesOfTheCheckedKey) {
  const testtools::Watchdog Guard(120);
  TScMemoryStorage S;
  auto K = ECKey("k", 7);
  TScKey* Listed = K.get();
  S.Keys()->Add(K);
  auto U = PasswordUser("amy");
  U->SetAuthentications(TScUserAuthentications{uaPassword, uaPublicKey});
  U->SetKey(Listed);
  S.Users()->Add(U);
  std::atomic<int> Refused{0};
  const int Errors = RunTogether(
      400, {[&](int I) { Listed->SetName(I % 2 ? "k2" : "k"); },
            [&](int) {
              TScSSHClientInfo Info;
              Info.Account = "amy";
              bool Accept = true;
              S.DoCheckUserKey(&Info, Listed, Accept);
              if (!Accept) ++Refused;
            }});
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Refused, 0);
}

// User checks beside adds and removals of other users and keys, on both
// kinds of storage: a check takes the users list and an add or removal
// saves or deletes under it, so the two meet on the list and the storage.
// The user that stays is accepted by every check; afterwards a check
// accepts exactly the users the list holds.
TEST(StorageLocks, UserChecksBesideAddsAndRemovals) {
  const testtools::Watchdog Guard(240);
  testtools::TTempDir Dir{"axlocks"};
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<TScStorage>()> Make;
  };
  const TCase Cases[] = {
      {"memory", [] { return std::unique_ptr<TScStorage>(New<TScMemoryStorage>().release()); }},
      {"file",
       [&] {
         auto F = New<TScFileStorage>();
         F->SetPath((Dir / "store").string());
         return std::unique_ptr<TScStorage>(F.release());
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::unique_ptr<TScStorage> S = C.Make();
    S->Users()->Add(PasswordUser("amy"));
    std::atomic<int> Refused{0};
    const auto Check = [&](const std::string& Name) {
      TScSSHClientInfo Info;
      Info.Account = Name;
      bool Accept = true;
      S->DoCheckUserPass(&Info, "pw", Accept);
      return Accept;
    };
    const auto Churn = [&](auto* List, auto Make, const std::string& Name) {
      if (auto* Item = List->FindItem(Name))
        List->Remove(Item);
      else
        List->Add(Make(Name));
    };
    RunTogether(150, {[&](int) {
                        if (!Check("amy")) ++Refused;
                      },
                      [&](int I) { Check("u" + std::to_string(I % 3)); },
                      [&](int I) {
                        TScSSHClientInfo Info;
                        Info.Account = "u" + std::to_string(I % 3);
                        bool Accept = true;
                        S->DoCheckUserKey(&Info, nullptr, Accept);
                      },
                      [&](int I) { Churn(S->Users(), PasswordUser, "u" + std::to_string(I % 3)); },
                      [&](int I) {
                        Churn(S->Keys(), [&](const std::string& N) { return ECKey(N, uint32_t(I)); },
                              "k" + std::to_string(I % 2));
                      }});
    EXPECT_EQ(Refused, 0);
    for (const char* Name : {"amy", "u0", "u1", "u2"})
      EXPECT_EQ(Check(Name), S->Users()->FindUser(Name) != nullptr) << Name;
  }
}

// A storage emptied (DeleteStorage) and filled again while users are
// checked and added: deleting a memory storage removes the items of its
// lists one by one, a file storage drops its lists after its files. Once
// the threads are done, the user added last is there and accepted. (A
// file storage's deletion frees the lists a caller may hold, so there only
// the checks, which hold the list they read, run beside it.)
TEST(StorageLocks, DeleteStorageBesideChecksAndAdds) {
  const testtools::Watchdog Guard(240);
  testtools::TTempDir Dir{"axlocks"};
  for (bool InFiles : {false, true}) {
    SCOPED_TRACE(InFiles ? "file" : "memory");
    std::unique_ptr<TScStorage> S;
    if (InFiles) {
      auto F = New<TScFileStorage>();
      F->SetPath((Dir / "store").string());
      S.reset(F.release());
    } else {
      S.reset(New<TScMemoryStorage>().release());
    }
    std::vector<std::function<void(int)>> Bodies = {
        [&](int) {
          TScSSHClientInfo Info;
          Info.Account = "amy";
          bool Accept = true;
          S->DoCheckUserPass(&Info, "pw", Accept);
        },
        [&](int) {
          S->DeleteStorage();
          S->Users()->Add(PasswordUser("amy"));
        }};
    if (!InFiles)
      Bodies.push_back([&](int I) {
        const std::string N = "u" + std::to_string(I % 3);
        if (auto* U = S->Users()->FindUser(N))
          S->Users()->Remove(U);
        else
          S->Users()->Add(PasswordUser(N));
      });
    RunTogether(150, Bodies);
    S->DeleteStorage();
    S->Users()->Add(PasswordUser("amy"));
    TScSSHClientInfo Info;
    Info.Account = "amy";
    bool Accept = true;
    S->DoCheckUserPass(&Info, "pw", Accept);
    EXPECT_TRUE(Accept);
    EXPECT_EQ(S->Users()->GetCount(), 1);
  }
}

// User checks while the storage drops its lists again and again (each
// change of ReadOnly does): the list a check reads stays whole until the
// check is done, and the stored user is found every time.
TEST(StorageLocks, ChecksBesideListsDropped) {
  const testtools::Watchdog Guard(120);
  testtools::TTempDir Dir{"axlocks"};
  TScFileStorage S;
  S.SetPath((Dir / "store").string());
  S.Users()->Add(PasswordUser("amy"));
  std::atomic<int> Refused{0};
  const auto Check = [&](int) {
    TScSSHClientInfo Info;
    Info.Account = "amy";
    bool Accept = true;
    S.DoCheckUserPass(&Info, "pw", Accept);
    if (!Accept) ++Refused;
  };
  const int Errors = RunTogether(300, {Check, Check, Check, [&](int I) { S.SetReadOnly(I % 2 == 0); }});
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(Refused, 0);
}

}  // namespace
