#include "security/keys/ScKey.h"
#include "security/keys/ScCertificate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScCipherSuites.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/ScMontgomery.h"

namespace ax {

namespace {

TBigIntegerRandomFunc RandomFunc(IScRandom* Random) {
  return [Random](uint8_t* Buffer, size_t Count) { Random->Random(Buffer, int32_t(Count)); };
}

const TBigInteger& One() {
  static const TBigInteger V = TBigInteger::CreateFromInt64(1);
  return V;
}

bool Present(const TBigInteger& V) { return !V.IsZero(); }

std::unique_ptr<TScCustomECCryptography> NewCryptographyLike(const TScCustomECCryptography* Source) {
  std::unique_ptr<TScCustomECCryptography> C;
  if (Source->Is<TScECCryptographyX25519>())
    C = std::make_unique<TScECCryptographyX25519>();
  else if (Source->Is<TScECCryptographyF2m>())
    C = std::make_unique<TScECCryptographyF2m>();
  else
    C = std::make_unique<TScECCryptographyFp>();
  C->Assign(Source);
  return C;
}

std::unique_ptr<TScCustomECPoint> NewPointLike(const TScCustomECPoint* Source) {
  std::unique_ptr<TScCustomECPoint> P;
  if (Source->Is<TScECPointX25519>())
    P = std::make_unique<TScECPointX25519>();
  else
    P = std::make_unique<TScECPointBI>();
  P->Assign(Source);
  return P;
}

bool ECHasPrivate(const TScECData& D) {
  return !D.PrivateSeed.empty() || Present(D.PrivateKey);
}

// Whether the record of Algorithm holds the private part; false for an
// algorithm outside the three.
bool HoldsPrivatePart(TScAsymmetricAlgorithm Algorithm, const TScDSAData& DSA, const TScRSAData& RSA,
                      const TScECData& EC) {
  switch (Algorithm) {
    case aaDSA: return Present(DSA.X);
    case aaRSA: return Present(RSA.D);
    case aaEC: return ECHasPrivate(EC);
  }
  return false;
}

// The DSA prime search: Q of QBits bits, P of PBits bits with Q | P - 1.
// Candidates T + i*2Q are screened by their residues modulo the small primes
// below 16000, advanced by additions, before the probabilistic test.
void FindDSAPrimes(int32_t PBits, int32_t QBits, IScRandom* Random, TBigInteger& P,
                   TBigInteger& Q) {
  TPrimeSieve Sieve(16000);
  std::vector<int32_t> Small;
  for (int32_t p = Sieve.NextPrime(0); p != 0; p = Sieve.NextPrime(p)) Small.push_back(p);
  const TBigIntegerRandomFunc Rand = RandomFunc(Random);
  Q = TBigInteger::GenerateProbablePrime(QBits, 50, Rand);
  const TBigInteger Q2 = Q.ShiftLeft(1);
  std::vector<int32_t> Step(Small.size()), R(Small.size());
  for (size_t j = 0; j < Small.size(); ++j)
    Step[j] = int32_t((2 * int64_t(Q.ModuloInt(Small[j]).ToInt64())) % Small[j]);
  for (;;) {
    TBigInteger T;
    do {
      T.GenerateRandomBits(PBits, Rand);
      T.SetBit(PBits - 1);
      T = T.Subtract(T.Modulo(Q2)).AddInt(1);
    } while (T.BitCount() < PBits);
    for (size_t j = 0; j < Small.size(); ++j) R[j] = int32_t(T.ModuloInt(Small[j]).ToInt64());
    for (int64_t i = 0; i < (int64_t(1) << 24); ++i) {
      bool Divisible = false;
      for (size_t j = 1; j < Small.size(); ++j) {  // the candidates are odd: skip 2
        if (R[j] >= Small[j]) R[j] -= Small[j];
        if (R[j] == 0) Divisible = true;
        R[j] += Step[j];
      }
      if (Divisible) continue;
      TBigInteger Candidate = T.Add(Q2.MultiplyInt(i));
      if (Candidate.BitCount() <= PBits && Candidate.IsProbablePrime(50)) {
        P = std::move(Candidate);
        return;
      }
    }
  }
}

// A generator of the order-Q subgroup of Z*_P; zero when there is none.
TBigInteger FindDSAGenerator(const TBigInteger& Q, const TBigInteger& P, IScRandom* Random) {
  const TBigInteger PMinus1 = P.SubtractInt(1);
  if (!PMinus1.Modulo(Q).IsZero()) return TBigInteger();
  const TBigInteger E = PMinus1.Divide(Q);
  TBigInteger G;
  do {
    TBigInteger H;
    H.GenerateRandomBits(P.BitCount(), RandomFunc(Random));
    G = H.Modulo(P).ModPow(E, P);
  } while (!G.GreaterThan(One()));
  if (!G.ModPow(Q, P).IsEqual(One())) return TBigInteger();
  return G;
}

}  // namespace

IScRandom* ResolveRandom(IScRandom* Random) {
  if (Random) return Random;
  if (DefaultRandom) return DefaultRandom.Get();
  throw Exception("Internal Error");
}

TBigInteger RandomBelow(const TBigInteger& Bound, IScRandom* Random) {
  IScRandom* Source = ResolveRandom(Random);
  if (!Bound.GreaterThan(One())) throw EScError(seInvalidInputArgs);
  const int32_t Bits = Bound.BitCount();
  TBytes Buf(size_t((Bits + 7) / 8));
  const uint8_t TopMask = uint8_t(0xFF >> (8 * int32_t(Buf.size()) - Bits));
  for (;;) {
    Source->Random(Buf.data(), int32_t(Buf.size()));
    Buf[0] &= TopMask;
    TBigInteger V = TBigInteger::CreateFromBytes(Buf);
    if (!V.IsZero() && V.LessThan(Bound)) {
      std::fill(Buf.begin(), Buf.end(), 0);
      return V;
    }
  }
}

// ---- Work on a key under way ------------------------------------------------

// A key is owned by its list or its user, which may free it on any thread
// while a long change of it (a pair made) runs elsewhere. The change keeps
// this share, so that it can tell afterwards whether the key still exists,
// and the key waits, as it goes, only for the short steps of that work that
// read or write it: never for the long making of the pair, and never for a
// step that waits for a user's lock, which the thread freeing the key may
// hold (a user drops its key under its own lock). The users linked to the
// key are used the same way: a user being destroyed waits for the work that
// read it among the key's users to end its use of it.
struct TScKeyLife {
  std::mutex Lock;
  std::condition_variable Changed;
  // The key is being destroyed: no work enters it any more.
  bool Going = false;
  // The threads at work in the key, and those using its linked users (one
  // entry per use; a thread may use them from within its own work).
  std::vector<std::thread::id> AtWork;
  std::vector<std::thread::id> UsingUsers;
  // The users linked to the key being destroyed, each with the thread
  // destroying it, until no other thread uses it.
  std::vector<std::pair<const TObject*, std::thread::id>> GoingUsers;

