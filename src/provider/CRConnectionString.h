// Connection strings: a text of name=value pairs separated by ";". A builder
// declares its keys, each with a property code, and moves values between the
// text and a target object only through the target's property getter and
// setter. Layers chain builders: a builder takes another as its extension.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/CRParser.h"
#include "core/CRTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/Variant.h"

namespace ax {

// Keys of higher priority are applied and written first.
enum TConnectionStringParamPriotity : uint8_t { ppLowest, ppLow, ppNormal, ppHigh, ppHighest };

// Value type of an enumeration key; the other keys use varInteger,
// varBoolean and varString.
constexpr uint16_t varEnum = 511;

// The value names of an enumeration; a name's ordinal is its index.
struct TEnumTypeInfo {
  std::vector<std::string> Names;
};

class EConnectionStringError : public Exception {
  AX_CLASS(EConnectionStringError, Exception)
 public:
  using Exception::Exception;
};

using TGetConnectionStringParamMethod = TMethod<Variant(int32_t PropCode)>;
using TSetConnectionStringParamMethod = TMethod<void(int32_t PropCode, const Variant& PropValue)>;
using TCheckConnectionStringParamDefValueMethod =
    TMethod<void(int32_t PropCode, Variant& DefValue)>;
using TDecryptEncryptMethod = TMethod<std::string(int32_t Code, const std::string& Value)>;

// One declared key.
class TConnectionStringParam : public TObject {
  AX_CLASS(TConnectionStringParam, TObject)
 public:
  TConnectionStringParam(TConnectionStringParamPriotity APriority, const std::string& AName,
                         const std::vector<std::string>& AAliases, int32_t APropCode,
                         uint16_t AValueType, const Variant& ADefaultValue,
                         const Variant& ADefaultEquivalents,
                         const TEnumTypeInfo* AEnumTypeInfo = nullptr,
                         const std::string& AEnumPrefix = std::string());

  // True when UpperText is the name or an alias in ASCII upper case.
  bool HasName(const std::string& UpperText) const;
  Variant TextToValue(const std::string& Text) const;
  std::string ValueToText(const Variant& Value) const;
  // The ordinal of a value name (ASCII case-insensitive), or -1.
  static int32_t EnumFromText(const TEnumTypeInfo* TypeInfo, const std::string& Text);
  static std::string EnumToText(const TEnumTypeInfo* TypeInfo, int32_t Ordinal);

  TConnectionStringParamPriotity Priority;
  std::string Name;
  std::string UpperName;
  std::vector<std::string> Aliases;
  std::vector<std::string> UpperAliases;
  int32_t PropCode;
  uint16_t ValueType;
  Variant DefaultValue;
  Variant DefaultEquivalents;
  const TEnumTypeInfo* EnumTypeInfo = nullptr;
  std::string EnumPrefix;
};

// The lexer that splits a connection string: no keywords, and only the
// double quote quotes.
class TConnectionStringParser : public TParser {
  AX_CLASS(TConnectionStringParser, TParser)
 public:
  using TParser::TParser;

 protected:
  void InitParser() override;
  bool IsStringQuote(char C) override;
};

class TConnectionStringBuilder;
using TConnectionStringBuilderClass =
    TClassRef<TConnectionStringBuilder, TGetConnectionStringParamMethod,
              TSetConnectionStringParamMethod>;

class TConnectionStringBuilder : public TObject {
  AX_CLASS(TConnectionStringBuilder, TObject)
 public:
  // Both callbacks are required. Create with ax::New (the keys are declared
  // in AfterConstruction).
  TConnectionStringBuilder(TGetConnectionStringParamMethod GetProp,
                           TSetConnectionStringParamMethod SetProp);
  TConnectionStringBuilder(TGetConnectionStringParamMethod GetProp,
                           TSetConnectionStringParamMethod SetProp,
                           TCheckConnectionStringParamDefValueMethod CheckDefValue);
  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;
  ~TConnectionStringBuilder() override;
  void AfterConstruction() override;

  // Declared keys.
  void AddParam(TConnectionStringParamPriotity Priority, const std::string& Name,
                const std::vector<std::string>& Aliases, int32_t PropCode, uint16_t ValueType,
                const Variant& DefaultValue, const TEnumTypeInfo* EnumTypeInfo = nullptr,
                const std::string& EnumPrefix = std::string());
  void AddParamWithValues(TConnectionStringParamPriotity Priority, const std::string& Name,
                          const std::vector<std::string>& Aliases, int32_t PropCode,
                          uint16_t ValueType, const Variant& DefaultValue,
                          const std::vector<Variant>& DefaultEquivalents,
                          const TEnumTypeInfo* EnumTypeInfo = nullptr,
                          const std::string& EnumPrefix = std::string());
  void RemoveParam(int32_t PropCode);
  int32_t IndexOfProp(int32_t PropCode) const;
  int32_t IndexOfName(const std::string& Name) const;
  int32_t IndexOfNameAndPriority(TConnectionStringParamPriotity Priority,
                                 const std::string& Name) const;
  TConnectionStringParam* FindParamByProp(int32_t PropCode) const;
  TConnectionStringParam* FindParamByName(const std::string& Name) const;
  TConnectionStringParam* GetParam(int32_t Index) const;
  int32_t GetParamCount() const { return Params.Count(); }
  // This builder's keys followed by those of its whole extension chain.
  std::vector<TConnectionStringParam*> GetAllParams() const;

