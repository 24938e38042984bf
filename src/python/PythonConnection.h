// The Python type "connection": one open database over one core connection
// of the provider, its connection-string keys, its transactions (an implicit
// one when Autocommit is off) and its list of cursors.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jet/JetJournal.h"
#include "provider/CRAccess.h"
#include "provider/CRConnectionPool.h"
#include "provider/CRConnectionString.h"
#include "python/PythonTypes.h"
#include "rtl/Threads.h"

namespace ax {

class TPythonCursor;

constexpr int32_t pcPyAutocommit = 50002;
constexpr int32_t pcPyDisablePooling = 50003;
constexpr int32_t pcPyPoolId = 50004;

enum TPythonListOperation : uint8_t { olAdd, olRemove };

// The keys of the Python layer: DisablePooling, PoolId, Autocommit, TimeKind.
class TPythonConnectionStringBuilder : public TCRConnectionStringBuilder {
  AX_CLASS(TPythonConnectionStringBuilder, TCRConnectionStringBuilder)
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;
  virtual bool SupportsAutocommit() const { return true; }

 protected:
  void DeclareParams() override;
  // Drops an empty DSN, HOST, PORT, USER, PASSWORD or DATABASE key.
  bool IsUnknownParamAccepted(const std::string& Name, const std::string& Value) override;
};

// The Python keys over the keys of the database provider.
class TPythonAccessConnectionStringBuilder : public TPythonConnectionStringBuilder {
  AX_CLASS(TPythonAccessConnectionStringBuilder, TPythonConnectionStringBuilder)
 public:
  using TPythonConnectionStringBuilder::TPythonConnectionStringBuilder;
  void AfterConstruction() override;
};

class TPythonConnection : public TPythonDbObject {
  AX_CLASS(TPythonConnection, TPythonDbObject)
 public:
  TPythonConnection() = default;
  ~TPythonConnection() override;

  // Makes the core connection and the builder (two-phase creation).
  virtual void Build();

  void AddTypeCast(uint16_t DBType, uint16_t DataType, int32_t Length) override;
  void AddTypeCast(const std::string& ColumnName, uint16_t DataType, int32_t Length) override;
  void ClearTypeCast() override;
  PyObject* ErrorConnection() const override { return GetPyObject(); }

  virtual Variant GetProp(int32_t Prop);
  virtual void SetProp(int32_t Prop, const Variant& Value);
  std::string GetConnectString();
  void SetConnectString(const std::string& Text);
  // Applies the text, takes a pooled core connection when pooling is on,
  // and connects.
  void SetConnectStringAndOpen(const std::string& Text);
  virtual bool InTransaction();
  virtual void StartTransaction();
  virtual void Connect();
  virtual void Disconnect();
  virtual void Commit();
  virtual void Rollback();
  void SetAutocommit(bool Value);
  bool GetAutocommit() const noexcept { return FAutocommit; }

  // Warns the program (RuntimeWarning) of each file it reads that may hold
  // half of a commit, whose journal is kept because it cannot be rolled
  // back; false when the warning was turned into an exception.
  bool WarnOfFiles();

  // The execute road of a cursor: true when an implicit transaction began
  // (Autocommit off, none open). A statement that only reads (MayWrite
  // false) begins one only while an SQLite file is attached.
  bool BeginImplicitTransaction(bool MayWrite);
  void AfterExecute();
  // Many: the statement ran for several rows of values, which stay all
  // or none.
  void AfterExecuteError(bool Many);

