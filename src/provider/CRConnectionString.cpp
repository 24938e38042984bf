// Connection strings: parsing into pairs, applying them by priority through
// the target's property setter, and composing the text back.
#include "provider/CRConnectionString.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

std::unique_ptr<TLexemList> gNoKeywords;

bool IsIntegerKind(uint16_t T) {
  switch (T) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

bool IsUnitText(int32_t Code, const std::string& Lexem, const char* Symbol) {
  return Code != lxString && Code != lxComment && Code != lxBlank && Lexem == Symbol;
}

// A quoted unit that reached the end of the text without its closing quote
// would take every later pair into one value; such a text is refused. The
// name it ran through is quoted as every refused text is, a long one by its
// start: it holds the rest of the text, which may run to a megabyte.
void CheckQuoteClosed(int32_t Code, const std::string& Lexem, const std::string& Name) {
  if (Code == lxString && (Lexem.size() < 2 || Lexem.back() != '"'))
    throw EConnectionStringError(
        Format("Connection parameter has an unclosed quote: %s", {ValueInMessage(Trim(Name))}));
}

// A block comment that reached the end of the text without its "*/" would
// take every later pair into the name or value it began in; refused too.
void CheckCommentClosed(int32_t Code, const std::string& Lexem, const std::string& Name) {
  if (Code == lxComment && Lexem.compare(0, 2, "/*") == 0 &&
      (Lexem.size() < 3 || Lexem.compare(Lexem.size() - 2, 2, "*/") != 0))
    throw EConnectionStringError(
        Format("Connection parameter has an unclosed comment: %s", {ValueInMessage(Trim(Name))}));
}

// Whether reading the text would change or refuse the value outside quotes:
// blanks and control characters at either end are trimmed, and a control
// character inside stops the reading.
bool ChangedWithoutQuotes(const std::string& Text) {
  if (Text.empty()) return false;
  if (uint8_t(Text.front()) <= ' ' || uint8_t(Text.back()) <= ' ') return true;
  for (char C : Text)
    if (uint8_t(C) < ' ') return true;
  return false;
}

}  // namespace

void InitConnectionString() {
  gNoKeywords = std::make_unique<TLexemList>();
  gNoKeywords->Sort();
}

void DoneConnectionString() { gNoKeywords.reset(); }

// ---------------------------------------------------------------------------
// TConnectionStringParser

void TConnectionStringParser::InitParser() {
  TParser::InitParser();
  if (!gNoKeywords) throw Exception("Connection string unit is not initialised");
  KeywordLexems = gNoKeywords.get();
}

bool TConnectionStringParser::IsStringQuote(char C) { return C == '"'; }

// ---------------------------------------------------------------------------
// TConnectionStringParam

TConnectionStringParam::TConnectionStringParam(
    TConnectionStringParamPriotity APriority, const std::string& AName,
    const std::vector<std::string>& AAliases, int32_t APropCode, uint16_t AValueType,
    const Variant& ADefaultValue, const Variant& ADefaultEquivalents,
    const TEnumTypeInfo* AEnumTypeInfo, const std::string& AEnumPrefix)
    : Priority(APriority),
      Name(AName),
      UpperName(UpperCase(AName)),
      Aliases(AAliases),
      PropCode(APropCode),
      ValueType(AValueType),
      DefaultValue(ADefaultValue),
      DefaultEquivalents(ADefaultEquivalents),
      EnumTypeInfo(AEnumTypeInfo),
      EnumPrefix(AEnumPrefix) {
  UpperAliases.reserve(Aliases.size());
  for (const std::string& A : Aliases) UpperAliases.push_back(UpperCase(A));
}

bool TConnectionStringParam::HasName(const std::string& UpperText) const {
  if (UpperText == UpperName) return true;
  for (const std::string& A : UpperAliases)
    if (UpperText == A) return true;
  return false;
}

int32_t TConnectionStringParam::EnumFromText(const TEnumTypeInfo* TypeInfo,
                                             const std::string& Text) {
  if (!TypeInfo) return -1;
  for (size_t I = 0; I < TypeInfo->Names.size(); ++I)
    if (SameText(TypeInfo->Names[I], Text)) return int32_t(I);
  return -1;
}

