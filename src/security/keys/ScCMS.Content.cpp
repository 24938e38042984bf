// Message content holders and the outer forms of a message: DER, the PEM
// armour and the Base64 body of an S/MIME entity, written and read in
// pieces so that large content streams through.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "rtl/AsciiCase.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

// [[noreturn]] lets PEMBreak end on a call to this without returning a value; every format error
// in this file raises the same seWrongDataFormat.
[[noreturn]] void WrongFormat() { throw EScError(seWrongDataFormat); }

const char kPEMBegin[] = "-----BEGIN CMS-----";  // 19 characters
const char kPEMEnd[] = "-----END CMS-----";      // 17 characters
// The lengths of the two lines above without their terminating nulls.
constexpr int32_t kPEMBeginLength = 19;
constexpr int32_t kPEMEndLength = 17;
// Both decoders reject shorter input as wrong format; DecodeStream also relies on it to read a
// 21-byte head without checking the size.
constexpr int32_t kMinEncodedLength = 41;
// Base64 line: 48 octets give 64 characters and a line feed.
constexpr int32_t kLineOctets = 48;
constexpr int32_t kLineChars = 64;
constexpr int32_t kLineSize = kLineChars + 1;
// 1344 lines of 65 plus 64 make 87424. WriteBase64 flushes once Fill reaches kWorkBufferSize -
// kLineSize, so one more whole line always fits.
constexpr int32_t kWorkBufferSize = 1344 * kLineSize + kLineChars;  // 87424
// The size of each chunk DecodeStream reads from a stream.
constexpr int32_t kReadBlock = 65536;

// Compares the first strlen(Text) bytes with ASCII case folding; Data needs no terminator, and a
// shorter Size fails.
bool StartsWithNoCase(const uint8_t* Data, size_t Size, const char* Text) {
  const size_t N = std::strlen(Text);
  if (Size < N) return false;
  for (size_t I = 0; I < N; ++I)
    if (LowCaseAscii(char(Data[I])) != LowCaseAscii(Text[I])) return false;
  return true;
}

// '=' counts as a Base64 character here so that the collector sees the padding.
bool IsBase64Char(uint8_t C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
         C == '/' || C == '=';
}

// Collects Base64 characters from pieces of text and decodes them in whole
// groups of four; characters outside the alphabet (line breaks) are passed
// over and the first "=" ends the text.
class TBase64Collector {
 public:
  explicit TBase64Collector(TStream* Dest) : Dest_(Dest) {}
  void Append(const uint8_t* Text, size_t Count) {
    // After the first '=', Ended_ stops this loop and makes every later Append ignore its text.
    for (size_t I = 0; I < Count && !Ended_; ++I) {
      const uint8_t C = Text[I];
      if (!IsBase64Char(C)) continue;
      Pending_.push_back(C);
      if (C == '=') {
        // Keep a second "=" of the same group.
        if (I + 1 < Count && Text[I + 1] == '=') Pending_.push_back('=');
        Ended_ = true;
      }
    }
    // Until the end only whole groups are decoded: with 4102 characters pending, Whole is 4100 and
    // 2 wait for the next piece. Under 4096 nothing is flushed, so small pieces are batched.
    const size_t Whole = Ended_ ? Pending_.size() : Pending_.size() / 4 * 4;
    if (Whole >= 4096 || Ended_) Flush(Whole);
  }
  // Decodes whatever is left, even an incomplete group, as the last step.
  void Finish() { Flush(Pending_.size()); }
  const TBytes& Result() const { return Out_; }

 private:
  // Decoded bytes go to Dest_ when one is given, otherwise into Out_ for Result(); the decoded
  // characters are then dropped from the front of Pending_.
  void Flush(size_t Count) {
    if (Count == 0) return;
    const TBytes Decoded = TBase64::DecodeRange(Pending_, 0, int32_t(Count));
    if (Dest_)
      Dest_->WriteBuffer(Decoded);
    else
      Out_.insert(Out_.end(), Decoded.begin(), Decoded.end());
    Pending_.erase(Pending_.begin(), Pending_.begin() + std::ptrdiff_t(Count));
  }
  TStream* Dest_;
  TBytes Pending_;
  TBytes Out_;
  bool Ended_ = false;
};

