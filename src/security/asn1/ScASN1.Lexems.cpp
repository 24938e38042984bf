// Element trees of instantiated templates: lookup by name, CHOICE selection,
// repeated elements and value accessors.
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// Raises seLexemNotFound with the missing name in the message. It is marked noreturn, so the base
// FindLexem can end in it without a return statement.
[[noreturn]] void NotFound(const std::string& Name) {
  throw EScError::CreateFmt(ScErrorMessages[seLexemNotFound], {Name}, seLexemNotFound);
}

}  // namespace

// ---------------------------------------------------------------------------
// TScLexemInfo

TScLexemInfo* TScLexemInfo::GetItem(int32_t Index) const {
  (void)Index;
  // A plain element has no items. Only TScArrayLexemInfo overrides this.
  throw EScError(seInvalidInputArgs);
}

void TScLexemInfo::SetItemCount(int32_t Count) {
  (void)Count;
  throw EScError(seCannotConvert);
}

// Copies the fields listed here only. Parent_, the writer's value octets (Data_.Data) and
// IsIndefinite are not copied. Children are copied by the complex Clone, not by CopyTo.
void TScLexemInfo::CopyTo(TScLexemInfo* Dest) const {
  Dest->Data_.Offset = Data_.Offset;
  Dest->Data_.HeaderSize = Data_.HeaderSize;
  Dest->Data_.Size = Data_.Size;
  Dest->Data_.DataType = Data_.DataType;
  Dest->Name_ = Name_;
  Dest->Tag_ = Tag_;
  Dest->Status_ = Status_;
  Dest->AllowedTypes_ = AllowedTypes_;
}

// Parent_ is set to the source element. A clone therefore still climbs to the source's root in
// GetSourceStream. CloneChildrenInto and SetItemCount rely on this link or overwrite it.
std::unique_ptr<TScLexemInfo> TScLexemInfo::Clone(TScLexemClass LexemClass) const {
  std::unique_ptr<TScLexemInfo> C = LexemClass ? LexemClass() : NewOfOwnClass();
  CopyTo(C.get());
  C->Parent_ = const_cast<TScLexemInfo*>(this);
  return C;
}

// A plain element has no children, so every name is missing here.
TScLexemInfo* TScLexemInfo::FindLexem(const std::string& Name) { NotFound(Name); }

void TScLexemInfo::SelectChoice(const std::string& Name) {
  (void)Name;
  throw EScError(seInvalidInputArgs);
}

// When the match is a CHOICE, the selected alternative is returned. An unselected CHOICE returns
// itself, because GetChosen needs Selected_ to be in range.
TScLexemInfo* TScLexemInfo::GetLexemByName(const std::string& Name) {
  TScLexemInfo* L = FindLexem(Name);
  return L->GetChosen();
}

void TScLexemInfo::SetDataType(TScASN1DataType Value) {
  // The type can be fixed once, starting from dtAny. Encode of an attribute uses this to give the
  // template's open AttrValue a concrete type.
  if (Data_.DataType != dtAny) throw EScError(seDataTypeIsSet);
  Data_.DataType = Value;
}

// Walks Parent_ links to the top. The top must be a TScRootLexemInfo, which holds the stream. The
// stream itself may be null when the tree was parsed without data.
TStream* TScLexemInfo::GetSourceStream() const {
  const TScLexemInfo* Top = this;
  // A tree is never deeper than its template and data allow; the bound only
  // guards against a cycle.
  for (int Guard = 0; Top->Parent_ && Guard < 100000; ++Guard) Top = Top->Parent_;
  const auto* Root = dynamic_cast<const TScRootLexemInfo*>(Top);
  if (!Root) throw EScError(seInvalidInputArgs);
  return Root->GetStream();
}