std::string TConnectionStringParam::EnumToText(const TEnumTypeInfo* TypeInfo, int32_t Ordinal) {
  if (!TypeInfo || Ordinal < 0 || size_t(Ordinal) >= TypeInfo->Names.size())
    throw Exception("Could not convert into enumeration");
  return TypeInfo->Names[size_t(Ordinal)];
}

// Blanks a quoted value keeps at its ends belong to a text; a number, a
// boolean or an enumeration name reads the same without them.
Variant TConnectionStringParam::TextToValue(const std::string& Text) const {
  switch (ValueType) {
    case varInteger:
      return Variant(StrToInt(Trim(Text)));
    case varBoolean:
      return Variant(StrToBool(Trim(Text)));
    case varString:
      return Variant(Text);
    case varEnum: {
      const std::string Name = Trim(Text);
      int32_t Ordinal = EnumFromText(EnumTypeInfo, Name);
      if (Ordinal < 0 && !EnumPrefix.empty()) Ordinal = EnumFromText(EnumTypeInfo, EnumPrefix + Name);
      // A name outside the enumeration is refused: taking the default
      // instead would hide a misspelt setting.
      if (Ordinal < 0) {
        // The accepted names, as a connection string writes them.
        std::string Accepted;
        for (std::string Name : EnumTypeInfo ? EnumTypeInfo->Names : std::vector<std::string>{}) {
          if (!EnumPrefix.empty() && Name.compare(0, EnumPrefix.size(), EnumPrefix) == 0)
            Name.erase(0, EnumPrefix.size());
          Accepted += (Accepted.empty() ? "" : ", ") + Name;
        }
        throw Exception("Could not convert into enumeration" +
                        (Accepted.empty() ? std::string() : "; accepted: " + Accepted));
      }
      return Variant(Ordinal);
    }
    default:
      throw Exception("Unknown parameter type");
  }
}

std::string TConnectionStringParam::ValueToText(const Variant& Value) const {
  const uint16_t T = Value.VarType();
  if (T == varEmpty) throw Exception("Value can't be Empty");
  if (T == varNull) throw Exception("Value can't be Null");
  if (T == varUnknown) throw Exception("Value can't be Unknown");
  switch (ValueType) {
    case varInteger:
    case varBoolean:
    case varString:
    case varEnum:
      break;
    default:
      throw Exception("Unknown parameter type");
  }
  if (VarIsStr(Value)) return Value.AsString();
  switch (ValueType) {
    case varInteger:
      if (IsIntegerKind(T) || T == varBoolean) return IntToStr(int32_t(Value.AsInt64()));
      throw Exception("Could not convert into ordinal value");
    case varBoolean:
      if (T == varBoolean) return Value.AsBoolean() ? "True" : "False";
      throw Exception("Could not convert into boolean value");
    case varString:
      return VarToStr(Value);
    default: {
      if (!IsIntegerKind(T) && T != varBoolean) throw Exception("Could not convert into enumeration");
      std::string S = EnumToText(EnumTypeInfo, int32_t(Value.AsInt64()));
      if (!EnumPrefix.empty() && S.compare(0, EnumPrefix.size(), EnumPrefix) == 0)
        S.erase(0, EnumPrefix.size());
      return S;
    }
  }
}

// ---------------------------------------------------------------------------
// TConnectionStringBuilder: declaration

TConnectionStringBuilder::TConnectionStringBuilder(TGetConnectionStringParamMethod GetProp,
                                                   TSetConnectionStringParamMethod SetProp)
    : GetPropMethod(std::move(GetProp)), SetPropMethod(std::move(SetProp)) {
  if (!GetPropMethod || !SetPropMethod)
    throw EAssertionFailed("TConnectionStringBuilder: GetProp and SetProp are required");
}