  // Whether another thread than this one is in Threads. A key freed or a
  // user destroyed from within work of its own thread does not wait for it.
  static bool OthersIn(const std::vector<std::thread::id>& Threads) {
    const std::thread::id Me = std::this_thread::get_id();
    return std::any_of(Threads.begin(), Threads.end(), [&](std::thread::id T) { return T != Me; });
  }
  // Takes one entry of this thread out of Threads and wakes the waiters;
  // under Lock.
  void Leave(std::vector<std::thread::id>& Threads) {
    auto It = std::find(Threads.begin(), Threads.end(), std::this_thread::get_id());
    if (It != Threads.end()) Threads.erase(It);
    Changed.notify_all();
  }
};

// The wait of work on a key for a list's lock held on another thread. Once
// the key, or the user the work saves, is going, the work gives up its save
// (true), whoever holds the lock: the thread freeing it waits for this work,
// and may itself wait for the holder (a holder that frees what it took out
// on a worker it joins), so a save that waited on could hang all three.
// While nothing it saves goes, the work waits for the lock: its holder lets
// go of it in time.
class TScKey::TListLockWait {
 public:
  TListLockWait(std::shared_ptr<TLife> Life, const TObject* User = nullptr)
      : Life_(std::move(Life)), User_(User) {}
  bool operator()() const {
    std::lock_guard<std::mutex> L(Life_->Lock);
    if (Life_->Going) return true;
    if (!User_) return false;
    return std::any_of(Life_->GoingUsers.begin(), Life_->GoingUsers.end(),
                       [&](const auto& G) { return G.first == User_; });
  }

 private:
  const std::shared_ptr<TLife> Life_;
  const TObject* const User_;
};

// One short step of work in the key on this thread: entered only while the
// key does not go; the key's destructor waits for it to end.
class TScKey::TAtWork {
 public:
  explicit TAtWork(const std::shared_ptr<TLife>& Life) : Life_(Life) {
    std::lock_guard<std::mutex> G(Life_->Lock);
    if (Life_->Going) return;
    Life_->AtWork.push_back(std::this_thread::get_id());
    Entered_ = true;
  }
  ~TAtWork() {
    if (!Entered_) return;
    std::lock_guard<std::mutex> G(Life_->Lock);
    Life_->Leave(Life_->AtWork);
  }
  TAtWork(const TAtWork&) = delete;
  TAtWork& operator=(const TAtWork&) = delete;
  // False: the key is being destroyed and must not be touched.
  bool Entered() const { return Entered_; }

