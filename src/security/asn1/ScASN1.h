// ASN.1: data types and their universal tags, the value codecs of BER/DER
// content octets (TScASN1Reader, TScASN1Writer) and the header helpers of the
// codec (tags and lengths).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRTypes.h"
#include "rtl/Types.h"
#include "security/base/ScUtils.h"

namespace ax {

class TStream;

enum TScASN1DataType : uint8_t {
  dtAny,            // the type is taken from the data
  dtImplicitArray,  // a repetition without a header of its own
  dtChoice,         // a CHOICE of elements
  dtSimpleChoice,   // a CHOICE of bare primitive types
  dtBoolean,
  dtInteger,
  dtBit,
  dtOctetString,
  dtNull,
  dtObjectIdentifier,
  dtEnumerated,
  dtUTF8String,
  dtNumericString,
  dtPrintableString,
  dtTeletexString,
  dtVideotexString,
  dtIA5String,
  dtGraphicString,
  dtVisibleString,
  dtGeneralString,
  dtUniversalString,
  dtBMPString,
  dtUTCTime,
  dtGeneralizedTime,
  dtSequence,
  dtSet,
};
constexpr int ScASN1DataTypeCount = 26;
using TScASN1DataTypes = TScSet<TScASN1DataType, ScASN1DataTypeCount>;

enum TScLexemStatus : uint8_t {
  lsIsEncodedData,  // the value octets are a complete encoding, header included
  lsIsNull,         // no value: absent on output
  lsIsImplicit,     // the context tag replaces the universal tag
  lsIsOptional,
  lsIsPreDefined,   // the caller writes the content itself after Build
};
using TScLexemStatuses = TScSet<TScLexemStatus, 5>;

// The value record of an element.
struct TScLexemData {
  TBytes Data;               // value octets set by the writer
  int64_t Offset = 0;        // first header octet in the source (after decoding)
  int64_t Size = 0;          // content length
  int32_t HeaderSize = 0;    // octets from Offset to the content
  TScASN1DataType DataType = dtAny;
  bool IsIndefinite = false;
};

struct TASN1ClassInfo {
  uint8_t Tag;          // the universal tag; 3F for the pseudo types
  const char* Keyword;  // the keyword of the template language
};
extern const TASN1ClassInfo ASN1ClassInfos[ScASN1DataTypeCount];

// Tag and length octets.
class TScASN1Header {
 public:
  // The type whose universal tag is Tag; false when there is none.
  static bool TagToDataType(uint8_t Tag, TScASN1DataType& DataType);
  // 1 tag octet plus the octets of the minimal definite length form.
  static int32_t GetHeaderSize(int64_t Length);
  // Appends the minimal definite form of Length.
  static void WriteLength(TBytes& Out, int64_t Length);
  // Reads a length at Pos of Data (not beyond End): short form, long form of
  // 1 to 8 octets, or 80 for the indefinite form (-1). More than 8 length
  // octets, a length beyond 2^63 or octets past End raise seWrongDataFormat.
  static int64_t ReadLength(const uint8_t* Data, int64_t& Pos, int64_t End);
};

// Reads the content octets of an element (Size octets at Offset + HeaderSize
// of the source stream). A type that an accessor does not serve raises
// seCannotConvert; malformed content seWrongDataFormat.
class TScASN1Reader {
 public:
  static TBytes ReadContent(TStream* Stream, const TScLexemData& D);
  static TBytes ReadAsBytes(TStream* Stream, const TScLexemData& D);
  static bool ReadAsBoolean(TStream* Stream, const TScLexemData& D);
  // Two's complement of at most 8 octets (FF reads -1).
  static int64_t ReadAsInteger(TStream* Stream, const TScLexemData& D);
  // The octets with leading 00 octets removed, one octet kept at least.
  static TBytes ReadAsBigInteger(TStream* Stream, const TScLexemData& D);
  static std::string ReadAsOID(TStream* Stream, const TScLexemData& D);
  static TDateTime ReadAsDateTime(TStream* Stream, const TScLexemData& D);
  static std::string ReadAsString(TStream* Stream, const TScLexemData& D);
  static WideString ReadAsWideString(TStream* Stream, const TScLexemData& D);

