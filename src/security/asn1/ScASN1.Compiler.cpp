// The template language compiler, the process-wide template cache, decoding
// of BER data against an instantiated template and DER layout of a filled one.
#include <atomic>
#include <mutex>

#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"
#include "security/asn1/ScASN1.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// Raises the single error this file uses for malformed template text and for BER data that cannot
// be read at all.
[[noreturn]] void WrongFormat() { throw EScError(seWrongDataFormat); }

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

bool IsChoiceType(TScASN1DataType T) { return T == dtChoice || T == dtSimpleChoice; }

// Types a CHOICE may hold and still be a simple choice of bare types.
bool IsSimpleAlternative(TScASN1DataType T) {
  // Relies on the string types forming one contiguous range of the enumeration, as IsStringType
  // does.
  return T == dtBoolean || T == dtInteger || T == dtNull || T == dtEnumerated ||
         (T >= dtUTF8String && T <= dtBMPString) || T == dtUTCTime || T == dtGeneralizedTime;
}

bool IsStringType(TScASN1DataType T) { return T >= dtUTF8String && T <= dtBMPString; }

// The type of a universal tag, also in the constructed form that BER allows
// for strings (24 is a segmented OCTET STRING).
bool TypeOfTag(uint8_t Tag, TScASN1DataType& D) {
  // Tags the table knows directly are resolved here; only otherwise is the constructed universal
  // form tried.
  if (TScASN1Header::TagToDataType(Tag, D)) return true;
  // 0x20 in the top three bits means universal class with the constructed bit set; masking with
  // 0x1F keeps the tag number, so 0x24 maps to the type of 0x04.
  return (Tag & 0xE0) == 0x20 && TScASN1Header::TagToDataType(uint8_t(Tag & 0x1F), D);
}