 private:
  const std::shared_ptr<TLife> Life_;
  bool Entered_ = false;
};

namespace {

// Certificates linked to a key, each held from being destroyed
// (TScCertificate::EnterKeyCheck) until this goes.
class THeldCertificates {
 public:
  THeldCertificates() = default;
  THeldCertificates(const THeldCertificates&) = delete;
  THeldCertificates& operator=(const THeldCertificates&) = delete;
  ~THeldCertificates() {
    for (TScCertificate* C : Held_) C->LeaveKeyCheck();
  }
  // Under the key's lock of links.
  void Take(TScCertificate* C) {
    if (C->EnterKeyCheck()) Held_.push_back(C);
  }
  const std::vector<TScCertificate*>& Certificates() const { return Held_; }

 private:
  std::vector<TScCertificate*> Held_;
};

}  // namespace

// The users linked to a key when this is made, used on this thread until it
// goes: none of them is destroyed meanwhile (see RemoveGoingUser), so the
// work may call them after the key's lock of links is let go of, and while
// the key itself goes. The key must exist when this is made (the caller's,
// or work entered in it); only the shared part is reached afterwards.
class TScKey::TUsersInUse {
 public:
  explicit TUsersInUse(const TScKey& Key, THeldCertificates* Certificates = nullptr) : Life_(Key.FKeyLife) {
    std::lock_guard<std::mutex> G(Key.FLinkedLock);
    for (TObject* Obj : Key.FLinkedObjects) {
      if (auto* U = dynamic_cast<TScUser*>(Obj))
        Users_.push_back(U);
      else if (auto* C = dynamic_cast<TScCertificate*>(Obj); C && Certificates)
        Certificates->Take(C);
    }
    if (Users_.empty()) return;
    // Counted before the links are let go of: a user unlinking itself
    // meanwhile then finds this use and waits for it.
    std::lock_guard<std::mutex> GL(Life_->Lock);
    Life_->UsingUsers.push_back(std::this_thread::get_id());
  }
  ~TUsersInUse() {
    if (Users_.empty()) return;
    std::lock_guard<std::mutex> G(Life_->Lock);
    Life_->Leave(Life_->UsingUsers);
  }
  TUsersInUse(const TUsersInUse&) = delete;
  TUsersInUse& operator=(const TUsersInUse&) = delete;
  const std::vector<TScUser*>& Users() const { return Users_; }

 private:
  const std::shared_ptr<TLife> Life_;
  std::vector<TScUser*> Users_;
};

// ---- TScKey -----------------------------------------------------------------

TScKey::TScKey() : FKeyLife(std::make_shared<TLife>()) {}

TScKey::~TScKey() {
  {
    // No work enters the key from here on; a short step of it running on
    // another thread ends first (a pair being made is not waited for: it
    // finds the key gone and leaves it alone).
    std::unique_lock<std::mutex> L(FKeyLife->Lock);
    FKeyLife->Going = true;
    // Work waiting for a list's lock gives up its save.
    FKeyLife->Changed.notify_all();
    FKeyLife->Changed.wait(L, [&] { return !TLife::OthersIn(FKeyLife->AtWork); });
  }
  TScKey::FreeData();
}

void TScKey::RaiseInvalidAlgorithm(const char* Where) const {
  throw Exception(Format("Internal error in %s.\r\nInvalid %s: %s",
                         {Where, "FAlgorithm", IntToStr(int32_t(FAlgorithm))}));
}

TScAsymmetricAlgorithm TScKey::Algorithm() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScKey*>(this)->Lock());
  return FAlgorithm;
}

bool TScKey::IsPSSOnly() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScKey*>(this)->Lock());
  return FAlgorithm == aaRSA && FRSA.PSSOnly;
}

int32_t TScKey::BitCount() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScKey*>(this)->Lock());
  if (!Ready()) return 0;
  switch (FAlgorithm) {
    case aaDSA: return FDSA.P.BitCount();
    case aaRSA: return FRSA.PubMod.BitCount();
    case aaEC: return FEC.Crypto ? FEC.Crypto->GetBitCount() : 0;
  }
  RaiseInvalidAlgorithm("TScKey.GetBitCount");
}

bool TScKey::PublicKeyBounded() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScKey*>(this)->Lock());
  if (!Ready() || FAlgorithm != aaRSA) return true;
  return FRSA.PubMod.BitCount() <= MaxRSAModulusBits && FRSA.PubExp.BitCount() <= MaxRSAPublicExponentBits;
}

