// User SQL functions of an SQLite connection: a descriptor per function (its
// name, argument count and the routine or method that computes it), the
// per-connection manager that owns the descriptors and registers them in the
// engine, and the C-callable thunks through which the engine reaches them.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/CRTypes.h"
#include "rtl/Object.h"
#include "rtl/Variant.h"
#include "sqlite/LiteCallVirtual.h"

namespace ax {

// Only pointers to the connection appear here, so a forward declaration is enough.
class TSQLiteConnection;

constexpr const char* SUnknownDataType = "Unknown data type";

// The routine forms of a function: plain routines and methods of an object.
using TLiteFunction = std::function<Variant(const std::vector<Variant>& InValues)>;
using TLiteStepFunction = std::function<void(const std::vector<Variant>& InValues)>;
using TLiteFinalFunction = std::function<Variant()>;
using TLiteStepFunctionMethod = TMethod<void(const std::vector<Variant>& InValues)>;
using TLiteFinalFunctionMethod = TMethod<void(Variant& ResultValue)>;
using TLiteFunctionMethod = TMethod<void(const std::vector<Variant>& InValues, Variant& ResultValue)>;

// The set of thunks a descriptor registers with, chosen by the engine version.
enum TLiteThunkSet : uint8_t { tsLegacy, ts387, ts3250 };

// Legacy up to 3.8.6, ts387 from 3.8.7 to 3.24.x, ts3250 from 3.25.0 on.
TLiteThunkSet LiteThunkSetForVersion(const std::string& VersionText);

// ---------------------------------------------------------------------------
// TCustomLiteFunctionDesc

class TCustomLiteFunctionDesc : public TObject {
  AX_CLASS(TCustomLiteFunctionDesc, TObject)
 public:
  TCustomLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName, int32_t AArgCount);

  // There is one registration form per TLiteThunkSet value (tsLegacy, ts387, ts3250), and every
  // concrete descriptor must supply all three.
  virtual void RegisterLegacy() = 0;
  virtual void Register387() = 0;
  virtual void Register3250() = 0;
  // These have the engine's callback shapes: the scalar call runs per invocation, the step runs
  // per row of an aggregate group and the final runs once per group, each with the raw engine
  // context and arguments.
  virtual void CallScalar(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) = 0;
  virtual void CallStep(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) = 0;
  virtual void CallFinal(sqlite3_context* Context) = 0;

  void RegisterFunction();
  void UnregisterFunction();
  // Args holds ArgCount engine values as the engine hands them to the thunks; Values is the
  // Variant list that the routines in TLiteFunctionCallables take.
  void ReadArguments(std::vector<Variant>& Values, sqlite3_context* Context, int32_t ArgCount,
                     sqlite3_value** Args);
  // This is the counterpart of ReadArguments: a routine's Variant result goes back to the engine
  // through the call's context.
  void WriteResult(sqlite3_context* Context, const Variant& Value);

  TSQLiteConnection* GetConnection() const noexcept { return Connection_; }
  const std::string& GetName() const noexcept { return Name_; }
  int32_t GetArgCount() const noexcept { return ArgCount_; }
  int32_t GetTextEncoding() const noexcept { return TextEncoding_; }

 protected:
  // sqlite3_create_function with the descriptor as user data and the given thunks.
  void CreateFunction(void (*Scalar)(sqlite3_context*, int, sqlite3_value**),
                      void (*Step)(sqlite3_context*, int, sqlite3_value**),
                      void (*Final)(sqlite3_context*));
  std::string EngineName() const;

  TSQLiteConnection* Connection_ = nullptr;
  std::string Name_;
  int32_t ArgCount_ = 0;
  // It starts as the engine's SQLITE_UTF8 flag, and being protected, only a subclass can change
  // it.
  int32_t TextEncoding_ = SQLITE_UTF8;
};

// ---------------------------------------------------------------------------
// TLiteFunctionDesc

// The callables of one descriptor; only one group is ever set.
struct TLiteFunctionCallables {
  // The scalar routine gives one result per call.
  TLiteFunction Function;
  // This is the aggregate routine pair: the step takes each row's arguments and FinalFunction
  // yields the group's result.
  TLiteStepFunction StepFunction;
  TLiteFinalFunction FinalFunction;
  TLiteStepFunctionMethod StepFunctionMethod;
  // In the method form of the aggregate pair, the final method writes into an out Variant instead
  // of returning it.
  TLiteFinalFunctionMethod FinalFunctionMethod;
  TLiteFunctionMethod FunctionMethod;
};

