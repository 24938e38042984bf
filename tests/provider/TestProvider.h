// A small provider over the framework classes: it fills the abstract
// operations with in-memory behaviour and records what the framework asks
// of it, so the framework's own algorithms can be observed.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "provider/CRAccess.h"
#include "provider/CRVio.h"
#include "rtl/Exceptions.h"

namespace axtest {

using namespace ax;

// What the test provider saw, in order ("start", "commit", "exec <sql>" ...).
struct TProviderLog {
  std::vector<std::string> Events;
  // Raised in each TTestCommand constructor and lowered in its destructor, so a nonzero value
  // shows commands still alive.
  int32_t LiveCommands = 0;
  void Add(const std::string& E) { Events.push_back(E); }
  void Clear() { Events.clear(); }
};

// Every test class below writes its events and command count to the log this returns.
TProviderLog& Log();

// The message of the exception Fn raises, "" when it raises none.
inline std::string ErrorOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const Exception& E) {
    return E.Message();
  }
  return "";
}

class TTestTransaction : public TCRTransaction {
  AX_CLASS(TTestTransaction, TCRTransaction)
 public:
  void StartTransaction() override {
    // CheckInactive and CheckActive run before any state change or logging, so a second start, or
    // a commit, rollback or savepoint without a start, raises and logs nothing.
    CheckInactive();
    Active = true;
    NativeTransaction = true;
    Log().Add("start");
  }
  void Commit() override {
    CheckActive();
    Active = false;
    Log().Add("commit");
  }
  void Rollback() override {
    CheckActive();
    Active = false;
    Log().Add("rollback");
  }
  void Savepoint(const std::string& Name) override {
    CheckActive();
    Log().Add("savepoint " + Name);
  }
  void ReleaseSavepoint(const std::string& Name) override {
    CheckActive();
    Log().Add("release " + Name);
  }
  void RollbackToSavepoint(const std::string& Name) override {
    CheckActive();
    Log().Add("rollback to " + Name);
  }
};

class TTestCommand : public TCRCommand {
  AX_CLASS(TTestCommand, TCRCommand)
 public:
  TTestCommand() { ++Log().LiveCommands; }
  ~TTestCommand() override { --Log().LiveCommands; }

  TSQLParserClass GetParserClass() const override {
    return ClassRefOf<TSQLParser, TSQLParser, const AnsiString&>();
  }
  // Prepared means csPrepared or any later state in TCursorState's order.
  bool GetPrepared() override { return State >= csPrepared; }
  TCursorState GetCursorState() override { return State; }
  void SetCursorState(TCursorState Value) override { State = Value; }
  // Logs the text; a text containing FAIL raises; OnExecute runs first.
  void Execute() override {
    if (OnExecute) OnExecute(this);
    Log().Add("exec " + GetFinalSQL());
    // RowsProcessed is set before the FAIL check, so a failing execution still reports BatchIters.
    RowsProcessed = BatchIters;
    if (GetFinalSQL().find("FAIL") != std::string::npos) throw Exception("execution failed");
  }
  bool NeedBatchTransaction() override { return NeedTransaction; }
  bool NeedBatchSavepoint() override { return NeedSavepoint; }
  // A positive BatchLimit caps each batch, so a limit of 3 with 10 iterations gives 3; at zero the
  // requested count passes through.
  int32_t GetBatchIters(int32_t Iters) override { return BatchLimit > 0 ? BatchLimit : Iters; }

  // These statics are shared by every command, so a value set in one test holds for all commands
  // created later.
  static inline std::function<void(TTestCommand*)> OnExecute;
  static inline bool NeedTransaction = false;
  static inline bool NeedSavepoint = false;
  static inline int32_t BatchLimit = 0;
  TCursorState State = csInactive;
};

class TTestRecordSet : public TCRRecordSet {
  AX_CLASS(TTestRecordSet, TCRRecordSet)
 public:
  // Each record set gets a TTestCommand, so opening logs "open" followed by that command's final
  // SQL.
  void CreateCommand() override { SetCommand(New<TTestCommand>()); }
  void InternalOpen() override { Log().Add("open " + GetCommand()->GetFinalSQL()); }
  void InternalClose() override { Log().Add("close"); }
};