int32_t TScKey::KeySize() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScKey*>(this)->Lock());
  if (!Ready()) return 0;
  switch (FAlgorithm) {
    case aaDSA: return (FDSA.P.BitCount() + 7) / 8;
    case aaRSA: return (FRSA.PubMod.BitCount() + 7) / 8;
    case aaEC: return FEC.Crypto ? FEC.Crypto->Size : 0;
  }
  RaiseInvalidAlgorithm("TScKey.GetKeySize");
}

bool TScKey::IsPrivate() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScKey*>(this)->Lock());
  if (!Ready()) return false;
  if (FAlgorithm != aaDSA && FAlgorithm != aaRSA && FAlgorithm != aaEC) RaiseInvalidAlgorithm("TScKey.GetIsPrivate");
  return HoldsPrivatePart(FAlgorithm, FDSA, FRSA, FEC);
}

void TScKey::FreeData() {
  std::lock_guard<TCriticalSection> G(Lock());
  FDSA = TScDSAData();
  FRSA = TScRSAData();
  FRSAComputation.reset();
  std::fill(FEC.PrivateSeed.begin(), FEC.PrivateSeed.end(), 0);
  FEC = TScECData();
}

void TScKey::Generate(TScAsymmetricAlgorithm Algorithm, int32_t BitCount, IScRandom* Random) {
  if (Algorithm == aaEC) throw EScError(seUseGenerateECMethod);
  if (BitCount < 1 || BitCount % 128 != 0) throw EScError(seBitCountMultiple);
  // Declared first, let go of last: the key may be freed while its pair is
  // made, and the work asks this whether it still exists.
  const std::shared_ptr<TLife> Life = FKeyLife;
  const std::vector<std::shared_ptr<TScStorageList>> Held = HoldOwnersAndCheck(Life);
  // Made aside, under no lock and without touching the key: the work is
  // long, and a storage turned read-only meanwhile refuses the change as it
  // is put in place, before the key holds anything new.
  IScRandom* Source = ResolveRandom(Random);
  TScRSAData RSA;
  TScDSAData DSA;
  if (Algorithm == aaRSA)
    RSA = MakeRSAData(BitCount, Source);
  else
    DSA = MakeDSAData(BitCount, Source);
  PutPairInPlace(Life, this, [&] {
    if (Algorithm == aaRSA)
      FRSA = std::move(RSA);
    else
      FDSA = std::move(DSA);
    FAlgorithm = Algorithm;
  });
}

std::vector<std::shared_ptr<TScStorageList>> TScKey::HoldOwnersAndCheck(const std::shared_ptr<TLife>& Life) {
  std::vector<std::shared_ptr<TScStorageList>> Held;
  THeldCertificates Certificates;
  std::optional<TUsersInUse> Users;
  bool Check;
  {
    const TAtWork Work(Life);
    if (!Work.Entered()) throw EScError(seStorageNoSet);
    if (auto L = HoldList()) Held.push_back(std::move(L));
    // A step of a change under way on this thread was checked when it began.
    Check = !ChangingOnThisThread();
    if (Check) TScStorageItem::CheckChangeable();
    Users.emplace(*this, Check ? &Certificates : nullptr);
  }
  // Out of the work in the key: each user's list is held through the user,
  // which stays whole while it is in use here, and the checks take the
  // users' locks, which a thread freeing the key may hold.
  for (TScUser* U : Users->Users())
    if (auto L = U->HoldList()) Held.push_back(std::move(L));
  if (Check) {
    // A user's record carries its key, and a certificate's key is part of
    // the certificate: a key of either in a read-only storage is as
    // read-only as they are.
    for (TScUser* U : Users->Users()) U->CheckChangeable();
    for (TScCertificate* C : Certificates.Certificates()) C->CheckChangeable();
  }
  return Held;
}

