// The framework unit: messages, property value helpers, ExtractNextItem, the
// shared dialect object, the connector, the transaction and the alerter.
#include "provider/CRAccess.h"

#include "rtl/SysUtils.h"

namespace ax {

// Builds the message from SInternalError, so RaiseInvalidProp("TCRTransaction.SetProp", 99) throws
// "Internal error in TCRTransaction.SetProp.\r\nInvalid Prop: 99".
void RaiseInvalidProp(const char* Method, int32_t Prop) {
  throw Exception(Format(SInternalError, {Method, "Prop", IntToStr(Prop)}));
}

void RaiseFunctionMustBeOverriden(const char* Method) {
  throw Exception(Format(SFunctionMustBeOverriden, {Method}));
}

void RaiseProcedureMustBeOverriden(const char* Method) {
  throw Exception(Format(SProcedureMustBeOverriden, {Method}));
}

void RaiseOperationNotSupported() { throw Exception(SOperationNotSupported); }

uint8_t PropToOrdinal(const Variant& Value, int32_t MaxOrdinal) {
  int32_t V = Value.AsInteger();
  // An ordinal outside its type would later index tables of the type.
  if (V < 0 || V > MaxOrdinal) throw ERangeError(SRangeCheckError);
  return uint8_t(V);
}

// Worked example: with Text " a ; b" and Pos 1, Item becomes "a" and Pos becomes 5. The next call
// gives "b" with Pos 7 (Len + 1). Callers loop while Pos <= Len. An empty piece such as the one in
// ";;" yields an empty Item.
void ExtractNextItem(std::string& Item, const std::string& Text, int32_t& Pos) {
  const int32_t Len = int32_t(Text.size());
  if (Pos < 1) Pos = 1;
  // This also covers empty Text, where any Pos ends as 1 with an empty Item.
  if (Pos > Len) {
    Item.clear();
    Pos = Len + 1;
    return;
  }
  size_t Start = size_t(Pos - 1);
  size_t Semi = Text.find(';', Start);
  size_t End = Semi == std::string::npos ? Text.size() : Semi;
  size_t B = Start, E = End;
  while (B < E && uint8_t(Text[B]) <= 32) ++B;
  while (E > B && uint8_t(Text[E - 1]) <= 32) --E;
  Item = Text.substr(B, E - B);
  // Semi is 0-based, so adding 1 makes it 1-based and adding 1 more steps past the ";".
  Pos = Semi == std::string::npos ? Len + 1 : int32_t(Semi) + 2;
}

// ---------------------------------------------------------------------------
// Unit state

namespace {
// Owned by this unit. It is null before InitCRAccess and after DoneCRAccess, and SharedSQLInfo
// returns that null.
std::unique_ptr<TSQLInfo> gSharedSQLInfo;
}

TSQLInfo* SharedSQLInfo() { return gSharedSQLInfo.get(); }

// Assigning destroys any object a previous call made.
void InitCRAccess() { gSharedSQLInfo = New<TSQLInfo>(TSQLParserClass{}); }

void DoneCRAccess() { gSharedSQLInfo.reset(); }

// ---------------------------------------------------------------------------
// TCRConnector

std::unique_ptr<Exception> TCRConnector::CloneException(const std::exception& E) {
  // Only the message carries over, so a derived exception type is lost.
  return std::make_unique<Exception>(E.what());
}

// ---------------------------------------------------------------------------
// TCRTransaction

bool TCRTransaction::AddConnection(TCRConnection* Connection) {
  // A connection already in the list is not added twice, and the call reports false.
  if (Connections.IndexOf(Connection) >= 0) return false;
  Connections.Add(Connection);
  return true;
}

bool TCRTransaction::RemoveConnection(TCRConnection* Connection) {
  // A negative index from Remove means the connection was not listed.
  return Connections.Remove(Connection) >= 0;
}

bool TCRTransaction::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcIsolationLevel:
      // ilCustom is the last ordinal, so every TCRIsolationLevel value is accepted.
      IsolationLevel = TCRIsolationLevel(PropToOrdinal(Value, ilCustom));
      break;
    case pcTransactionStoredFlag:
      TransactionStoredFlag_ = Value.AsBoolean();
      break;
    default:
      // The raise never returns, so true is reported only for the two handled codes.
      RaiseInvalidProp("TCRTransaction.SetProp", Prop);
  }
  return true;
}

bool TCRTransaction::GetProp(int32_t Prop, Variant& Value) {
  Value.Clear();
  switch (Prop) {
    case pcIsolationLevel:
      Value = int32_t(IsolationLevel);
      break;
    case pcTransactionStoredFlag:
      Value = TransactionStoredFlag_;
      break;
    default:
      RaiseInvalidProp("TCRTransaction.GetProp", Prop);
  }
  return true;
}

bool TCRTransaction::GetInTransaction() { return Active; }

// Only Active is copied. If the source is inactive, NativeTransaction keeps its previous value.
void TCRTransaction::AssignConnect(TCRTransaction& Source) {
  Active = Source.Active;
  if (Active) NativeTransaction = false;
}

void TCRTransaction::StartTransaction() {
  RaiseProcedureMustBeOverriden("TCRTransaction.StartTransaction");
}

void TCRTransaction::Commit() { RaiseProcedureMustBeOverriden("TCRTransaction.Commit"); }

void TCRTransaction::Rollback() { RaiseProcedureMustBeOverriden("TCRTransaction.Rollback"); }

void TCRTransaction::Savepoint(const std::string&) { RaiseOperationNotSupported(); }

void TCRTransaction::ReleaseSavepoint(const std::string&) { RaiseOperationNotSupported(); }

void TCRTransaction::RollbackToSavepoint(const std::string&) { RaiseOperationNotSupported(); }

// This goes through the virtual GetInTransaction, so a subclass's own idea of being in a
// transaction decides.
void TCRTransaction::CheckActive() {
  if (!GetInTransaction()) throw Exception(SInactiveTransaction);
}

void TCRTransaction::CheckInactive() {
  if (GetInTransaction()) throw Exception(SActiveTransaction);
}

// ---------------------------------------------------------------------------
// TCRAlerter

bool TCRAlerter::SetProp(int32_t Prop, const Variant& Value) {
  (void)Value;
  // pcAutoCommit is accepted and its value is ignored.
  if (Prop != pcAutoCommit) RaiseInvalidProp("TCRAlerter.SetProp", Prop);
  return true;
}

bool TCRAlerter::GetProp(int32_t Prop, Variant& Value) {
  (void)Prop;
  Value.Clear();
  // Any Prop ends here in a throw, so a subclass must supply every read.
  RaiseFunctionMustBeOverriden("TCRAlerter.GetProp");
}

void TCRAlerter::SendEvent(const std::string&, const std::string&) { AbstractError(); }

void TCRAlerter::Start() { AbstractError(); }

void TCRAlerter::Stop() { AbstractError(); }

}  // namespace ax
