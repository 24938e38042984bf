// Value classes of the X.509 and CMS object model: object identifiers with
// friendly names, algorithm identifiers, the RSASSA-PSS and RSAES-OAEP
// parameters, and typed attribute values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Object.h"
#include "security/asn1/ScASN1.h"
#include "security/base/ScCollections.h"
#include "security/base/ScUtils.h"

namespace ax {

// Scoped: the cipher padding of the crypto layer has a pmNone of its own.
enum class TScPaddingMode : uint8_t { pmPKCS1, pmPKCS2, pmOAEP, pmPSS, pmNone };

class TScOId : public TScPersistent {
  AX_CLASS(TScOId, TScPersistent)
 public:
  TScOId() = default;
  explicit TScOId(const std::string& Value) { SetValue(Value); }
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  const std::string& GetValue() const { return Value_; }
  // Refused on a read-only object; a new value takes its friendly name.
  void SetValue(const std::string& Value);
  // The friendly name, or the dotted value when there is none.
  std::string GetName() const { return FriendlyName_.empty() ? Value_ : FriendlyName_; }
  // Sets the name, and the value when the name is known.
  void SetName(const std::string& Name);
  bool GetReadOnly() const { return ReadOnly_; }
  void SetReadOnly(bool Value) { ReadOnly_ = Value; }

  TMethod<void(TObject*)> OnChanging;
  TMethod<void(TObject*)> OnChanged;

 private:
  void CheckWritable() const;
  std::string Value_;
  std::string FriendlyName_;
  bool ReadOnly_ = false;
};

class TScOIds : public TScPersistentObjectList {
  AX_CLASS(TScOIds, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScOId::StaticClass(); }
  TScOId* GetOId(int32_t Index) const { return static_cast<TScOId*>(GetItem(Index)); }
};

class TScASN1AlgorithmIdentifier : public TScPersistent {
  AX_CLASS(TScASN1AlgorithmIdentifier, TScPersistent)
 public:
  TScASN1AlgorithmIdentifier() = default;
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  void Clear();
  // rsaEncryption with NULL parameters.
  void SetRSAEncryption();
  // The complete DER of the parameters; empty when absent.
  void SetParameters(const TBytes& Data);
  void SetAlgorithm(const TScOId& OId);
  // Reads an element shaped like AlgorithmIdentifier.
  void Decode(TScLexemInfo* Lexem);
  void SetReadOnly(bool Value);
  bool GetReadOnly() const { return ReadOnly_; }

  const TScOId& GetAlgorithm() const { return Algorithm_; }
  const TBytes& GetParameters() const { return Parameters_; }

 protected:
  // After every change of algorithm or parameters.
  virtual void Changed() {}
  void CheckWritable() const;

  TScOId Algorithm_;
  TBytes Parameters_;
  bool ReadOnly_ = false;
};

class TScASN1AlgorithmIdentifiers : public TScPersistentObjectList {
  AX_CLASS(TScASN1AlgorithmIdentifiers, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScASN1AlgorithmIdentifier::StaticClass(); }
  TScASN1AlgorithmIdentifier* GetAlgorithmIdentifier(int32_t Index) const {
    return static_cast<TScASN1AlgorithmIdentifier*>(GetItem(Index));
  }
};

class TScPSSParams : public TObject {
  AX_CLASS(TScPSSParams, TObject)
 public:
  void Assign(const TScPSSParams* Source);
  // Empty Data raises seInvalidInputArgs; data of another shape
  // seWrongDataFormat; a mask function other than MGF1 seUnknownMGFId.
  void Decode(const TBytes& Data);
  // Fields at their defaults are left out; all of them give 30 00.
  void Encode(TBytes& Data) const;
  void SetDefaults();

  TScHashAlgorithm HashAlgorithm = haSHA1;
  std::string MaskGenAlgorithm = "1.2.840.113549.1.1.8";
  TScHashAlgorithm MaskGenHashAlgorithm = haSHA1;
  int32_t SaltLength = 20;
  int32_t TrailerField = 0;  // the standard trailer
};

class TScOAEPParams : public TObject {
  AX_CLASS(TScOAEPParams, TObject)
 public:
  void Assign(const TScOAEPParams* Source);
  void Decode(const TBytes& Data);
  void Encode(TBytes& Data) const;
  TScHashAlgorithm GetHashAlgorithm() const { return HashAlgorithm_; }
  // A change empties the label digest.
  void SetHashAlgorithm(TScHashAlgorithm Value);
  // The digest of the empty label under HashAlgorithm.
  const TBytes& GetLabelHash();