void TScKey::PutPairInPlace(const std::shared_ptr<TLife>& Life, TScKey* Key, const std::function<void()>& Fill) {
  TKeyData Before;
  uint64_t Put = 0;
  // Gives the key back what it held before the put, unless another change
  // came since: that one (an assignment saved before the storage turned
  // read-only) was reported done, and undoing this put would undo it.
  // Under work entered in the key.
  const auto Restore = [&] {
    std::lock_guard<TCriticalSection> G(Key->Lock());
    if (Key->FDataChanges != Put) return;
    const bool WasReady = Before.Ready;
    Key->TakeData(std::move(Before));
    if (!WasReady) Key->MarkNotReady();
  };
  std::optional<TUsersInUse> Users;
  {
    const TAtWork Work(Life);
    // Freed while the pair was made: nothing holds the pair.
    if (!Work.Entered()) throw EScError(seStorageNoSet);
    {
      std::lock_guard<TCriticalSection> G(Key->Lock());
      Before = Key->CopyData(false, false);
      ++Key->FDataChanges;
      // The old data of every algorithm go (without the check of a change:
      // it was made as the work began, and a storage turned read-only since
      // refuses the save below).
      Key->FreeData();
      Key->MarkNotReady();
      Fill();
      Key->MarkReady();
      Put = Key->FDataChanges;
      Key->CheckLinkedCertificates();
    }
    Users.emplace(*Key);
    try {
      // The thread freeing the key waits for this step, and may hold the
      // keys' list's lock meanwhile (or wait for its holder): the save of a
      // key that goes gives way.
      if (!Key->SaveToStorageUnlessGone(TListLockWait(Life))) throw EScError(seStorageNoSet);
    } catch (const EScError& E) {
      // The storage turned read-only between the check and the save: the
      // change is refused, and the key holds again what it held (in a
      // memory storage the key is the only copy; what a file holds was not
      // written).
      if (E.ErrorCode == seChangingReadOnlyStorage) Restore();
      throw;
    }
  }
  // A user's record carries its key: the users are saved with it, out of the
  // work in the key (a user's save takes the user's lock, under which the
  // user may be freeing this very key).
  try {
    SaveUsers(Life, Users->Users());
  } catch (const EScError& E) {
    if (E.ErrorCode == seChangingReadOnlyStorage) {
      const TAtWork Work(Life);
      if (Work.Entered()) Restore();
    }
    throw;
  }
}

TScRSAData TScKey::MakeRSAData(int32_t BitCount, IScRandom* Random) {
  const TBigInteger E = TBigInteger::CreateFromInt64(65537);
  const TBigIntegerRandomFunc Rand = RandomFunc(Random);
  TBigInteger P, Q, Phi;
  for (;;) {
    P = TBigInteger::GenerateProbablePrime(BitCount / 2, 64, Rand);
    Q = TBigInteger::GenerateProbablePrime(BitCount / 2, 64, Rand);
    if (!P.Gcd(Q).IsEqual(One())) continue;
    Phi = P.SubtractInt(1).Multiply(Q.SubtractInt(1));
    if (E.Gcd(Phi).IsEqual(One())) break;
  }
  TScRSAData D;
  D.PubExp = E;
  D.PubMod = P.Multiply(Q);
  D.D = E.ModInverse(Phi);
  D.U = Q.ModInverse(P);
  D.DP = D.D.Modulo(P.SubtractInt(1));
  D.DQ = D.D.Modulo(Q.SubtractInt(1));
  D.P = std::move(P);
  D.Q = std::move(Q);
  return D;
}

TScDSAData TScKey::MakeDSAData(int32_t BitCount, IScRandom* Random) {
  TScDSAData D;
  FindDSAPrimes(BitCount, 160, Random, D.P, D.Q);
  D.G = FindDSAGenerator(D.Q, D.P, Random);
  // Uniform in 1 .. Q - 1: no bit of the private value is fixed.
  D.X = RandomBelow(D.Q, Random);
  ComputeDSAPublicKey(D);
  return D;
}

std::unique_ptr<TScCustomECCryptography> CreateNamedCurve(TScECName Name) {
  const TScECParameters& Params = TCipherSuites::ECParameters(Name);
  if (Params.CryptographyClass == ecX25519) return std::make_unique<TScECCryptographyX25519>(Params);
  return CreateECCryptography(Name);
}

void TScKey::GenerateEC(TScECName ECName, IScRandom* Random) {
  // As Generate: the owners held and the change checked, the pair made
  // aside, then put in place when the key still exists.
  const std::shared_ptr<TLife> Life = FKeyLife;
  const std::vector<std::shared_ptr<TScStorageList>> Held = HoldOwnersAndCheck(Life);
  IScRandom* Source = ResolveRandom(Random);
  TScECData D;
  D.ECName = ECName;
  D.Crypto = CreateNamedCurve(ECName);
  D.Crypto->GenerateKeyPair(D, Source);
  PutPairInPlace(Life, this, [&] {
    FEC = std::move(D);
    FAlgorithm = aaEC;
  });
}

const TScRSAData& TScKey::RSAData() {
  CheckReady();
  return FRSA;
}
const TScDSAData& TScKey::DSAData() {
  CheckReady();
  return FDSA;
}
const TScECData& TScKey::ECData() {
  CheckReady();
  return FEC;
}

void TScKey::SetRSAData(TScRSAData Data) {
  FillInPlace([&] {
    SetReady(false);
    FRSA = std::move(Data);
    FAlgorithm = aaRSA;
    MarkReady();
  });
}

void TScKey::SetDSAData(TScDSAData Data) {
  FillInPlace([&] {
    SetReady(false);
    FDSA = std::move(Data);
    FAlgorithm = aaDSA;
    MarkReady();
  });
}

