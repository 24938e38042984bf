// Field descriptors of the record store, their list, and the structured
// value types (object types, attributes, attribute chains, database objects)
// through which child fields are read and written.
//
// Part of the MemData unit: include "memdata/MemData.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/CRTypes.h"
#include "rtl/Object.h"

namespace ax {

class TData;
class TFieldConstraint;
class TSharedObject;

// The class-level type questions of a record-set class. TData has one such
// table; a provider's record-set class that widens the questions supplies
// its own, and the descriptors it creates cache its answers.
struct TDataTypeRules {
  const TClass* Class;
  bool (*TypeIsBlob)(uint16_t);
  bool (*TypeIsObject)(uint16_t);
  bool (*TypeHoldsSharedObject)(uint16_t);
  bool (*TypeNeedsRefCounting)(uint16_t);
  bool (*TypeHasLengthWord)(uint16_t);
};
// "The TData class that created the descriptor".
using TDataClass = const TDataTypeRules*;

enum TFieldDescKind : uint8_t { fdkData, fdkCached, fdkCalculated, fdkInternalCalc };

class TObjectType;

// One field of a record set: names, data type, length and scale, the place
// in the record buffer, the kind, provider flags and the cached type flags.
class TFieldDesc : public TObject {
  AX_CLASS(TFieldDesc, TObject)
 public:
  // Stores the record-set class; Updatable True, ActualFieldNo -1.
  explicit TFieldDesc(TDataClass ARecordSetClass);
  ~TFieldDesc() override;
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;

  virtual int32_t GetMapLength() const { return Length; }
  virtual uint16_t GetMapDataType() const { return DataType; }
  // Stores the code and caches the five type flags from the record-set class.
  virtual void SetDataType(uint16_t Value);
  virtual void SetSubDataType(uint16_t Value) { SubDataType = Value; }
  // Copies names, types, length, scale, size, offsets, Required, the field
  // number and the cached type flags.
  virtual void Assign(const TFieldDesc& Source);

  void SetObjectType(TObjectType* Value);
  void SetParentField(TFieldDesc* Parent) noexcept {
    ParentField = Parent;
    HasParent = Parent != nullptr;
  }

  TDataClass RecordSetClass = nullptr;
  uint16_t DataType = 0;
  uint16_t SubDataType = 0;
  TObjectType* ObjectType = nullptr;  // counted reference
  TFieldDesc* ParentField = nullptr;
  bool Updatable = true;
  TFieldConstraint* FieldConstraint = nullptr;
  std::string Name;
  std::string ActualName;
  uint16_t Length = 0;
  int16_t Scale = 0;
  uint16_t FieldNo = 0;
  int32_t ActualFieldNo = -1;
  int32_t Size = 0;
  int32_t Offset = 0;
  int32_t DataOffset = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool IsKey = false;
  bool Fixed = false;
  bool Hidden = false;
  bool DuplicateName = false;
  TFieldDescKind FieldDescKind = fdkData;
  bool IsAutoIncrement = false;
  bool IsBlob = false;
  bool IsObject = false;
  bool IsSharedObject = false;
  bool IsComplex = false;
  bool HasValueLen = false;
  bool HasParent = false;
};

// The class of the descriptors a record set creates.
using TFieldDescClass = TClassRef<TFieldDesc, TDataClass>;

// The ordered, owning list of a record set's descriptors.
class TFieldDescs : public TCRObjectList {
  AX_CLASS(TFieldDescs, TCRObjectList)
 public:
  // Top-level fields by name first, then child fields by name or any field
  // by its actual name; names compare without regard to case.
  TFieldDesc* FindField(const std::string& Name) const;
  // FindField, raising "Field %s not found".
  TFieldDesc* FieldByName(const std::string& Name) const;
  TFieldDesc* FindFieldByNumber(int32_t Number) const;
  TFieldDesc* GetItems(int32_t Index) const { return static_cast<TFieldDesc*>(Get(Index)); }
  TFieldDesc* operator[](int32_t Index) const { return GetItems(Index); }
};

// The ordering of descriptors by name used to find duplicate names: marks
// both descriptors of an equal pair and orders them by field number.
int CompareFieldDescs(void* A, void* B);

// ---------------------------------------------------------------------------
// Structured value types

class TAttribute;

// A link of a path through nested attributes. The links own each other:
// freeing any link frees the whole chain.
class TAttributeChain : public TObject {
  AX_CLASS(TAttributeChain, TObject)
 public:
  TAttributeChain(TAttribute* AAttribute, TAttributeChain* APrev, int32_t AIndex);
  ~TAttributeChain() override;
  TAttributeChain(const TAttributeChain&) = delete;
  TAttributeChain& operator=(const TAttributeChain&) = delete;

