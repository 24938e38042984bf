#include "security/web/CRJSONSerializer.h"

#include "core/CREncoding.h"
#include "rtl/Streams.h"

namespace ax {

AnsiString TJSONSerializer::ToText(const TCRJSONValue* Value) {
  TJSONTextWriter W;
  W.Clear();
  WriteValue(W, Value);
  return W.GetText();
}

void TJSONSerializer::ToTextStream(const TCRJSONValue* Value, TStream* Stream) {
  TJSONTextWriter W(Stream);
  W.Clear();
  WriteValue(W, Value);
}

void TJSONSerializer::ToBSON(TCRJSONValue* Value, TStream* Stream) {
  TJSONBinaryWriter W(Stream);
  W.Clear();
  if (!Value) return;
  // A document is an object (an array becomes one with index names); any
  // other value alone would give bytes no reader can take.
  if (Value->Tag != jtObject && Value->Tag != jtArray) throw JSONException("Invalid Object");
  TJSONBinaryWriter::CalcSize(Value);
  WriteValue(W, Value);
}

void TJSONSerializer::WriteStringValue(TCustomJSONWriter& W, const TCRJSONString* S, bool SizePrefix, bool Escape) {
  if (!S) {
    W.WriteString({}, SizePrefix, Escape);
  } else if (S->IsWide()) {
    W.WriteWideString(S->GetAsWideString(), SizePrefix, Escape);
  } else {
    W.WriteString(S->GetValue(), SizePrefix, Escape);
  }
}

void TJSONSerializer::WriteObject(TCustomJSONWriter& W, const TCRJSONObject* O) {
  W.WriteObjectBegin(O->Size());
  for (int32_t I = 0; I < O->Count(); ++I) {
    const TCRJSONPair* P = O->Pair(I);
    if (I) W.WriteValueSeparator();
    W.WriteTag(P->Value());
    // Names are escaped like any string, so every name reads back as written.
    WriteStringValue(W, P->Name(), false, true);
    W.WriteNameSeparator();
    WriteValue(W, P->Value());
  }
  W.WriteObjectEnd();
}

void TJSONSerializer::WriteValue(TCustomJSONWriter& W, const TCRJSONValue* V) {
  if (!V) return;
  switch (V->Tag) {
    case jtObject: WriteObject(W, static_cast<const TCRJSONObject*>(V)); break;
    case jtArray: {
      auto* A = static_cast<const TCRJSONArray*>(V);
      W.WriteArrayBegin(A->Size());
      for (int32_t I = 0; I < A->Count(); ++I) {
        if (I) W.WriteValueSeparator();
        W.WriteTag(A->Element(I));
        W.WriteIndex(I);
        WriteValue(W, A->Element(I));
      }
      W.WriteArrayEnd();
      break;
    }
    case jtString: WriteStringValue(W, static_cast<const TCRJSONString*>(V), true, true); break;
    case jtNumber: {
      auto* N = static_cast<const TCRJSONNumber*>(V);
      W.WriteNumber(N->GetValue(), N->NumberKind);
      break;
    }
    case jtBoolean: W.WriteBoolean(static_cast<const TCRJSONBoolean*>(V)->Value); break;
    case jtNull: W.WriteNull(); break;
    case jtObjectId: W.WriteObjectId(static_cast<const TCRJSONObjectId*>(V)->GetValue()); break;
    case jtInt32: W.WriteInt32(static_cast<const TCRJSONInt32*>(V)->Value); break;
    case jtInt64: W.WriteInt64(static_cast<const TCRJSONInt64*>(V)->Value, true); break;
    case jtDateTime: W.WriteDateTime(static_cast<const TCRJSONDateTime*>(V)->Value); break;
    case jtJavaCode:
      W.WriteJavaCodeBegin(V);
      WriteStringValue(W, static_cast<const TCRJSONJavaCode*>(V)->Code(), true, true);
      W.WriteJavaCodeEnd();
      break;
    case jtUndefined: W.WriteUndefined(); break;
    case jtJavaScopeCode: {
      auto* C = static_cast<const TCRJSONJavaScopeCode*>(V);
      W.WriteJavaScopeCodeBegin(V->Size());
      W.WriteJavaCodeBegin(V);
      WriteStringValue(W, C->Code(), true, true);
      W.WriteValueSeparator();
      W.WriteScopeBegin();
      if (C->Scope()) {
        WriteObject(W, C->Scope());
      } else {
        TCRJSONObject Empty;
        Empty.SetSize(5);
        WriteObject(W, &Empty);
      }
      W.WriteScopeEnd();
      W.WriteJavaCodeEnd();
      break;
    }
    case jtRegex: {
      auto* X = static_cast<const TCRJSONRegex*>(V);
      W.WriteRegexBegin(V);
      WriteStringValue(W, X->Pattern(), false, true);
      W.WriteRegexPatternEnd();
      W.WriteValueSeparator();
      W.WriteRegexOptionsBegin();
      WriteStringValue(W, X->Options(), false, true);
      W.WriteRegexEnd();
      break;
    }
    case jtTimestamp: W.WriteTimestamp(static_cast<const TCRJSONTimestamp*>(V)); break;
    case jtBinary: {
      auto* B = static_cast<const TCRJSONBinary*>(V);
      W.WriteBinary(B->Data() ? B->Data()->GetValue() : TBytes{}, B->Subtype() ? B->Subtype()->Value : 0);
      break;
    }
    case jtDouble: W.WriteDouble(static_cast<const TCRJSONDouble*>(V)->Value); break;
    case jtMinKey: W.WriteMinKey(); break;
    case jtMaxKey: W.WriteMaxKey(); break;
    case jtDBPointer: {
      auto* D = static_cast<const TCRJSONDBPointer*>(V);
      W.WriteDBPointerBegin(V);
      // The reference is escaped too: it is read back unescaped like any string.
      WriteStringValue(W, D->Ref(), true, true);
      W.WriteValueSeparator();
      W.WriteDBPointerIdBegin();
      W.WriteObjectIdValue(D->Id() ? D->Id()->GetValue() : TJSONOid{});
      W.WriteDBPointerEnd();
      break;
    }
    case jtDecimal128: W.WriteDecimal128(static_cast<const TCRJSONString*>(V)->GetValue()); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------

TCRJSONValuePtr TJSONDeserializer::FromText(const AnsiString& Text, void* Context, TJSONStringType T) {
  TJSONTextReader R;
  R.SetText(Text);
  Context_ = Context;
  UseWideStrings_ = T == jsWideString;
  return Deserialize(R, true);
}

TCRJSONValuePtr TJSONDeserializer::FromStream(TStream* Stream, void* Context, TJSONStringType T) {
  TJSONTextReader R;
  R.SetStream(Stream);
  Context_ = Context;
  UseWideStrings_ = T == jsWideString;
  return Deserialize(R, true);
}

TCRJSONValuePtr TJSONDeserializer::FromBSON(TStream* Stream, void* Context, TJSONStringType T) {
  TJSONBinaryReader R;
  R.SetStream(Stream);
  Context_ = Context;
  UseWideStrings_ = T == jsWideString;
  return Deserialize(R, true);
}

TCRJSONValuePtr TJSONDeserializer::FromBSONBytes(const TBytes& Bytes, void* Context, TJSONStringType T) {
  TJSONBinaryReader R;
  R.SetBytes(Bytes);
  Context_ = Context;
  UseWideStrings_ = T == jsWideString;
  return Deserialize(R, true);
}

TCRJSONValuePtr TJSONDeserializer::FromReader(TCustomJSONReader* Reader, void* Context, TJSONStringType T) {
  Context_ = Context;
  UseWideStrings_ = T == jsWideString;
  return Deserialize(*Reader, false);
}

TCRJSONValuePtr TJSONDeserializer::Deserialize(TCustomJSONReader& R, bool Owns) {
  Reader_ = &R;
  Depth_ = 0;
  struct TEnd {
    TCustomJSONReader& R;
    bool Owns;
    ~TEnd() {
      if (Owns) R.EndRead();
    }
  };
  if (Owns) R.BeginRead();
  TEnd End{R, Owns};
  const TCRJSONTag T = R.ReadTag();
  if (T == jtNone) return nullptr;
  NextPath_.clear();
  return ReadValue(T, nullptr);
}

void TJSONDeserializer::Separator(const char* Msg) {
  if (!Reader_->ReadNameSeparator()) throw JSONException(Msg);
}

std::unique_ptr<TCRJSONString> TJSONDeserializer::ReadStringNode(TCRJSONValue* Parent, bool ZeroTerminated,
                                                                 bool Unescape) {
  AnsiString S;
  int32_t L = 0;
  Reader_->ReadString(S, ZeroTerminated, Unescape, L);
  std::unique_ptr<TCRJSONString> R;
  if (UseWideStrings_) {
    R = std::make_unique<TCRJSONWideString>(Parent, S);
  } else {
    R = std::make_unique<TCRJSONAnsiString>(Parent);
    R->SetValue(std::move(S));
  }
  return R;
}

std::unique_ptr<TCRJSONPair> TJSONDeserializer::ReadPair(TCRJSONValue* Parent, TCRJSONTag Tag) {
  auto P = std::make_unique<TCRJSONPair>(Parent);
  P->StartPosition = Reader_->GetTagPosition();
  // The name is a string like any other: escapes are resolved, and "" is a valid name.
  P->SetName(ReadStringNode(P.get(), true, true));
  if (!Reader_->ReadNameSeparator()) throw JSONException("Invalid Object");
  const TCRJSONTag VT = Reader_->ReadValueTag(Tag);
  // Containers take their path before their members are read, so that adding
  // the finished value does not walk its subtree again.
  NextPath_ = JSONChildPath(Parent->Path(), P->Name()->GetValue());
  if (VT == jtNone) return P;
  TCRJSONValuePtr V = ReadValue(VT, P.get());
  if (!V) throw JSONException("Invalid value");
  P->SetValue(std::move(V));
  P->EndPosition = Reader_->GetPosition();
  return P;
}

std::unique_ptr<TCRJSONObject> TJSONDeserializer::ReadObject(TCRJSONValue* Parent) {
  if (++Depth_ > kMaxJSONDepth) throw JSONException("Invalid Object: nesting too deep");
  auto O = std::make_unique<TCRJSONObject>(Parent);
  O->SetPath(NextPath_);
  O->StartPosition = Reader_->GetTagPosition();
  O->Context = Context_;
  O->SetSize(Reader_->ReadObjectSize());
  for (;;) {
    const TCRJSONTag T = Reader_->ReadTag();
    if (T == jtNone || T == jtArrayEnd) throw JSONException("Invalid Object");
    if (T == jtObjectEnd) break;
    if (T == jtComma) continue;
    auto P = ReadPair(O.get(), T);
    if (!P->Value()) throw JSONException("Invalid value");
    O->AddPair(std::move(P));
  }
  O->EndPosition = Reader_->GetPosition();
  --Depth_;
  return O;
}

TCRJSONValuePtr TJSONDeserializer::ReadValue(TCRJSONTag Tag, TCRJSONValue* Parent) {
  TCustomJSONReader& R = *Reader_;
  switch (Tag) {
    case jtObject: return ReadObject(Parent);
    case jtArray: {
      if (++Depth_ > kMaxJSONDepth) throw JSONException("Invalid Array: nesting too deep");
      auto A = std::make_unique<TCRJSONArray>(Parent);
      A->SetPath(NextPath_);
      A->StartPosition = R.GetTagPosition();
      A->SetSize(R.ReadArraySize());
      for (;;) {
        const TCRJSONTag T = R.ReadTag();
        if (R.InvalidArrayTags & JSONTagBit(T)) throw JSONException("Invalid Array");
        if (R.ArrayEndTags & JSONTagBit(T)) break;
        if (T == jtComma) continue;
        AnsiString Name;
        R.ReadIndex(Name);
        NextPath_ = JSONChildPath(A->Path(), std::to_string(A->Count()));
        A->AddElement(ReadValue(T, A.get()));
      }
      A->EndPosition = R.GetPosition();
      --Depth_;
      return A;
    }
    case jtString: return ReadStringNode(Parent, false, true);
    case jtNumber: {
      AnsiString Text;
      TCRJSONTag Kind = jtInt32;
      R.ReadNumber(Text, Kind);
      if (Text.empty()) return nullptr;
      return std::make_unique<TCRJSONNumber>(Parent, Text, Kind);
    }
    case jtBoolean: return std::make_unique<TCRJSONBoolean>(Parent, R.ReadBoolean());
    case jtNull: return std::make_unique<TCRJSONNull>(Parent);
    case jtObjectId: {
      Separator("Invalid ObjectId");
      auto O = std::make_unique<TCRJSONObjectId>(Parent);
      TJSONOid Oid{};
      R.ReadObjectId(Oid);
      O->SetValue(Oid);
      return O;
    }
    case jtInt32: Separator("Invalid Integer"); return std::make_unique<TCRJSONInt32>(Parent, R.ReadInt32());
    case jtInt64: Separator("Invalid Int64"); return std::make_unique<TCRJSONInt64>(Parent, R.ReadInt64());
    case jtDateTime:
      Separator("Invalid DateTime");
      return std::make_unique<TCRJSONDateTime>(Parent, R.ReadDateTime());
    case jtDouble: Separator("Invalid Double"); return std::make_unique<TCRJSONDouble>(Parent, R.ReadDouble());
    case jtUndefined: Separator("Invalid Undefined"); R.ReadUndefined(); return std::make_unique<TCRJSONUndefined>(Parent);
    case jtMinKey: Separator("Invalid Key"); R.ReadKeyValue(); return std::make_unique<TCRJSONMinKey>(Parent);
    case jtMaxKey: Separator("Invalid Key"); R.ReadKeyValue(); return std::make_unique<TCRJSONMaxKey>(Parent);
    case jtDecimal128: {
      Separator("Invalid Decimal128");
      AnsiString Text;
      R.ReadDecimal128(Text);
      return std::make_unique<TCRJSONDecimal128>(Parent, Text);
    }
    case jtJavaCode: {
      AnsiString Code;
      bool HasScope = false;
      int32_t L = 0;
      R.ReadJavaCode(Code, HasScope, L);
      std::unique_ptr<TCRJSONJavaCode> C;
      std::unique_ptr<TCRJSONJavaScopeCode> SC;
      if (HasScope) {
        SC = std::make_unique<TCRJSONJavaScopeCode>(Parent);
        SC->SetScope(ReadObject(SC.get()));
        R.ReadJavaCodeEnd();
        C = std::move(SC);
      } else {
        C = std::make_unique<TCRJSONJavaCode>(Parent);
      }
      if (UseWideStrings_) C->SetCode(std::make_unique<TCRJSONWideString>(C.get(), Code));
      else C->SetCode(std::make_unique<TCRJSONAnsiString>(C.get(), Code));
      return C;
    }
    case jtJavaScopeCode: {
      R.ReadJavaCodeBegin();
      auto C = std::make_unique<TCRJSONJavaScopeCode>(Parent);
      AnsiString Code;
      bool HasScope = false;
      int32_t L = 0;
      R.ReadJavaCode(Code, HasScope, L);
      if (UseWideStrings_) C->SetCode(std::make_unique<TCRJSONWideString>(C.get(), Code));
      else C->SetCode(std::make_unique<TCRJSONAnsiString>(C.get(), Code));
      C->SetScope(ReadObject(C.get()));
      return C;
    }
    case jtRegex: {
      Separator("Invalid Regex");
      auto X = std::make_unique<TCRJSONRegex>(Parent);
      X->StartPosition = R.GetTagPosition();
      X->SetPattern(ReadStringNode(X.get(), true, true));
      if (!R.ReadValueSeparator()) throw JSONException("Invalid Regex");
      R.ReadRegexOptionsName();
      X->SetOptions(ReadStringNode(X.get(), true, true));
      R.ReadRegexEnd();
      X->EndPosition = R.GetPosition();
      return X;
    }
    case jtTimestamp: {
      Separator("Invalid TimeStamp");
      auto T = std::make_unique<TCRJSONTimestamp>(Parent);
      T->StartPosition = R.GetTagPosition();
      T->SetTime(std::make_unique<TCRJSONInt32>(T.get(), R.ReadTimestampTime()));
      if (!R.ReadValueSeparator()) throw JSONException("Invalid TimeStamp");
      T->SetIncrement(std::make_unique<TCRJSONInt32>(T.get(), R.ReadTimestampIncrement()));
      T->SetSize(8);
      T->EndPosition = R.GetPosition();
      return T;
    }
    case jtBinary: {
      Separator("Invalid Binary");
      auto B = std::make_unique<TCRJSONBinary>(Parent);
      TBytes Data;
      int32_t Subtype = 0;
      R.ReadBinary(Data, Subtype);
      auto D = std::make_unique<TCRJSONBytes>(B.get());
      D->SetValue(std::move(Data));
      B->SetData(std::move(D));
      B->SetSubtype(std::make_unique<TCRJSONInt32>(B.get(), Subtype));
      return B;
    }
    case jtDBPointer: {
      Separator("Invalid DBPointer");
      auto D = std::make_unique<TCRJSONDBPointer>(Parent);
      D->StartPosition = R.GetTagPosition();
      D->SetRef(ReadStringNode(D.get(), false, true));
      if (!R.ReadValueSeparator()) throw JSONException("Invalid DBPointer");
      auto Id = std::make_unique<TCRJSONObjectId>(D.get());
      TJSONOid Oid{};
      R.ReadDBPointerId(Oid);
      Id->SetValue(Oid);
      D->SetId(std::move(Id));
      D->EndPosition = R.GetPosition();
      return D;
    }
    default: return nullptr;
  }
}

}  // namespace ax
