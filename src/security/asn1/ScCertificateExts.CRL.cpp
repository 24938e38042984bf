// The extensions a CRL and its entries carry, and the certificate extension
// that embeds the signed certificate timestamps of Certificate Transparency
// logs.
#include "security/asn1/ScCertificateExts.h"

#include "core/CRFunctions.Text.h"
#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCertificateExts.Decode.h"

namespace ax {

namespace {

using certdecode::Fresh;
using certdecode::Present;
using certdecode::WrongExtensionData;

// Separates the parts of the multi-line GetText results in this file.
const char* const CRLF = "\r\n";

// An absent or null element reads as false, so an optional BOOLEAN left out of the encoding
// defaults to false.
bool BooleanOf(TScLexemInfo* Lexem) {
  TScLexemInfo* P = Present(Lexem);
  return P && P->GetAsBoolean();
}

const char* BooleanText(bool Value) { return Value ? "True" : "False"; }

// Shared by the CRL number and the delta indicator, which parse with the same template. A mismatch
// throws seWrongExtensionData, and the number is kept as the lexem's text.
std::string NumberOf(const TBytes& Value) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_CRL_NUMBER_EXTENSION_DESC, Value)) WrongExtensionData();
  return C.GetLexemByName("CRLNumber")->GetAsString();
}

}  // namespace

// ---- CRL number and delta indicator ------------------------------------------

void TScCRLNumberExtension::DecodeValue(const TBytes& Value) { CRLNumber_ = NumberOf(Value); }

void TScCRLNumberExtension::GetText(std::string& Text) const { Text = "CRL Number: " + CRLNumber_; }

void TScCRLDeltaIndicatorExtension::DecodeValue(const TBytes& Value) {
  BaseCRLNumber_ = NumberOf(Value);
}

void TScCRLDeltaIndicatorExtension::GetText(std::string& Text) const {
  Text = "Base CRL Number: " + BaseCRLNumber_;
}

// ---- Issuing distribution point ----------------------------------------------

void TScCRLIssuingDistributionPointExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC, Value);
  TScLexemInfo* Root = C.GetLexemByName("IssuingDistributionPoint");
  // Fresh clears names from an earlier decode, so a re-decode replaces them. An absent
  // DistributionPoint leaves the list empty.
  TScGeneralNames* Names = Fresh(DistributionPointName_);
  ScDecodeDistributionPointName(Root->GetLexemByName("DistributionPoint"), *Names);
  // Reset before the optional field is read, so a value from a previous decode does not survive
  // when OnlySomeReasons is absent.
  OnlySomeReasons_ = TScCRLReasons();
  if (TScLexemInfo* R = Present(Root->GetLexemByName("OnlySomeReasons")))
    OnlySomeReasons_ = ScCRLReasonsOf(R->GetAsBytes());
  // Each of these four flags is false when its field is absent.
  IndirectCRL_ = BooleanOf(Root->GetLexemByName("IndirectCRL"));
  OnlyContainsUserCerts_ = BooleanOf(Root->GetLexemByName("OnlyContainsUserCerts"));
  OnlyContainsCACerts_ = BooleanOf(Root->GetLexemByName("OnlyContainsCACerts"));
  OnlyContainsAttributeCerts_ = BooleanOf(Root->GetLexemByName("OnlyContainsAttributeCerts"));
}

void TScCRLIssuingDistributionPointExtension::GetText(std::string& Text) const {
  Text = std::string("Issuing CRL Distribution Point ") + CRLF;
  // With no names decoded, the name line is omitted entirely.
  const std::string Names = DistributionPointName_ ? DistributionPointName_->GetAsString() : "";
  if (!Names.empty()) Text += std::string("Distribution Point Name: ") + CRLF + Names + CRLF;
  Text += std::string("Only Contains User Certs=") + BooleanText(OnlyContainsUserCerts_) + "; " +
          CRLF;
  Text += std::string("Only Contains CA Certs=") + BooleanText(OnlyContainsCACerts_) + "; " + CRLF;
  // The reasons text is empty when no reason bit was set, and the line is then dropped.
  const std::string Reasons = ScCRLReasonsText(OnlySomeReasons_);
  if (!Reasons.empty()) Text += "Only Some Reasons=" + Reasons + "; " + CRLF;
  Text += std::string("Indirect CRL=") + BooleanText(IndirectCRL_) + "; " + CRLF;
  Text += std::string("Only Contains Attribute Certs=") + BooleanText(OnlyContainsAttributeCerts_);
}

// ---- Reason code, invalidity date, certificate issuer --------------------------

void TScCRLReasonCodeExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_CRL_REASON_EXTENSION_DESC, Value);
  // Codes 0 and 7 (unused by RFC 5280) and unknown codes read as unspecified.
  switch (C.GetLexemByName("CRLReason")->GetAsInteger()) {
    case 1: Reason_ = crKeyCompromise; break;
    case 2: Reason_ = crCACompromise; break;
    case 3: Reason_ = crAffiliationChanged; break;
    case 4: Reason_ = crSuperseded; break;
    case 5: Reason_ = crCessationOfOperation; break;
    case 6: Reason_ = crCertificateHold; break;
    case 8: Reason_ = crRemoveFromCRL; break;
    case 9: Reason_ = crPrivilegeWithdrawn; break;
    case 10: Reason_ = crAACompromise; break;
    default: Reason_ = crUnspecified; break;
  }
}

void TScCRLReasonCodeExtension::GetText(std::string& Text) const {
  // Indexes the shared name table by enum value, as ScCRLReasonsText does.
  Text = std::string("CRL Reason: ") + ScCRLReasonAndKeyUsageNames[Reason_];
}

void TScCRLInvalidityDateExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC, Value);
  try {
    InvalidityDate_ = C.GetLexemByName("InvalidityDate")->GetAsDateTime();
  } catch (const EScError&) {
    // EScError is caught first, so an error that already has a type passes through unchanged
    // instead of being rewrapped by the handler below.
    throw;
  } catch (const Exception&) {
    // A date that does not exist (month 13, February 30) is a value that
    // does not fit, like any other.
    throw EScError(seWrongExtensionData);
  }
}

void TScCRLInvalidityDateExtension::GetText(std::string& Text) const {
  Text = "Invalidity Date: " + DateTimeToStr(InvalidityDate_);
}

void TScCRLCertificateIssuerExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC, Value);
  // Fresh clears the issuer names of a previous decode before the new names are added.
  Fresh(CertificateIssuer_)->Decode(C.GetLexemByName("CertificateIssuer"));
}

void TScCRLCertificateIssuerExtension::GetText(std::string& Text) const {
  Text = std::string("Certificate Issuer: ") + CRLF +
         (CertificateIssuer_ ? CertificateIssuer_->GetAsString() : std::string());
}

// ---- Signed certificate timestamps ---------------------------------------------

namespace {

// Big-endian reads that refuse to run past the end of the list.
class TSCTReader {
 public:
  // Holds a reference to Data, so Data must outlive the reader. Pos is the offset of the next
  // unread octet.
  TSCTReader(const TBytes& Data, size_t Pos) : Data_(Data), Pos_(Pos) {}
  // Reads the given number of octets, most significant first. For example, the octets 01 02 read
  // with Octets = 2 give 0x0102 = 258.
  uint64_t Number(size_t Octets) {
    Need(Octets);
    uint64_t V = 0;
    for (size_t I = 0; I < Octets; ++I) V = (V << 8) | Data_[Pos_ + I];
    Pos_ += Octets;
    return V;
  }
  // Copies Count octets and advances past them; a Count of 0 gives an empty vector.
  TBytes Octets(size_t Count) {
    Need(Count);
    TBytes R(Data_.begin() + std::ptrdiff_t(Pos_), Data_.begin() + std::ptrdiff_t(Pos_ + Count));
    Pos_ += Count;
    return R;
  }
  void Skip(size_t Count) {
    Need(Count);
    Pos_ += Count;
  }

 private:
  // Pos_ is tested against the size first, so that size - Pos_ cannot underflow. Count is then
  // compared with the remaining octets rather than forming Pos_ + Count, so a huge Count cannot
  // wrap around.
  void Need(size_t Count) const {
    if (Pos_ > Data_.size() || Count > Data_.size() - Pos_) WrongExtensionData();
  }
  const TBytes& Data_;
  size_t Pos_;
};

// Converts the SCT's millisecond count into a fractional day number.
constexpr double MsPerDay = 86400000.0;
constexpr double UnixEpochDay = 25569.0;  // 1970-01-01 as a day number

}  // namespace

std::unique_ptr<TScPersistent> TScSignedCertificateTimestamp::Clone() const {
  auto T = std::make_unique<TScSignedCertificateTimestamp>();
  T->Assign(this);
  return T;
}

// Copies field by field; a source that is not a timestamp goes to RaiseAssignError.
void TScSignedCertificateTimestamp::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScSignedCertificateTimestamp*>(Source);
  if (!S) RaiseAssignError(Source);
  Version = S->Version;
  LogID = S->LogID;
  Timestamp = S->Timestamp;
  HashAlgorithm = S->HashAlgorithm;
  SignatureAlgorithm = S->SignatureAlgorithm;
  Signature = S->Signature;
}

