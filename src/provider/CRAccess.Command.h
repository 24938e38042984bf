// The provider command.
//
// Part of the CRAccess unit: include "provider/CRAccess.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/CRBuilder.h"

namespace ax {

// ---------------------------------------------------------------------------
// TCRCommand

class TCRCommand : public TObject {
  AX_CLASS(TCRCommand, TObject)
 public:
  TCRCommand();
  ~TCRCommand() override;
  TCRCommand(const TCRCommand&) = delete;
  TCRCommand& operator=(const TCRCommand&) = delete;

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  // Hook run by the marker scan right after it wrote one parameter's marker.
  virtual void ProcessParam(AnsiStringBuilder& Builder, TSQLParser& Parser, TParamDesc* Param);
  // True makes the marker scan treat a marker character as no marker.
  virtual bool SkipLexem(int32_t Code, int32_t PrevCode);
  virtual void CreateBatchCommand();
  virtual void GetBatchSQL(std::string& Text, int32_t Iters, int32_t Offset);
  // This is the count the provider runs for a requested batch. Any answer other than Iters makes
  // ExecuteBatch add a transaction, or a savepoint inside the caller's.
  virtual int32_t GetBatchIters(int32_t Iters) { return Iters; }
  // True makes ExecuteBatch start a transaction when none is active and roll it back on failure.
  // NeedBatchSavepoint does the same with a savepoint inside an active one.
  virtual bool NeedBatchTransaction() { return false; }
  virtual bool NeedBatchSavepoint() { return false; }
  virtual void InternalExecuteBatch(int32_t Iters, int32_t Offset);

  // The provider's classes: class-level questions, asked of an instance
  // (which needs no connection).
  virtual TCRTableInfoClass GetTableInfoClass() const;
  virtual TSQLInfoClass GetSQLInfoClass() const;
  // The base has no lexer: "The TCRCommand.GetParserClass function must be overriden".
  virtual TSQLParserClass GetParserClass() const;
  virtual TParamDescClass GetParamDescClass() const;
  virtual TCRMapRulesClass GetMapRulesClass() const;

  virtual void Prepare();
  virtual void Unprepare();
  virtual bool GetPrepared();
  virtual void Execute();
  virtual void ExecuteBatch(int32_t Iters, int32_t Offset);
  virtual void InternalUnprepare() {}
  virtual void SetConnection(TCRConnection* Value) { Connection = Value; }
  virtual void SetTransaction(TCRTransaction* Value) { (void)Value; }
  virtual TCursorState GetCursorState();
  virtual void SetCursorState(TCursorState Value);
  virtual void SetSQL(const std::string& Text);
  virtual void ParseSQL(std::string& FinalText, const std::string& Text, TParamDescs* Params,
                        const std::string& RenamePrefix);
  virtual void ParseSQLType();
  virtual TParsedSQLType ParseSQLTypeOf(const std::string& Text);
  virtual bool IsValidBatchSQL();
  virtual std::string CreateProcCall(const std::string& Name, bool NeedDescribe, bool IsQuery);
  virtual bool IsSupportedDataType(uint16_t DataType) const { return DataType < 34; }
  virtual TParamDesc* AddParam(TParamDescs* List = nullptr);
  [[noreturn]] virtual void RaiseNotSupported(int32_t Arg);
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual void BreakExec() {}

  TCRConnection* GetConnection() const noexcept { return Connection; }
  TCRCommand* GetBatchCommand() const noexcept { return BatchCommand.get(); }
  TSQLInfo* GetSQLInfo();
  void AddParamInfo(const std::string& Name, int32_t Start, int32_t End, TParamDesc* Param);
  void ClearParams() { Params.Clear(); }
  void ReparseSQL();

  const std::string& GetSQL() const noexcept { return SQL; }
  const std::string& GetFinalSQL() const noexcept { return FinalSQL; }
  TParamDescs& GetParams() noexcept { return Params; }
  TDAParamsInfo& GetParamsInfo() noexcept { return ParamsInfo; }
  bool GetParamCheck() const noexcept { return ParamCheck; }

  // Set to the outer command on its batch command.
  TCRCommand* Owner = nullptr;
  TObject* Component = nullptr;
  // qtUnparsed until parsed; SetSQL resets it so IsValidBatchSQL classifies the text again.
  TParsedSQLType ParsedSQLType = qtUnparsed;
  TCommandType CommandType = ctUnknown;
  bool AutoCommit = false;
  TAfterExecuteProc AfterExecute;
  bool EnableBCD = false;
  bool EnableFMTBCD = false;
  // Reset to 1 and 0 by SetSQL. InternalExecuteBatch sets them on the batch command after its
  // SetSQL.
  int32_t BatchIters = 1;
  int32_t BatchOffset = 0;
  // Reset by InternalExecuteBatch before a batch run and reported through GetProp.
  int32_t RowsProcessed = 0;

 protected:
  // Handles one marker for ParseSQL. It reads the marker's name and writes '?' or the renamed name
  // to Builder. It also records the parameter and its span.
  void MarkerStep(TSQLParser& Parser, AnsiStringBuilder& Builder, TParamDescs* List,
                  const std::string& RenamePrefix, int32_t PrevCode, int32_t MarkerNo,
                  char LeftQuote, char RightQuote);

  // Built only when the command has no connection.
  std::unique_ptr<TSQLInfo> SQLInfo;
  // Created once by CreateBatchCommand and owned here.
  std::unique_ptr<TCRCommand> BatchCommand;
  // Not owned: the defaulted destructor never deletes it.
  TCRConnection* Connection = nullptr;
  // The text after marker rewriting, or SQL itself when parsing is skipped or the text has no ':'
  // or '?'.
  std::string FinalSQL;
  std::string SQL;
  TParamDescs Params;
  // One entry per rewritten marker, with 1-based spans in FinalSQL.
  TDAParamsInfo ParamsInfo;
  // True: markers create parameters. False: markers bind to existing ones by position.
  bool ParamCheck = true;
  bool SkipSQLParsing_ = false;
  bool QuoteNames_ = false;
  bool CommandStoredFlag_ = false;
  int32_t SetSQLCounter_ = 0;
};

}  // namespace ax
