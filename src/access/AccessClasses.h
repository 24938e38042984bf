// The Access provider in the framework's class chain: TAccessConnection and
// its companions. Only the Direct mode exists (the file is read and written
// by the module itself): the connection drives a TJetVirtualConnection
// through a connector, and statements run on the Jet classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/AccessConnectionString.h"
#include "access/JetVirtualConnection.h"
#include "provider/CRAccess.h"

namespace ax {

constexpr int32_t pcAccessSystemDatabase = 2001;
constexpr int32_t pcAccessExtendedAnsiSQL = 2002;
constexpr int32_t pcAccessForceCreateDatabase = 2004;
constexpr int32_t pcAccessDriverVersion = 2005;

constexpr const char* SNonDirectNotSupported = "Non-Direct Mode is not supported";
constexpr const char* SOptionNotSupported = "The %s option is not supported";
constexpr const char* SFeatureNotSupported = "Feature is not supported";
constexpr const char* SUnknownProp = "Unknown prop %d";

class TAccessConnection;

// Drives the Jet connection of a TAccessConnection.
class TCustomJetConnector : public TObject {
  AX_CLASS(TCustomJetConnector, TObject)
 public:
  explicit TCustomJetConnector(TAccessConnection* AOwner);
  ~TCustomJetConnector() override;
  TCustomJetConnector(const TCustomJetConnector&) = delete;
  TCustomJetConnector& operator=(const TCustomJetConnector&) = delete;

  virtual void Connect() = 0;
  virtual void Disconnect();
  virtual void CreateConnection() = 0;
  virtual void AssignConnect(TCustomJetConnector* Source);
  virtual void SetMapRules(TCRMapRules* Rules) = 0;
  virtual bool SetProp(int32_t Prop, const Variant& Value) = 0;
  // Answers only 35 (the Jet connection's last generated auto-number).
  virtual bool GetProp(int32_t Prop, Variant& Value);

  // Makes the Jet connection when there is none.
  TJetVirtualConnection* GetConnection();

  TAccessConnection* Owner = nullptr;
  // The connection driven: the owned one, or another connector's while
  // OwnsConnection is false.
  TJetVirtualConnection* Connection = nullptr;
  bool OwnsConnection = true;

 protected:
  // Disconnects and frees an owned connection.
  void FreeConnection() noexcept;
  std::unique_ptr<TJetVirtualConnection> OwnedConnection_;
};

class TJetConnector : public TCustomJetConnector {
  AX_CLASS(TJetConnector, TCustomJetConnector)
 public:
  using TCustomJetConnector::TCustomJetConnector;

  void Connect() override;
  void CreateConnection() override;
  void SetMapRules(TCRMapRules* Rules) override;
  bool SetProp(int32_t Prop, const Variant& Value) override;

  bool UseUnicode = false;
  std::string Database;
  TAccessCharSet Charset = acDefault;
  bool ReadOnly = false;
  bool ExclusiveLock = false;
  int32_t CacheSize = 0;
  int32_t CacheLifetime = 0;
  TAccessPartialIndex PartialIndex = apFirstFound;
  int32_t LockTimeout = 5000;
  bool SoleProcess = false;
};

class TAccessConnection : public TCRConnection {
  AX_CLASS(TAccessConnection, TCRConnection)
 public:
  TAccessConnection() = default;
  ~TAccessConnection() override;

  TCRCommandClass GetCommandClass() override;
  TCRRecordSetClass GetRecordSetClass() override;
  TCRTransactionClass GetTransactionClass() override;
  TCRLoaderClass GetLoaderClass() override;
  TCRMetaDataClass GetMetaDataClass() override;
  TCRMapRulesClass GetMapRulesClass() override;
  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  void Assign(TCRConnection& Source) override;
  void AssignConnect(TCRConnection& Source) override;
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;

  // False raises "Non-Direct Mode is not supported"; switching it on
  // replaces the internal transaction by one of the Jet classes.
  void SetDirect(bool Value);
  void CheckOptions();
  void CheckConnector();
  TCustomJetConnector* GetConnector();

  bool GetDirect() const noexcept { return Direct; }

 private:
  void CheckDirect() const;

  std::unique_ptr<TCustomJetConnector> Connector;
  bool Direct = false;
  std::string Database;
  std::string SystemDatabase;
  bool ExtendedAnsiSQL = false;
  bool ExclusiveLock = false;
  bool ForceCreateDatabase = false;
  TDriverVersion DriverVersion = dvAuto;
  TAccessCharSet Charset = acDefault;
  bool ReadOnly = false;
  bool UseUnicode = false;
  int32_t CacheSize = 50;
  int32_t CacheLifetime = 500;
  TAccessPartialIndex PartialIndex = apFirstFound;
  int32_t LockTimeout = 5000;
  bool SoleProcess = false;
};

// Identifiers quoted with backquotes, mixed case kept, a leading digit
// quoted.
class TAccessSQLInfo : public TSQLInfo {
  AX_CLASS(TAccessSQLInfo, TSQLInfo)
 public:
  using TSQLInfo::TSQLInfo;
  char LeftQuote() const override { return '`'; }
  char RightQuote() const override { return '`'; }
  TIdentCase IdentCase() const override { return icMixed; }
  bool FirstCharNeedQuoting(char C, TIdentCase Case) const override;
};

class TAccessParamDesc : public TParamDesc {
  AX_CLASS(TAccessParamDesc, TParamDesc)
 public:
  using TParamDesc::TParamDesc;
};

// Names the Access dialect's classes; it executes nothing itself.
class TAccessCommand : public TCRCommand {
  AX_CLASS(TAccessCommand, TCRCommand)
 public:
  TSQLInfoClass GetSQLInfoClass() const override;
  TSQLParserClass GetParserClass() const override;
  TParamDescClass GetParamDescClass() const override;
  TCRMapRulesClass GetMapRulesClass() const override;
};

class TAccessRecordSet : public TCRRecordSet {
  AX_CLASS(TAccessRecordSet, TCRRecordSet)
 public:
  // Never called: the Direct mode uses the Jet record set.
  void CreateCommand() override;
  void InternalDescribeFields() override {}
};

class TAccessMetaData : public TCRMetaData {
  AX_CLASS(TAccessMetaData, TCRMetaData)
};

class TAccessTransaction : public TCRTransaction {
  AX_CLASS(TAccessTransaction, TCRTransaction)
};

}  // namespace ax