  void ChangeCursorList(TPythonCursor* Cursor, TPythonListOperation Operation);
  // Clears the Python record's link, closes the cursors, rolls back and
  // hands the core connection back to its pool or disconnects it.
  void CloseConnection();
  // Marks the connection as being freed with its Python object (no
  // reference to it was left): its cursors say so once closed, and lose
  // their link to that object at once. Their close comes later and lets the
  // interpreter go meanwhile; another thread's call on such a cursor until
  // then finds no connection object (its `connection` is None), so nothing
  // takes a reference to an object that is already being freed.
  void SetFreed();
  // Closing from Python code that an operation on this connection runs on
  // this thread (a parameter row's iterator, a value's conversion): the
  // connection closes, and frees itself, once that operation has ended;
  // true when closing waits so. Until then every use of it fails as on a
  // closed connection.
  bool DeferClose();
  bool CloseDeferred() const noexcept { return FCloseDeferred; }
  // The connection came to this process through fork while a thread of the
  // parent, which this process does not have, was inside it: what that
  // thread was doing (a statement half run, rows half read) is left as it
  // is, neither finished, closed nor freed here.
  bool InUseAtFork() noexcept {
    AdoptUseAfterFork();
    return FUsedInParent;
  }
  // Whether an operation on this connection (a statement, a fetch) runs on
  // this thread: the caller is Python code that it runs (a parameter row's
  // iterator, a value's conversion, a collection's callbacks).
  bool OperationRunsHere();
  // The transaction must not end under such an operation, whose work it
  // holds (an executemany's rows would stay half written): raises
  // ProgrammingError "cannot <What> while an operation of the connection
  // runs" when OperationRunsHere.
  void CheckTransactionMayEnd(const std::string& What);
  // The executions of statements running now, of any cursor (they nest when
  // the program's code that one runs executes another). Their work shares
  // one transaction: a statement that changes data run inside another
  // execution would be undone with it, after it was reported done.
  void BeginExecution() noexcept { ++FExecutions; }
  void EndExecution() noexcept { --FExecutions; }
  bool Executing() const noexcept { return FExecutions > 0; }

  const TConnectionStringBuilder& Builder() const noexcept { return *FBuilder; }
  TCRConnection* CoreConnection() const noexcept { return FCoreConnection.get(); }
  bool GetConnected() const noexcept { return FCoreConnection && FCoreConnection->GetConnected(); }
  bool Pooled() const noexcept { return FPooled; }
  // Grows with every change of the connection's type-cast rules.
  int64_t TypeCastVersion() const noexcept { return FTypeCastVersion; }
  int32_t PoolId() const noexcept { return FPoolId; }

 protected:
  virtual std::unique_ptr<TCRConnection> NewCoreConnection();
  virtual TConnectionStringBuilderClass GetConnectionStringBuilderClass() const;

 private:
  Variant BuilderGetProp(int32_t Prop) { return GetProp(Prop); }
  void BuilderSetProp(int32_t Prop, const Variant& Value) { SetProp(Prop, Value); }
  void ResetTypeCasts();
  void OpenConnection();