bool KeywordToDataType(const std::string& Keyword, TScASN1DataType& DataType) {
  // Linear search over the keyword table; when two rows share a keyword the lower index wins.
  for (int I = 0; I < ScASN1DataTypeCount; ++I)
    if (Keyword == ASN1ClassInfos[I].Keyword) {
      DataType = TScASN1DataType(I);  // the first CHOICE row is dtChoice
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// Template cache

struct TTemplateCache {
  // Entries publishes finished trees for reads without the lock, Owned keeps them alive, and Lock
  // exists only between InitASN1TemplateCache and DoneASN1TemplateCache.
  std::atomic<TScRootLexemInfo*> Entries[ScASN1DescriptionCount] = {};
  std::unique_ptr<TScRootLexemInfo> Owned[ScASN1DescriptionCount];
  std::unique_ptr<TCriticalSection> Lock;
};
TTemplateCache gCache;

// Compiles each description at most once per process and returns the shared tree, which callers
// must clone before changing it.
const TScRootLexemInfo& CompiledTemplate(TScASN1Description Description) {
  if (unsigned(Description) >= unsigned(ScASN1DescriptionCount)) throw EScError(seInvalidInputArgs);
  // The acquire pairs with the release store below, so a reader that sees a pointer also sees the
  // whole compiled tree.
  TScRootLexemInfo* Root = gCache.Entries[Description].load(std::memory_order_acquire);
  if (Root) return *Root;
  // Before Init or after Done there is no lock, so a cache miss is an internal error.
  if (!gCache.Lock) throw EScError(seInternalError);
  std::lock_guard<TCriticalSection> G(*gCache.Lock);
  // Checked again under the lock: another thread may have compiled this description while this one
  // waited.
  Root = gCache.Entries[Description].load(std::memory_order_acquire);
  if (!Root) {
    auto Fresh = std::make_unique<TScRootLexemInfo>();
    const std::string& Text = ScASN1TemplateText(Description);
    // If compilation throws, Fresh is destroyed and nothing is published, so a later call tries
    // again.
    TScASN1Compiler::CompileTemplate(Text, 0, Text.size(), Fresh.get());
    Root = Fresh.get();
    // Ownership is stored before the pointer is published, so no reader can see a tree that nobody
    // owns.
    gCache.Owned[Description] = std::move(Fresh);
    gCache.Entries[Description].store(Root, std::memory_order_release);
  }
  return *Root;
}

}  // namespace

// Must run before the first template is needed; a later miss throws without it.
void InitASN1TemplateCache() { gCache.Lock = std::make_unique<TCriticalSection>(); }

// Takes no lock and frees every tree, so no parse may run concurrently and references returned
// earlier must no longer be used.
void DoneASN1TemplateCache() {
  for (int I = 0; I < ScASN1DescriptionCount; ++I) {
    gCache.Entries[I].store(nullptr);
    gCache.Owned[I].reset();
  }
  gCache.Lock.reset();
}

// ---------------------------------------------------------------------------
// Template language

void TScASN1Compiler::CompileTemplate(const std::string& Text, size_t StartPos, size_t EndPos,
                                      TScComplexLexemInfo* Parent) {
  // Elements read as ["Name"] [OPTIONAL] [[n]] [IMPLICIT] KEYWORD [[]] followed by (oid) or
  // {body}, in that fixed order, separated by blanks or commas; children go to Parent in order.
  if (EndPos > Text.size()) EndPos = Text.size();
  size_t P = StartPos;
  auto SkipBlanks = [&] {
    while (P < EndPos && IsBlank(Text[P])) ++P;
  };
  for (;;) {
    while (P < EndPos && (IsBlank(Text[P]) || Text[P] == ',')) ++P;
    // The list ends at a closing brace and at the last character.
    if (P + 1 >= EndPos || Text[P] == '}') return;

    std::string Name;
    // A quoted name has no escapes: it runs to the next quote.
    if (Text[P] == '"') {
      const size_t Close = Text.find('"', P + 1);
      if (Close == std::string::npos || Close >= EndPos) WrongFormat();
      Name = Text.substr(P + 1, Close - P - 1);
      P = Close + 1;
      SkipBlanks();
    }
    bool Optional = false, Implicit = false, HasTag = false;
    int32_t TagNumber = 0;
    if (Text.compare(P, 8, "OPTIONAL") == 0) {
      Optional = true;
      P += 8;
      SkipBlanks();
    }
    // The tag number is the text between the brackets; example: "[3]" gives 3.
    if (P < EndPos && Text[P] == '[') {
      const size_t Close = Text.find(']', P + 1);
      if (Close == std::string::npos || Close >= EndPos) WrongFormat();
      TagNumber = StrToInt(Text.substr(P + 1, Close - P - 1));
      // Only single-octet tags exist.
      if (TagNumber < 0 || TagNumber > 30) WrongFormat();
      HasTag = true;
      P = Close + 1;
      SkipBlanks();
    }
    if (Text.compare(P, 8, "IMPLICIT") == 0) {
      Implicit = true;
      P += 8;
      SkipBlanks();
    }
    const size_t KeyStart = P;
    // A keyword is a run of uppercase letters and digits; anything else ends it.
    while (P < EndPos && ((Text[P] >= '0' && Text[P] <= '9') || (Text[P] >= 'A' && Text[P] <= 'Z')))
      ++P;
    TScASN1DataType Type;
    if (!KeywordToDataType(Text.substr(KeyStart, P - KeyStart), Type)) WrongFormat();
    SkipBlanks();
    bool Repeated = false;
    // "[]" after the keyword makes the element a repetition, passed to AddLexem as Repeated.
    if (P < EndPos && Text[P] == '[') {
      if (P + 1 >= EndPos || Text[P + 1] != ']') WrongFormat();
      Repeated = true;
      P += 2;
      SkipBlanks();
    }
    // IMPLICIT replaces an existing tag, so it needs a bracketed tag, and ANY, implicit arrays and
    // CHOICE have no tag of their own to replace.
    if (Implicit && (!HasTag || Type == dtAny || Type == dtImplicitArray || Type == dtChoice))
      WrongFormat();

    std::string Fixed;
    bool HasFixed = false;
    size_t BodyStart = 0, BodyEnd = 0;
    bool HasBody = false;
    // The fixed value inside the parentheses is kept as text and checked further down.
    if (Type == dtObjectIdentifier && P < EndPos && Text[P] == '(') {
      const size_t Close = Text.find(')', P + 1);
      if (Close == std::string::npos || Close >= EndPos) WrongFormat();
      Fixed = Text.substr(P + 1, Close - P - 1);
      HasFixed = true;
      P = Close + 1;
    } else if ((Type == dtSequence || Type == dtSet || Type == dtChoice || Type == dtBit ||
                Type == dtOctetString || Type == dtImplicitArray) &&
               P < EndPos && Text[P] == '{') {
      // Depth becomes 1 at the opening brace; braces inside quoted names are skipped so they do
      // not unbalance the count.
      int Depth = 0;
      size_t Q = P;
      for (; Q < EndPos; ++Q) {
        if (Text[Q] == '"') {
          const size_t Close = Text.find('"', Q + 1);
          if (Close == std::string::npos || Close >= EndPos) WrongFormat();
          Q = Close;
        } else if (Text[Q] == '{') {
          ++Depth;
        } else if (Text[Q] == '}' && --Depth == 0) {
          break;
        }
      }
      // Running out of text before the matching brace means an unbalanced body.
      if (Q >= EndPos) WrongFormat();
      BodyStart = P + 1;
      BodyEnd = Q;
      HasBody = true;
      P = Q + 1;
    }
    // Only these three types need a body; BIT STRING, OCTET STRING and implicit arrays may have
    // one or not.
    if ((Type == dtSequence || Type == dtSet || Type == dtChoice) && !HasBody) WrongFormat();

    uint8_t Tag;
    // Context class, constructed (0xA0) for explicit tags and for implicit SEQUENCE or SET;
    // primitive (0x80) otherwise. Examples: [3] IMPLICIT INTEGER gives 0x83, [3] INTEGER gives
    // 0xA3, [0] IMPLICIT SEQUENCE gives 0xA0.
    if (HasTag)
      Tag = uint8_t((Implicit && Type != dtSequence && Type != dtSet ? 0x80 : 0xA0) + TagNumber);
    else if (Type == dtAny)
      Tag = 0xFF;
    else
      Tag = ASN1ClassInfos[Type].Tag;

    TScLexemInfo* L = Parent->AddLexem(Type, Repeated);
    L->Tag_ = Tag;
    L->Name_ = Name;
    if (Optional) L->Status_.Include(lsIsOptional);
    if (Implicit) L->Status_.Include(lsIsImplicit);
    if (Type == dtNull) L->Status_.Exclude(lsIsNull);  // always present
    if (HasFixed) {
      try {
        // Called only to validate; any error from it is reported as a format error of the
        // template.
        TScASN1Writer::OIDContent(Fixed);  // refuses a malformed value now
      } catch (const EScError&) {
        WrongFormat();
      }
      static_cast<TScOidLexemInfo*>(L)->FixedValue_ = Fixed;
      L->Status_.Exclude(lsIsNull);
      L->MarkParentsNotNull();
    }
    // The body's text range is compiled into the new element, which is complex for every type that
    // may carry a body.
    if (HasBody) CompileTemplate(Text, BodyStart, BodyEnd, static_cast<TScComplexLexemInfo*>(L));

    // A CHOICE of bare primitive types becomes one element that takes any
    // of them.
    if (Type == dtChoice && !Repeated) {
      auto* C = static_cast<TScComplexLexemInfo*>(L);
      // An empty CHOICE is never simple.
      bool Simple = !C->Children_.empty();
      for (const auto& Alt : C->Children_)
        if (!IsSimpleAlternative(Alt->Data_.DataType) || Alt->Status_.Contains(lsIsImplicit) ||
            Alt->Is<TScArrayLexemInfo>())
          Simple = false;
      if (Simple) {
        // The replacement keeps name, tag and status and records every allowed type; the decoder
        // later sets its data type to the one actually found.
        auto S = TScLexemInfo::Make();
        S->Data_.DataType = dtSimpleChoice;
        S->Name_ = C->Name_;
        S->Tag_ = C->Tag_;
        S->Status_ = C->Status_;
        for (const auto& Alt : C->Children_) S->AllowedTypes_.Include(Alt->Data_.DataType);
        S->Parent_ = Parent;
        // The CHOICE just added is the parent's last child, so overwriting back() replaces it and
        // destroys its compiled alternatives.
        Parent->Children_.back() = std::move(S);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Instances

TScASN1Compiler::~TScASN1Compiler() { ReleaseInstance(); }

void TScASN1Compiler::ReleaseInstance() {
  // OwnStream_ is left as it is: ParseBytes stores it before ParseCompiled calls this again.
  Root_.reset();
  Source_.clear();
  SourceData_ = nullptr;
  SourceSize_ = 0;
  SourceBase_ = 0;
}

// With no stream the result is an empty instance of the template, ready to be filled and built.
bool TScASN1Compiler::Parse(TScASN1Description Description) {
  return ParseStream(Description, nullptr);
}

bool TScASN1Compiler::ParseBytes(TScASN1Description Description, const TBytes& Data) {
  // The copy lives in OwnStream_, so the stream recorded in the decoded tree stays valid as long
  // as this instance.
  auto S = std::make_unique<TBytesStream>(Data);
  S->SetPosition(0);
  // Compiled before the old instance is released, so a failing compile leaves the previous tree
  // intact.
  const TScRootLexemInfo& Compiled = CompiledTemplate(Description);
  ReleaseInstance();
  OwnStream_ = std::move(S);
  return ParseCompiled(Compiled, OwnStream_.get());
}

bool TScASN1Compiler::ParseBuffer(TScASN1Description Description, const TBytes& Buffer,
                                  int32_t Offset, int32_t Count) {
  // Summed in 64 bits so Offset plus Count cannot overflow; example: both 2^30 would wrap in 32
  // bits.
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Buffer.size()))
    throw EScError(seInvalidInputArgs);
  return ParseBytes(Description, TBytes(Buffer.begin() + Offset, Buffer.begin() + Offset + Count));
}

bool TScASN1Compiler::ParseStream(TScASN1Description Description, TStream* Stream) {
  const TScRootLexemInfo& Compiled = CompiledTemplate(Description);
  // A stream owned from an earlier ParseBytes is dropped unless the same stream is passed again.
  if (OwnStream_ && OwnStream_.get() != Stream) {
    ReleaseInstance();
    OwnStream_.reset();
  }
  return ParseCompiled(Compiled, Stream);
}

bool TScASN1Compiler::ParseCompiled(const TScRootLexemInfo& Compiled, TStream* Stream) {
  ReleaseInstance();
  // Decoding writes types, selections and items into the nodes, so it works on a copy and never on
  // the cached template.
  std::unique_ptr<TScLexemInfo> Clone = Compiled.Clone();
  Root_.reset(static_cast<TScRootLexemInfo*>(Clone.release()));
  Root_->Parent_ = nullptr;
  if (!Stream) return true;
  const int64_t Position = Stream->Position();
  // Only the bytes from the current position to the end are decoded.
  const int64_t Size = Stream->Size() - Position;
  if (Size < 0) WrongFormat();
  // The root spans those bytes with no header, so each child's Offset is an absolute stream
  // position.
  Root_->Data_.Offset = Position;
  Root_->Data_.HeaderSize = 0;
  Root_->Data_.Size = Size;
  Root_->Stream_ = Stream;
  if (auto* M = dynamic_cast<TCustomMemoryStream*>(Stream)) {
    // A stream in memory is read where it lies: a large message is not
    // held twice.
    SourceData_ = static_cast<const uint8_t*>(M->Memory()) + Position;
  } else {
    Source_.resize(size_t(Size));
    if (Size > 0) Stream->ReadBuffer(Source_.data(), Size);
    // The position is restored, leaving the stream as the caller passed it.
    Stream->SetPosition(Position);
    SourceData_ = Source_.data();
  }
  SourceSize_ = Size;
  // SourceBase_ is subtracted from stream offsets to index SourceData_.
  SourceBase_ = Position;
  int64_t Pos = 0;
  return DecodeLexem(Root_.get(), Pos, 0);
}

// The first top-level element, or null before any parse or for an empty template.
TScLexemInfo* TScASN1Compiler::GetRoot() const {
  if (!Root_ || Root_->Children_.empty()) return nullptr;
  return Root_->Children_.front().get();
}

TScLexemInfo* TScASN1Compiler::GetLexemByName(const std::string& Name) const {
  return Root_ ? Root_->GetLexemByName(Name) : nullptr;
}

// ---------------------------------------------------------------------------
// Decoding

bool TScASN1Compiler::DecodeLexem(TScComplexLexemInfo* Parent, int64_t& Pos, int Depth) {
  // Recursion is bounded, so deeply nested input fails instead of exhausting the stack.
  if (Depth > MaxDepth) WrongFormat();
  // Pos counts from the start of Parent's content; Base turns it into an index into SourceData_.
  const int64_t Base = Parent->Data_.Offset + Parent->Data_.HeaderSize - SourceBase_;
  const int64_t Limit = Parent->Data_.Size;
  // After this check every read stays inside the source bytes; a negative length stands for the
  // indefinite form throughout this function.
  if (Base < 0 || Limit < 0 || Base + Limit > SourceSize_) WrongFormat();
  const uint8_t* Src = SourceData_;

  // Reads a tag and a length; false when the length exceeds the content.
  auto ReadHeader = [&](uint8_t& T, int64_t& L) {
    if (Pos >= Limit) WrongFormat();
    T = Src[Base + Pos++];
    int64_t At = Base + Pos;
    // The length may not run past the parent's content.
    L = TScASN1Header::ReadLength(Src, At, Base + Limit);
    Pos = At - Base;
    // High tag numbers are no tags of this codec.
    if ((T & 0x1F) == 0x1F) return false;
    // An indefinite length is negative and always passes.
    return L <= Limit - Pos;
  };
  // True when every child from From on may be absent, which lets content end early.
  auto RestOptional = [&](size_t From) {
    for (size_t J = From; J < Parent->Children_.size(); ++J)
      if (!Parent->Children_[J]->Status_.Contains(lsIsOptional)) return false;
    return true;
  };
  // Explicit wrappers of indefinite length read for the current element;
  // their end-of-contents octets follow the element.
  int OpenWrappers = 0;
  // A CHOICE at T: an explicit tag of its own is unwrapped first.
  auto MatchChoice = [&](TScLexemInfo*& Child, uint8_t& T, int64_t& L) {
    // A tag of 0x40 or more is not universal: the CHOICE carries its own explicit tag, which must
    // match before the alternatives are tried.
    if (Child->Tag_ >= 0x40) {
      if (Child->Tag_ != T) return false;
      const int64_t WrapperLength = L;
      if (!ReadHeader(T, L)) return false;
      if (WrapperLength < 0) ++OpenWrappers;
    }
    if (Child->Data_.DataType == dtSimpleChoice) {
      TScASN1DataType D;
      if (!TScASN1Header::TagToDataType(T, D) || !Child->AllowedTypes_.Contains(D)) return false;
      // The simple choice takes the type actually found, so the steps below treat it as that type.
      Child->Data_.DataType = D;
      return true;
    }
    // The first alternative whose tag equals T is selected and decoded in the CHOICE's place.
    auto* C = static_cast<TScComplexLexemInfo*>(Child);
    for (size_t K = 0; K < C->Children_.size(); ++K)
      if (C->Children_[K]->Tag_ == T) {
        C->Selected_ = int32_t(K);
        Child = C->Children_[K].get();
        return true;
      }
    return false;
  };

  // Consumes the end-of-contents of the wrappers around the element read.
  auto CloseWrappers = [&]() {
    for (; OpenWrappers > 0; --OpenWrappers) {
      // Each open wrapper must be followed by its own 00 00; otherwise decoding fails.
      if (Limit - Pos < 2 || Src[Base + Pos] != 0 || Src[Base + Pos + 1] != 0) return false;
      Pos += 2;
    }
    return true;
  };
  size_t I = 0;
  for (;; ++I) {
    if (!CloseWrappers()) return false;
    // A closed container stops after its last template child; an open one reads up to
    // end-of-contents or the end of its content.
    if (!Parent->IsOpenContainer_ && I >= Parent->Children_.size()) return true;
    // Fewer than two octets cannot hold a header, so decoding ends and succeeds only if the
    // remaining children are optional.
    if (Limit - Pos < 2) return RestOptional(I);
    const int64_t Start = Pos;
    uint8_t T = 0;
    int64_t L = 0;
    TScLexemInfo* Child;
    TScASN1DataType D;
    if (Parent->IsOpenContainer_) {
      if (!ReadHeader(T, L)) return false;
      // The end-of-contents is left unread for the caller, which checks it after the content.
      if (T == 0 && L == 0) {
        Pos -= 2;
        return true;
      }
      Child = Parent->AddLexem(dtAny, false);
      Child->Tag_ = 0xFF;
      Child->Status_.Include(lsIsOptional);
      I = Parent->Children_.size() - 1;
    } else {
      Child = Parent->Children_[I].get();
      if (Child->Data_.DataType == dtImplicitArray) {
        // No header: the content of the parent is the repetition's content.
        L = Limit - Pos;
      } else {
        if (!ReadHeader(T, L)) return false;
        // The same end-of-contents rule applies when an indefinite parent ends before its template
        // does.
        if (Parent->Data_.IsIndefinite && T == 0 && L == 0) {
          Pos -= 2;
          return RestOptional(I);
        }
        // Pass over absent optional elements.
        for (;;) {
          // A failed CHOICE match restores the header it read and forgets the wrappers it opened
          // before the next child is tried.
          if (IsChoiceType(Child->Data_.DataType)) {
            const int64_t SavedPos = Pos;
            const uint8_t SavedT = T;
            const int64_t SavedL = L;
            if (MatchChoice(Child, T, L)) break;
            Pos = SavedPos;
            T = SavedT;
            L = SavedL;
            OpenWrappers = 0;
          } else if (Child->Data_.DataType == dtAny ? (Child->Tag_ == 0xFF || Child->Tag_ == T)
                                                   : Child->Tag_ == T) {
            break;
          }
          // A required element that does not match fails the whole decode.
          if (!Child->Status_.Contains(lsIsOptional)) return false;
          if (++I >= Parent->Children_.size()) return true;
          Child = Parent->Children_[I].get();
          // The header is already read, so an implicit array, which has none, cannot follow a
          // skipped element.
          if (Child->Data_.DataType == dtImplicitArray) return false;
        }
      }
    }

    // The type of the value.
    if (Child->Data_.DataType == dtImplicitArray) {
      D = dtImplicitArray;
    } else if (Child->Status_.Contains(lsIsImplicit)) {
      // The tag replaced the universal tag, so the template's type is taken as it stands.
      D = Child->Data_.DataType;
    } else if (Child->Data_.DataType != dtAny) {
      // An explicit wrapper is stepped into: the inner header must carry the template type's
      // universal tag.
      if (T >= 0x40) {
        const int64_t WrapperLength = L;
        if (!ReadHeader(T, L)) return false;
        if (WrapperLength < 0) ++OpenWrappers;
      }
      if (!TypeOfTag(T, D) || D != Child->Data_.DataType) return false;
      // A segmented (constructed, indefinite) string is read segment by
      // segment; its value octets are then the segments as they stand.
      if ((T & 0x20) && T != 0x30 && T != 0x31 && L < 0) {
        auto* C = dynamic_cast<TScComplexLexemInfo*>(Child);
        if (!C || !C->Children_.empty()) return false;
        C->IsOpenContainer_ = true;
      }
    } else {
      // The inner header is only peeked at, so Pos stays at the inner element.
      if (L < 0 && T >= 0x40) {
        // An explicit wrapper of indefinite length: the type is the inner one.
        int64_t At = Base + Pos;
        if (Pos >= Limit) return false;
        const uint8_t Inner = Src[At++];
        const int64_t InnerL = TScASN1Header::ReadLength(Src, At, Base + Limit);
        if (!TypeOfTag(Inner, D)) return false;
        if (InnerL >= 0) {
          // Inner header plus content plus the wrapper's 00 00. Example: A0 80 04 03 x x x 00 00
          // gives 2 + 3 + 2 = 7.
          L = (At - Base - Pos) + InnerL + 2;
          if (L > Limit - Pos) return false;
        }
      } else if (T < 0x40) {
        // An unknown universal tag is kept as a printable string, so its octets stay available as
        // they are.
        if (!TypeOfTag(T, D)) D = dtPrintableString;
      } else {
        D = dtPrintableString;
      }
      // Constructed content of indefinite length is read element by
      // element up to its end-of-contents.
      if (L < 0 && (D == dtSequence || D == dtSet || (T & 0x20)))
        static_cast<TScComplexLexemInfo*>(Child)->IsOpenContainer_ = true;
      Child->Data_.DataType = D;
    }

    // Position and size.
    Child->Data_.Offset = Parent->Data_.Offset + Parent->Data_.HeaderSize + Start;
    Child->Data_.HeaderSize = int32_t(Pos - Start);
    if (L >= 0) {
      Child->Data_.Size = L;
      Child->Data_.IsIndefinite = false;
      Pos += L;
    } else {
      // The size is provisional, running to the end of the parent's content; it is corrected once
      // the end-of-contents is found.
      Child->Data_.Size = Limit - Pos;
      Child->Data_.IsIndefinite = true;
    }
    Child->Status_.Exclude(lsIsNull);

    auto* Complex = dynamic_cast<TScComplexLexemInfo*>(Child);
    const bool Holder = D == dtImplicitArray || D == dtOctetString || D == dtSequence ||
                        D == dtSet || D == dtBit;
    // Content is decoded into children only for repetitions, elements with template children and
    // open containers; an OCTET STRING without a body keeps its octets raw.
    if (Complex && (Holder || Complex->IsOpenContainer_) &&
        (Complex->ClassType() == TScArrayLexemInfo::StaticClass() || !Complex->Children_.empty() ||
         Complex->IsOpenContainer_)) {
      const int64_t ContentBase = Child->Data_.Offset + Child->Data_.HeaderSize - SourceBase_;
      int64_t Consumed;
      if (Complex->ClassType() == TScArrayLexemInfo::StaticClass()) {
        auto* A = static_cast<TScArrayLexemInfo*>(Complex);
        A->Items_ = std::make_unique<std::vector<std::unique_ptr<TScLexemInfo>>>();
        // The last two octets of an indefinite repetition are reserved for its end-of-contents.
        const int64_t Area = A->Data_.IsIndefinite ? A->Data_.Size - 2 : A->Data_.Size;
        int64_t Q = 0;
        while (Q < Area) {
          // End-of-contents closes a repetition of indefinite length.
          if (A->Data_.IsIndefinite && Src[ContentBase + Q] == 0 && Src[ContentBase + Q + 1] == 0)
            break;
          // Each item is a fresh clone of the repetition's element template, decoded on its own.
          std::unique_ptr<TScLexemInfo> Item = A->Clone(&TScComplexLexemInfo::Make);
          Item->Data_.Offset = A->Data_.Offset + A->Data_.HeaderSize + Q;
          Item->Data_.HeaderSize = 0;
          // An item may use the rest of the area and is trimmed to what it consumed.
          Item->Data_.Size = Area - Q;
          Item->Data_.IsIndefinite = false;
          Item->Status_.Exclude(lsIsNull);
          int64_t ItemPos = 0;
          if (!DecodeLexem(static_cast<TScComplexLexemInfo*>(Item.get()), ItemPos, Depth + 1))
            return false;
          if (ItemPos <= 0) return false;  // an item that takes nothing would never end
          Item->Data_.Size = ItemPos;
          Q += ItemPos;
          A->Items_->push_back(std::move(Item));
        }
        Consumed = Q;
      } else {
        int64_t ChildPos = 0;
        if (D == dtBit) {
          // A structure inside a BIT STRING fills whole octets: an
          // unused-bits count other than zero marks a malformed string.
          if (Child->Data_.Size < 1 || Src[ContentBase] != 0) return false;
          ChildPos = 1;  // the unused-bits octet
        }
        if (!DecodeLexem(Complex, ChildPos, Depth + 1)) return false;
        Consumed = ChildPos;
      }
      if (Child->Data_.IsIndefinite) {
        // For indefinite content, 00 00 must follow what was consumed; the size then becomes
        // content plus those two octets and Pos moves past both.
        if (Consumed + 2 > Child->Data_.Size || Src[ContentBase + Consumed] != 0 ||
            Src[ContentBase + Consumed + 1] != 0)
          return false;
        Child->Data_.IsIndefinite = false;
        Child->Data_.Size = Consumed + 2;
        Pos += Child->Data_.Size;
      }
      continue;  // the wrappers close at the top of the loop
    }
    if (Child->Data_.IsIndefinite) return false;  // segmented primitives are not read
    // Minimum or exact content lengths per primitive type; other types are accepted as they are.
    switch (D) {
      case dtBoolean:
        if (L != 1) return false;
        break;
      case dtInteger:
      case dtEnumerated:
      case dtUTCTime:
      case dtGeneralizedTime:
      case dtBit:
        if (L < 1) return false;
        break;
      case dtNull:
        if (L != 0) return false;
        break;
      case dtObjectIdentifier: {
        if (L < 1) return false;
        const auto* O = dynamic_cast<const TScOidLexemInfo*>(Child);
        // A fixed OID must carry exactly that value, or the decode fails.
        if (O && !O->FixedValue_.empty()) {
          const int64_t ContentBase = Child->Data_.Offset + Child->Data_.HeaderSize - SourceBase_;
          const TBytes Content(Src + ContentBase, Src + ContentBase + L);
          if (TScASN1Reader::OIDOf(Content) != O->FixedValue_) return false;
        }
        break;
      }
      default:
        if (IsStringType(D) && L < 0) return false;
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Context or private class (0x80 and up), not the ANY sentinel and not implicit: such an element
// gets a wrapper of its own.
bool IsExplicitlyTagged(const TScLexemInfo* L) {
  return L->GetTag() >= 0x80 && L->GetTag() != 0xFF && !L->GetStatus().Contains(lsIsImplicit);
}

// A NULL element is written even while flagged null.
bool Present(const TScLexemInfo* L) { return !L->GetIsNull() || L->GetDataType() == dtNull; }

}  // namespace

// Sets each element's content size bottom-up and returns the total size of pre-defined content the
// caller appends after Build.
int64_t TScASN1Compiler::CalcSizes(TScLexemInfo* L) {
  TScLexemData& D = L->Data_;
  int64_t PreDefined = 0;
  const bool Null = L->Status_.Contains(lsIsNull);
  // A complete encoding set by the caller is written as it is, whatever the
  // type (a NULL or a fixed OID included).
  if (!Null && L->Status_.Contains(lsIsEncodedData)) {
    D.Size = int64_t(D.Data.size());
    return 0;
  }
  switch (D.DataType) {
    case dtChoice: {
      if (Null) {
        D.Size = 0;
      } else if (L->Status_.Contains(lsIsEncodedData)) {
        D.Size = int64_t(D.Data.size());
      } else {
        auto* C = static_cast<TScComplexLexemInfo*>(L);
        // A CHOICE being built needs a selected alternative.
        if (C->Selected_ < 0 || C->Selected_ >= int32_t(C->Children_.size()))
          throw EScError(seChoiceLexemNotDefined);
        TScLexemInfo* Alt = C->Children_[size_t(C->Selected_)].get();
        PreDefined += CalcSizes(Alt);
        // The CHOICE has no header of its own; its size is its alternative's content size.
        D.Size = Alt->Data_.Size;
      }
      break;
    }
    case dtInteger:
    case dtEnumerated:
      // An empty INTEGER or ENUMERATED becomes one zero octet, the encoding of 0.
      if (!Null && D.Data.empty()) D.Data.assign(1, 0);
      D.Size = int64_t(D.Data.size());
      break;
    case dtObjectIdentifier:
      // A fixed OID is encoded when no value was set.
      if (D.Data.empty())
        if (auto* O = dynamic_cast<TScOidLexemInfo*>(L); O && !O->FixedValue_.empty())
          TScASN1Writer::WriteAsOID(D, O->FixedValue_);
      D.Size = int64_t(D.Data.size());
      break;
    case dtNull: D.Size = 0; break;
    case dtBoolean:
    case dtUTCTime:
    case dtGeneralizedTime: D.Size = int64_t(D.Data.size()); break;
    default:
      if (Null) {
        D.Size = 0;
      } else if (L->Status_.Contains(lsIsPreDefined)) {
        // The size set by the caller is kept and counted for the content appended later.
        PreDefined += D.Size;
      } else if (!D.Data.empty() || L->Status_.Contains(lsIsEncodedData)) {
        D.Size = int64_t(D.Data.size());
      } else if (auto* C = dynamic_cast<TScComplexLexemInfo*>(L)) {
        int64_t Sum = 0;
        auto* A = C->ClassType() == TScArrayLexemInfo::StaticClass()
                      ? static_cast<TScArrayLexemInfo*>(C)
                      : nullptr;
        // Each item's size is the total of its children, headers included.
        if (A && A->Items_) {
          // Items have no header: their content is their children's.
          for (auto& Item : *A->Items_) {
            auto* IC = static_cast<TScComplexLexemInfo*>(Item.get());
            int64_t ItemSize = 0;
            for (auto& Child : IC->Children_) {
              PreDefined += CalcSizes(Child.get());
              ItemSize += TotalSize(Child.get());
            }
            IC->Data_.Size = ItemSize;
            Sum += ItemSize;
          }
        } else {
          for (auto& Child : C->Children_) {
            PreDefined += CalcSizes(Child.get());
            Sum += TotalSize(Child.get());
          }
          // An encapsulating BIT STRING starts with its unused-bits octet.
          if (D.DataType == dtBit && !C->Children_.empty()) Sum += 1;
        }
        D.Size = Sum;
      } else {
        D.Size = 0;
      }
      break;
  }
  return PreDefined;
}

// Full encoded length of an element: header, content and any explicit wrapper; 0 when it is
// absent.
int64_t TScASN1Compiler::TotalSize(TScLexemInfo* L) {
  if (!Present(L)) return 0;
  const TScLexemData& D = L->Data_;
  int64_t Total;
  if (D.DataType == dtChoice && !L->Status_.Contains(lsIsEncodedData)) {
    auto* C = static_cast<TScComplexLexemInfo*>(L);
    Total = TotalSize(C->Children_[size_t(C->Selected_)].get());
  } else if (L->Status_.Contains(lsIsEncodedData) || D.DataType == dtImplicitArray) {
    // Encoded data already includes its header, and implicit arrays have none.
    Total = D.Size;
  } else {
    Total = D.Size + TScASN1Header::GetHeaderSize(D.Size);
  }
  if (IsExplicitlyTagged(L)) Total += TScASN1Header::GetHeaderSize(Total);
  return Total;
}

// Needs the sizes from CalcSizes, as length fields are written before content.
void TScASN1Compiler::WriteLexem(TScLexemInfo* L, TBytes& Out) {
  if (!Present(L)) return;
  TScLexemData& D = L->Data_;
  const bool Encoded = L->Status_.Contains(lsIsEncodedData);
  if (IsExplicitlyTagged(L)) {
    // The wrapper's length mirrors TotalSize without the wrapper.
    Out.push_back(L->Tag_);
    int64_t Inner;
    if (D.DataType == dtChoice && !Encoded) {
      auto* C = static_cast<TScComplexLexemInfo*>(L);
      Inner = TotalSize(C->Children_[size_t(C->Selected_)].get());
    } else if (Encoded || D.DataType == dtImplicitArray) {
      Inner = D.Size;
    } else {
      Inner = D.Size + TScASN1Header::GetHeaderSize(D.Size);
    }
    TScASN1Header::WriteLength(Out, Inner);
  }
  if (Encoded) {
    // Offset records where this element's octets begin in Out.
    D.Offset = int64_t(Out.size());
    Out.insert(Out.end(), D.Data.begin(), D.Data.end());
    return;
  }
  if (D.DataType == dtChoice) {
    auto* C = static_cast<TScComplexLexemInfo*>(L);
    WriteLexem(C->Children_[size_t(C->Selected_)].get(), Out);
    return;
  }
  if (D.DataType != dtImplicitArray) {
    // An implicit element writes its own tag in place of the universal one: [3] IMPLICIT INTEGER
    // writes 0x83.
    Out.push_back(L->Status_.Contains(lsIsImplicit) ? L->Tag_ : ASN1ClassInfos[D.DataType].Tag);
    TScASN1Header::WriteLength(Out, D.Size);
  }
  D.Offset = int64_t(Out.size());
  if (L->Status_.Contains(lsIsPreDefined)) return;  // the caller appends the content
  if (!D.Data.empty()) {
    Out.insert(Out.end(), D.Data.begin(), D.Data.end());
    return;
  }
  auto* C = dynamic_cast<TScComplexLexemInfo*>(L);
  if (!C) return;
  auto* A = C->ClassType() == TScArrayLexemInfo::StaticClass() ? static_cast<TScArrayLexemInfo*>(C)
                                                               : nullptr;
  if (A && A->Items_) {
    for (auto& Item : *A->Items_) {
      Item->Data_.Offset = int64_t(Out.size());
      for (auto& Child : static_cast<TScComplexLexemInfo*>(Item.get())->Children_)
        WriteLexem(Child.get(), Out);
    }
    return;
  }
  // Matches the octet counted in CalcSizes.
  if (D.DataType == dtBit && !C->Children_.empty()) Out.push_back(0);
  for (auto& Child : C->Children_) WriteLexem(Child.get(), Out);
}

// Two passes, sizes then octets, because every length precedes its content; the root adds no
// header.
void TScASN1Compiler::Build(TBytes& Data) {
  if (!Root_) throw EScError(seInternalError);
  Data.clear();
  for (auto& Child : Root_->Children_) CalcSizes(Child.get());
  for (auto& Child : Root_->Children_) WriteLexem(Child.get(), Data);
}

}  // namespace ax
