// User accounts of an SSH server and the user record they are stored as.
//
// The record is a run of SSH wire values: version byte (4 written, 1-4
// read), name, three Booleans (public key, password, operating-system
// authentication), user text (2+), channel text (3+), password, password
// digest (2+), a Boolean and the key record, then named sections to the
// end ("SSHPERMS" with the permission bits, "EXTDATA" with a string).
#include <algorithm>
#include <mutex>

#include "core/CRFunctions.Text.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScSSHData.h"
#include "security/asn1/ScSSHUtils.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace ax {

namespace {

constexpr uint8_t kRecordVersion = 4;
constexpr uint8_t kKeyRecordVersion = 1;
constexpr uint8_t kECKeyRecordVersion = 11;

constexpr uint32_t PermissionBit(TScSSHChannelPermission P) { return uint32_t(1) << unsigned(P); }

std::string TextOf(const TBytes& B) { return std::string(B.begin(), B.end()); }
TBytes BytesOf(const std::string& S) { return TBytes(S.begin(), S.end()); }

}  // namespace

TScUser::TScUser() = default;

TScUser::~TScUser() {
  if (FKey) FKey->RemoveGoingUser(this);
  // Work on a key this user let go of may still be about to save it.
  for (const auto& Life : FLetGoKeys) TScKey::RemoveGoingUser(Life, this);
  FKey.reset();
  Wipe(FPassword);
  Wipe(FPasswordHash);
}

void TScUser::Wipe(std::string& S) {
  std::fill(S.begin(), S.end(), '\0');
  S.clear();
}

namespace {

// A stored secret against a given one: every byte is compared whatever the
// first difference, so the time tells only whether the lengths agree.
bool SameSecret(const std::string& Stored, const std::string& Given) {
  return Stored.size() == Given.size() &&
         ConstantTimeCompare(Stored.data(), Given.data(), int32_t(Stored.size())) == 0;
}

}  // namespace

std::string TScUser::HashOf(const std::string& Password) {
  if (Password.empty()) return std::string();
  return BytesToHex(CipherFactory::CreateHash(haSHA1)->ComputeHash(BytesOf(Password)));
}

std::unique_ptr<TScStorageItem> TScUser::NewOfOwnClass() const { return New<TScUser>(); }

TScUserList* TScUser::UserList() const { return static_cast<TScUserList*>(StorageList()); }

void TScUser::SetName(const std::string& Value) {
  if (Value == Name()) return;
  TScStorageItem::SetName(Value);
  MarkReady();
  SaveToStorage();
}

// The setters change a field under the user's lock, as the user checks
// read it under that lock, and save after it: the save takes the list's
// lock, which comes before the item's.
void TScUser::SetUserText(const std::string& Value) {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FUserText) return;
    CheckChangeable();
    FUserText = Value;
  }
  SaveToStorage();
}

void TScUser::SetChannelText(const std::string& Value) {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FChannelText) return;
    CheckChangeable();
    FChannelText = Value;
  }
  SaveToStorage();
}

void TScUser::SetExtData(const std::string& Value) {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FExtData) return;
    CheckChangeable();
    FExtData = Value;
  }
  SaveToStorage();
}

void TScUser::SetChannelPermissions(TScSSHChannelPermissions Value) {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FChannelPermissions) return;
    CheckChangeable();
    FChannelPermissions = Value;
  }
  SaveToStorage();
}

void TScUser::SetAuthentications(TScUserAuthentications Value) {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FAuthentications) return;
    CheckChangeable();
    FAuthentications = Value;
    UpdateKey();
  }
  SaveToStorage();
}

void TScUser::UpdateKey() {
  if (FAuthentications.Contains(uaPublicKey)) {
    if (!FKey) {
      FKey = New<TScKey>();
      FKey->AddLinkedObject(this);
    }
  } else if (FKey) {
    // Work on the key (a pair made on another thread) that read this user
    // among the key's users may outlive the key and still save the user:
    // the user's destructor waits for it. Shares whose work has ended go.
    FLetGoKeys.erase(std::remove_if(FLetGoKeys.begin(), FLetGoKeys.end(),
                                    [](const auto& Life) { return !TScKey::UsersInUse(Life); }),
                     FLetGoKeys.end());
    if (auto Life = FKey->UnlinkUser(this)) FLetGoKeys.push_back(std::move(Life));
    FKey.reset();
  }
}

void TScUser::SetPassword(const std::string& Value) {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FPassword) return;
    CheckChangeable();
    Wipe(FPassword);
    Wipe(FPasswordHash);
    FPassword = Value;
    FPasswordHash = HashOf(Value);
  }
  SaveToStorage();
}

