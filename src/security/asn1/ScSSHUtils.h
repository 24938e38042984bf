// The SSH side of the library's vocabulary: ordered algorithm lists with a
// comma-separated text form, the server's records of a connection, channel
// and SFTP session, terminal settings, the identification string, and a size
// parser with unit suffixes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Classes.h"
#include "security/base/ScCollections.h"
#include "security/base/ScTCPConnection.h"
#include "security/base/ScUtils.h"

namespace ax {

enum TScSSHProtocol : uint8_t { pSSH2 };
enum TScChannelType : uint8_t { ctForwardedLocalToRemote, ctForwardedRemoteToLocal, ctSession };
enum TScSSHAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };
using TScSSHAuthentications = TScSet<TScSSHAuthentication, 3>;

struct TChannelRequest {
  TScChannelType ChannelType = ctSession;
  std::string Text;
  int32_t Values[4] = {};
};

using TScChannelError = TMethod<void(TObject* Sender, const std::exception& E)>;

// Items of the algorithm lists: Algorithm, read and written as its SSH name.
class TScSSHCipherItem : public TScCollectionItem {
  AX_CLASS(TScSSHCipherItem, TScCollectionItem)
 public:
  using TScCollectionItem::TScCollectionItem;
  TScSymmetricAlgorithm Algorithm{};
  std::string GetAsString() const override;
  void SetAsString(const std::string& Text) override;
  void Assign(const TPersistent* Source) override;
};

class TScSSHHMacAlgorithmItem : public TScCollectionItem {
  AX_CLASS(TScSSHHMacAlgorithmItem, TScCollectionItem)
 public:
  using TScCollectionItem::TScCollectionItem;
  TScHMACAlgorithm Algorithm{};
  std::string GetAsString() const override;
  void SetAsString(const std::string& Text) override;
  void Assign(const TPersistent* Source) override;
};

class TScSSHKeyExchangeAlgorithmItem : public TScCollectionItem {
  AX_CLASS(TScSSHKeyExchangeAlgorithmItem, TScCollectionItem)
 public:
  using TScCollectionItem::TScCollectionItem;
  TScKeyExchangeAlgorithm Algorithm{};
  std::string GetAsString() const override;
  void SetAsString(const std::string& Text) override;
  void Assign(const TPersistent* Source) override;
};

class TScSSHHostKeyAlgorithmItem : public TScCollectionItem {
  AX_CLASS(TScSSHHostKeyAlgorithmItem, TScCollectionItem)
 public:
  using TScCollectionItem::TScCollectionItem;
  TScAsymmetricAlgorithm Algorithm{};
  // "ssh-dss", "ssh-rsa" or "ecdsa".
  std::string GetAsString() const override;
  void SetAsString(const std::string& Text) override;
  void Assign(const TPersistent* Source) override;
};

// The lists, in order of preference; a new list is empty.
class TScSSHCiphers : public TScCollection {
  AX_CLASS(TScSSHCiphers, TScCollection)
 public:
  explicit TScSSHCiphers(TObject* Owner = nullptr);
};
class TScSSHHMacAlgorithms : public TScCollection {
  AX_CLASS(TScSSHHMacAlgorithms, TScCollection)
 public:
  explicit TScSSHHMacAlgorithms(TObject* Owner = nullptr);
};
class TScSSHKeyExchangeAlgorithms : public TScCollection {
  AX_CLASS(TScSSHKeyExchangeAlgorithms, TScCollection)
 public:
  explicit TScSSHKeyExchangeAlgorithms(TObject* Owner = nullptr);
};
class TScSSHHostKeyAlgorithms : public TScCollection {
  AX_CLASS(TScSSHHostKeyAlgorithms, TScCollection)
 public:
  explicit TScSSHHostKeyAlgorithms(TObject* Owner = nullptr);
};

// A list item that reports its destruction (before anything is freed).
class TCRListItem : public TObject {
  AX_CLASS(TCRListItem, TObject)
 public:
  ~TCRListItem() override;
  TMethod<void(TCRListItem*)> OnDestroy;
};

class TScSSHConnectionInfoUtils;

// The server's record of one SSH connection.
class TScSSHConnectionInfo : public TCRListItem {
  AX_CLASS(TScSSHConnectionInfo, TCRListItem)
  friend class TScSSHConnectionInfoUtils;

 public:
  TScSSHConnectionInfo();
  ~TScSSHConnectionInfo() override;