// A record set over a generated result: RowCount rows, field ID holding
// 1, 2, ... and field NAME (8-bit text of 10) holding "row<n>". The reader
// honours the block capacity and marks the command csFetched at the end.
class TRowsRecordSet : public TCRRecordSet {
  AX_CLASS(TRowsRecordSet, TCRRecordSet)
 public:
  void CreateCommand() override { SetCommand(New<TTestCommand>()); }
  void ExecCommand(int32_t Iters, int32_t Offset) override {
    TCRRecordSet::ExecCommand(Iters, Offset);
    // After the base execution the cursor is marked executed and Next is reset, so a repeated
    // execution starts again from ID 1.
    GetCommand()->SetCursorState(csExecuted);
    Next = 0;
  }
  void InternalDescribeFields() override {
    auto Add = [this](const char* Name, uint16_t Type, uint16_t Len) {
      auto* F = static_cast<TCRFieldDesc*>(CreateFieldDesc());
      F->Name = F->ActualName = Name;
      F->SetDataType(Type);
      F->Length = Len;
      F->Size = GetFieldDataSize(Type, Len);
      // FieldNo is one-based: the number of fields already added plus one.
      F->FieldNo = uint16_t(FieldDescs->Count() + 1);
      F->DBType = int16_t(Type == tcSInt32 ? 2104 : 2110);
      F->DBLength = Len;
      FieldDescs->Add(F);
      return F;
    };
    Add("ID", tcSInt32, 0);
    Add("NAME", tcAnsiStr, 10);
  }
  void ReadRows(PBlockHeader Block, bool, int32_t& Count) override {
    Count = 0;
    // With FailAt set, a read raises before writing any row once the block could reach row FailAt.
    // For example, FailAt 5, Next 0 and capacity 5 give 0+5>=5, so the first read fails.
    if (FailAt > 0 && Next + Block->ItemCount >= FailAt) throw Exception("read failed");
    // At most ItemCount records are filled, stopping at RowCount. Next carries over between reads,
    // so IDs continue across blocks.
    while (Count < Block->ItemCount && Next < RowCount) {
      uint8_t* Rec = ItemRecord(BlockManager->ItemOfBlock(Block, Count));
      InitRecord(Rec);
      const int32_t Id = ++Next;
      WriteField(*FieldDescs->GetItems(0), Rec, &Id, 4, false, false);
      const std::string Name = "row" + std::to_string(Id);
      WriteField(*FieldDescs->GetItems(1), Rec, Name.c_str(), uint16_t(Name.size()), false, false);
      ++Count;
    }
    // Reads counts every call that returns, including ones that deliver no rows.
    ++Reads;
    // The command becomes csFetched once the last row has been handed out, even if the block was
    // filled exactly.
    if (Next >= RowCount) GetCommand()->SetCursorState(csFetched);
  }
  int32_t IdOf(const void* Rec) {
    int32_t V = 0;
    // The ID is read as four raw bytes at field 0's DataOffset within the record buffer.
    std::memcpy(&V, static_cast<const uint8_t*>(Rec) + FieldDescs->GetItems(0)->DataOffset, 4);
    return V;
  }
  // Reads forward to the end; the IDs in order.
  std::vector<int32_t> ReadAll() {
    std::vector<int32_t> Ids;
    void* Buf = AllocRecBuf();
    // Guard stops after 100000 records, so a reader that never reaches Eof cannot hang the test.
    for (int32_t Guard = 0; Guard < 100000; ++Guard) {
      GetNextRecord(Buf);
      if (IsEof()) break;
      Ids.push_back(IdOf(Buf));
    }
    FreeRecBuf(Buf);
    return Ids;
  }

  int32_t RowCount = 0;
  int32_t Next = 0;
  int32_t Reads = 0;
  int32_t FailAt = 0;
};

class TTestConnection : public TCRConnection {
  AX_CLASS(TTestConnection, TCRConnection)
 public:
  ~TTestConnection() override {
    // A connection still open at destruction is disconnected, which also logs "disconnect".
    if (Connected) Disconnect();
  }
  TCRCommandClass GetCommandClass() override { return ClassRefOf<TTestCommand, TCRCommand>(); }
  TCRRecordSetClass GetRecordSetClass() override {
    return ClassRefOf<TTestRecordSet, TCRRecordSet>();
  }
  TCRTransactionClass GetTransactionClass() override {
    return ClassRefOf<TTestTransaction, TCRTransaction>();
  }
  void Connect(const std::string& S) override {
    Log().Add("connect");
    // FailConnects counts how many of the next attempts fail. Each failing attempt logs "connect"
    // and then raises, so with 2 the third attempt succeeds.
    if (FailConnects > 0) {
      --FailConnects;
      throw Exception("connect failed");
    }
    Connected = true;
    TCRConnection::Connect(S);
  }
  void Disconnect() override {
    Log().Add("disconnect");
    Connected = false;
  }
  bool SetProp(int32_t Prop, const Variant& Value) override {
    // Only pcInFailover is logged; every property still goes to the base class.
    if (Prop == pcInFailover) Log().Add("failover " + Value.AsString());
    return TCRConnection::SetProp(Prop, Value);
  }

  int32_t FailConnects = 0;
};

inline std::unique_ptr<TTestConnection> NewConnection() { return New<TTestConnection>(); }

}  // namespace axtest