// The length of the line break right after the PEM begin line.
int32_t PEMBreak(const uint8_t* Data, size_t Size) {
  // The data must reach past the begin line to hold a break character.
  if (Size <= size_t(kPEMBeginLength)) WrongFormat();
  const uint8_t C = Data[kPEMBeginLength];
  // CR LF gives 2, and a lone CR or a lone LF gives 1; anything else after the begin line is a
  // format error.
  if (C == '\r') return (Size > size_t(kPEMBeginLength + 1) && Data[kPEMBeginLength + 1] == '\n') ? 2 : 1;
  if (C == '\n') return 1;
  WrongFormat();
}

// The PEM begin line is tested first, then an S/MIME header starting with "MIME-Version"; anything
// else is taken as DER. Both tests ignore case.
TScCMSEncoding Recognise(const uint8_t* Data, size_t Size) {
  if (StartsWithNoCase(Data, Size, kPEMBegin)) return cePEM;
  if (StartsWithNoCase(Data, Size, "MIME-Version")) return ceSMIME;
  return ceDER;
}

// The PEM end line at Text (up to the first CR or LF).
void CheckPEMEnd(const uint8_t* Text, size_t Size) {
  size_t N = 0;
  while (N < Size && Text[N] != '\r' && Text[N] != '\n') ++N;
  // The line must be exactly the end line: "-----END CMS----- x" fails on its length. Text after
  // the line break is not checked.
  if (N != size_t(kPEMEndLength) || !StartsWithNoCase(Text, N, kPEMEnd)) WrongFormat();
}

}  // namespace

// ---------------------------------------------------------------------------
// TScCMSContentInfo

void TScCMSContentInfo::SetReadOnly(bool Value) {
  ReadOnly_ = Value;
  // Also locks the content-type OId, so the type cannot be changed through it either.
  TScASNUtils::SetOIdReadOnly(ContentType_, Value);
}

void TScCMSContentInfo::CheckReadOnly() const {
  if (ReadOnly_) throw EScError(seChangingReadOnlyObject);
}

void TScCMSContentInfo::Clear() {
  // Resets the type to data and drops both the bytes and the stream range.
  ContentType_.SetValue(cmsoid::Data);
  Content_.clear();
  ContentStream_.Init(nullptr, 0, 0);
}

void TScCMSContentInfo::SetContent(const TScOId* ContentType, const TBytes& Data) {
  CheckReadOnly();
  if (!ContentType) throw EScError(seInvalidInputArgs);
  ContentType_.SetValue(ContentType->GetValue());
  Content_ = Data;
  // Bytes and stream range exclude each other: setting one clears the other, and GetData prefers
  // the stream.
  ContentStream_.Init(nullptr, 0, 0);
}

void TScCMSContentInfo::SetContent(const TScOId* ContentType, TStream* Stream) {
  CheckReadOnly();
  if (!ContentType || !Stream) throw EScError(seInvalidInputArgs);
  ContentType_.SetValue(ContentType->GetValue());
  Content_.clear();
  // The content is the rest of Stream from its current position. Nothing is read here; GetData
  // seeks and reads later, so Stream must stay open while this object uses it.
  const int64_t P = Stream->Position();
  ContentStream_.Init(Stream, P, Stream->Size() - P);
}

void TScCMSContentInfo::SetData(const TBytes& Data) {
  const TScOId Id(cmsoid::Data);
  SetContent(&Id, Data);
}

void TScCMSContentInfo::SetData(TStream* Stream) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  const TScOId Id(cmsoid::Data);
  SetContent(&Id, Stream);
}

void TScCMSContentInfo::Assign(const TScCMSContentInfo* Source) {
  CheckReadOnly();
  if (!Source) throw EScError(seInvalidInputArgs);
  // Self-assignment returns only after the read-only check has passed.
  if (Source == this) return;
  ContentType_.SetValue(Source->ContentType_.GetValue());
  Content_ = Source->Content_;
  ContentStream_.Assign(&Source->ContentStream_);
}

void TScCMSContentInfo::GetData(TBytes& Data) const {
  if (ContentStream_.Stream) {
    Data.resize(size_t(ContentStream_.Count));
    // Moves the stream's position as a side effect of reading.
    ContentStream_.Stream->SetPosition(ContentStream_.Position);
    ContentStream_.Stream->ReadBuffer(Data.data(), ContentStream_.Count);
  } else {
    Data = Content_;
  }
}

bool TScCMSContentInfo::HasContent() const {
  // A stream range of zero bytes counts as no content.
  return (ContentStream_.Stream && ContentStream_.Count > 0) || !Content_.empty();
}