  // Parsing, applying and composing.
  std::unique_ptr<TStrValueStringList> ParseConnectionString(const std::string& Text,
                                                             bool AllowDuplicates);
  void ApplyParams(TStrValueStringList& Pairs);
  void AppendParamsByPriority(std::string& Text, bool WithValue);
  void AppendItem(std::string& Text, const std::string& Name, const std::string& Value,
                  bool WithValue);
  static void AppendSeparated(std::string& Text, const std::string& Item);
  std::string GetConnectionString();
  // Applies Text; on any failure the previous composed text is applied again
  // and the first error is raised.
  void SetConnectionString(const std::string& Text);
  std::string GetParamNames();
  virtual void InitDefaultValues();
  void SetParamText(TConnectionStringParam* Key, const std::string& Text);
  void ProcessUnknownParams(TStrValueStringList& Pairs);

  // The extension chain.
  virtual void SetExtBuilderClass(const TConnectionStringBuilderClass& Class);
  void SetExtBuilderClassIfChanged(const TConnectionStringBuilderClass& Class);
  void FreeExtBuilder();
  TConnectionStringBuilder* ExtBuilder() const noexcept { return ExtBuilder_.get(); }
  const TConnectionStringBuilderClass& ExtBuilderClass() const noexcept { return ExtBuilderClass_; }
  void SetOnDecrypt(TDecryptEncryptMethod Method);
  void SetOnEncrypt(TDecryptEncryptMethod Method);

  // Quoting.
  virtual bool IsQuoted(const std::string& Text) const;
  virtual const std::string& GetQuoteChars() const;
  bool NeedQuotes(const std::string& Text) const;
  std::string QuoteValueIfNeeded(const std::string& Text) const;
  virtual std::string UnquoteValue(const std::string& Text, bool& Quoted) const;
  static bool IsValueInList(const std::vector<std::string>& List, const std::string& Text);

  TGetConnectionStringParamMethod GetPropMethod;
  TSetConnectionStringParamMethod SetPropMethod;
  TCheckConnectionStringParamDefValueMethod OnCheckDefValue;
  TDecryptEncryptMethod OnDecrypt;
  TDecryptEncryptMethod OnEncrypt;

 protected:
  virtual void DeclareParams() = 0;
  virtual bool SkipParam(int32_t PropCode) const;
  virtual Variant GetParamValue(TConnectionStringParam* Key);
  virtual void SetParamValue(TConnectionStringParam* Key, const Variant& Value);
  virtual std::string ValueToText(TConnectionStringParam* Key, const Variant& Value);
  virtual Variant TextToValue(TConnectionStringParam* Key, const std::string& Text);
  virtual void CheckParamText(const std::string& Name, const std::string& Value, bool Quoted);
  virtual void InternalSetConnectionString(const std::string& Text);
  virtual Variant GetParamDefaultValue(TConnectionStringParam* Key);
  virtual bool IsUnknownParamAccepted(const std::string& Name, const std::string& Value);
  virtual void AppendParam(std::string& Text, TConnectionStringParam* Key, bool WithValue);
  virtual void AppendExtraParams(std::string& Text, bool WithValue);

  // The declared keys (owned), in declaration order.
  TCRObjectList Params;

 private:
  void SetConnectionStringImpl(const std::string& Text, bool Restoring);
  // The key of this builder that ApplyParams gives a pair of this name (in
  // ASCII upper case): the first of the highest priority; none when absent.
  const TConnectionStringParam* KeyForName(const std::string& UpperName) const;
  // Raises "Connection parameter can't be added twice" for a pair that names
  // a key an earlier pair named through another of its names.
  void RefuseKeysNamedTwice(const TStrValueStringList& Pairs) const;
  void AddKey(std::unique_ptr<TConnectionStringParam> Key);
  TConnectionStringBuilderClass ExtBuilderClass_;
  std::unique_ptr<TConnectionStringBuilder> ExtBuilder_;
};

// The base of the providers' builders: declares no key and leaves out
// property code -8.
class TCRConnectionStringBuilder : public TConnectionStringBuilder {
  AX_CLASS(TCRConnectionStringBuilder, TConnectionStringBuilder)
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;

 protected:
  void DeclareParams() override {}
  bool SkipParam(int32_t PropCode) const override { return PropCode == -8; }
};

// Unit initialisation: the parser's shared empty keyword list.
void InitConnectionString();
void DoneConnectionString();

}  // namespace ax