  // The same rules over content octets held in memory.
  static int64_t IntegerOf(const TBytes& Content, TScASN1DataType DataType);
  static std::string OIDOf(const TBytes& Content);
  static TDateTime DateTimeOf(const TBytes& Content, TScASN1DataType DataType);
  static std::string StringOf(const TBytes& Content, TScASN1DataType DataType);
  static WideString WideStringOf(const TBytes& Content, TScASN1DataType DataType);
};

// Fills Data of an element by its DataType.
class TScASN1Writer {
 public:
  static void WriteAsBytes(TScLexemData& D, const TBytes& Value);
  static void WriteAsBoolean(TScLexemData& D, bool Value);
  // Minimal two's complement octets.
  static void WriteAsInteger(TScLexemData& D, int64_t Value);
  // Unsigned magnitude octets, 00 in front when the first has its top bit set.
  static void WriteAsBigInteger(TScLexemData& D, const TBytes& Value);
  static void WriteAsOID(TScLexemData& D, const std::string& Value);
  // UTCTime only for the years 1950 to 2049.
  static void WriteAsDateTime(TScLexemData& D, TDateTime Value);
  static void WriteAsString(TScLexemData& D, const std::string& Value);
  static void WriteAsWideString(TScLexemData& D, const WideString& Value);
  // 0-9, A-F, a-f; any other character counts 0.
  static uint8_t HexDigitValue(char C) noexcept;

  // The content octets of a dotted object identifier.
  static TBytes OIDContent(const std::string& Value);
};

}  // namespace ax

namespace ax {

class TScLexemInfo;
class TScComplexLexemInfo;
class TScRootLexemInfo;

// The constructor of an element class, for Clone with another class.
using TScLexemClass = std::unique_ptr<TScLexemInfo> (*)();

// One element of an instantiated template.
class TScLexemInfo : public TObject {
  AX_CLASS(TScLexemInfo, TObject)
 public:
  TScLexemInfo() { Status_.Include(lsIsNull); }
  TScLexemInfo(const TScLexemInfo&) = delete;
  TScLexemInfo& operator=(const TScLexemInfo&) = delete;
  static std::unique_ptr<TScLexemInfo> Make() { return std::make_unique<TScLexemInfo>(); }

  // An item of a repeated element; seInvalidInputArgs here.
  virtual TScLexemInfo* GetItem(int32_t Index) const;
  virtual int32_t GetItemCount() const { return 0; }
  // seCannotConvert here.
  virtual void SetItemCount(int32_t Count);
  // Copies position, size, type, name, tag, statuses and allowed types.
  virtual void CopyTo(TScLexemInfo* Dest) const;
  // A copy of LexemClass (own class when null); its Parent is this element.
  virtual std::unique_ptr<TScLexemInfo> Clone(TScLexemClass LexemClass = nullptr) const;
  // seLexemNotFound here.
  virtual TScLexemInfo* FindLexem(const std::string& Name);
  // The selected alternative of a CHOICE, else the element itself.
  virtual TScLexemInfo* GetChosen() { return this; }
  // seInvalidInputArgs here.
  virtual void SelectChoice(const std::string& Name);

  // FindLexem, passing through a selected CHOICE alternative.
  TScLexemInfo* GetLexemByName(const std::string& Name);

  bool GetIsNull() const { return Status_.Contains(lsIsNull); }
  TScASN1DataType GetDataType() const { return Data_.DataType; }
  // Only while the type is dtAny; otherwise seDataTypeIsSet.
  void SetDataType(TScASN1DataType Value);
  int64_t GetOffset() const { return Data_.Offset; }
  int64_t GetSize() const { return Data_.Size; }
  int32_t GetHeaderSize() const { return Data_.HeaderSize; }
  const std::string& GetName() const { return Name_; }
  uint8_t GetTag() const { return Tag_; }
  TScLexemStatuses GetStatus() const { return Status_; }
  TScASN1DataTypes GetAllowedTypes() const { return AllowedTypes_; }
  TScLexemInfo* GetParent() const { return Parent_; }

  // The stream of the tree's root; seInvalidInputArgs without a root.
  TStream* GetSourceStream() const;
  // The source stream and the content's position and size; seInternalError
  // for a present element without a stream.
  void GetStreamInfo(TStream*& Stream, int64_t& Position, int64_t& Size) const;
  // The element's whole encoding read from the source.
  TBytes GetEncodedData() const;
  // A complete encoding (header included) written as it is.
  void SetEncodedData(const TBytes& Data);
  // The caller writes Size content octets itself after Build.
  void SetPreDefinedSize(int64_t Size);
  void MarkParentsNotNull();