// ---------------------------------------------------------------------------
// TScCMSData

TScCMSEncoding TScCMSData::RecogniseForm(const uint8_t* Data, size_t Size) { return Recognise(Data, Size); }

// Names of the certificates this object decodes start with this marker; ClearCertificates tells
// them apart from certificates added by others.
const char* const TScCMSData::CertificateMarker = "{84A2AFA4-B460-41EB-8DC4-9E270B9AAF62}";

TScCMSData::TScCMSData()
    : Certificates_(std::make_unique<TScCertificateList>(nullptr)),
      WorkBuffer_(size_t(kWorkBufferSize)) {}

TScCMSData::~TScCMSData() { ClearCertificates(); }

std::vector<std::unique_ptr<TScCertificate>> TScCMSData::ClearCertificates() {
  std::vector<std::unique_ptr<TScCertificate>> Kept;
  const size_t MarkerLength = std::strlen(CertificateMarker);
  // Walks backwards so that each removal leaves the indices still to visit unchanged. Marked
  // certificates are destroyed together with Item; the others are handed back, and the destructor
  // drops those too.
  for (int32_t I = Certificates_->GetCount() - 1; I >= 0; --I) {
    TScCertificate* C = Certificates_->GetCertificate(I);
    const bool Ours = C->Name().compare(0, MarkerLength, CertificateMarker) == 0;
    std::unique_ptr<TScStorageItem> Item = Certificates_->Remove(C);
    if (!Ours && Item)
      Kept.emplace_back(static_cast<TScCertificate*>(Item.release()));
  }
  return Kept;
}

void TScCMSData::AddDecodedCertificate(const TBytes& Der) {
  auto C = std::make_unique<TScCertificate>();
  C->ImportFromDER(Der);
  // The number is the count after this one is added: with two in the list the name ends in 3.
  // ImportFromDER runs first, so a throw leaves the list unchanged.
  C->SetName(CertificateMarker + IntToStr(Certificates_->GetCount() + 1));
  Certificates_->Add(C);
}

void TScCMSData::DecodeCertificates(TScLexemInfo* Set) {
  for (int32_t I = 0; I < Set->GetItemCount(); ++I) {
    TScLexemInfo* Choice = Set->GetItem(I)->GetLexemByName("CertificateDesc");
    TScLexemInfo* Chosen = Choice->GetChosen();
    // A choice other than a certificate throws and stops the whole decode, unlike an unreadable
    // certificate below.
    if (!SameText(Chosen->GetName(), "Certificate")) throw EScError(seUnknownCertFormat);
    // A carried certificate that cannot be read is no one's signer and no
    // link of a chain: it is left out, and the message reads without it.
    try {
      AddDecodedCertificate(Chosen->GetEncodedData());
    } catch (const EScError&) {
    }
  }
}

void TScCMSData::GetPEMHeader(TBytes& Data) const {
  Data.clear();
  // Left empty for DER and S/MIME; for PEM it is the begin line and a LF.
  if (Encoding != cePEM) return;
  Data.assign(kPEMBegin, kPEMBegin + kPEMBeginLength);
  Data.push_back('\n');
}

void TScCMSData::GetPEMFooter(TBytes& Data) const {
  Data.clear();
  if (Encoding != cePEM) return;
  Data.assign(kPEMEnd, kPEMEnd + kPEMEndLength);
  Data.push_back('\n');
}

void TScCMSData::WritePEMHeader(TStream* Stream) const {
  TBytes H;
  GetPEMHeader(H);
  if (!H.empty()) Stream->WriteBuffer(H);
}

void TScCMSData::WritePEMFooter(TStream* Stream) const {
  TBytes F;
  GetPEMFooter(F);
  if (!F.empty()) Stream->WriteBuffer(F);
}

void TScCMSData::EncodeBase64(TBytes& Text, const TBytes& Data, int32_t Offset,
                              int32_t Count) const {
  if (Offset < 0 || Count < 0 || size_t(Offset) + size_t(Count) > Data.size())
    throw EScError(seInvalidInputArgs);
  if (Encoding == ceDER) {
    Text = Data;
    return;
  }
  // Each run of 48 octets becomes one line with a LF: Count 100 gives lines from 48, 48 and 4
  // octets, of 64, 64 and 8 characters, each with a LF. Only the last line can carry padding.
  Text.clear();
  Text.reserve(size_t(Count) / kLineOctets * kLineSize + kLineSize);
  for (int32_t P = 0; P < Count; P += kLineOctets) {
    const int32_t N = std::min(kLineOctets, Count - P);
    const TBytes Line = TBase64::EncodeRange(Data, Offset + P, N);
    Text.insert(Text.end(), Line.begin(), Line.end());
    Text.push_back('\n');
  }
}

