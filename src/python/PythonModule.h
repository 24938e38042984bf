// The top of the Python module: the type registry that owns every type
// object, the module instance that owns the module object, the module
// functions, the module information and the documentation texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "python/PythonTypes.h"

namespace ax {

class TDBTypeInfo;
class TPythonErrorType;
class TPythonErrorHandler;
class TDBTypeInfos;
class TPythonDateTime_CAPI;
class TPythonArray_CAPI;
class TPythonBinaryType;
class TPythonDbTypesType;
class TPythonSpecificType;
class TPythonSpecialNumberType;
class TPythonConnectionType;
class TPythonCursorType;
class TPythonDescriptionType;
class TPythonConnectionPoolType;
class TPythonConnectionPoolingType;

enum TPythonParamStyle : uint8_t { psNamed, psQMark };
const char* ParamStyleName(TPythonParamStyle Style) noexcept;

// The documentation texts, one per documented object (entry 0 the module
// description, 1 connect, ...; 94 in all).
constexpr int32_t PythonDocCount = 94;
const char* PythonDoc(int32_t Index) noexcept;

// Texts of the module: names, version and the module's doc string.
class TPythonModuleInfo {
 public:
  virtual ~TPythonModuleInfo() = default;
  virtual std::string GetModuleName() const = 0;
  virtual std::string GetDatabaseName() const = 0;
  virtual std::string GetVersion() const = 0;
  // The database name without blanks, in lower case.
  virtual std::string GetPackageName() const;
  virtual std::string GetHomepagePath() const;
  virtual std::string GetProductName() const;
  virtual std::string GetFullProductName() const;
  virtual std::string GetHomepage() const;
  virtual std::string GetModuleDescription() const;
};

class TPythonAccessModuleInfo : public TPythonModuleInfo {
 public:
  std::string GetModuleName() const override { return "access"; }
  std::string GetDatabaseName() const override { return "Microsoft Access"; }
  std::string GetVersion() const override { return "1.3.0"; }
  std::string GetPackageName() const override { return "access"; }
};

// The process-wide registry of the module's type objects.
class TPythonModuleType : public TPythonCustomType {
  AX_CLASS(TPythonModuleType, TPythonCustomType)
 public:
  TPythonModuleType();
  ~TPythonModuleType() override;
  // Builds the type objects and the module definition (two-phase creation).
  virtual void Build();

  virtual std::unique_ptr<TPythonModuleInfo> GetModuleInfo() const;
  // Readies every type object in a fixed order; raises
  // "`%s` type object initialization failed" for the first that fails.
  void ReadyTypes();

  PyModuleDef* ModuleDef() const noexcept { return FModuleDef; }
  TPythonErrorType* ErrorType() const noexcept { return FErrorType.get(); }
  TPythonConnectionType* ConnectionType() const noexcept { return FConnectionType.get(); }
  TPythonCursorType* CursorType() const noexcept { return FCursorType.get(); }
  // The type object of the cursors (borrowed), for the units that make
  // cursors without knowing their type's class.
  PyObject* CursorTypeObject() const noexcept;
  TPythonDescriptionType* DescriptionType() const noexcept { return FDescriptionType.get(); }
  TPythonConnectionPoolType* ConnectionPoolType() const noexcept { return FPoolType.get(); }
  TPythonConnectionPoolingType* ConnectionPoolingType() const noexcept {
    return FPoolingType.get();
  }
  TPythonBinaryType* BinaryType() const noexcept { return FBinaryType.get(); }
  TPythonDbTypesType* DbTypesType() const noexcept { return FDbTypesType.get(); }
  TPythonSpecificType* SpecificType() const noexcept { return FSpecificType.get(); }
  TPythonSpecialNumberType* NaNType() const noexcept { return FNaNType.get(); }
  TPythonSpecialNumberType* InfinityType() const noexcept { return FInfinityType.get(); }
  TPythonSpecialNumberType* NegInfinityType() const noexcept { return FNegInfinityType.get(); }

 protected:
  virtual void InitModuleDef();