  TBytes GetAsBytes() const;
  void SetAsBytes(const TBytes& Value);
  std::string GetAsString() const;
  void SetAsString(const std::string& Value);
  WideString GetAsWideString() const;
  void SetAsWideString(const WideString& Value);
  bool GetAsBoolean() const;
  void SetAsBoolean(bool Value);
  int64_t GetAsInteger() const;
  void SetAsInteger(int64_t Value);
  TBytes GetAsBigInteger() const;
  void SetAsBigInteger(const TBytes& Value);
  std::string GetAsOID() const;
  void SetAsOID(const std::string& Value);
  TDateTime GetAsDateTime() const;
  void SetAsDateTime(TDateTime Value);

 protected:
  virtual std::unique_ptr<TScLexemInfo> NewOfOwnClass() const { return Make(); }
  void ValueSet();

 private:
  friend class TScComplexLexemInfo;
  friend class TScArrayLexemInfo;
  friend class TScASN1Compiler;
  TScLexemData Data_;
  TScLexemInfo* Parent_ = nullptr;
  std::string Name_;
  TScLexemStatuses Status_;
  TScASN1DataTypes AllowedTypes_;
  uint8_t Tag_ = 0;
};

// An OBJECT IDENTIFIER, with the value the template may fix.
class TScOidLexemInfo : public TScLexemInfo {
  AX_CLASS(TScOidLexemInfo, TScLexemInfo)
 public:
  static std::unique_ptr<TScLexemInfo> Make() { return std::make_unique<TScOidLexemInfo>(); }
  void CopyTo(TScLexemInfo* Dest) const override;
  const std::string& GetFixedValue() const { return FixedValue_; }

 protected:
  std::unique_ptr<TScLexemInfo> NewOfOwnClass() const override { return Make(); }

 private:
  friend class TScASN1Compiler;
  std::string FixedValue_;
};

class TScComplexLexemInfo : public TScLexemInfo {
  AX_CLASS(TScComplexLexemInfo, TScLexemInfo)
 public:
  static std::unique_ptr<TScLexemInfo> Make() { return std::make_unique<TScComplexLexemInfo>(); }
  void CopyTo(TScLexemInfo* Dest) const override;
  std::unique_ptr<TScLexemInfo> Clone(TScLexemClass LexemClass = nullptr) const override;
  TScLexemInfo* FindLexem(const std::string& Name) override;
  TScLexemInfo* GetChosen() override;
  void SelectChoice(const std::string& Name) override;

  // Depth first, names without ASCII case; null when none.
  TScLexemInfo* SearchLexem(const std::string& Name);
  // Appends a child of the class its type and repetition ask for.
  TScLexemInfo* AddLexem(TScASN1DataType DataType, bool Repeated);

  int32_t GetChildCount() const { return int32_t(Children_.size()); }
  TScLexemInfo* GetChild(int32_t Index) const { return Children_.at(size_t(Index)).get(); }
  int32_t GetSelected() const { return Selected_; }
  bool IsOpenContainer() const { return IsOpenContainer_; }

 protected:
  std::unique_ptr<TScLexemInfo> NewOfOwnClass() const override { return Make(); }
  void CloneChildrenInto(TScComplexLexemInfo* Dest) const;

 private:
  friend class TScASN1Compiler;
  std::vector<std::unique_ptr<TScLexemInfo>> Children_;
  int32_t Selected_ = -1;
  bool IsOpenContainer_ = false;
};

// A repeated element: the children are the item template.
class TScArrayLexemInfo : public TScComplexLexemInfo {
  AX_CLASS(TScArrayLexemInfo, TScComplexLexemInfo)
 public:
  static std::unique_ptr<TScLexemInfo> Make() { return std::make_unique<TScArrayLexemInfo>(); }
  TScLexemInfo* GetItem(int32_t Index) const override;
  int32_t GetItemCount() const override { return Items_ ? int32_t(Items_->size()) : 0; }
  // For SEQ[], SET[] and ARRAY[] only; 0 or below frees the items.
  void SetItemCount(int32_t Count) override;
  bool HasItems() const { return Items_ != nullptr; }