// Full 48-octet lines are encoded into WorkBuffer_ and written in large pieces; the octets of a
// last partial line are either encoded now or left unwritten and counted in Remainder.
void TScCMSData::WriteBase64(const uint8_t* Buffer, int64_t Count, TStream* Stream, bool WriteLast,
                             int32_t& Remainder) {
  Remainder = 0;
  if (!Stream || Count < 0) throw EScError(seInvalidInputArgs);
  if (Encoding == ceDER) {
    if (Count > 0) Stream->WriteBuffer(Buffer, Count);
    return;
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Encodes N (1 to 48) octets at Src into one line at Out; returns its size.
  auto EncodeLine = [](const uint8_t* Src, int32_t N, uint8_t* Out) {
    int32_t O = 0;
    int32_t I = 0;
    for (; I + 3 <= N; I += 3) {
      const uint32_t V = (uint32_t(Src[I]) << 16) | (uint32_t(Src[I + 1]) << 8) | Src[I + 2];
      Out[O++] = uint8_t(kAlphabet[(V >> 18) & 63]);
      Out[O++] = uint8_t(kAlphabet[(V >> 12) & 63]);
      Out[O++] = uint8_t(kAlphabet[(V >> 6) & 63]);
      Out[O++] = uint8_t(kAlphabet[V & 63]);
    }
    // One octet left gives two characters and "=="; two give three characters and "=". For N = 4:
    // four characters, then two and "==", then the LF, 9 bytes in all.
    if (I < N) {
      const uint32_t V = (uint32_t(Src[I]) << 16) | (I + 1 < N ? uint32_t(Src[I + 1]) << 8 : 0);
      Out[O++] = uint8_t(kAlphabet[(V >> 18) & 63]);
      Out[O++] = uint8_t(kAlphabet[(V >> 12) & 63]);
      Out[O++] = I + 1 < N ? uint8_t(kAlphabet[(V >> 6) & 63]) : uint8_t('=');
      Out[O++] = '=';
    }
    Out[O++] = '\n';
    return O;
  };
  uint8_t* Work = WorkBuffer_.data();
  int32_t Fill = 0;
  int64_t Pos = 0;
  while (Count - Pos >= kLineOctets) {
    Fill += EncodeLine(Buffer + Pos, kLineOctets, Work + Fill);
    Pos += kLineOctets;
    // Flushes before the buffer could overflow, as kWorkBufferSize allows.
    if (Fill >= kWorkBufferSize - kLineSize) {
      Stream->WriteBuffer(Work, Fill);
      Fill = 0;
    }
  }
  // Everything is flushed before the tail so the tail can reuse the buffer from its start.
  if (Fill > 0) Stream->WriteBuffer(Work, Fill);
  const int32_t Rest = int32_t(Count - Pos);
  // Example: Count 100 with WriteLast false writes two lines and sets Remainder to 4; those 4
  // octets are not written.
  if (WriteLast) {
    if (Rest > 0) Stream->WriteBuffer(Work, EncodeLine(Buffer + Pos, Rest, Work));
  } else {
    Remainder = Rest;
  }
}

void TScCMSData::DecodeData(TBytes& Data, const TBytes& Encoded, TScCMSEncoding& Encoding) {
  // Empty input is an argument error; non-empty input that is too short is a format error.
  if (Encoded.empty()) throw EScError(seInvalidInputArgs);
  if (Encoded.size() < size_t(kMinEncodedLength)) WrongFormat();
  const uint8_t* P = Encoded.data();
  const size_t Size = Encoded.size();
  Encoding = Recognise(P, Size);
  if (Encoding == ceDER) {
    Data = Encoded;
    return;
  }
  TBase64Collector Collector(nullptr);
  if (Encoding == cePEM) {
    // The Base64 begins right after the begin line and its break.
    const size_t Start = size_t(kPEMBeginLength + PEMBreak(P, Size));
    // Base64 has no "-": the first one begins the end line.
    const uint8_t* Dash = static_cast<const uint8_t*>(std::memchr(P + Start, '-', Size - Start));
    if (!Dash) WrongFormat();
    Collector.Append(P + Start, size_t(Dash - (P + Start)));
    Collector.Finish();
    CheckPEMEnd(Dash, size_t(P + Size - Dash));
  } else {
    size_t Start = 0;
    // The S/MIME body starts after the first blank line, found as two LFs in a row. Start stays 0
    // only if none is found, since a match gives at least 2.
    for (size_t I = 0; I + 1 < Size; ++I)
      if (P[I] == '\n' && P[I + 1] == '\n') {
        Start = I + 2;
        break;
      }
    // Start equal to Size means the blank line ends the data and there is no body.
    if (Start == 0 || Start >= Size) WrongFormat();
    Collector.Append(P + Start, Size - Start);
    Collector.Finish();
  }
  Data = Collector.Result();
}

void TScCMSData::DecodeStream(TStream* Source, TStream* Dest, TScCMSEncoding& Encoding) {
  // The same stream is refused because reading and writing would share one position.
  if (!Source || !Dest || Source == Dest) throw EScError(seInvalidInputArgs);
  const int64_t Begin = Source->Position();
  const int64_t Count = Source->Size() - Begin;
  if (Count < kMinEncodedLength) WrongFormat();
  uint8_t Head[21];
  // 21 bytes cover the 19-byte begin line and a two-byte break, enough for PEMBreak;
  // kMinEncodedLength guarantees they exist.
  Source->ReadBuffer(Head, sizeof(Head));
  Encoding = Recognise(Head, sizeof(Head));
  if (Encoding == ceDER) {
    // DER: nothing is written to Dest, and Source is put back where it was so the caller can read
    // it as it is.
    Source->SetPosition(Begin);
    return;
  }
  TBytes Block(static_cast<size_t>(kReadBlock));
  int64_t Pos;
  if (Encoding == cePEM) {
    // Head offsets are relative to Begin, so Pos is made absolute by adding them to Begin.
    Pos = Begin + kPEMBeginLength + PEMBreak(Head, sizeof(Head));
  } else {
    // The header ends at the first empty line (two line feeds in a row).
    Source->SetPosition(Begin);
    Pos = -1;
    // Previous carries the last byte across reads, so two LFs split between chunks are still
    // found.
    uint8_t Previous = 0;
    for (int64_t At = Begin; At < Begin + Count && Pos < 0;) {
      const int32_t N = int32_t(std::min<int64_t>(kReadBlock, Begin + Count - At));
      Source->ReadBuffer(Block.data(), N);
      for (int32_t I = 0; I < N; ++I) {
        if (Previous == '\n' && Block[size_t(I)] == '\n') {
          // Pos is the first byte after the blank line.
          Pos = At + I + 1;
          break;
        }
        Previous = Block[size_t(I)];
      }
      At += N;
    }
    if (Pos < 0 || Pos >= Begin + Count) WrongFormat();
  }
  Source->SetPosition(Pos);
  TBase64Collector Collector(Dest);
  const int64_t End = Begin + Count;
  bool SawEnd = false;
  while (Pos < End && !SawEnd) {
    const int32_t N = int32_t(std::min<int64_t>(kReadBlock, End - Pos));
    Source->ReadBuffer(Block.data(), N);
    int32_t Take = N;
    if (Encoding == cePEM) {
      const void* Dash = std::memchr(Block.data(), '-', size_t(N));
      if (Dash) {
        // Only the Base64 before the dash is passed on, and Pos stops at the dash, where the end
        // line begins.
        Take = int32_t(static_cast<const uint8_t*>(Dash) - Block.data());
        SawEnd = true;
      }
    }
    Collector.Append(Block.data(), size_t(Take));
    Pos += Take;
  }
  Collector.Finish();
  if (Encoding == cePEM) {
    if (!SawEnd) WrongFormat();
    // One byte past the end line is read so CheckPEMEnd can see where the line stops; fewer bytes
    // are read when the data ends sooner.
    uint8_t Tail[kPEMEndLength + 1] = {};
    const int64_t N = std::min<int64_t>(sizeof(Tail), End - Pos);
    Source->SetPosition(Pos);
    Source->ReadBuffer(Tail, N);
    CheckPEMEnd(Tail, size_t(N));
  }
}

}  // namespace ax