void TScUser::SetKey(const TScKey* Value) {
  std::shared_ptr<TScKey> Key;
  {
    std::lock_guard<TCriticalSection> G(Lock());
    if (Value == FKey.get()) return;
    // A change of a user of a read-only storage is refused as such, whatever
    // the user holds (one that did not load holds no key).
    CheckChangeable();
    if (!FKey) throw EScError(seKeyAuthNotSupported);
    Key = FKey;
  }
  // Outside the user's lock: the key saves the users that carry it, and a
  // save takes the list's lock, which comes before the user's. The share
  // taken keeps the key alive should another thread take uaPublicKey away
  // meanwhile.
  Key->Assign(Value);
  SaveToStorage();
}

TScKey* TScUser::Key() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScUser*>(this)->Lock());
  return FKey.get();
}

std::string TScUser::UserText() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScUser*>(this)->Lock());
  return FUserText;
}

std::string TScUser::ChannelText() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScUser*>(this)->Lock());
  return FChannelText;
}

std::string TScUser::ExtData() const {
  std::lock_guard<TCriticalSection> G(const_cast<TScUser*>(this)->Lock());
  return FExtData;
}

void TScUser::AssignData(const TScStorageItem* Source) {
  const auto* S = dynamic_cast<const TScUser*>(Source);
  if (!S)
    throw EScError::CreateFmt(ScErrorMessage(seInvalidObjectClass),
                              {std::string("TScUser"), Source ? Source->ClassName() : std::string("nil")},
                              seInvalidObjectClass);
  FAuthentications = S->FAuthentications;
  FUserText = S->FUserText;
  FChannelText = S->FChannelText;
  FChannelPermissions = S->FChannelPermissions;
  FExtData = S->FExtData;
  Wipe(FPassword);
  Wipe(FPasswordHash);
  FPassword = S->FPassword;
  FPasswordHash = S->FPasswordHash;
  UpdateKey();
  if (FKey && S->FKey && S->FKey->Ready()) FKey->Assign(S->FKey.get());
  MarkReady();
  SetName(S->Name());
}

bool TScUser::IsEqual(const TScStorageItem* Item) const {
  const auto* U = dynamic_cast<const TScUser*>(Item);
  return U && U->Name() == Name();
}

void TScUser::CheckPassword(TScSSHClientInfo* ClientInfo, const std::string& Password, bool& Accept) {
  if (ClientInfo) {
    TScSSHConnectionInfoUtils::SetUserText(ClientInfo, FUserText);
    TScSSHConnectionInfoUtils::SetOSAuthentication(ClientInfo,
                                                   FAuthentications.Contains(uaOSAuthentication));
    TScSSHConnectionInfoUtils::SetChannelText(ClientInfo, FChannelText);
    TScSSHConnectionInfoUtils::SetPermissions(ClientInfo, FChannelPermissions);
    TScSSHConnectionInfoUtils::SetExtData(ClientInfo, FExtData);
  }
  if (!FAuthentications.Contains(uaPassword)) {
    Accept = false;
  } else if (!FPassword.empty() || FPasswordHash.empty()) {
    Accept = SameSecret(FPassword, Password);
  } else {
    // Only the digest is known (the record was written without the text).
    Accept = !Password.empty() && SameSecret(FPasswordHash, HashOf(Password));
  }
}

void TScUser::CheckKey(TScSSHClientInfo* ClientInfo, TScKey* Key, bool& Accept) {
  // Under the user's lock (the storage's check holds it already): the key
  // compared is not dropped meanwhile.
  std::lock_guard<TCriticalSection> G(Lock());
  if (ClientInfo) {
    TScSSHConnectionInfoUtils::SetChannelText(ClientInfo, FChannelText);
    TScSSHConnectionInfoUtils::SetPermissions(ClientInfo, FChannelPermissions);
    TScSSHConnectionInfoUtils::SetExtData(ClientInfo, FExtData);
  }
  if (!FAuthentications.Contains(uaPublicKey) || !FKey || !Key || !FKey->Ready()) {
    Accept = false;
    return;
  }
  Accept = FKey->IsEqual(Key);
}

void TScUser::WriteKeyRecord(TBytes& Data) {
  if (!FKey || !FKey->Ready()) throw EScError(seKeyNotReady);
  uint8_t Version = kKeyRecordVersion;
  TBytes Blob;
  const bool Private = FKey->IsPrivate();
  if (!Private) {
    FKey->ExportSSHPublicBlob(Blob);
  } else if (FKey->Algorithm() == aaEC) {
    Version = kECKeyRecordVersion;
    FKey->ExportPKCS8(Blob);
  } else {
    FKey->ExportIETF(Blob, std::string());
  }
  Data.clear();
  Data.push_back(Version);
  Data.push_back(Private ? 1 : 0);
  Data.insert(Data.end(), Blob.begin(), Blob.end());
  std::fill(Blob.begin(), Blob.end(), 0);
}