 protected:
  std::unique_ptr<TScLexemInfo> NewOfOwnClass() const override { return Make(); }

 private:
  friend class TScComplexLexemInfo;
  friend class TScASN1Compiler;
  std::unique_ptr<std::vector<std::unique_ptr<TScLexemInfo>>> Items_;
};

// The top of a tree: its children are the template's top-level elements.
class TScRootLexemInfo : public TScArrayLexemInfo {
  AX_CLASS(TScRootLexemInfo, TScArrayLexemInfo)
 public:
  static std::unique_ptr<TScLexemInfo> Make() { return std::make_unique<TScRootLexemInfo>(); }
  TStream* GetStream() const { return Stream_; }

 protected:
  std::unique_ptr<TScLexemInfo> NewOfOwnClass() const override { return Make(); }

 private:
  friend class TScASN1Compiler;
  TStream* Stream_ = nullptr;  // not owned
};

}  // namespace ax

namespace ax {

// The templates of the catalogue, in table order.
enum TScASN1Description : uint8_t {
  asn1_CERTIFICATE_DESC,
  asn1_EC_SIGN_DESC,
  asn1_X25519_PUBLIC_KEY_PARAMS_DESC,
  asn1_EC_DOMAIN_PARAMS_DESC,
  asn1_RSA_PUBLIC_KEY_PKCS1_DESC,
  asn1_RSA_PRIVATE_KEY_PKCS1_DESC,
  asn1_DSA_PUBLIC_KEY_PKCS1_DESC,
  asn1_DSA_PRIVATE_KEY_PKCS1_DESC,
  asn1_EC_PUBLIC_KEY_DESC,
  asn1_EC_POINT_DESC,
  asn1_EC_PRIVATE_KEY_DESC,
  asn1_RSA_PKCS8_KEY_DESC,
  asn1_DSA_PKCS8_KEY_DESC,
  asn1_Ed25519_PKCS8_KEY_DESC,
  asn1_EC_PKCS8_KEY_DESC,
  asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC,
  asn1_RSAES_OAEP_PARAMS_DESC,
  asn1_RSASSA_PSS_PARAMS_DESC,
  asn1_ATTR_AND_VALUE_DESC,
  asn1_ATTRIBUTE_DESC,
  asn1_RDN_FORMAT,
  asn1_DISTINGUISHED_NAME_FORMAT,
  asn1_ISSUER_AND_SERIAL_NUMBER_DESC,
  asn1_SUBJECT_KEY_IDENTIFIER_DESC,
  asn1_RECIPIENT_KEY_IDENTIFIER_DESC,
  asn1_PUBLIC_KEY_DESC,
  asn1_SMIME_ATTRIBUTE_DESC,
  asn1_SIGNER_INFO_DESC,
  asn1_SIGNED_DATA_DESC,
  asn1_KEY_TRANS_RECIPIENT_INFO_DESC,
  asn1_KEY_AGREE_RECIPIENT_INFO_DESC,
  asn1_KEK_RECIPIENT_INFO_DESC,
  asn1_PASSWORD_RECIPIENT_INFO_DESC,
  asn1_ENVELOPED_DATA_DESC,
  asn1_DISTINGUISHED_NAMES,
  asn1_EC_PK_RESTRICTIONS_DESC,
  asn1_RSA_PUBLIC_KEY_OPENSSL_DESC,
  asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2,
  asn1_DSA_PUBLIC_KEY_OPENSSL_DESC,
  asn1_RSA_PRIVATE_KEY_OPENSSL_DESC,
  asn1_DSA_PRIVATE_KEY_OPENSSL_DESC,
  asn1_DSA_CERT_PUBLIC_KEY_DESC,
  asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC,
  asn1_PKCS8_KEY_DESC,
  asn1_DSA_PRIVATE_KEY_PKCS8_DESC,
  asn1_PRIVATE_KEY_PKCS8ENC_DESC,
  asn1_PBES2_PARAMS_DESC,
  asn1_PBES1_PARAMS_DESC,
  asn1_PKCS12_PBE_PARAMS_DESC,
  asn1_BASIC_CONSTRAINTS_EXTENSION_DESC,
  asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC,
  asn1_KEY_USAGE_EXTENSION_DESC,
  asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC,
  asn1_SUBJECT_KEY_ID_EXTENSION_DESC,
  asn1_CERTIFICATE_POLICIES_EXTENSION_DESC,
  asn1_POLICY_MAPPINGS_EXTENSION_DESC,
  asn1_ALTERNATIVE_NAME_EXTENSION_DESC,
  asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC,
  asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC,
  asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC,
  asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC,
  asn1_CRL_NUMBER_EXTENSION_DESC,
  asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC,
  asn1_CRL_REASON_EXTENSION_DESC,
  asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC,
  asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC,
  asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC,
  asn1_CERTIFICATE_LIST_DESC,
  asn1_PARTIAL_CERTIFICATE_LIST_DESC,
  asn1_EXTENSIONS_DESC,
  asn1_AUTHORITY_KEY_ID_EXTENSION_DESC,
  asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2,
  asn1_ATTRIBUTES_DESC,
  asn1_SIGNED_ATTRS_DESC,
  asn1_UNSIGNED_ATTRS_DESC,
  asn1_PFX_DESC,
  asn1_AUTH_SAFE_DESC_EX,
  asn1_ENCRYPTED_DATA_DESC,
  asn1_SAFE_CONTENTS_DESC_EX,
  asn1_SAFE_BAG_VALUE_DESC,
  asn1_NAME_CONSTRAINTS_EXTENSION_DESC,
  asn1_POLICY_CONSTRAINTS_EXTENSION_DESC,
  asn1_INHIBIT_ANY_POLICY_EXTENSION_DESC,
};
constexpr int ScASN1DescriptionCount = 83;

// The text of a template of the catalogue.
const std::string& ScASN1TemplateText(TScASN1Description Description);

// Instantiates a template, decodes data against it and builds DER.
class TScASN1Compiler : public TObject {
  AX_CLASS(TScASN1Compiler, TObject)
 public:
  TScASN1Compiler() = default;
  TScASN1Compiler(const TScASN1Compiler&) = delete;
  TScASN1Compiler& operator=(const TScASN1Compiler&) = delete;
  ~TScASN1Compiler() override;