TConnectionStringBuilder::TConnectionStringBuilder(
    TGetConnectionStringParamMethod GetProp, TSetConnectionStringParamMethod SetProp,
    TCheckConnectionStringParamDefValueMethod CheckDefValue)
    : TConnectionStringBuilder(std::move(GetProp), std::move(SetProp)) {
  OnCheckDefValue = std::move(CheckDefValue);
}

TConnectionStringBuilder::~TConnectionStringBuilder() {
  ExtBuilder_.reset();
  Params.Clear();
}

void TConnectionStringBuilder::AfterConstruction() {
  TObject::AfterConstruction();
  DeclareParams();
}

void TConnectionStringBuilder::AddKey(std::unique_ptr<TConnectionStringParam> Key) {
  const int32_t I = IndexOfProp(Key->PropCode);
  if (I >= 0) {
    // The new key takes the old one's place; the list frees the old one.
    Params.Put(I, Key.release());
  } else {
    Params.Add(Key.get());
    Key.release();
  }
}

void TConnectionStringBuilder::AddParam(TConnectionStringParamPriotity Priority,
                                        const std::string& Name,
                                        const std::vector<std::string>& Aliases,
                                        int32_t PropCode, uint16_t ValueType,
                                        const Variant& DefaultValue,
                                        const TEnumTypeInfo* EnumTypeInfo,
                                        const std::string& EnumPrefix) {
  AddKey(std::make_unique<TConnectionStringParam>(Priority, Name, Aliases, PropCode, ValueType,
                                                  DefaultValue, Variant::Null(), EnumTypeInfo,
                                                  EnumPrefix));
}

void TConnectionStringBuilder::AddParamWithValues(
    TConnectionStringParamPriotity Priority, const std::string& Name,
    const std::vector<std::string>& Aliases, int32_t PropCode, uint16_t ValueType,
    const Variant& DefaultValue, const std::vector<Variant>& DefaultEquivalents,
    const TEnumTypeInfo* EnumTypeInfo, const std::string& EnumPrefix) {
  Variant Values = VarArrayCreate({0, int32_t(DefaultEquivalents.size()) - 1}, varVariant);
  for (size_t I = 0; I < DefaultEquivalents.size(); ++I)
    Values.PutElement(int32_t(I), DefaultEquivalents[I]);
  AddKey(std::make_unique<TConnectionStringParam>(Priority, Name, Aliases, PropCode, ValueType,
                                                  DefaultValue, Values, EnumTypeInfo,
                                                  EnumPrefix));
}

void TConnectionStringBuilder::RemoveParam(int32_t PropCode) {
  for (int32_t I = 0; I < Params.Count(); ++I)
    if (GetParam(I)->PropCode == PropCode) {
      Params.Delete(I);
      return;
    }
}

int32_t TConnectionStringBuilder::IndexOfProp(int32_t PropCode) const {
  for (int32_t I = Params.Count() - 1; I >= 0; --I)
    if (GetParam(I)->PropCode == PropCode) return I;
  return -1;
}

int32_t TConnectionStringBuilder::IndexOfName(const std::string& Name) const {
  const std::string Upper = UpperCase(Name);
  for (int32_t I = 0; I < Params.Count(); ++I)
    if (GetParam(I)->HasName(Upper)) return I;
  return -1;
}

int32_t TConnectionStringBuilder::IndexOfNameAndPriority(TConnectionStringParamPriotity Priority,
                                                         const std::string& Name) const {
  const std::string Upper = UpperCase(Name);
  for (int32_t I = 0; I < Params.Count(); ++I) {
    TConnectionStringParam* P = GetParam(I);
    if (P->Priority == Priority && P->HasName(Upper)) return I;
  }
  return -1;
}

TConnectionStringParam* TConnectionStringBuilder::GetParam(int32_t Index) const {
  return static_cast<TConnectionStringParam*>(Params.Get(Index));
}

TConnectionStringParam* TConnectionStringBuilder::FindParamByProp(int32_t PropCode) const {
  for (const TConnectionStringBuilder* B = this; B; B = B->ExtBuilder_.get()) {
    const int32_t I = B->IndexOfProp(PropCode);
    if (I >= 0) return B->GetParam(I);
  }
  return nullptr;
}