class TLiteFunctionDesc : public TCustomLiteFunctionDesc {
  AX_CLASS(TLiteFunctionDesc, TCustomLiteFunctionDesc)
 public:
  // Its parameter list is exactly that of TLiteFunctionDescClass, so any class a manager builds
  // through that reference needs this constructor.
  TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName, int32_t AArgCount,
                    const TLiteFunctionCallables& ACallables);
  // Each of these fills one group of the callables and has the same shape as one
  // TSQLiteFunctionManager::RegisterFunction overload.
  TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName, int32_t AArgCount,
                    TLiteFunction AFunction);
  TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName, int32_t AArgCount,
                    TLiteStepFunction AStep, TLiteFinalFunction AFinal);
  TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName, int32_t AArgCount,
                    TLiteFunctionMethod AMethod);
  TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName, int32_t AArgCount,
                    TLiteStepFunctionMethod AStep, TLiteFinalFunctionMethod AFinal);

  void RegisterLegacy() override;
  void Register387() override;
  void Register3250() override;
  void CallScalar(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) override;
  void CallStep(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) override;
  void CallFinal(sqlite3_context* Context) override;

  // It is false for both aggregate groups: a descriptor holding StepFunction and FinalFunction, or
  // their method forms, reports false, as does one with nothing set.
  bool IsScalar() const noexcept {
    return static_cast<bool>(Callables_.Function) || static_cast<bool>(Callables_.FunctionMethod);
  }
  const TLiteFunctionCallables& GetCallables() const noexcept { return Callables_; }

 private:
  // Registers the thunks that serve every engine version.
  void RegisterThunks();

 protected:
  TLiteFunctionCallables Callables_;
};

using TLiteFunctionDescClass =
    TClassRef<TLiteFunctionDesc, TSQLiteConnection*, const std::string&, int32_t,
              const TLiteFunctionCallables&>;

// ---------------------------------------------------------------------------
// TSQLiteFunctionManager

class TSQLiteFunctionManager : public TObject {
  AX_CLASS(TSQLiteFunctionManager, TObject)
 public:
  explicit TSQLiteFunctionManager(TSQLiteConnection* AConnection);
  ~TSQLiteFunctionManager() override;

  // A subclass can return another descriptor class here; that class is constructed with the name,
  // count and callables, the same arguments AddNew takes.
  virtual TLiteFunctionDescClass GetFunctionDescClass();

  void RegisterFunction(const std::string& Name, int32_t ArgCount, TLiteFunction Function);
  void RegisterFunction(const std::string& Name, int32_t ArgCount, TLiteStepFunction Step,
                        TLiteFinalFunction Final);
  void RegisterFunction(const std::string& Name, int32_t ArgCount, TLiteFunctionMethod Method);
  void RegisterFunction(const std::string& Name, int32_t ArgCount, TLiteStepFunctionMethod Step,
                        TLiteFinalFunctionMethod Final);

  // The manager takes ownership of the descriptor, and the caller's moved-from pointer is empty
  // afterwards.
  void AddFunction(std::unique_ptr<TCustomLiteFunctionDesc> Desc);
  // A function is looked up by name and argument count together, the pair the engine itself uses
  // to tell functions apart.
  TCustomLiteFunctionDesc* FindFunction(const std::string& Name, int32_t ArgCount) const;
  void RemoveFunction(TCustomLiteFunctionDesc* Desc);
  void UnregisterFunction(const std::string& Name, int32_t ArgCount);
  void RegisterAll();
  void UnregisterAll();

  int32_t Count() const { return FunctionList_.Count(); }
  // The static_cast requires every item in FunctionList_ to be a TCustomLiteFunctionDesc, so
  // nothing else may be put in the list.
  TCustomLiteFunctionDesc* Get(int32_t Index) const {
    return static_cast<TCustomLiteFunctionDesc*>(FunctionList_.Get(Index));
  }
  TSQLiteConnection* GetConnection() const noexcept { return Connection_; }

 protected:
  void AddNew(const std::string& Name, int32_t ArgCount, const TLiteFunctionCallables& C);

  TSQLiteConnection* Connection_ = nullptr;
  TCRObjectList FunctionList_;
};

using TSQLiteFunctionManagerClass = TClassRef<TSQLiteFunctionManager, TSQLiteConnection*>;

}  // namespace ax
