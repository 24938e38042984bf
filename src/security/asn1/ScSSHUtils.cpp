// SSH algorithm lists, connection records, terminal settings, the
// identification string and the size parser.
#include "security/asn1/ScSSHUtils.h"

#include <cmath>

#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"

namespace ax {

// Algorithm names go through CipherFactory in both directions; the text is trimmed before it is
// looked up.
std::string TScSSHCipherItem::GetAsString() const { return CipherFactory::CipherToSSHName(Algorithm); }
void TScSSHCipherItem::SetAsString(const std::string& Text) { Algorithm = CipherFactory::SSHNameToCipher(Trim(Text)); }
void TScSSHCipherItem::Assign(const TPersistent* Source) {
  // Only an item of the same class copies its Algorithm; any other source goes to the base class.
  if (const auto* S = dynamic_cast<const TScSSHCipherItem*>(Source)) Algorithm = S->Algorithm;
  else TScCollectionItem::Assign(Source);
}

std::string TScSSHHMacAlgorithmItem::GetAsString() const { return CipherFactory::HMACToSSHName(Algorithm); }
void TScSSHHMacAlgorithmItem::SetAsString(const std::string& Text) { Algorithm = CipherFactory::SSHNameToHMAC(Trim(Text)); }
void TScSSHHMacAlgorithmItem::Assign(const TPersistent* Source) {
  if (const auto* S = dynamic_cast<const TScSSHHMacAlgorithmItem*>(Source)) Algorithm = S->Algorithm;
  else TScCollectionItem::Assign(Source);
}

std::string TScSSHKeyExchangeAlgorithmItem::GetAsString() const { return CipherFactory::KeyExchangeToSSHName(Algorithm); }
void TScSSHKeyExchangeAlgorithmItem::SetAsString(const std::string& Text) {
  Algorithm = CipherFactory::SSHNameToKeyExchange(Trim(Text));
}
void TScSSHKeyExchangeAlgorithmItem::Assign(const TPersistent* Source) {
  if (const auto* S = dynamic_cast<const TScSSHKeyExchangeAlgorithmItem*>(Source)) Algorithm = S->Algorithm;
  else TScCollectionItem::Assign(Source);
}

// Only these three algorithms have names here; any other value gives an empty string.
std::string TScSSHHostKeyAlgorithmItem::GetAsString() const {
  switch (Algorithm) {
    case aaDSA: return "ssh-dss";
    case aaRSA: return "ssh-rsa";
    case aaEC: return "ecdsa";
  }
  return std::string();
}
void TScSSHHostKeyAlgorithmItem::SetAsString(const std::string& Text) {
  Algorithm = CipherFactory::SSHNameToPublicKey(Trim(Text));
}
void TScSSHHostKeyAlgorithmItem::Assign(const TPersistent* Source) {
  if (const auto* S = dynamic_cast<const TScSSHHostKeyAlgorithmItem*>(Source)) Algorithm = S->Algorithm;
  else TScCollectionItem::Assign(Source);
}

// The collection is given its item class, so its items are made as TScSSHCipherItem.
TScSSHCiphers::TScSSHCiphers(TObject* Owner)
    : TScCollection(Owner, ClassRefOf<TScSSHCipherItem, TCollectionItem, TCollection*>()) {}
TScSSHHMacAlgorithms::TScSSHHMacAlgorithms(TObject* Owner)
    : TScCollection(Owner, ClassRefOf<TScSSHHMacAlgorithmItem, TCollectionItem, TCollection*>()) {}
TScSSHKeyExchangeAlgorithms::TScSSHKeyExchangeAlgorithms(TObject* Owner)
    : TScCollection(Owner, ClassRefOf<TScSSHKeyExchangeAlgorithmItem, TCollectionItem, TCollection*>()) {}
TScSSHHostKeyAlgorithms::TScSSHHostKeyAlgorithms(TObject* Owner)
    : TScCollection(Owner, ClassRefOf<TScSSHHostKeyAlgorithmItem, TCollectionItem, TCollection*>()) {}

TCRListItem::~TCRListItem() {
  // The callback runs in the destructor body, before the item's members are destroyed.
  if (OnDestroy) OnDestroy(this);
}

// Both cipher lists and the MAC list are owned here and freed with this object; the four channel
// permissions start switched on.
TScSSHConnectionInfo::TScSSHConnectionInfo()
    : CiphersClient_(std::make_unique<TScSSHCiphers>(this)),
      CiphersServer_(std::make_unique<TScSSHCiphers>(this)),
      HMacAlgorithms_(std::make_unique<TScSSHHMacAlgorithms>(this)) {
  for (TScSSHChannelPermission P : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP})
    Permissions_.Include(P);
}