void TScLexemInfo::GetStreamInfo(TStream*& Stream, int64_t& Position, int64_t& Size) const {
  Stream = GetSourceStream();
  // A null element may lack a stream, as happens after Parse without data. A present element needs
  // one, since its value must be read from it.
  if (!Stream && !GetIsNull()) throw EScError(seInternalError);
  // The content starts after the header: Offset 10 with HeaderSize 2 gives Position 12.
  Position = Data_.Offset + Data_.HeaderSize;
  Size = Data_.Size;
}

TBytes TScLexemInfo::GetEncodedData() const {
  // Widens the read to the whole encoding by folding the header into Size and reading from Offset.
  // For example, header 2 and content 5 reads 7 octets starting at Offset.
  TScLexemData Whole = Data_;
  Whole.Size = Data_.HeaderSize + Data_.Size;
  Whole.HeaderSize = 0;
  return TScASN1Reader::ReadContent(GetSourceStream(), Whole);
}

void TScLexemInfo::MarkParentsNotNull() {
  // An element with lsIsNull is absent on output. Clearing it upward makes every container of a
  // set value present too.
  for (TScLexemInfo* P = Parent_; P; P = P->Parent_) P->Status_.Exclude(lsIsNull);
}

void TScLexemInfo::ValueSet() {
  Status_.Exclude(lsIsNull);
  MarkParentsNotNull();
}

// The octets are a complete encoding. lsIsEncodedData tells the builder to emit them as they are.
void TScLexemInfo::SetEncodedData(const TBytes& Data) {
  Data_.Data = Data;
  Status_.Include(lsIsEncodedData);
  ValueSet();
}

// Size 0 clears lsIsPreDefined but still marks the element present.
void TScLexemInfo::SetPreDefinedSize(int64_t Size) {
  if (Size < 0) throw EScError(seInvalidInputArgs);
  Data_.Size = Size;
  if (Size > 0)
    Status_.Include(lsIsPreDefined);
  else
    Status_.Exclude(lsIsPreDefined);
  ValueSet();
}

TBytes TScLexemInfo::GetAsBytes() const { return TScASN1Reader::ReadAsBytes(GetSourceStream(), Data_); }
void TScLexemInfo::SetAsBytes(const TBytes& Value) {
  TScASN1Writer::WriteAsBytes(Data_, Value);
  ValueSet();
}
std::string TScLexemInfo::GetAsString() const {
  return TScASN1Reader::ReadAsString(GetSourceStream(), Data_);
}
void TScLexemInfo::SetAsString(const std::string& Value) {
  TScASN1Writer::WriteAsString(Data_, Value);
  ValueSet();
}
WideString TScLexemInfo::GetAsWideString() const {
  return TScASN1Reader::ReadAsWideString(GetSourceStream(), Data_);
}
void TScLexemInfo::SetAsWideString(const WideString& Value) {
  TScASN1Writer::WriteAsWideString(Data_, Value);
  ValueSet();
}
bool TScLexemInfo::GetAsBoolean() const {
  return TScASN1Reader::ReadAsBoolean(GetSourceStream(), Data_);
}
void TScLexemInfo::SetAsBoolean(bool Value) {
  TScASN1Writer::WriteAsBoolean(Data_, Value);
  ValueSet();
}
int64_t TScLexemInfo::GetAsInteger() const {
  return TScASN1Reader::ReadAsInteger(GetSourceStream(), Data_);
}
void TScLexemInfo::SetAsInteger(int64_t Value) {
  TScASN1Writer::WriteAsInteger(Data_, Value);
  ValueSet();
}
TBytes TScLexemInfo::GetAsBigInteger() const {
  return TScASN1Reader::ReadAsBigInteger(GetSourceStream(), Data_);
}
void TScLexemInfo::SetAsBigInteger(const TBytes& Value) {
  TScASN1Writer::WriteAsBigInteger(Data_, Value);
  ValueSet();
}
std::string TScLexemInfo::GetAsOID() const { return TScASN1Reader::ReadAsOID(GetSourceStream(), Data_); }
void TScLexemInfo::SetAsOID(const std::string& Value) {
  // Only an element already typed OBJECT IDENTIFIER accepts a dotted OID. Other setters leave type
  // checks to the writer.
  if (Data_.DataType != dtObjectIdentifier) throw EScError(seCannotConvert);
  TScASN1Writer::WriteAsOID(Data_, Value);
  ValueSet();
}
TDateTime TScLexemInfo::GetAsDateTime() const {
  return TScASN1Reader::ReadAsDateTime(GetSourceStream(), Data_);
}
void TScLexemInfo::SetAsDateTime(TDateTime Value) {
  TScASN1Writer::WriteAsDateTime(Data_, Value);
  ValueSet();
}