  // The template without data, for filling and Build.
  bool Parse(TScASN1Description Description);
  // Decodes a copy of Data; false when it does not fit the template.
  bool ParseBytes(TScASN1Description Description, const TBytes& Data);
  bool ParseBuffer(TScASN1Description Description, const TBytes& Buffer, int32_t Offset,
                   int32_t Count);
  // Decodes from the stream's position to its end; the stream is referenced,
  // not owned, and must outlive the reading of values.
  bool ParseStream(TScASN1Description Description, TStream* Stream);

  // The first top-level element; null before any Parse.
  TScLexemInfo* GetRoot() const;
  // Null before any Parse; a missing name raises seLexemNotFound.
  TScLexemInfo* GetLexemByName(const std::string& Name) const;
  // DER of the filled instance; seInternalError before any Parse.
  void Build(TBytes& Data);
  TBytes Build() {
    TBytes Data;
    Build(Data);
    return Data;
  }

  // Compiles the declarations of Text between StartPos and EndPos (0-based,
  // EndPos excluded) into Parent; a malformed text raises seWrongDataFormat.
  static void CompileTemplate(const std::string& Text, size_t StartPos, size_t EndPos,
                              TScComplexLexemInfo* Parent);
  // The same over an already compiled root (decoding and instancing shared
  // by Parse and the tests of the language).
  bool ParseCompiled(const TScRootLexemInfo& Compiled, TStream* Stream);

  // Levels of nesting beyond which decoding refuses the data.
  static constexpr int MaxDepth = 64;

 private:
  bool DecodeLexem(TScComplexLexemInfo* Parent, int64_t& Pos, int Depth);
  void ReleaseInstance();
  static int64_t CalcSizes(TScLexemInfo* L);
  static int64_t TotalSize(TScLexemInfo* L);
  static void WriteLexem(TScLexemInfo* L, TBytes& Out);

  std::unique_ptr<TScRootLexemInfo> Root_;
  std::unique_ptr<TStream> OwnStream_;
  TBytes Source_;        // a copy of the decoded octets when they are not in memory already
  const uint8_t* SourceData_ = nullptr;  // the decoded octets, from the root's offset on
  int64_t SourceSize_ = 0;
  int64_t SourceBase_ = 0;  // stream position of SourceData_[0]
};

void InitASN1TemplateCache();
void DoneASN1TemplateCache();

}  // namespace ax