  const std::string& ExtData() const noexcept { return ExtData_; }
  const std::string& UserText() const noexcept { return UserText_; }
  bool OSAuthentication() const noexcept { return OSAuthentication_; }
  const std::string& ChannelText() const noexcept { return ChannelText_; }
  TScSSHChannelPermissions Permissions() const noexcept { return Permissions_; }
  TScSSHCiphers* CiphersClient() const noexcept { return CiphersClient_.get(); }
  TScSSHCiphers* CiphersServer() const noexcept { return CiphersServer_.get(); }
  TScSSHHMacAlgorithms* HMacAlgorithms() const noexcept { return HMacAlgorithms_.get(); }
  // Copies Value into the owned list (nothing for the list itself).
  void SetCiphersClient(const TScSSHCiphers* Value);
  void SetCiphersServer(const TScSSHCiphers* Value);
  void SetHMacAlgorithms(const TScSSHHMacAlgorithms* Value);
  // Created on first use.
  TScTCPConnection* GetConnection();

 private:
  std::string ExtData_;
  std::string UserText_;
  bool OSAuthentication_ = false;
  std::string ChannelText_;
  std::unique_ptr<TScSSHCiphers> CiphersClient_;
  std::unique_ptr<TScSSHCiphers> CiphersServer_;
  std::unique_ptr<TScSSHHMacAlgorithms> HMacAlgorithms_;
  TScSSHChannelPermissions Permissions_;
  Ref<TScTCPConnection> Connection_;
};

class TScSSHClientInfo : public TScSSHConnectionInfo {
  AX_CLASS(TScSSHClientInfo, TScSSHConnectionInfo)
 public:
  std::string Account;
};

class TScSSHChannelInfo : public TCRListItem {
  AX_CLASS(TScSSHChannelInfo, TCRListItem)
 public:
  TScChannelType ChannelType = ctSession;
  std::string ChannelText;
};

class TScSFTPSessionInfo : public TObject {
  AX_CLASS(TScSFTPSessionInfo, TObject)
 public:
  explicit TScSFTPSessionInfo(TScSSHChannelInfo* ChannelInfo)
      : ChannelInfo_(ChannelInfo), ChannelText_(ChannelInfo ? ChannelInfo->ChannelText : std::string()) {}
  TScSSHChannelInfo* ChannelInfo() const noexcept { return ChannelInfo_; }
  const std::string& ChannelText() const noexcept { return ChannelText_; }

 private:
  TScSSHChannelInfo* ChannelInfo_;
  std::string ChannelText_;
};

class TScSSHConnectionInfoUtils {
 public:
  TScSSHConnectionInfoUtils() = delete;
  static void SetUserText(TScSSHConnectionInfo* Obj, const std::string& Value) { Obj->UserText_ = Value; }
  static void SetOSAuthentication(TScSSHConnectionInfo* Obj, bool Value) { Obj->OSAuthentication_ = Value; }
  static void SetChannelText(TScSSHConnectionInfo* Obj, const std::string& Value) { Obj->ChannelText_ = Value; }
  static void SetExtData(TScSSHConnectionInfo* Obj, const std::string& Value) { Obj->ExtData_ = Value; }
  static void SetPermissions(TScSSHConnectionInfo* Obj, TScSSHChannelPermissions Value) { Obj->Permissions_ = Value; }
  // Replaces the connection by one over Vio, which it does not own.
  static void SetConnection(TScSSHConnectionInfo* Obj, TCRVioTcp* Vio);
};

class TScTerminalInfo : public TPersistent {
  AX_CLASS(TScTerminalInfo, TPersistent)
 public:
  int32_t Cols = 80;
  int32_t Rows = 25;
  int32_t Height = 480;
  int32_t Width = 640;
  std::string TerminalType = "vt100";
  // Whether streaming writes TerminalType: only when it is not "vt100".
  bool StoresTerminalType() const { return TerminalType != "vt100"; }

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

class TSshUtils {
 public:
  TSshUtils() = delete;
  // The identification string of the SSH-2 or the SSH-1 form.
  static void GetVersionString(std::string& Text, bool SSH1);
  static std::string VersionString(bool SSH1);
};

// A size with an optional suffix G, M or K (powers of 1,024; a plain number
// counts in K). Text is cut after the suffix. EConvertError for a malformed number.
int64_t ParseSizeWithSuffix(std::string& Text);

}  // namespace ax