  std::unique_ptr<TConnectionStringBuilder> FBuilder;
  bool FPooled = false;
  bool FDisablePooling = false;
  int32_t FPoolId = 0;
  std::unique_ptr<TCRConnectionParameters> FPoolParameters;
  bool FAutocommit = true;
  int32_t FBaseRuleCount = 0;
  int64_t FTypeCastVersion = 0;
  bool FFreed = false;
  int32_t FExecutions = 0;
  TCriticalSection FCursorsLock;
  // The open cursors in the order they were made (closing the connection
  // closes them in that order), and where each stands in that list, so
  // that adding or removing one costs the same however many are open.
  std::list<TPythonCursor*> FCursors;
  std::unordered_map<TPythonCursor*, std::list<TPythonCursor*>::iterator> FCursorPlaces;
  // The thread that uses the connection's engine (TConnectionUse), how often
  // it entered, and how many threads wait for it; once closed, no thread
  // that waits gets in.
  friend class TConnectionUse;
  std::mutex FUseLock;
  std::condition_variable FUseFree;
  std::thread::id FUser;
  int32_t FUseDepth = 0;
  int32_t FUseWaiters = 0;
  bool FUseClosed = false;
  bool FCloseDeferred = false;
  // Runs the close that DeferClose put off, then frees this object.
  void FinishDeferredClose() noexcept;
  // The process the use's lock and signal belong to. A child made by fork
  // holds copies of them that threads of the parent, which the child does
  // not have, may have held or waited on: waiting on them, or destroying
  // the signal, would never end. The child's first touch leaves the copies
  // alone (and the cursor list's lock too when a thread of the parent was
  // inside) and puts new ones in their place; a use the parent had inside
  // stays, so nothing waits for it.
  TJetOpenedIn FUseMadeIn;
  bool FUsedInParent = false;
  // The connection was opened in a process this one was forked from (that
  // process's id; 0 when opened here): it shares that process's open file
  // and locks, and its transaction is that process's. Every operation on it
  // is refused here; it only closes. An object that had not connected at
  // the fork becomes this process's (0) at its first use here.
  int FInheritedFrom = 0;
  void AdoptUseAfterFork();
  // Called by the thread inside once the connection is closed: the threads
  // that wait to use it leave with "connection is closed"; answers once none
  // waits any more, so that the object may be freed afterwards.
  void EndUses();
  // Raises the refusal of a connection that this process inherited through
  // fork from the one that opened it.
  [[noreturn]] void RefuseInherited() const;
  std::unique_ptr<TCRConnection> FCoreConnection;
};

class TPythonAccessConnection : public TPythonConnection {
  AX_CLASS(TPythonAccessConnection, TPythonConnection)
 protected:
  std::unique_ptr<TCRConnection> NewCoreConnection() override;
  TConnectionStringBuilderClass GetConnectionStringBuilderClass() const override;
};

class TPythonConnectionType : public TPythonObjectType {
  AX_CLASS(TPythonConnectionType, TPythonObjectType)
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override;
  bool Ready(PyObject* ErrorType) override;
};

class TPythonAccessConnectionType : public TPythonConnectionType {
  AX_CLASS(TPythonAccessConnectionType, TPythonConnectionType)
 public:
  using TPythonConnectionType::TPythonConnectionType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override;
};

// What a use of a connection is for: an operation, which a connection
// inherited through fork refuses, or closing the connection or a cursor of
// it, which runs there too.
enum TConnectionUseKind : uint8_t { ukOperation, ukClosing };

// The use of one connection by one thread at a time: every entry point that
// reaches the connection's engine (or the results its cursors hold) takes
// it, the same thread again as often as it likes. In a process that
// inherited the connection through fork an operation raises the fork's
// error ("Cannot use the connection ... in process ..."), and closing waits
// for no thread of the parent that was inside. A thread that must wait
// gives up the interpreter lock meanwhile, so that the thread holding the
// connection, which may run without the interpreter lock, can take it back.
// A thread that waits while the connection closes raises InterfaceError
// "connection is closed" and touches the connection no more. While the
// thread inside holds the interpreter lock, its blocking waits let it go
// (for the file, for a pooled connection). Nothing for a null connection.
class TConnectionUse {
 public:
  explicit TConnectionUse(TPythonConnection* Connection, TConnectionUseKind Kind = ukOperation);
  ~TConnectionUse();
  TConnectionUse(const TConnectionUse&) = delete;
  TConnectionUse& operator=(const TConnectionUse&) = delete;
  // The use was this thread's already: an operation of the connection runs
  // the code that took it (TPythonConnection::OperationRunsHere, as it was
  // before this use).
  bool Nested() const noexcept { return FNested; }

 private:
  TPythonConnection* FConnection = nullptr;
  bool FNested = false;
};

// Closes a cursor that its connection closes, saying why (the cursor unit
// knows how its cursors close).
void CloseCursorOfConnection(TPythonCursor* Cursor, const char* Reason);
// Clears the cursor object's link to its connection object, which is being
// freed (the cursor unit knows the cursor's record).
void ForgetConnectionObject(TPythonCursor* Cursor) noexcept;

// The implementing connection of a connection object (nullptr once closed).
TPythonConnection* ConnectionOf(PyObject* Obj) noexcept;
// True when Obj is a connection whose core connection is connected; else
// raises InterfaceError "connection is closed" and answers false.
bool CheckConnection(PyObject* Obj);

}  // namespace ax
