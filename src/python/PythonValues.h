// The value types of the module (binary, dbtype, specific and the special
// numbers NaN, Infinity and -Infinity) and the bindings of the Python modules
// "datetime" and "array".
#pragma once

#include "python/PythonTypes.h"

namespace ax {

// binary: an immutable holder of bytes. Record: header, the view of the held
// bytes (nullptr when empty), the implementing object.
class TPythonBinary : public TPythonObject {
  AX_CLASS(TPythonBinary, TPythonObject)
};

class TPythonBinaryType : public TPythonObjectType {
  AX_CLASS(TPythonBinaryType, TPythonObjectType)
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override;
  bool Ready(PyObject* Arg) override;

 private:
  PyBufferProcs FBufferProcs{};
};

// The bytes a binary object holds (borrowed), or nullptr when it is empty.
PyObject* BinaryBytes(PyObject* Binary) noexcept;

// dbtype: a type family. Record: header, the attribute name, the dict from
// code to lower-cased type name.
struct TPyDbTypesRecord {
  PyObject_HEAD
  const char* Name;
  PyObject* Values;
};

class TPythonDbTypesType : public TPythonSequenceType {
  AX_CLASS(TPythonDbTypesType, TPythonSequenceType)
 public:
  using TPythonSequenceType::TPythonSequenceType;
  bool Ready(PyObject* Arg) override;
  // A dbtype record has no implementing object: the record alone.
  PyObject* CreateInstance(PyTypeObject* Type) override { return AllocInstance(Type); }
};

// specific: a base type for value types defined on top of the module.
class TPythonCustomSpecificType : public TPythonObjectType {
  AX_CLASS(TPythonCustomSpecificType, TPythonObjectType)
 public:
  using TPythonObjectType::TPythonObjectType;
  virtual Py_ssize_t GetBasicSize() const { return Py_ssize_t(sizeof(PyTypeObject)); }
  virtual const char* GetTypeName() const { return "specific"; }
  bool Ready(PyObject* Arg) override;

 protected:
  virtual void FillSpecificType(const char* Doc);

 private:
  std::string FFullName;
};

class TPythonSpecificType : public TPythonCustomSpecificType {
  AX_CLASS(TPythonSpecificType, TPythonCustomSpecificType)
 public:
  using TPythonCustomSpecificType::TPythonCustomSpecificType;

 protected:
  void FillSpecificType(const char* Doc) override;
};

// The types of NaN, Infinity and -Infinity.
class TPythonSpecialNumberType : public TPythonObjectType {
  AX_CLASS(TPythonSpecialNumberType, TPythonObjectType)
 public:
  using TPythonObjectType::TPythonObjectType;
  virtual TPythonType GetKind() const = 0;
  bool Ready(PyObject* Arg) override;

 private:
  PyNumberMethods FNumberMethods{};
};

class TPythonNaNType : public TPythonSpecialNumberType {
  AX_CLASS(TPythonNaNType, TPythonSpecialNumberType)
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetKind() const override { return ptNaN; }
};

class TPythonInfinityType : public TPythonSpecialNumberType {
  AX_CLASS(TPythonInfinityType, TPythonSpecialNumberType)
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetKind() const override { return ptInfinity; }
};

class TPythonNegInfinityType : public TPythonSpecialNumberType {
  AX_CLASS(TPythonNegInfinityType, TPythonSpecialNumberType)
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetKind() const override { return ptNegInfinity; }
};

// The classes of the Python module "datetime" (counted references). When the
// import fails the fields stay empty and Python's error stays pending.
class TPythonDateTime_CAPI : public TObject {
  AX_CLASS(TPythonDateTime_CAPI, TObject)
 public:
  TPythonDateTime_CAPI();
  ~TPythonDateTime_CAPI() override;
  TPythonDateTime_CAPI(const TPythonDateTime_CAPI&) = delete;
  TPythonDateTime_CAPI& operator=(const TPythonDateTime_CAPI&) = delete;

  PyObject* DateType = nullptr;
  PyObject* DateTimeType = nullptr;
  PyObject* TimeType = nullptr;
  PyObject* DeltaType = nullptr;
  PyObject* TZInfoType = nullptr;
  PyObject* TimeZoneType = nullptr;
};

class TPythonArray_CAPI : public TObject {
  AX_CLASS(TPythonArray_CAPI, TObject)
 public:
  TPythonArray_CAPI();
  ~TPythonArray_CAPI() override;
  TPythonArray_CAPI(const TPythonArray_CAPI&) = delete;
  TPythonArray_CAPI& operator=(const TPythonArray_CAPI&) = delete;

  PyObject* ArrayType = nullptr;
};

}  // namespace ax