TConnectionStringParam* TConnectionStringBuilder::FindParamByName(const std::string& Name) const {
  for (const TConnectionStringBuilder* B = this; B; B = B->ExtBuilder_.get()) {
    const int32_t I = B->IndexOfName(Name);
    if (I >= 0) return B->GetParam(I);
  }
  return nullptr;
}

std::vector<TConnectionStringParam*> TConnectionStringBuilder::GetAllParams() const {
  std::vector<TConnectionStringParam*> All;
  for (const TConnectionStringBuilder* B = this; B; B = B->ExtBuilder_.get())
    for (int32_t I = 0; I < B->Params.Count(); ++I) All.push_back(B->GetParam(I));
  return All;
}

// ---------------------------------------------------------------------------
// The extension chain and the hooks

void TConnectionStringBuilder::SetExtBuilderClass(const TConnectionStringBuilderClass& Class) {
  FreeExtBuilder();
  ExtBuilderClass_ = Class;
  if (Class) {
    ExtBuilder_ = Class.Create(GetPropMethod, SetPropMethod);
    ExtBuilder_->OnCheckDefValue = OnCheckDefValue;
    ExtBuilder_->OnDecrypt = OnDecrypt;
    ExtBuilder_->OnEncrypt = OnEncrypt;
  }
}

void TConnectionStringBuilder::SetExtBuilderClassIfChanged(
    const TConnectionStringBuilderClass& Class) {
  if (!(Class == ExtBuilderClass_)) SetExtBuilderClass(Class);
}

void TConnectionStringBuilder::FreeExtBuilder() { ExtBuilder_.reset(); }

void TConnectionStringBuilder::SetOnDecrypt(TDecryptEncryptMethod Method) {
  for (TConnectionStringBuilder* B = this; B; B = B->ExtBuilder_.get()) B->OnDecrypt = Method;
}

void TConnectionStringBuilder::SetOnEncrypt(TDecryptEncryptMethod Method) {
  for (TConnectionStringBuilder* B = this; B; B = B->ExtBuilder_.get()) B->OnEncrypt = Method;
}

// ---------------------------------------------------------------------------
// Virtual steps

bool TConnectionStringBuilder::SkipParam(int32_t PropCode) const {
  (void)PropCode;
  return false;
}

Variant TConnectionStringBuilder::GetParamValue(TConnectionStringParam* Key) {
  return GetPropMethod(Key->PropCode);
}

void TConnectionStringBuilder::SetParamValue(TConnectionStringParam* Key, const Variant& Value) {
  SetPropMethod(Key->PropCode, Value);
}

std::string TConnectionStringBuilder::ValueToText(TConnectionStringParam* Key,
                                                  const Variant& Value) {
  std::string S = Key->ValueToText(Value);
  if (OnEncrypt) S = OnEncrypt(Key->PropCode, S);
  return S;
}

Variant TConnectionStringBuilder::TextToValue(TConnectionStringParam* Key,
                                              const std::string& Text) {
  if (OnDecrypt) return Key->TextToValue(OnDecrypt(Key->PropCode, Text));
  return Key->TextToValue(Text);
}

void TConnectionStringBuilder::CheckParamText(const std::string& Name, const std::string& Value,
                                              bool Quoted) {
  (void)Name;
  (void)Value;
  (void)Quoted;
}

Variant TConnectionStringBuilder::GetParamDefaultValue(TConnectionStringParam* Key) {
  Variant V = Key->DefaultValue;
  if (OnCheckDefValue) OnCheckDefValue(Key->PropCode, V);
  return V;
}

bool TConnectionStringBuilder::IsUnknownParamAccepted(const std::string& Name,
                                                      const std::string& Value) {
  (void)Name;
  (void)Value;
  return false;
}

void TConnectionStringBuilder::AppendExtraParams(std::string& Text, bool WithValue) {
  (void)Text;
  (void)WithValue;
}

// ---------------------------------------------------------------------------
// Quoting

bool TConnectionStringBuilder::IsQuoted(const std::string& Text) const {
  return Text.size() > 1 && Text.front() == '"' && Text.back() == '"';
}