 private:
  PyModuleDef* FModuleDef = nullptr;
  std::unique_ptr<TPythonErrorType> FErrorType;
  std::unique_ptr<TPythonConnectionType> FConnectionType;
  std::unique_ptr<TPythonCursorType> FCursorType;
  std::unique_ptr<TPythonDescriptionType> FDescriptionType;
  std::unique_ptr<TPythonBinaryType> FBinaryType;
  std::unique_ptr<TPythonDbTypesType> FDbTypesType;
  std::unique_ptr<TPythonSpecificType> FSpecificType;
  std::unique_ptr<TPythonSpecialNumberType> FNaNType;
  std::unique_ptr<TPythonSpecialNumberType> FInfinityType;
  std::unique_ptr<TPythonSpecialNumberType> FNegInfinityType;
  std::unique_ptr<TPythonConnectionPoolType> FPoolType;
  std::unique_ptr<TPythonConnectionPoolingType> FPoolingType;
};

class TPythonAccessModuleType : public TPythonModuleType {
  AX_CLASS(TPythonAccessModuleType, TPythonModuleType)
 public:
  std::unique_ptr<TPythonModuleInfo> GetModuleInfo() const override;
};

// One module object with its attributes and the process-wide bindings.
class TPythonModule : public TPythonInformativeObject {
  AX_CLASS(TPythonModule, TPythonInformativeObject)
 public:
  TPythonModule();
  ~TPythonModule() override;
  // Makes the module object and its attributes, then the bindings.
  void Build(TPythonModuleType* Registry);

  virtual TDBTypeInfos* GetDBTypeInfos() const;
  // The registry's entry of a type code: the module's own name for it, else
  // the generic name; nullptr for a code that neither knows.
  TDBTypeInfo* FindTypeInfo(uint16_t Code) const;
  virtual std::vector<uint16_t> GetDbTypeFamily(TPythonDbType Family) const;
  virtual TPythonParamStyle GetParamStyle() const { return psNamed; }
  virtual uint16_t GetTimeDataType() const;
  // The data type code of a parameter of a Python kind (Size in bytes).
  virtual uint16_t PythonTypeToDataType(TPythonType Kind, int64_t Size, uint16_t& SubType) const;
  virtual uint16_t SpecificTypeToDataType(PyObject* Type, uint16_t& SubType) const;
  virtual TPythonType DataTypeToPythonType(uint16_t DataType, uint16_t SubType) const;

  TPythonModuleType* Registry() const noexcept { return FRegistry; }
  PyObject* NaN() const noexcept { return FNaN; }
  PyObject* Infinity() const noexcept { return FInfinity; }
  PyObject* NegInfinity() const noexcept { return FNegInfinity; }
  TPythonDateTime_CAPI* DateTime() const noexcept { return FDateTime.get(); }
  TPythonArray_CAPI* Array() const noexcept { return FArray.get(); }
  // The connection_pool object (borrowed).
  PyObject* ConnectionPooling() const noexcept { return FConnectionPooling; }

 private:
  void CreateModule();
  void AddExceptionClasses(PyObject* Module);
  void AddTypeObjects(PyObject* Module);
  void AddDbTypeObject(PyObject* Module, const char* Name, const std::vector<uint16_t>& Codes);

  TPythonModuleType* FRegistry = nullptr;
  PyObject* FNaN = nullptr;
  PyObject* FInfinity = nullptr;
  PyObject* FNegInfinity = nullptr;
  PyObject* FConnectionPooling = nullptr;
  std::unique_ptr<TPythonDateTime_CAPI> FDateTime;
  std::unique_ptr<TPythonArray_CAPI> FArray;
};

class TPythonAccessModule : public TPythonModule {
  AX_CLASS(TPythonAccessModule, TPythonModule)
 public:
  TDBTypeInfos* GetDBTypeInfos() const override;
  std::vector<uint16_t> GetDbTypeFamily(TPythonDbType Family) const override;
  uint16_t GetTimeDataType() const override;
  TPythonType DataTypeToPythonType(uint16_t DataType, uint16_t SubType) const override;
};

// The process-wide registry (nullptr before the first import) and the current
// module instance (nullptr when no module object lives).
TPythonModuleType* TypeRegistry() noexcept;
TPythonModule* ModuleInstance() noexcept;
// The module-level error handler (nullptr without a module instance).
TPythonErrorHandler* ModuleErrorHandler() noexcept;

// Builds the module for PyInit_access; nullptr with ImportError set on failure.
PyObject* InitModule();

}  // namespace ax