void TScKey::SetECData(TScECData&& Data) {
  FillInPlace([&] {
    SetReady(false);
    FEC = std::move(Data);
    FAlgorithm = aaEC;
    MarkReady();
  });
}

void TScKey::NormalizeRSAData(TScRSAData& Data) {
  // Primes below 2, or two numbers with a common factor, have no
  // coefficient at all: such data are a broken key, not an arithmetic fault.
  const TBigInteger One = TBigInteger::CreateFromInt64(1);
  if (Data.P.LessOrEqual(One) || Data.Q.LessOrEqual(One) || !Data.P.Gcd(Data.Q).IsEqual(One)) RaiseBrokenKey();
  TBigInteger T = Data.Q.ModInverse(Data.P);
  if (!T.IsEqual(Data.U)) {
    T = Data.P.ModInverse(Data.Q);
    if (!T.IsEqual(Data.U)) RaiseBrokenKey();
    std::swap(Data.P, Data.Q);
  }
  Data.DP = Data.D.Modulo(Data.P.SubtractInt(1));
  Data.DQ = Data.D.Modulo(Data.Q.SubtractInt(1));
}

void TScKey::ComputeDSAPublicKey(TScDSAData& Data) {
  // X is below Q: the windows need cover only Q's width.
  Data.Y = SecretModPow(Data.G, Data.X, Data.P, Data.Q.BitCount());
}

void TScKey::RaiseBrokenKey() { throw EScError(seBrokenKey); }

void TScKey::CheckBroken() const {
  if (!Ready()) RaiseBrokenKey();
}

void TScKey::AddLinkedObject(TObject* Obj) {
  if (!Obj) return;
  if (!Obj->ClassType()->IsClassByName("TScUser") &&
      !Obj->ClassType()->IsClassByName("TScCertificate"))
    return;
  std::lock_guard<std::mutex> G(FLinkedLock);
  if (std::find(FLinkedObjects.begin(), FLinkedObjects.end(), Obj) == FLinkedObjects.end())
    FLinkedObjects.push_back(Obj);
}

void TScKey::RemoveLinkedObject(TObject* Obj) {
  std::lock_guard<std::mutex> G(FLinkedLock);
  FLinkedObjects.erase(std::remove(FLinkedObjects.begin(), FLinkedObjects.end(), Obj),
                       FLinkedObjects.end());
}

void TScKey::RemoveGoingUser(TObject* User) {
  // Once out of the links no work finds the user; work that found it before
  // ends its use of it on its own, waiting for no lock of the user's.
  RemoveLinkedObject(User);
  RemoveGoingUser(FKeyLife, User);
}

void TScKey::RemoveGoingUser(const std::shared_ptr<TLife>& Life, const TObject* User) {
  std::unique_lock<std::mutex> L(Life->Lock);
  // Work waiting for a list's lock gives up its save of the user, whoever
  // holds the lock: this thread waits for that work.
  const std::pair<const TObject*, std::thread::id> Entry(User, std::this_thread::get_id());
  Life->GoingUsers.push_back(Entry);
  Life->Changed.notify_all();
  Life->Changed.wait(L, [&] { return !TLife::OthersIn(Life->UsingUsers); });
  Life->GoingUsers.erase(std::find(Life->GoingUsers.begin(), Life->GoingUsers.end(), Entry));
}

std::shared_ptr<TScKey::TLife> TScKey::UnlinkUser(TObject* User) {
  RemoveLinkedObject(User);
  std::lock_guard<std::mutex> L(FKeyLife->Lock);
  if (!TLife::OthersIn(FKeyLife->UsingUsers)) return nullptr;
  return FKeyLife;
}

bool TScKey::UsersInUse(const std::shared_ptr<TLife>& Life) {
  std::lock_guard<std::mutex> L(Life->Lock);
  return TLife::OthersIn(Life->UsingUsers);
}

void TScKey::SaveToStorage() {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    CheckLinkedCertificates();
  }
  SaveKeyAndUsers();
}

void TScKey::CheckChangeable() {
  // A step of a change under way: checked when it began (and no user's lock
  // is taken here, where the key's may be held).
  if (ChangingOnThisThread()) return;
  TScStorageItem::CheckChangeable();
  THeldCertificates Certificates;
  const TUsersInUse Users(*this, &Certificates);
  // A user's record carries its key: the key of a user of a read-only
  // storage is as read-only as the user.
  for (TScUser* U : Users.Users()) U->CheckChangeable();
  // So is a certificate's key: it is part of the certificate, and one of a
  // read-only storage takes no private part nor any other change.
  for (TScCertificate* C : Certificates.Certificates()) C->CheckChangeable();
}