void TScUser::ReadKeyRecord(const TBytes& Data) {
  FKey->SetReady(false);
  if (Data.size() < 2 || (Data[0] != kKeyRecordVersion && Data[0] != kECKeyRecordVersion))
    throw EScError(seWrongDataFormat);
  const TBytes Blob(Data.begin() + 2, Data.end());
  if (Data[1] == 0)
    FKey->ImportSSHPublicBlob(Blob);
  else if (Data[0] == kECKeyRecordVersion)
    FKey->ImportPKCS8(Blob);
  else
    FKey->ImportIETF(Blob, std::string());
  if (!FKey->Ready()) throw EScError(seBrokenKey);
}

void TScUser::WriteRecord(TBytes& Data, bool StorePassword) {
  CheckReady();
  // The fields and the key as they stand (a storage's save holds the lock
  // already); loaded first, outside it, as a load takes the list's lock.
  std::lock_guard<TCriticalSection> G(Lock());
  TSSHDataStream W;
  W.WriteByte(kRecordVersion);
  W.WriteAString(Name());
  W.WriteBoolean(FAuthentications.Contains(uaPublicKey));
  W.WriteBoolean(FAuthentications.Contains(uaPassword));
  W.WriteBoolean(FAuthentications.Contains(uaOSAuthentication));
  W.WriteAString(FUserText);
  W.WriteAString(FChannelText);
  // Asked of the list, which reads the storage's setting under the
  // storage's gate: another thread may free the storage meanwhile, and a
  // user whose storage went writes no record (seStorageNoSet) rather than
  // one with the password its storage was not to keep. The list lives while
  // the user's lock is held (a list cuts its items loose under their locks
  // before it goes).
  if (TScStorageList* List = StorageList(); List && !List->StoresUserPasswords()) StorePassword = false;
  W.WriteAString(StorePassword ? FPassword : std::string());
  W.WriteAString(FPasswordHash);
  const bool WithKey = FAuthentications.Contains(uaPublicKey) && FKey && FKey->Ready();
  W.WriteBoolean(WithKey);
  if (WithKey) {
    TBytes KeyRecord;
    WriteKeyRecord(KeyRecord);
    W.WriteString(KeyRecord);
    std::fill(KeyRecord.begin(), KeyRecord.end(), 0);
  }
  uint32_t Bits = 0;
  for (auto P : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP})
    if (FChannelPermissions.Contains(P)) Bits |= PermissionBit(P);
  W.WriteAString("SSHPERMS");
  W.WriteUInt32(Bits);
  W.WriteAString("EXTDATA");
  W.WriteAString(FExtData);
  W.ToBytes(Data);
}

void TScUser::ReadRecord(const TBytes& Data) {
  std::lock_guard<TCriticalSection> G(Lock());
  SetReady(false);
  TSSHDataReader R(Data);
  try {
    const uint8_t Version = R.ReadByte();
    if (Version < 1 || Version > kRecordVersion) throw EScError(seWrongDataFormat);
    // A file renamed outside the library does not load.
    if (TextOf(R.ReadString()) != Name()) throw EScError(seWrongDataFormat);
    TScUserAuthentications A;
    if (R.ReadBoolean()) A.Include(uaPublicKey);
    if (R.ReadBoolean()) A.Include(uaPassword);
    if (R.ReadBoolean()) A.Include(uaOSAuthentication);
    FAuthentications = A;
    UpdateKey();
    FUserText = Version >= 2 ? TextOf(R.ReadString()) : std::string();
    FChannelText = Version >= 3 ? TextOf(R.ReadString()) : std::string();
    const std::string Password = TextOf(R.ReadString());
    Wipe(FPassword);
    Wipe(FPasswordHash);
    FPassword = Password;
    FPasswordHash = HashOf(Password);
    if (Version >= 2) FPasswordHash = TextOf(R.ReadString());
    if (R.ReadBoolean()) {
      const TBytes KeyRecord = R.ReadString();
      if (FKey) ReadKeyRecord(KeyRecord);
    }
  } catch (const EScError& E) {
    // A record that ends too early is as wrong as one of another form.
    if (E.ErrorCode == seUnexpectedEOP) throw EScError(seWrongDataFormat);
    throw;
  }
  FExtData.clear();
  FChannelPermissions = TScSSHChannelPermissions::All();
  // Sections run to the end; one that cannot be read ends the reading.
  try {
    while (R.GetRemaining() > 0) {
      const std::string Section = UpperCase(TextOf(R.ReadString()));
      if (Section == "SSHPERMS") {
        const uint32_t Bits = R.ReadUInt32();
        TScSSHChannelPermissions P;
        for (auto C : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP})
          if (Bits & PermissionBit(C)) P.Include(C);
        FChannelPermissions = P;
      } else if (Section == "EXTDATA") {
        FExtData = TextOf(R.ReadString());
      }
    }
  } catch (const Exception&) {
  }
  MarkReady();
}

}  // namespace ax