  std::string MaskGenAlgorithm = "1.2.840.113549.1.1.8";
  TScHashAlgorithm MaskGenHashAlgorithm = haSHA1;

 private:
  TScHashAlgorithm HashAlgorithm_ = haSHA1;
  TBytes LabelHash_;
};

class TScSignatureAlgorithmIdentifier : public TScASN1AlgorithmIdentifier {
  AX_CLASS(TScSignatureAlgorithmIdentifier, TScASN1AlgorithmIdentifier)
 public:
  TScHashAlgorithm GetHashAlgorithm() const { return HashAlgorithm_; }
  TScPaddingMode GetPadding() const { return Padding_; }
  const TScPSSParams& GetPSSParams() const { return PSSParams_; }

 protected:
  // Digest and padding from the OID; PSS parameters from the parameters.
  void Changed() override;

 private:
  TScHashAlgorithm HashAlgorithm_ = haNone;
  TScPaddingMode Padding_ = TScPaddingMode::pmNone;
  TScPSSParams PSSParams_;
};

class TScASN1Attribute : public TScPersistent {
  AX_CLASS(TScASN1Attribute, TScPersistent)
 public:
  TScASN1Attribute() = default;
  TScASN1Attribute(const std::string& OId, const TBytes& Value, TScASN1DataType DataType);
  // Value := the content octets of Text under DataType.
  TScASN1Attribute(const std::string& OId, const std::string& Text, TScASN1DataType DataType);
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  void GetAsString(std::string& Text) const;
  // Equal data types and value octets; the OIDs are not compared.
  bool IsEqual(const TScASN1Attribute* Other) const;
  // The OID TLV followed by the value TLV.
  void Encode(TBytes& Data) const;
  void SetOId(const TScOId& OId) { OId_.Assign(&OId); }

  const TScOId& GetOId() const { return OId_; }
  TScASN1DataType GetDataType() const { return DataType_; }
  const TBytes& GetValue() const { return Value_; }

 private:
  TScOId OId_;
  TScASN1DataType DataType_ = dtAny;
  TBytes Value_;
};

class TScASN1Attributes : public TScPersistentObjectList {
  AX_CLASS(TScASN1Attributes, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScASN1Attribute::StaticClass(); }
  TScASN1Attribute* GetAttribute(int32_t Index) const {
    return static_cast<TScASN1Attribute*>(GetItem(Index));
  }
  void SetAttribute(int32_t Index, std::unique_ptr<TScASN1Attribute> Value);
};

class TScPKCS7Attribute : public TScPersistent {
  AX_CLASS(TScPKCS7Attribute, TScPersistent)
 public:
  TScPKCS7Attribute() = default;
  explicit TScPKCS7Attribute(const std::string& Type) : Type_(Type) {}
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  void AddValue(std::unique_ptr<TScASN1Attribute> Value);
  void AddValue(const TBytes& Data, TScASN1DataType DataType);
  void AddValue(const std::string& Text, TScASN1DataType DataType);
  void ClearValues() { Values_.Clear(); }
  void DeleteValue(int32_t Index) { Values_.Delete(Index); }
  int32_t GetValueCount() const { return Values_.Count(); }
  TScASN1Attribute* GetValue(int32_t Index) const { return Values_.GetAttribute(Index); }
  void SetValue(int32_t Index, std::unique_ptr<TScASN1Attribute> Value);
  // Reads an element shaped like an Attribute (type and SET OF values).
  void Decode(TScLexemInfo* Lexem);
  void Encode(TBytes& Data) const;

  const TScOId& GetType() const { return Type_; }
  void SetType(const TScOId& Type) { Type_.Assign(&Type); }

 private:
  TScOId Type_;
  TScASN1Attributes Values_;
};

class TScPKCS7Attributes : public TScPersistentObjectList {
  AX_CLASS(TScPKCS7Attributes, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScPKCS7Attribute::StaticClass(); }
  TScPKCS7Attribute* GetAttribute(int32_t Index) const {
    return static_cast<TScPKCS7Attribute*>(GetItem(Index));
  }
  void SetAttribute(int32_t Index, std::unique_ptr<TScPKCS7Attribute> Value);
  virtual TScASN1Description GetASN1Description() const { return asn1_ATTRIBUTES_DESC; }
  // Reads a SET OF attributes.
  void Decode(TScLexemInfo* Lexem);
  // The attributes in list order.
  void Encode(TBytes& Data) const;
};

}  // namespace ax
