/*
 * Splits incoming text on the 0x1E record separator, writes and reads the JSON handshake that
 * opens a hub connection, and converts hub messages to JSON objects and back. Each parse first
 * takes one separated payload off the front of the caller's buffer, then walks its JSON tokens
 * with a text reader. The hub parser collects every known member in whatever order they come, and
 * only then builds the message from its numeric type, converting argument, item and result values
 * through the optional binder. Writers emit one JSON object followed by the separator. Badly
 * shaped input raises InvalidDataException; a JSONException raised while parsing a hub message is
 * rethrown as one.
 */
#include "security/web/ScHubProtocol.h"

#include <algorithm>

#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/web/CRJSONSerializer.h"
#include "security/web/CRObjectDeserializer.h"
#include "security/web/CRObjectSerializer.h"

namespace ax {

// Any value other than tfBinary yields "Text".
const char* TransferFormatToString(TScTransferFormat F) { return F == tfBinary ? "Binary" : "Text"; }

// Example: Input "ab\x1Ecd" gives Payload "ab" and leaves "cd" in Input. Input that starts with
// the separator gives an empty Payload. Without a separator, Payload is cleared, Input keeps the
// partial message for the next call, and the result is false.
bool TScTextMessageParser::TryParseMessage(TBytes& Input, TBytes& Payload) {
  const auto It = std::find(Input.begin(), Input.end(), kRecordSeparator);
  if (It == Input.end()) {
    Payload.clear();
    return false;
  }
  Payload.assign(Input.begin(), It);
  // The erase reaches one past the separator, so the next call starts at the next message's first
  // byte.
  Input.erase(Input.begin(), It + 1);
  return true;
}

void TScTextMessageFormatter::WriteRecordSeparator(TStream& Stream) {
  const uint8_t B = kRecordSeparator;
  Stream.WriteBuffer(&B, 1);
}

// ---------------------------------------------------------------------------
// Token helpers

std::string TJsonUtils::GetTokenString(TCRJSONTag Tag) {
  static const char* const kNames[] = {
      "jtNone",     "jtObject",   "jtObjectEnd", "jtPair",          "jtArray",   "jtArrayEnd",  "jtString",
      "jtNumber",   "jtBoolean",  "jtNull",      "jtComma",         "jtColon",   "jtObjectId",  "jtInt32",
      "jtInt64",    "jtDateTime", "jtJavaCode",  "jtUndefined",     "jtJavaScopeCode", "jtRegex", "jtTimestamp",
      "jtBinary",   "jtDouble",   "jtBytes",     "jtMinKey",        "jtMaxKey",  "jtDBPointer", "jtDecimal128"};
  // The index is the tag's numeric value; a tag past the 28 names falls back to its number, for
  // example 30 gives "30".
  return Tag < sizeof(kNames) / sizeof(kNames[0]) ? kNames[Tag] : std::to_string(int(Tag));
}

TCRJSONTag TJsonUtils::CheckRead(TCustomJSONReader& Reader) {
  const TCRJSONTag T = Reader.ReadTag();
  // jtNone is how the reader reports running out of input, so every token read through here either
  // exists or raises.
  if (T == jtNone) throw InvalidDataException("Unexpected end when reading JSON");
  return T;
}

namespace {
// A string token's text, escapes resolved.
std::string ReadText(TCustomJSONReader& R) {
  AnsiString S;
  int32_t L = 0;
  R.ReadString(S, false, true, L);
  return S;
}

// Passes over one token that ReadTag left in place.
void PassOver(TCustomJSONReader& R, TCRJSONTag T) {
  // ReadTag leaves a string, number or boolean lexeme unread; the text reader consumes it here so
  // the next ReadTag starts after it. Other tokens need no extra step, and readers of other kinds
  // are left as they are.
  if (T == jtString || T == jtNumber || T == jtBoolean) {
    if (auto* Text = dynamic_cast<TJSONTextReader*>(&R)) Text->ReadLexem();
  }
}

void SkipMemberValue(TCustomJSONReader& R) {
  // Only a text reader can skip; with any other reader the unwanted value stays unread.
  if (auto* Text = dynamic_cast<TJSONTextReader*>(&R)) Text->SkipValue();
}

[[noreturn]] void WrongType(const std::string& Name, const char* Type) {
  throw InvalidDataException(Format("Expected '%s' to be of type %s", {Name, std::string(Type)}));
}
}  // namespace

int32_t TJsonUtils::ReadAsInt32(TCustomJSONReader& Reader, const std::string& PropertyName) {
  // Anything other than a number token fails with the property name, for example "Expected
  // 'version' to be of type jtNumber".
  if (CheckRead(Reader) != jtNumber) WrongType(PropertyName, "jtNumber");
  AnsiString Text;
  TCRJSONTag Kind;
  Reader.ReadNumber(Text, Kind);
  return StrToInt(Text);
}

std::string TJsonUtils::ReadAsString(TCustomJSONReader& Reader, const std::string& PropertyName) {
  if (CheckRead(Reader) != jtString) WrongType(PropertyName, "jtString");
  return ReadText(Reader);
}

// ---------------------------------------------------------------------------
// Handshake

namespace {
void WriteMember(TJSONTextWriter& W, const char* Name) {
  W.WriteValueSeparator();
  W.WriteString(Name, false, false);
  W.WriteNameSeparator();
}

// The payload as a refusal quotes it: a peer's frame may be megabytes long,
// so of a long one the message shows its start, cut as every quoted value is.
std::string PayloadText(const TBytes& P) { return ValueInMessage(std::string(P.begin(), P.end())); }

template <class F>
void ReadObjectMembers(TJSONTextReader& R, const TBytes& Payload, const char* What, F&& OnMember) {
  // The payload must begin with an object; an empty payload fails in CheckRead first.
  const TCRJSONTag First = TJsonUtils::CheckRead(R);
  if (First != jtObject)
    throw InvalidDataException(Format("Unexpected JSON token type '%s'. Expected a JSON Object",
                                      {TJsonUtils::GetTokenString(First)}));
  for (;;) {
    const TCRJSONTag T = TJsonUtils::CheckRead(R);
    if (T == jtObjectEnd) return;
    // Commas between members carry nothing and are stepped over.
    if (T == jtComma) continue;
    // Only a member name may stand here; the error quotes the payload, shortened through
    // PayloadText.
    if (T != jtString)
      throw InvalidDataException(Format("Unexpected token '%s' when reading %s JSON. Message content: %s",
                                        {TJsonUtils::GetTokenString(T), std::string(What), PayloadText(Payload)}));
    const std::string Name = ReadText(R);
    if (!R.ReadNameSeparator()) throw JSONException("Invalid value separator");
    // The callback reads the value of a known member itself and returns true; returning false has
    // the value skipped, so unknown members are tolerated.
    if (!OnMember(Name)) SkipMemberValue(R);
  }
}
}  // namespace

void TScHandshakeProtocol::WriteRequestMessage(const TScHandshakeRequestMessage& Request, TStream& Output) {
  TJSONTextWriter W(&Output);
  W.WriteObjectBegin(0);
  WriteMember(W, "protocol");
  W.WriteString(Request.Protocol, false, true);
  WriteMember(W, "version");
  W.WriteInt32(Request.Version);
  W.WriteObjectEnd();
  TScTextMessageFormatter::WriteRecordSeparator(Output);
}

void TScHandshakeProtocol::WriteResponseMessage(const TScHandshakeResponseMessage& Response, TStream& Output) {
  TJSONTextWriter W(&Output);
  W.WriteObjectBegin(0);
  // An empty error is left out entirely rather than written as "".
  if (!Response.Error.empty()) {
    WriteMember(W, "error");
    W.WriteString(Response.Error, false, true);
  }
  WriteMember(W, "minorVersion");
  W.WriteInt32(Response.MinorVersion);
  W.WriteObjectEnd();
  TScTextMessageFormatter::WriteRecordSeparator(Output);
}

bool TScHandshakeProtocol::TryParseRequestMessage(TBytes& Input,
                                                  std::unique_ptr<TScHandshakeRequestMessage>& Request) {
  // Request is null on every path that returns false or throws.
  Request.reset();
  TBytes Payload;
  // With no complete message, Input is untouched and nothing is thrown; once a payload is taken,
  // malformed JSON throws and that payload is gone from Input.
  if (!TScTextMessageParser::TryParseMessage(Input, Payload)) return false;
  TJSONTextReader R;
  R.SetBytes(Payload);
  R.BeginRead();
  std::string Protocol, Version;
  bool HasProtocol = false, HasVersion = false;
  int32_t V = 0;
  ReadObjectMembers(R, Payload, "handshake request", [&](const std::string& Name) {
    if (Name == "protocol") {
      Protocol = TJsonUtils::ReadAsString(R, Name);
      HasProtocol = true;
    } else if (Name == "version") {
      V = TJsonUtils::ReadAsInt32(R, Name);
      HasVersion = true;
    } else {
      return false;
    }
    return true;
  });
  // Checked in this order, so when both are missing only "protocol" is named.
  for (auto [Has, Name] : {std::pair{HasProtocol, "protocol"}, std::pair{HasVersion, "version"}})
    if (!Has)
      throw InvalidDataException(
          Format("Missing required property '%s'. Message content: %s", {std::string(Name), PayloadText(Payload)}));
  Request = std::make_unique<TScHandshakeRequestMessage>(Protocol, V);
  return true;
}

bool TScHandshakeProtocol::TryParseResponseMessage(TBytes& Input,
                                                   std::unique_ptr<TScHandshakeResponseMessage>& Response) {
  Response.reset();
  TBytes Payload;
  if (!TScTextMessageParser::TryParseMessage(Input, Payload)) return false;
  TJSONTextReader R;
  R.SetBytes(Payload);
  R.BeginRead();
  std::string Error;
  int32_t Minor = 0;
  // The response has no required member: a bare {} yields MinorVersion 0 and an empty Error.
  ReadObjectMembers(R, Payload, "handshake response", [&](const std::string& Name) {
    if (Name == "error") {
      Error = TJsonUtils::ReadAsString(R, Name);
    } else if (Name == "minorVersion") {
      Minor = TJsonUtils::ReadAsInt32(R, Name);
    } else if (Name == "type") {
      // A "type" member marks a hub message rather than a handshake answer, so the response is
      // refused instead of being read as one.
      throw InvalidDataException("Expected a handshake response from the server");
    } else {
      return false;
    }
    return true;
  });
  Response = std::make_unique<TScHandshakeResponseMessage>(Minor, Error);
  return true;
}

// ---------------------------------------------------------------------------
// Hub messages

TBytes TScHubProtocol::GetMessageBytes(const TScHubMessage& Message) {
  TBytesStream S;
  // WriteMessage is virtual, so the bytes are those of the concrete protocol, separator included.
  WriteMessage(Message, S);
  return S.DataBytes();
}

namespace {
void WriteHeaders(TJSONTextWriter& W, const TScHubInvocationMessage& M) {
  const TStrValueStringList* H = M.Headers();
  // A missing or empty header list writes no "headers" member at all.
  if (!H || H->Count() == 0) return;
  WriteMember(W, "headers");
  W.WriteObjectBegin(0);
  for (int32_t I = 0; I < H->Count(); ++I) {
    W.WriteValueSeparator();
    W.WriteString(H->GetKey(I), false, true);
    W.WriteNameSeparator();
    W.WriteString(H->GetValue(I), false, true);
  }
  W.WriteObjectEnd();
}

void WriteInvocationId(TJSONTextWriter& W, const TScHubInvocationMessage& M) {
  // An empty id is left out, which the parser then sees as an absent invocationId.
  if (M.InvocationId.empty()) return;
  WriteMember(W, "invocationId");
  W.WriteString(M.InvocationId, false, true);
}
}  // namespace

void TScJsonHubProtocol::WriteMessage(const TScHubMessage& Message, TStream& Stream) {
  int32_t Type;
  // The message class is resolved before the writer is created, so an unsupported message throws
  // with nothing written to Stream.
  if (Message.Is<TScInvocationMessage>()) Type = 1;
  else if (Message.Is<TScStreamInvocationMessage>()) Type = 4;
  else if (Message.Is<TScStreamItemMessage>()) Type = 2;
  else if (Message.Is<TScCompletionMessage>()) Type = 3;
  else if (Message.Is<TScCancelInvocationMessage>()) Type = 5;
  else if (Message.Is<TScPingMessage>()) Type = 6;
  else if (Message.Is<TScCloseMessage>()) Type = 7;
  else throw InvalidOperationException(Format("Unsupported message type: %s", {Message.ClassName()}));

  TJSONTextWriter W(&Stream);
  TObjectSerializer Values;
  W.WriteObjectBegin(0);
  WriteMember(W, "type");
  W.WriteInt32(Type);
  // Headers and invocationId are written for every message derived from TScHubInvocationMessage,
  // ahead of the members of the specific type.
  if (const auto* Inv = dynamic_cast<const TScHubInvocationMessage*>(&Message)) {
    WriteHeaders(W, *Inv);
    WriteInvocationId(W, *Inv);
  }
  if (const auto* M = dynamic_cast<const TScHubMethodInvocationMessage*>(&Message)) {
    WriteMember(W, "target");
    W.WriteString(M->Target, false, true);
    WriteMember(W, "arguments");
    W.WriteArrayBegin(0);
    // With ArgumentsAsArray the values sit in one inner array, for example [[1,2]] rather than
    // [1,2], which is the single-element form BindArguments unpacks.
    if (M->ArgumentsAsArray) W.WriteArrayBegin(0);
    for (const auto& A : M->Arguments) {
      W.WriteValueSeparator();
      Values.WriteValue(W, A);
    }
    if (M->ArgumentsAsArray) W.WriteArrayEnd();
    W.WriteArrayEnd();
    if (!M->StreamIds.empty()) {
      WriteMember(W, "streamIds");
      W.WriteArrayBegin(0);
      for (const auto& Id : M->StreamIds) {
        W.WriteValueSeparator();
        W.WriteString(Id, false, true);
      }
      W.WriteArrayEnd();
    }
  } else if (const auto* S = dynamic_cast<const TScStreamItemMessage*>(&Message)) {
    WriteMember(W, "item");
    Values.WriteValue(W, S->Item);
  } else if (const auto* C = dynamic_cast<const TScCompletionMessage*>(&Message)) {
    // An error takes precedence: a completion with both an error and a result writes only the
    // error, and one with neither writes only type and invocationId.
    if (!C->Error.empty()) {
      WriteMember(W, "error");
      W.WriteString(C->Error, false, true);
    } else if (C->HasResult) {
      WriteMember(W, "result");
      Values.WriteValue(W, C->Result);
    }
  } else if (const auto* Cl = dynamic_cast<const TScCloseMessage*>(&Message)) {
    if (!Cl->Error.empty()) {
      WriteMember(W, "error");
      W.WriteString(Cl->Error, false, true);
    }
  }
  W.WriteObjectEnd();
  TScTextMessageFormatter::WriteRecordSeparator(Stream);
}

bool TScJsonHubProtocol::TryParseMessage(TBytes& Input, IScInvocationBinder* Binder,
                                         std::unique_ptr<TScHubMessage>& Message) {
  Message.reset();
  TBytes Payload;
  if (!TScTextMessageParser::TryParseMessage(Input, Payload)) return false;
  // Only JSONException is rewrapped; InvalidDataException and binder exceptions pass through
  // unchanged.
  try {
    Message = ParseMessage(Payload, Binder);
  } catch (const JSONException& E) {
    throw InvalidDataException(std::string("Error reading JSON: \r\n") + E.what());
  }
  // A payload whose type is unknown is still consumed, yet the result is false.
  return Message != nullptr;
}

namespace {
const char* kBindingError =
    "Error binding arguments. Make sure that the types of the provided values match the types of the hub method "
    "being invoked";

std::vector<Variant> BindArguments(const TCRJSONArray& Args, const std::vector<TScHubType>& Types,
                                   bool ArgumentsAsArray) {
  const auto Count = [](int32_t Got, size_t Want) {
    return InvalidDataException(
        Format("Invocation provides %d argument(s) but target expects %d", {Got, int32_t(Want)}));
  };
  // The count must match the parameter list before the array case is considered, so
  // ArgumentsAsArray only binds when the target declares exactly one type.
  if (size_t(Args.Count()) != Types.size()) throw Count(Args.Count(), Types.size());
  std::vector<const TCRJSONValue*> Values;
  std::vector<TScHubType> ValueTypes;
  if (ArgumentsAsArray) {
    if (Args.Count() != 1) throw Count(Args.Count(), 1);
    // Example: Types of size 1 and arguments [[1,2,3]] give three values, each converted with
    // Types[0]; arguments [5] fail here because the single element is not an array.
    const auto* Inner = dynamic_cast<const TCRJSONArray*>(Args.Element(0));
    if (!Inner) throw InvalidDataException(kBindingError);
    for (int32_t I = 0; I < Inner->Count(); ++I) {
      Values.push_back(Inner->Element(I));
      ValueTypes.push_back(Types[0]);
    }
  } else {
    for (int32_t I = 0; I < Args.Count(); ++I) {
      Values.push_back(Args.Element(I));
      ValueTypes.push_back(Types[size_t(I)]);
    }
  }
  std::vector<Variant> Out(Values.size());
  TJSONToObjectDeserializer D;
  try {
    for (size_t I = 0; I < Values.size(); ++I) D.JSONToVariant(Out[I], Values[I], ValueTypes[I].VarType, ValueTypes[I].Factory);
  } catch (const Exception&) {
    // Object variants created before the failure are freed so the discarded vector owns nothing,
    // and the cause is replaced by the generic binding message.
    for (auto& V : Out) FreeVariantObject(V);
    throw InvalidDataException(kBindingError);
  }
  return Out;
}

std::unique_ptr<Exception> CopyOf(const Exception& E) {
  // The caught reference ends with its handler, so the failure message gets a fresh exception of
  // the same class among these three, carrying only the text.
  if (dynamic_cast<const InvalidDataException*>(&E)) return std::make_unique<InvalidDataException>(E.what());
  if (dynamic_cast<const JSONException*>(&E)) return std::make_unique<JSONException>(E.what());
  return std::make_unique<Exception>(E.what());
}
}  // namespace

std::unique_ptr<TScHubMessage> TScJsonHubProtocol::ParseMessage(const TBytes& Payload, IScInvocationBinder* Binder) {
  TJSONTextReader R;
  R.SetBytes(Payload);
  R.BeginRead();
  const TCRJSONTag First = TJsonUtils::CheckRead(R);
  if (First != jtObject)
    throw InvalidDataException(Format("Unexpected JSON token type '%s'. Expected a JSON Object",
                                      {TJsonUtils::GetTokenString(First)}));
  int32_t Type = 0;
  bool HasType = false, HasInvocationId = false, HasTarget = false;
  std::string InvocationId, Target, Error;
  std::vector<std::string> StreamIds;
  TCRJSONValuePtr Arguments, Result, Item;
  std::unique_ptr<TStrValueStringList> Headers;
  TJSONDeserializer Trees;
  // Values whose target type depends on other members (result, item, arguments) are kept as trees,
  // because target and invocationId may arrive after them.
  const auto ReadTree = [&] {
    TCRJSONValuePtr V = Trees.FromReader(&R);
    if (!V) throw JSONException("Unexpected end when reading JSON");
    return V;
  };
  for (;;) {
    const TCRJSONTag T = TJsonUtils::CheckRead(R);
    if (T == jtObjectEnd) break;
    // Stray tokens such as commas are passed over instead of failing.
    if (T != jtString) {
      PassOver(R, T);
      continue;
    }
    const std::string Name = ReadText(R);
    if (!R.ReadNameSeparator()) throw JSONException("Invalid value separator");
    if (Name == "type") {
      Type = TJsonUtils::ReadAsInt32(R, Name);
      HasType = true;
    } else if (Name == "invocationId") {
      InvocationId = TJsonUtils::ReadAsString(R, Name);
      HasInvocationId = true;
    } else if (Name == "target") {
      Target = TJsonUtils::ReadAsString(R, Name);
      HasTarget = true;
    } else if (Name == "error") {
      Error = TJsonUtils::ReadAsString(R, Name);
    } else if (Name == "streamIds") {
      if (TJsonUtils::CheckRead(R) != jtArray) WrongType(Name, "jtArray");
      // A repeated "streamIds" member replaces the earlier list rather than adding to it.
      StreamIds.clear();
      for (;;) {
        const TCRJSONTag E = R.ReadTag();
        if (E == jtNone) throw JSONException("Unexpected end when reading JSON");
        if (E == jtArrayEnd) break;
        if (E == jtComma) continue;
        StreamIds.push_back(ReadText(R));
      }
    } else if (Name == "result") {
      Result = ReadTree();
    } else if (Name == "item") {
      Item = ReadTree();
    } else if (Name == "arguments") {
      Arguments = ReadTree();
      // The tree is read in full before its kind is checked.
      if (Arguments->Tag != jtArray) WrongType(Name, "jtArray");
    } else if (Name == "headers") {
      if (TJsonUtils::CheckRead(R) != jtObject) WrongType(Name, "jtObject");
      Headers = std::make_unique<TStrValueStringList>();
      for (;;) {
        const TCRJSONTag H = R.ReadTag();
        if (H == jtNone) throw JSONException("Unexpected end when reading message headers");
        if (H == jtObjectEnd) break;
        if (H != jtString) {
          PassOver(R, H);
          continue;
        }
        const std::string Key = ReadText(R);
        if (!R.ReadNameSeparator()) throw JSONException("Invalid value separator");
        // Every header value must be a string; the header name is quoted through ValueInMessage so
        // a long one is shortened.
        if (R.ReadTag() != jtString)
          throw InvalidDataException(
              Format("Expected header '%s' to be of type %s", {ValueInMessage(Key), std::string("jtString")}));
        Headers->SetValueByName(Key, ReadText(R));
      }
    } else {
      SkipMemberValue(R);
    }
  }
  const auto Require = [](bool Has, const char* Name) {
    if (!Has) throw InvalidDataException(Format("Missing required property '%s'. ", {std::string(Name)}));
  };
  // Only "type" is required for every message; the rest are checked per type below.
  Require(HasType, "type");
  std::unique_ptr<TScHubMessage> M;
  switch (Type) {
    case 1:
    case 4: {
      std::vector<TScHubType> Types;
      bool AsArray = false;
      std::vector<Variant> Values;
      // Without a binder, arguments or a target the binder recognises, Values stays empty and the
      // arguments tree is not converted.
      if (Arguments && Binder && Binder->GetParameterTypes(Target, Types, AsArray)) {
        try {
          Values = BindArguments(static_cast<const TCRJSONArray&>(*Arguments), Types, AsArray);
        } catch (const Exception& E) {
          // A binding failure becomes a message of its own, returned before the target and
          // arguments checks that follow, so the caller can answer the invocation instead of
          // dropping the connection.
          M = std::make_unique<TScInvocationBindingFailureMessage>(InvocationId, Target, CopyOf(E));
          break;
        }
      }
      if (Type == 1) {
        Require(HasTarget, "target");
        Require(Arguments != nullptr, "arguments");
        // The binder's AsArray flag is passed on, false whenever no binding happened.
        M = std::make_unique<TScInvocationMessage>(InvocationId, Target, std::move(Values), AsArray, true, StreamIds);
      } else {
        Require(HasInvocationId, "invocationId");
        Require(HasTarget, "target");
        Require(Arguments != nullptr, "arguments");
        M = std::make_unique<TScStreamInvocationMessage>(InvocationId, Target, std::move(Values), true, StreamIds);
      }
      break;
    }
    case 2: {
      Variant V;
      if (Item) {
        try {
          // With no binder the item is converted as a string.
          const TScHubType T = Binder ? Binder->GetStreamItemType(InvocationId) : TScHubType{varString, nullptr};
          TJSONToObjectDeserializer().JSONToVariant(V, Item.get(), T.VarType, T.Factory);
        } catch (const Exception& E) {
          M = std::make_unique<TScStreamBindingFailureMessage>(InvocationId, CopyOf(E));
          break;
        }
      }
      // Required members are checked only after the item conversion, so a conversion failure is
      // reported as a binding failure even when invocationId is missing.
      Require(HasInvocationId, "invocationId");
      Require(Item != nullptr, "item");
      M = std::make_unique<TScStreamItemMessage>(InvocationId, std::move(V));
      break;
    }
    case 3: {
      Variant V;
      if (Result) {
        const TScHubType T = Binder ? Binder->GetReturnType(InvocationId) : TScHubType{varString, nullptr};
        // Unlike an item, a result that fails to convert is not caught here and ends the parse
        // with the exception.
        TJSONToObjectDeserializer().JSONToVariant(V, Result.get(), T.VarType, T.Factory);
      }
      Require(HasInvocationId, "invocationId");
      if (!Error.empty() && Result) {
        // The converted result may own an object, which is freed before the refusal.
        FreeVariantObject(V);
        throw InvalidDataException("Expected either \"Error\" or \"Result\" to be provided, but not both");
      }
      M = std::make_unique<TScCompletionMessage>(InvocationId, Error, std::move(V), Result != nullptr);
      break;
    }
    case 5:
      Require(HasInvocationId, "invocationId");
      M = std::make_unique<TScCancelInvocationMessage>(InvocationId);
      break;
    case 6: M = std::make_unique<TScPingMessage>(); break;
    case 7: M = std::make_unique<TScCloseMessage>(Error); break;
    // An unknown type returns null with no error, which TryParseMessage turns into false.
    default: return nullptr;
  }
  // Headers are attached only to types 1 to 5, and only when the built message is an invocation
  // message; a binding failure message receives them too if it derives from that class.
  if (Headers && Type >= 1 && Type <= 5)
    if (auto* Inv = dynamic_cast<TScHubInvocationMessage*>(M.get())) Inv->SetHeaders(Headers.get());
  return M;
}

}  // namespace ax
