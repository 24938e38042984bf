// X.500 distinguished names and the GeneralName values of certificate
// extensions: decoded from and encoded to DER, compared, searched by
// attribute and shown as text (never parsed from text).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "security/asn1/ScASN1Objects.h"

namespace ax {

class TScRelativeDistinguishedName : public TScPersistent {
  AX_CLASS(TScRelativeDistinguishedName, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  void Add(std::unique_ptr<TScASN1Attribute> Attribute);
  void AddAttribute(const std::string& OId, const std::string& Value, TScASN1DataType DataType);
  void Clear() { Attributes_.Clear(); }
  void Delete(int32_t Index) { Attributes_.Delete(Index); }
  // Deletes the attribute IndexOf finds; nothing when none.
  void Remove(const std::string& Name);
  int32_t GetCount() const { return Attributes_.Count(); }
  TScASN1Attribute* GetAttribute(int32_t Index) const { return Attributes_.GetAttribute(Index); }
  // The first attribute whose dotted OID or friendly name is Name (without
  // regard to ASCII case); -1 when none.
  int32_t IndexOf(const std::string& Name) const;
  std::string GetAttrName(int32_t Index) const;
  std::string GetAttrValue(int32_t Index) const;
  // seDistinguishedNameNotFound when no attribute is Name.
  std::string GetValueByName(const std::string& Name) const;
  // The same attributes in any order: OID, data type and value octets.
  bool IsEqual(const TScRelativeDistinguishedName* Other) const;
  // Reads a SET OF "Attr" element; null leaves the RDN empty.
  void Decode(TScLexemInfo* Lexem);
  void Encode(TBytes& Data) const;
  // "name=value" per attribute, joined by ", ".
  std::string GetAsString() const;

 private:
  TScASN1Attributes Attributes_;
};

class TScDistinguishedName : public TScPersistent {
  AX_CLASS(TScDistinguishedName, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  void Add(std::unique_ptr<TScRelativeDistinguishedName> RDN);
  // A new RDN holding that one attribute.
  void AddAttribute(const std::string& OId, const std::string& Value, TScASN1DataType DataType);
  void Clear() { RDNs_.clear(); }
  void Delete(int32_t Index);
  TScRelativeDistinguishedName* GetRDN(int32_t Index) const;
  int32_t GetRDNCount() const { return int32_t(RDNs_.size()); }
  // Attributes over all RDNs.
  int32_t GetCount() const;
  // Flat index over all attributes in order; -1 when none.
  int32_t IndexOf(const std::string& Name) const;
  // "List index out of bounds (%d)" past the end.
  std::string GetName(int32_t Index) const;
  std::string GetValue(int32_t Index) const;
  std::string GetValueByName(const std::string& Name) const;
  // The same RDNs in the same order.
  bool IsEqual(const TScDistinguishedName* Other) const;
  // Bytes that two names IsEqual share and names that differ do not: each
  // value by its prepared text (string types) or type and octets, the
  // attributes of an RDN in a fixed order. A key to look names up by.
  TBytes GetComparisonKey() const;
  // Reads a Name element; null leaves the name empty.
  void Decode(TScLexemInfo* Lexem);
  // Data that are no Name leave the name unchanged.
  void DecodeBuffer(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // A name without RDNs is the empty SEQUENCE 30 00.
  void Encode(TBytes& Data) const;
  // The RDN texts joined by "; ".
  std::string GetAsString() const;

 private:
  void Locate(int32_t Index, const TScRelativeDistinguishedName*& RDN, int32_t& Inner) const;
  std::vector<std::unique_ptr<TScRelativeDistinguishedName>> RDNs_;
};

// How many comparison keys of names (GetComparisonKey) have been worked
// out since the process started: what looking names up costs when many
// names are keyed again and again.
int64_t NameComparisonKeysMade();

class TScDistinguishedNameList : public TScPersistentObjectList {
  AX_CLASS(TScDistinguishedNameList, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScDistinguishedName::StaticClass(); }
  TScDistinguishedName* GetName(int32_t Index) const {
    return static_cast<TScDistinguishedName*>(GetItem(Index));
  }
  void SetName(int32_t Index, std::unique_ptr<TScDistinguishedName> Value);
};

class TScGeneralName : public TScPersistent {
  AX_CLASS(TScGeneralName, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;

  // Reads the selected alternative of a GeneralName CHOICE.
  void Decode(TScLexemInfo* Lexem);
  std::string GetAsString() const;
  // Directory names by their names; other kinds by their texts (the kinds
  // are not compared).
  bool IsEqual(const TScGeneralName* Other) const;
  bool IsEqualDirectoryName(const TScDistinguishedName* Name) const;
  // The octets of an iPAddress name (its text shows them as hexadecimal
  // pairs): an address, or an address and its mask in a name constraint.
  TBytes GetIPAddressOctets() const;
  void SetDirectoryName(const TScDistinguishedName& Name) { DirectoryName_.Assign(&Name); }

  std::string Name;
  std::string Value;
  const TScDistinguishedName& GetDirectoryName() const { return DirectoryName_; }

 private:
  TScDistinguishedName DirectoryName_;
};

class TScGeneralNames : public TScPersistentObjectList {
  AX_CLASS(TScGeneralNames, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScGeneralName::StaticClass(); }
  TScGeneralName* GetGeneralName(int32_t Index) const {
    return static_cast<TScGeneralName*>(GetItem(Index));
  }
  void SetGeneralName(int32_t Index, std::unique_ptr<TScGeneralName> Value);
  // Appends one name per item of a GeneralNames element (the list is not
  // cleared first); nothing for a null element.
  void Decode(TScLexemInfo* Lexem);
  TScGeneralName* FindByName(const std::string& Kind) const;
  bool IsEqual(const TScGeneralNames* Other) const;
  bool ContainsDirectoryName(const TScDistinguishedName* Name) const;
  std::string GetAsString() const;
};

}  // namespace ax