void TScKey::FillInPlace(const std::function<void()>& Fill) {
  // Opened before the key's lock: a user's lock comes before its key's.
  TChangeScope Change(*this);
  std::lock_guard<TCriticalSection> G(Lock());
  if (FFilling) {
    Fill();
    return;
  }
  FFilling = true;
  ++FDataChanges;
  try {
    Fill();
  } catch (const EScError& E) {
    FFilling = false;
    // A storage turned read-only refuses the change before the data is
    // dropped or when the key filled is saved: the key keeps what it holds,
    // the only copy a memory storage has. Any other failure leaves no half
    // of a key.
    if (E.ErrorCode != seChangingReadOnlyStorage) SetReady(false);
    throw;
  } catch (...) {
    FFilling = false;
    SetReady(false);
    throw;
  }
  FFilling = false;
  CheckLinkedCertificates();
}

void TScKey::CheckLinkedCertificates() {
  // Each linked certificate is held from being destroyed while it checks
  // the key: it is held under the lock of the links, and a certificate being
  // destroyed unlinks itself under that lock before it waits for the checks
  // that hold it.
  std::vector<TScCertificate*> Held;
  struct TRelease {
    std::vector<TScCertificate*>& Held;
    ~TRelease() {
      for (TScCertificate* C : Held) C->LeaveKeyCheck();
    }
  } Release{Held};
  {
    std::lock_guard<std::mutex> G(FLinkedLock);
    for (TObject* Obj : FLinkedObjects)
      if (auto* C = dynamic_cast<TScCertificate*>(Obj); C && C->EnterKeyCheck()) Held.push_back(C);
  }
  for (TScCertificate* C : Held) C->CheckKeyChanged(this);
}

void TScKey::SaveKeyAndUsers() {
  const TUsersInUse Users(*this);
  TScStorageItem::SaveToStorage();
  // A user's record carries its key: the user is saved with it.
  SaveUsers(FKeyLife, Users.Users());
}

void TScKey::SaveUsers(const std::shared_ptr<TLife>& Life, const std::vector<TScUser*>& Users) {
  // The thread destroying a user waits for this use of the user to end, and
  // may hold the users' list's lock meanwhile (or wait for its holder): the
  // save of a user that goes gives way, and the key, which goes with its
  // user, is stored nowhere. A user that stays is saved once the lock comes.
  for (TScUser* U : Users)
    if (!U->SaveToStorageUnlessGone(TListLockWait(Life, U))) throw EScError(seStorageNoSet);
}

std::unique_ptr<TScStorageItem> TScKey::SetStorageList(TScStorageList* List) {
  if (List != StorageList()) {
    std::lock_guard<std::mutex> G(FLinkedLock);
    for (TObject* Obj : FLinkedObjects)
      if (Obj->ClassType()->IsClassByName("TScCertificate")) throw EScError(seCertStorageCannotBeChanged);
  }
  return TScStorageItem::SetStorageList(List);
}

TScKey::TKeyData TScKey::CopyData(bool Load, bool WithComputation) const {
  auto* Self = const_cast<TScKey*>(this);
  std::lock_guard<TCriticalSection> G(Self->Lock());
  if (Load) Self->CheckReady();
  TKeyData D;
  D.Ready = Ready();
  D.Algorithm = FAlgorithm;
  switch (FAlgorithm) {
    case aaDSA: D.DSA = FDSA; break;
    case aaRSA:
      D.RSA = FRSA;
      // A copy of a private key shares its source's prepared arithmetic
      // (safe for several threads: it is fixed once built, and its blinding
      // pair has a lock of its own). A server that hands each connection a
      // copy of its key thus prepares the key and draws a blinding pair,
      // whose inverse is the dearest step, once for all of them.
      if (WithComputation && Present(FRSA.D)) {
        RSAComputation();
        D.RSAComputation = FRSAComputation;
      }
      break;
    case aaEC:
      D.EC.ECName = FEC.ECName;
      if (FEC.Crypto) D.EC.Crypto = NewCryptographyLike(FEC.Crypto.get());
      if (FEC.PublicPoint) D.EC.PublicPoint = NewPointLike(FEC.PublicPoint.get());
      D.EC.PrivateKey = FEC.PrivateKey;
      D.EC.PrivateSeed = FEC.PrivateSeed;
      break;
  }
  D.PSSParams.Assign(&FPSSParams);
  D.OAEPParams.Assign(&FOAEPParams);
  return D;
}

void TScKey::TakeData(TKeyData&& Data) {
  std::lock_guard<TCriticalSection> G(Lock());
  FreeData();
  FAlgorithm = Data.Algorithm;
  FDSA = std::move(Data.DSA);
  FRSA = std::move(Data.RSA);
  FEC = std::move(Data.EC);
  FRSAComputation = std::move(Data.RSAComputation);
  FPSSParams.Assign(&Data.PSSParams);
  FOAEPParams.Assign(&Data.OAEPParams);
  if (Data.Ready) MarkReady();
}