// ---------------------------------------------------------------------------
// TScOidLexemInfo

void TScOidLexemInfo::CopyTo(TScLexemInfo* Dest) const {
  TScLexemInfo::CopyTo(Dest);
  // When Clone was given another class and the destination is not an OID element, FixedValue_ is
  // not carried over.
  if (auto* O = dynamic_cast<TScOidLexemInfo*>(Dest)) O->FixedValue_ = FixedValue_;
}

// ---------------------------------------------------------------------------
// TScComplexLexemInfo

void TScComplexLexemInfo::CopyTo(TScLexemInfo* Dest) const {
  TScLexemInfo::CopyTo(Dest);
  // The selection is copied, so a clone keeps the same chosen alternative.
  if (auto* C = dynamic_cast<TScComplexLexemInfo*>(Dest)) C->Selected_ = Selected_;
}

// Each child is cloned deeply through the virtual Clone. Clone sets the child's Parent_ to the
// source child, so it is repointed here to the new container.
void TScComplexLexemInfo::CloneChildrenInto(TScComplexLexemInfo* Dest) const {
  for (const auto& Child : Children_) {
    std::unique_ptr<TScLexemInfo> C = Child->Clone();
    C->Parent_ = Dest;
    Dest->Children_.push_back(std::move(C));
  }
}

std::unique_ptr<TScLexemInfo> TScComplexLexemInfo::Clone(TScLexemClass LexemClass) const {
  std::unique_ptr<TScLexemInfo> C = TScLexemInfo::Clone(LexemClass);
  // When LexemClass produced a non-complex element, the children are dropped.
  if (auto* Complex = dynamic_cast<TScComplexLexemInfo*>(C.get())) CloneChildrenInto(Complex);
  return C;
}

// Exact class test: a TScRootLexemInfo, though derived from the array class, searches its own
// children. Once an array has items, its template children are skipped, and only inside each
// complex item is searched; item names themselves are not compared.
TScLexemInfo* TScComplexLexemInfo::SearchLexem(const std::string& Name) {
  // An array with items is searched through its items only.
  if (ClassType() == TScArrayLexemInfo::StaticClass()) {
    auto* Self = static_cast<TScArrayLexemInfo*>(this);
    if (Self->Items_) {
      for (const auto& Item : *Self->Items_)
        if (auto* C = dynamic_cast<TScComplexLexemInfo*>(Item.get()))
          if (TScLexemInfo* Hit = C->SearchLexem(Name)) return Hit;
      return nullptr;
    }
  }
  // The first pass matches direct children by name, ignoring ASCII case. The second pass descends,
  // so a direct child wins over a deeper element with the same name.
  for (const auto& Child : Children_)
    if (SameText(Child->Name_, Name)) return Child.get();
  for (const auto& Child : Children_) {
    auto* C = dynamic_cast<TScComplexLexemInfo*>(Child.get());
    if (!C) continue;
    // For a CHOICE with a valid selection, only the selected alternative is compared and searched,
    // so unselected alternatives stay hidden. A CHOICE without a selection falls through to the
    // general branch and searches all its alternatives.
    if (C->Data_.DataType == dtChoice && C->Selected_ >= 0 &&
        C->Selected_ < int32_t(C->Children_.size())) {
      TScLexemInfo* Alt = C->Children_[size_t(C->Selected_)].get();
      if (SameText(Alt->Name_, Name)) return Alt;
      if (auto* AltC = dynamic_cast<TScComplexLexemInfo*>(Alt))
        if (TScLexemInfo* Hit = AltC->SearchLexem(Name)) return Hit;
    } else if (!C->Children_.empty() || dynamic_cast<TScArrayLexemInfo*>(C)) {
      if (TScLexemInfo* Hit = C->SearchLexem(Name)) return Hit;
    }
  }
  return nullptr;
}

