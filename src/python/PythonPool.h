// Connection pooling on the Python side: the module's connection_pool object
// (pooling on or off, the settings of every pool by pool id), the pool
// objects that indexing it gives, and the pool manager of the connections.
#pragma once

#include <memory>
#include <vector>

#include "provider/CRConnectionPool.h"
#include "python/PythonTypes.h"

namespace ax {

constexpr bool DefaultPoolingEnabled = false;
constexpr bool DefaultDisablePooling = false;
constexpr int32_t DefaultPoolId = 0;
constexpr int32_t DefaultMinPoolSize = 0;
constexpr int32_t DefaultMaxPoolSize = 100;
constexpr int32_t DefaultPoolLifetime = 0;
constexpr bool DefaultPoolValidate = false;

// The settings of one pool.
class TPythonConnectionPool : public TObject {
  AX_CLASS(TPythonConnectionPool, TObject)
 public:
  explicit TPythonConnectionPool(int32_t Id) : PoolId(Id) {}
  // A negative size or lifetime is refused, and so is a minimum above the
  // maximum: such a pool could never be kept at its minimum.
  void SetMinSize(int32_t Value);
  void SetMaxSize(int32_t Value);
  void SetLifetime(int32_t Value);
  void SetValidate(bool Value) { Validate = Value; }

  int32_t PoolId = DefaultPoolId;
  int32_t MinSize = DefaultMinPoolSize;
  int32_t MaxSize = DefaultMaxPoolSize;
  int32_t Lifetime = DefaultPoolLifetime;
  bool Validate = DefaultPoolValidate;
};

class TPythonConnectionPools : public TObject {
  AX_CLASS(TPythonConnectionPools, TObject)
 public:
  TPythonConnectionPool* FindPool(int32_t Id) const;
  // The settings of Id, made with the defaults when missing.
  TPythonConnectionPool* GetPool(int32_t Id);
  TPythonConnectionPool* AddPool(int32_t Id, int32_t MinSize, int32_t MaxSize, int32_t Lifetime,
                                 bool Validate);

 private:
  std::vector<std::unique_ptr<TPythonConnectionPool>> FItems;
};

class TPythonConnectionPooling : public TPythonObject {
  AX_CLASS(TPythonConnectionPooling, TPythonObject)
 public:
  TPythonConnectionPooling();
  TPythonConnectionPool* GetPool(int32_t Id) { return Pools.GetPool(Id); }

  bool Enabled = DefaultPoolingEnabled;
  TPythonConnectionPools Pools;
};

class TPythonConnectionPoolManager : public TCROverflowConnectionPoolManager {
  AX_CLASS(TPythonConnectionPoolManager, TCROverflowConnectionPoolManager)
 public:
  static int32_t GetPoolManagerIndex();
  static void SetPoolManagerIndex(int32_t Value);
};

class TPythonConnectionPoolType : public TPythonSequenceType {
  AX_CLASS(TPythonConnectionPoolType, TPythonSequenceType)
 public:
  using TPythonSequenceType::TPythonSequenceType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override { return nullptr; }
  bool Ready(PyObject* Arg) override;

 protected:
  virtual void SetupType();
};

class TPythonConnectionPoolingType : public TPythonConnectionPoolType {
  AX_CLASS(TPythonConnectionPoolingType, TPythonConnectionPoolType)
 public:
  using TPythonConnectionPoolType::TPythonConnectionPoolType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override;
  PyObject* CreateInstance(PyTypeObject* Type) override;

 protected:
  void SetupType() override;
};

// The implementing object of a connection_pool object (nullptr for none).
TPythonConnectionPooling* PoolingOf(PyObject* Obj) noexcept;

}  // namespace ax