TScSSHConnectionInfo::~TScSSHConnectionInfo() = default;

void TScSSHConnectionInfo::SetCiphersClient(const TScSSHCiphers* Value) {
  // Assigning a list to itself is skipped.
  if (Value != CiphersClient_.get()) CiphersClient_->Assign(Value);
}
void TScSSHConnectionInfo::SetCiphersServer(const TScSSHCiphers* Value) {
  if (Value != CiphersServer_.get()) CiphersServer_->Assign(Value);
}
void TScSSHConnectionInfo::SetHMacAlgorithms(const TScSSHHMacAlgorithms* Value) {
  if (Value != HMacAlgorithms_.get()) HMacAlgorithms_->Assign(Value);
}

TScTCPConnection* TScSSHConnectionInfo::GetConnection() {
  // Made on first use; later calls return the same connection.
  if (!Connection_) Connection_ = MakeRef<TScTCPConnection>();
  return Connection_.Get();
}

void TScSSHConnectionInfoUtils::SetConnection(TScSSHConnectionInfo* Obj, TCRVioTcp* Vio) {
  // The old connection is released before the new one over Vio is made.
  Obj->Connection_ = Ref<TScTCPConnection>();
  Obj->Connection_ = MakeRef<TScTCPConnection>(Vio, false);
}

void TScTerminalInfo::AssignTo(TPersistent* Dest) const {
  // Copies only into another TScTerminalInfo; any other target goes to the base class.
  if (auto* D = dynamic_cast<TScTerminalInfo*>(Dest)) {
    D->Cols = Cols;
    D->Rows = Rows;
    D->Height = Height;
    D->Width = Width;
    D->TerminalType = TerminalType;
  } else {
    TPersistent::AssignTo(Dest);
  }
}

void TSshUtils::GetVersionString(std::string& Text, bool SSH1) { Text = VersionString(SSH1); }

// SSH1 picks the protocol 1.5 identification string, otherwise the 2.0 one.
std::string TSshUtils::VersionString(bool SSH1) { return SSH1 ? "SSH-1.5-Orbenq-1.0" : "SSH-2.0-Orbenq_10.5"; }

// Parses a size with an optional G, M or K suffix into bytes; with no suffix the number counts as
// kilobytes.
int64_t ParseSizeWithSuffix(std::string& Text) {
  if (Text.empty()) return 0;
  double Multiplier = 1024;
  std::string Number = Text;
  // Letters are tried in the order G, M, K, uppercase only. The first one found sets the
  // multiplier, and Text is cut just after it, so the caller's string loses anything that
  // followed.
  for (auto [Letter, Mult] : {std::pair<char, double>{'G', 1073741824.0}, {'M', 1048576.0}, {'K', 1024.0}}) {
    size_t P = Text.find(Letter);
    if (P != std::string::npos) {
      Multiplier = Mult;
      Number = Text.substr(0, P);
      Text = Text.substr(0, P + 1);
      break;
    }
  }
  // E.g. "10M" gives 10 times 1048576, or 10485760, and "5" gives 5 times 1024, or 5120.
  double V = StrToFloat(Trim(Number));
  // Rounded to the nearest integer, ties to even (the default rounding mode).
  return int64_t(std::nearbyint(V * Multiplier));
}

}  // namespace ax