// Reads one serialized SCT starting at Offset. The fields are a 1-octet version, a 32-octet log
// ID, an 8-octet timestamp, extensions with a 2-octet length, which are skipped, one hash octet,
// one signature octet, and a signature with a 2-octet length. Any read past the end of Data
// throws.
void TScSignedCertificateTimestamp::Parse(const TBytes& Data, size_t Offset) {
  TSCTReader R(Data, Offset);
  Version = int32_t(R.Number(1));
  // Only version 1 (coded 0) has a known layout; later ones keep their
  // version and nothing else.
  if (Version != 0) return;
  LogID = R.Octets(32);
  const uint64_t Ms = R.Number(8);
  // For example, Ms = 86400000 is one day and gives day number 25570 before the GetUTCOffsetDays()
  // shift.
  Timestamp = double(Ms) / MsPerDay + UnixEpochDay + GetUTCOffsetDays();
  R.Skip(size_t(R.Number(2)));  // extensions
  // Codes 1 to 6 map to hash algorithms, and any other code reads as haNone.
  switch (R.Number(1)) {
    case 1: HashAlgorithm = haMD5; break;
    case 2: HashAlgorithm = haSHA1; break;
    case 3: HashAlgorithm = haSHA2_224; break;
    case 4: HashAlgorithm = haSHA2_256; break;
    case 5: HashAlgorithm = haSHA2_384; break;
    case 6: HashAlgorithm = haSHA2_512; break;
    default: HashAlgorithm = haNone; break;
  }
  // Only codes 2 and 3 are told apart; every other code, 1 included, is taken as RSA.
  switch (R.Number(1)) {
    case 2: SignatureAlgorithm = aaDSA; break;
    case 3: SignatureAlgorithm = aaEC; break;
    default: SignatureAlgorithm = aaRSA; break;
  }
  const size_t Length = size_t(R.Number(2));
  // A zero-length signature is rejected.
  if (Length == 0) WrongExtensionData();
  Signature = R.Octets(Length);
}

void TScSignedCertificateTimestamp::GetText(std::string& Text) const {
  // Version is shown one-based, so a coded 0 prints as "v1". For a later version Parse set only
  // Version, so the other fields print whatever values they already held.
  Text = "v" + std::to_string(Version + 1) + CRLF + BytesToHex(LogID) + CRLF +
         DateTimeToStr(Timestamp) + CRLF + CipherFactory::HashAlgorithmToName(HashAlgorithm) +
         CRLF + CipherFactory::PublicKeyAlgorithmToName(SignatureAlgorithm) + CRLF +
         BytesToHex(Signature) + CRLF;
}

void TScSignedCertificateTimestampList::SetTimestamp(
    int32_t Index, std::unique_ptr<TScSignedCertificateTimestamp> Value) {
  // A null entry is refused with seInvalidInputArgs.
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

void TScSignedCertificateTimestampList::GetText(std::string& Text) const {
  Text.clear();
  // Each timestamp's text already ends in CRLF and another CRLF is appended, so entries are
  // separated by an empty line.
  for (int32_t I = 0; I < Count(); ++I) {
    std::string One;
    GetTimestamp(I)->GetText(One);
    Text += One + CRLF;
  }
}

void TScCertSignedCertificateTimestampListExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC, Value);
  // The template yields only the octets of the list, and the rest of the list is parsed by hand.
  const TBytes Data = C.GetRoot()->GetAsBytes();
  TScSignedCertificateTimestampList* List = Fresh(Timestamps_);
  if (Data.size() < 2) WrongExtensionData();
  // The first two octets give the list length, big-endian. It must be at least 2 and cover exactly
  // the rest of Data; for example, 10 octets of Data need the prefix 00 08.
  const size_t ListLength = size_t(Data[0]) << 8 | Data[1];
  if (ListLength < 2 || ListLength + 2 != Data.size()) WrongExtensionData();
  size_t Pos = 2;
  // A single stray octet at the end closes the list.
  while (Pos + 1 < Data.size()) {
    const size_t Length = size_t(Data[Pos]) << 8 | Data[Pos + 1];
    Pos += 2;
    // A zero length, or a length that runs past the end of Data, throws.
    if (Length == 0 || Length > Data.size() - Pos) WrongExtensionData();
    auto T = std::make_unique<TScSignedCertificateTimestamp>();
    // The fields are bounded by the whole list, not by the entry's length.
    T->Parse(Data, Pos);
    List->Add(std::move(T));
    // Advances by the declared length, not by how far Parse read.
    Pos += Length;
  }
}

void TScCertSignedCertificateTimestampListExtension::GetText(std::string& Text) const {
  Text.clear();
  // The text stays empty when nothing has been decoded.
  if (Timestamps_) Timestamps_->GetText(Text);
}

}  // namespace ax