const std::string& TConnectionStringBuilder::GetQuoteChars() const {
  static const std::string Chars = "\";=";
  return Chars;
}

bool TConnectionStringBuilder::NeedQuotes(const std::string& Text) const {
  return Text.find_first_of(GetQuoteChars()) != std::string::npos;
}

// A value is written as it is unless it holds a quote, ";" or "=", a control
// character, "/*" (a comment would begin there), or blanks at an end; then it
// goes in quotes with its own quotes doubled, so that reading the text back
// gives exactly the value (quotes a value begins and ends with are part of
// it, never the text's own quoting).
std::string TConnectionStringBuilder::QuoteValueIfNeeded(const std::string& Text) const {
  if (!NeedQuotes(Text) && !ChangedWithoutQuotes(Text) && Text.find("/*") == std::string::npos)
    return Text;
  std::string R = "\"";
  for (char C : Text) {
    R += C;
    if (C == '"') R += '"';
  }
  R += '"';
  return R;
}

// The blanks inside the quotes belong to the value: quoting is how a value
// keeps blanks at its ends (a file name ending in a blank).
std::string TConnectionStringBuilder::UnquoteValue(const std::string& Text, bool& Quoted) const {
  Quoted = IsQuoted(Text);
  if (!Quoted) return Text;
  const std::string Inner = Text.substr(1, Text.size() - 2);
  std::string R;
  R.reserve(Inner.size());
  for (size_t I = 0; I < Inner.size(); ++I) {
    R += Inner[I];
    if (Inner[I] == '"' && I + 1 < Inner.size() && Inner[I + 1] == '"') ++I;
  }
  return R;
}