  TAttributeChain* First() noexcept;
  TAttributeChain* Last() noexcept;
  // "A[2].C" for the links A, element 2, C.
  std::string AsString() const;

  TAttribute* Attribute = nullptr;
  int32_t Index = -1;
  TAttributeChain* Prev = nullptr;
  TAttributeChain* Next = nullptr;
};

// Longest attribute path FindAttributeChain resolves, in steps.
constexpr int32_t MaxAttributePathDepth = 256;

// The description of an object, array or table value: its data type code,
// the element count of an array, and its attributes.
class TObjectType : public TSharedObject {
  AX_CLASS(TObjectType, TSharedObject)
 public:
  TObjectType() = default;
  ~TObjectType() override;

  void ClearAttributes() { Attributes.Clear(); }
  int32_t AttributeCount() const { return Attributes.Count(); }
  TAttribute* GetAttributes(int32_t Index) const;
  // The chain of attributes Path names (its last link, which holds the
  // whole chain), or nullptr when the path does not resolve.
  std::unique_ptr<TAttributeChain> FindAttributeChain(const std::string& Path) const;
  virtual TAttribute* FindAttribute(const std::string& Path) const;
  // FindAttribute, raising "Attribute %s not found".
  TAttribute* AttributeByName(const std::string& Path) const;
  // FindAttributeChain, raising "Attribute %s not found"; the first link
  // (which holds the whole chain).
  std::unique_ptr<TAttributeChain> AttributeChainByName(const std::string& Path) const;

  uint16_t DataType = 0;
  int32_t Size = 0;
  TCRObjectList Attributes;  // of TAttribute
};

class TAttribute : public TObject {
  AX_CLASS(TAttribute, TObject)
 public:
  TAttribute() = default;
  ~TAttribute() override;
  TAttribute(const TAttribute&) = delete;
  TAttribute& operator=(const TAttribute&) = delete;

  void SetObjectType(TObjectType* Value);
  virtual void GetName(std::string& AName) const { AName = Name; }
  std::string GetName() const { return Name; }

  std::string Name;
  uint16_t DataType = 0;
  uint16_t Length = 0;
  int32_t Size = 0;
  TObjectType* ObjectType = nullptr;  // counted reference
  bool Fixed = false;
};

// A structured value. The base class holds no values.
class TDBObject : public TSharedObject {
  AX_CLASS(TDBObject, TSharedObject)
 public:
  TDBObject() = default;
  ~TDBObject() override;

  virtual void SetObjectType(TObjectType* Value);
  TObjectType* GetObjectType() const noexcept { return ObjectType; }
  // Value points at the attribute's value; InPlace tells that it points into
  // storage the caller must not free (otherwise the caller frees it with
  // Marshal::FreeMemory). The base class reports a null value.
  virtual void GetAttributeValue(const std::string& Name, void*& Value, uint16_t& Len,
                                 bool& IsBlank, bool& NativeBuffer);
  virtual void SetAttributeValue(const std::string& Name, const void* Value, uint16_t Len);
  virtual bool GetAttributeIsNull(const std::string& Name);

  TObjectType* ObjectType = nullptr;  // counted reference
};

// ---------------------------------------------------------------------------
// Hooks of the unit; nothing in the system assigns them.

using TBeforeValidateHook = void (*)(TObject* Pool, TObject* Connection);
using TAfterValidateHook = void (*)();
using TTextHook = std::string (*)();
extern TBeforeValidateHook BeforeValidateHook;
extern TAfterValidateHook AfterValidateHook;
extern TTextHook TextHook;
void RunBeforeValidateHook(TObject* Pool, TObject* Connection);
void RunAfterValidateHook();
void RunTextHook(std::string& Text);

}  // namespace ax