TScLexemInfo* TScComplexLexemInfo::FindLexem(const std::string& Name) {
  TScLexemInfo* L = SearchLexem(Name);
  if (!L) NotFound(Name);
  return L;
}

// The bounds check keeps a selection of -1, or a stale one, from indexing Children_.
TScLexemInfo* TScComplexLexemInfo::GetChosen() {
  if (Data_.DataType == dtChoice && Selected_ >= 0 && Selected_ < int32_t(Children_.size()))
    return Children_[size_t(Selected_)].get();
  return this;
}

// Only a CHOICE accepts a selection. A name matching none of the alternatives raises
// seInvalidInputArgs; on duplicate names, the first match is taken.
void TScComplexLexemInfo::SelectChoice(const std::string& Name) {
  if (Data_.DataType == dtChoice)
    for (size_t I = 0; I < Children_.size(); ++I)
      if (SameText(Children_[I]->Name_, Name)) {
        Selected_ = int32_t(I);
        return;
      }
  throw EScError(seInvalidInputArgs);
}

// Repeated takes precedence over the type, so any repeated element becomes an array. Types that
// may nest elements get the complex class, OIDs get the OID class, and everything else is a plain
// element.
TScLexemInfo* TScComplexLexemInfo::AddLexem(TScASN1DataType DataType, bool Repeated) {
  std::unique_ptr<TScLexemInfo> L;
  if (Repeated)
    L = TScArrayLexemInfo::Make();
  else if (DataType == dtAny || DataType == dtImplicitArray || DataType == dtChoice ||
           DataType == dtBit || DataType == dtOctetString || DataType == dtSequence ||
           DataType == dtSet)
    L = TScComplexLexemInfo::Make();
  else if (DataType == dtObjectIdentifier)
    L = TScOidLexemInfo::Make();
  else
    L = TScLexemInfo::Make();
  L->Data_.DataType = DataType;
  L->Parent_ = this;
  Children_.push_back(std::move(L));
  // The returned pointer does not own the child. It stays valid while Children_ holds the element.
  return Children_.back().get();
}

// ---------------------------------------------------------------------------
// TScArrayLexemInfo

TScLexemInfo* TScArrayLexemInfo::GetItem(int32_t Index) const {
  // Before any items exist, this raises seInvalidInputArgs rather than the range error.
  if (!Items_) throw EScError(seInvalidInputArgs);
  if (Index < 0 || Index >= int32_t(Items_->size()))
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  return (*Items_)[size_t(Index)].get();
}

void TScArrayLexemInfo::SetItemCount(int32_t Count) {
  const TScASN1DataType T = GetDataType();
  // Only SEQ[], SET[] and ARRAY[] types may be sized. Count 0 or below frees the vector, so
  // HasItems turns false and SearchLexem goes back to the template children.
  if (T != dtImplicitArray && T != dtSequence && T != dtSet) throw EScError(seCannotConvert);
  if (Count <= 0) {
    Items_.reset();
    return;
  }
  // Growing appends clones of this array element itself, each with the template children and
  // Parent_ set to this. Shrinking drops items from the end; existing items are kept. For example,
  // going from 2 items to 3 appends one clone, and from 2 to 1 pops one.
  if (!Items_) Items_ = std::make_unique<std::vector<std::unique_ptr<TScLexemInfo>>>();
  while (int32_t(Items_->size()) > Count) Items_->pop_back();
  while (int32_t(Items_->size()) < Count) Items_->push_back(Clone());
}

}  // namespace ax