bool TConnectionStringBuilder::IsValueInList(const std::vector<std::string>& List,
                                             const std::string& Text) {
  for (const std::string& S : List)
    if (SameText(S, Text)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Parsing

std::unique_ptr<TStrValueStringList> TConnectionStringBuilder::ParseConnectionString(
    const std::string& Text, bool AllowDuplicates) {
  auto Pairs = std::make_unique<TStrValueStringList>();
  const std::string Source = Trim(Text);
  auto Parser = New<TConnectionStringParser>(Source);
  Parser->OmitBlank = false;
  Parser->OmitComment = false;
  Parser->QuotedString = true;
  Parser->NoInlineComment = true;

  std::unordered_set<std::string> Seen;
  std::string Lexem;
  int32_t Code = Parser->GetNext(Lexem);
  // Every call consumes at least one character, so the loops end with the text.
  while (Code != lxEnd) {
    std::string Name;
    bool HasValue = false;
    for (; Code != lxEnd; Code = Parser->GetNext(Lexem)) {
      if (IsUnitText(Code, Lexem, ";")) break;
      if (IsUnitText(Code, Lexem, "=")) {
        if (Trim(Name).empty()) throw EConnectionStringError("Connection parameter name missing");
        HasValue = true;
        break;
      }
      Name += Lexem;
      CheckQuoteClosed(Code, Lexem, Name);
      CheckCommentClosed(Code, Lexem, Name);
    }
    if (Code != lxEnd) Code = Parser->GetNext(Lexem);  // past the ";" or "="
    Name = Trim(Name);

    std::string Value;
    if (HasValue) {
      for (; Code != lxEnd; Code = Parser->GetNext(Lexem)) {
        if (IsUnitText(Code, Lexem, ";")) break;
        CheckQuoteClosed(Code, Lexem, Name);
        CheckCommentClosed(Code, Lexem, Name);
        Value += Lexem;
      }
      if (Code != lxEnd) Code = Parser->GetNext(Lexem);  // past the ";"
    }
    // A bare name (no "=") takes an empty value and leaves the next segment alone.
    if (Name.empty()) continue;

    bool Quoted = false;
    Value = UnquoteValue(Trim(Value), Quoted);
    CheckParamText(Name, Value, Quoted);
    // Names compare in ASCII upper case; a set of them keeps the check of
    // a long text linear. The refusal quotes the caller's name as a value is
    // quoted: a long one by its start, its control characters escaped.
    if (!AllowDuplicates && !Seen.insert(UpperCase(Name)).second)
      throw EConnectionStringError(
          Format("Connection parameter can't be added twice: %s", {ValueInMessage(Name)}));
    Pairs->Add(Name, Value);
  }
  return Pairs;
}

// ---------------------------------------------------------------------------
// Applying

void TConnectionStringBuilder::SetParamText(TConnectionStringParam* Key, const std::string& Text) {
  try {
    SetParamValue(Key, TextToValue(Key, Text));
  } catch (const EConnectionStringError&) {
    throw;
  } catch (const std::exception& E) {
    // The value is quoted as every refusal quotes one: a long text by its
    // start, so a megabyte given as a value makes no megabyte message.
    throw EConnectionStringError(
        Format("Invalid connection parameter or value:\r\n  %s=%s", {Key->Name, ValueInMessage(Text)}) +
        "\r\n" + E.what());
  }
}

void TConnectionStringBuilder::ApplyParams(TStrValueStringList& Pairs) {
  for (int P = ppHighest; P >= ppLowest; --P) {
    int32_t I = 0;
    while (I < Pairs.Count()) {
      const std::string Upper = UpperCase(Pairs.GetKey(I));
      TConnectionStringParam* Key = nullptr;
      for (int32_t K = 0; K < Params.Count() && !Key; ++K) {
        TConnectionStringParam* C = GetParam(K);
        if (C->Priority == P && C->HasName(Upper)) Key = C;
      }
      if (!Key) {
        ++I;
        continue;
      }
      if (!SkipParam(Key->PropCode)) SetParamText(Key, Pairs.GetValue(I));
      Pairs.Delete(I);
    }
  }
}

void TConnectionStringBuilder::ProcessUnknownParams(TStrValueStringList& Pairs) {
  int32_t I = 0;
  while (I < Pairs.Count()) {
    if (IsUnknownParamAccepted(Pairs.GetKey(I), Pairs.GetValue(I)))
      Pairs.Delete(I);
    else
      ++I;
  }
}

const TConnectionStringParam* TConnectionStringBuilder::KeyForName(
    const std::string& UpperName) const {
  const TConnectionStringParam* Found = nullptr;
  for (int32_t K = 0; K < Params.Count(); ++K) {
    const TConnectionStringParam* C = GetParam(K);
    if (C->HasName(UpperName) && (!Found || C->Priority > Found->Priority)) Found = C;
  }
  return Found;
}

// Two spellings of one key (its name and an alias) are one key given twice:
// letting the later undo the earlier would turn, say, a read-only request
// into a writable connection, so they are refused as a repeated name is.
void TConnectionStringBuilder::RefuseKeysNamedTwice(const TStrValueStringList& Pairs) const {
  std::vector<const TConnectionStringParam*> Named;
  for (int32_t I = 0; I < Pairs.Count(); ++I) {
    const std::string Upper = UpperCase(Pairs.GetKey(I));
    const TConnectionStringParam* Key = KeyForName(Upper);
    if (!Key && ExtBuilder_) Key = ExtBuilder_->KeyForName(Upper);
    if (!Key) continue;
    if (std::find(Named.begin(), Named.end(), Key) != Named.end())
      throw EConnectionStringError(
          Format("Connection parameter can't be added twice: %s", {ValueInMessage(Pairs.GetKey(I))}));
    Named.push_back(Key);
  }
}

void TConnectionStringBuilder::InternalSetConnectionString(const std::string& Text) {
  std::unique_ptr<TStrValueStringList> Pairs = ParseConnectionString(Text, false);
  RefuseKeysNamedTwice(*Pairs);
  ApplyParams(*Pairs);
  if (ExtBuilder_) ExtBuilder_->ApplyParams(*Pairs);
  ProcessUnknownParams(*Pairs);
  if (ExtBuilder_) ExtBuilder_->ProcessUnknownParams(*Pairs);
  if (Pairs->Count() > 0)
    throw EConnectionStringError(
        Format("Connection parameter name is unknown: %s", {ValueInMessage(Pairs->GetKey(0))}));
}

void TConnectionStringBuilder::InitDefaultValues() {
  for (int32_t I = 0; I < Params.Count(); ++I) {
    TConnectionStringParam* Key = GetParam(I);
    if (SkipParam(Key->PropCode)) continue;
    const Variant D = GetParamDefaultValue(Key);
    if (D.IsNull()) continue;
    SetParamValue(Key, D);
  }
}

void TConnectionStringBuilder::SetConnectionString(const std::string& Text) {
  SetConnectionStringImpl(Text, false);
}

void TConnectionStringBuilder::SetConnectionStringImpl(const std::string& Text, bool Restoring) {
  const std::string Previous = GetConnectionString();
  if (Text == Previous) return;
  try {
    if (ExtBuilder_) ExtBuilder_->InitDefaultValues();
    InitDefaultValues();
    InternalSetConnectionString(Text);
  } catch (...) {
    if (Restoring) throw;
    std::exception_ptr First = std::current_exception();
    // A failure while restoring is the one that propagates.
    SetConnectionStringImpl(Previous, true);
    std::rethrow_exception(First);
  }
}

// ---------------------------------------------------------------------------
// Composing

void TConnectionStringBuilder::AppendSeparated(std::string& Text, const std::string& Item) {
  if (Item.empty()) return;
  if (!Text.empty()) Text += ';';
  Text += Item;
}

void TConnectionStringBuilder::AppendItem(std::string& Text, const std::string& Name,
                                          const std::string& Value, bool WithValue) {
  AppendSeparated(Text, WithValue ? Name + "=" + QuoteValueIfNeeded(Value) : Name);
}

void TConnectionStringBuilder::AppendParam(std::string& Text, TConnectionStringParam* Key,
                                           bool WithValue) {
  try {
    const Variant V = GetParamValue(Key);
    if (V.IsNull()) return;
    if (Key->ValueType != varString && VarIsStr(V) && V.AsString().empty()) return;
    const std::string S = ValueToText(Key, V);
    const Variant D = GetParamDefaultValue(Key);
    if (!D.IsNull() && S == ValueToText(Key, D)) return;
    const Variant& Eq = Key->DefaultEquivalents;
    if (!Eq.IsNull()) {
      if (Eq.IsArray()) {
        const int32_t Lo = VarArrayLowBound(Eq, 1), Hi = VarArrayHighBound(Eq, 1);
        for (int32_t I = Lo; I <= Hi; ++I)
          if (S == ValueToText(Key, Eq.GetElement(I))) return;
      } else if (S == ValueToText(Key, Eq)) {
        return;
      }
    }
    AppendItem(Text, Key->Name, S, WithValue);
  } catch (const EConnectionStringError&) {
    throw;
  } catch (const std::exception& E) {
    throw EConnectionStringError(
        Format("Internal error\r\nConnection parameter: %s", {Key->Name}) + "\r\n" + E.what());
  }
}

void TConnectionStringBuilder::AppendParamsByPriority(std::string& Text, bool WithValue) {
  for (int P = ppHighest; P >= ppLowest; --P)
    for (int32_t I = 0; I < Params.Count(); ++I) {
      TConnectionStringParam* Key = GetParam(I);
      if (Key->Priority == P && !SkipParam(Key->PropCode)) AppendParam(Text, Key, WithValue);
    }
}

std::string TConnectionStringBuilder::GetConnectionString() {
  std::string Text;
  AppendParamsByPriority(Text, true);
  if (ExtBuilder_) ExtBuilder_->AppendParamsByPriority(Text, true);
  AppendExtraParams(Text, true);
  if (ExtBuilder_) ExtBuilder_->AppendExtraParams(Text, true);
  return Text;
}

std::string TConnectionStringBuilder::GetParamNames() {
  std::string Text;
  AppendParamsByPriority(Text, false);
  if (ExtBuilder_) ExtBuilder_->AppendParamsByPriority(Text, false);
  AppendExtraParams(Text, false);
  if (ExtBuilder_) ExtBuilder_->AppendExtraParams(Text, false);
  return Text;
}

}  // namespace ax