void TScKey::AssignData(const TScStorageItem* Source) {
  CheckAssignSource(Source);
  TakeData(static_cast<const TScKey*>(Source)->CopyData(false, true));
}

void TScKey::Assign(const TPersistent* Source) {
  const auto* From = dynamic_cast<const TScKey*>(Source);
  if (!From || From == this) {
    TScStorageItem::Assign(Source);
    return;
  }
  // The source's data are taken under its lock alone, before this key's
  // lock: two keys assigned to each other at once never wait for each
  // other.
  TKeyData Data = From->CopyData(false, true);
  FillInPlace([&] {
    SetReady(false);
    TakeData(std::move(Data));
  });
  SaveKeyAndUsers();
}

bool TScKey::IsEqual(const TScStorageItem* Item) const {
  const auto* O = dynamic_cast<const TScKey*>(Item);
  if (!O) return false;
  // Each key is copied under its own lock alone, so that two comparisons
  // the other way round, or a comparison beside an assignment, never wait
  // for each other.
  const TKeyData Mine = CopyData(true, false);
  if (O == this) return true;
  return DataEqual(Mine, O->CopyData(true, false));
}

bool TScKey::DataEqual(const TKeyData& A, const TKeyData& B) {
  if (A.Algorithm != B.Algorithm) return false;
  const bool BothPrivate = HoldsPrivatePart(A.Algorithm, A.DSA, A.RSA, A.EC) &&
                           HoldsPrivatePart(B.Algorithm, B.DSA, B.RSA, B.EC);
  switch (A.Algorithm) {
    case aaDSA:
      return A.DSA.G == B.DSA.G && A.DSA.P == B.DSA.P && A.DSA.Q == B.DSA.Q && A.DSA.Y == B.DSA.Y &&
             (!BothPrivate || A.DSA.X == B.DSA.X);
    case aaRSA:
      return A.RSA.PubExp == B.RSA.PubExp && A.RSA.PubMod == B.RSA.PubMod &&
             (!BothPrivate || (A.RSA.D == B.RSA.D && A.RSA.P == B.RSA.P && A.RSA.Q == B.RSA.Q &&
                               A.RSA.U == B.RSA.U));
    case aaEC: {
      const TScECData &X = A.EC, &Y = B.EC;
      if (!X.Crypto || !Y.Crypto || !X.PublicPoint || !Y.PublicPoint) return false;
      if (!X.Crypto->IsEqual(Y.Crypto.get()) || !X.PublicPoint->IsEqual(Y.PublicPoint.get())) return false;
      // An X25519 key and an Ed25519 key of the same bytes are different keys.
      auto* XX = dynamic_cast<const TScECCryptographyX25519*>(X.Crypto.get());
      auto* XY = dynamic_cast<const TScECCryptographyX25519*>(Y.Crypto.get());
      if (XX && XY && XX->Mode != XY->Mode) return false;
      if (!BothPrivate) return true;
      return X.PrivateSeed == Y.PrivateSeed && X.PrivateKey == Y.PrivateKey;
    }
  }
  return false;
}

// ---- TPrimeSieve ------------------------------------------------------------

TPrimeSieve::TPrimeSieve(int32_t Limit) {
  if (Limit < 4) Limit = 4;
  const int32_t Words = (Limit - 3) / 64;
  const int64_t Bits = int64_t(Words) * 32;
  FWords.assign(size_t(Words), 0);
  const int64_t Root = std::llround(std::sqrt(double(Bits)));
  for (int64_t i = 0; i <= Root && i < Bits; ++i) {
    if (IsComposite(i)) continue;
    const int64_t Step = 2 * i + 3;
    for (int64_t j = i + Step; j < Bits; j += Step) FWords[size_t(j >> 5)] |= 1u << (j & 31);
  }
}

int32_t TPrimeSieve::GetPrimeCount() const {
  int32_t Count = 2;
  const int64_t Bits = int64_t(FWords.size()) * 32;
  for (int64_t i = 0; i < Bits; ++i)
    if (!IsComposite(i)) ++Count;
  return Count;
}

int32_t TPrimeSieve::NextPrime(int32_t N) const {
  if (N <= 1) return 2;
  if (N == 2) return 3;
  const int64_t Bits = int64_t(FWords.size()) * 32;
  for (int64_t i = (int64_t(N) - 3) / 2 + 1; i < Bits; ++i)
    if (!IsComposite(i)) return int32_t(2 * i + 3);
  return 0;
}

}  // namespace ax
