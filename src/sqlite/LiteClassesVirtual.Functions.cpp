// User SQL functions: descriptors, the function manager and the thunks.
#include "sqlite/LiteClassesVirtual.h"

#include <atomic>
#include <cstring>

#include "core/CREncoding.h"

namespace ax {

namespace {

// A decimal number, or 0 when the text is not one.
int32_t VersionNumber(const std::string& S) {
  // Answers the digits as a number; an empty text, one longer than nine characters, or one with
  // any non-digit gives 0. Nine digits at most keep N below 1,000,000,000, within int32_t. For
  // example, "24" gives 24, while "3a" and "" give 0.
  if (S.empty() || S.size() > 9) return 0;
  int32_t N = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return 0;
    N = N * 10 + (C - '0');
  }
  return N;
}

// The sqlite3_user_data entry of the client library that the last
// registration without Direct mode loaded; null while none did.
std::atomic<Tsqlite3_user_data> gClientUserData{nullptr};

// The descriptor of a function context: the engine hands back the user data
// the function was registered with, which is the descriptor itself. It is
// asked through the engine's own accessor, never read from the engine's
// records, whose layout differs between builds (the engine linked here is
// the one the interpreter's sqlite3 module shares, of any 3.x version).
template <bool Direct>
TCustomLiteFunctionDesc* DescOf(sqlite3_context* Context) noexcept {
  // A null context, or no user-data entry known in client mode, leaves UserData null. The thunk
  // then returns without setting any result.
  if (!Context) return nullptr;
  void* UserData = nullptr;
  // Direct mode calls the engine linked into the program. Otherwise the entry point stored by
  // RegisterThunks is used, loaded with acquire so that it pairs with the release store there.
  if (Direct) {
    UserData = ::sqlite3_user_data(Context);
  } else if (Tsqlite3_user_data F = gClientUserData.load(std::memory_order_acquire)) {
    UserData = F(Context);
  }
  return static_cast<TCustomLiteFunctionDesc*>(UserData);
}

// Runs one call of a descriptor. Nothing may leave into the engine: a failure
// becomes the function's error result, and the exception itself waits at the
// connection until the engine call that ran the function returns.
template <class F>
void Guarded(TCustomLiteFunctionDesc* Desc, sqlite3_context* Context, F&& Fn) noexcept {
  // When CatchAll answers true, Fn finished normally. Otherwise Error and Message hold what it
  // caught, and both are reported below.
  std::exception_ptr Error;
  std::string Message;
  if (CatchAll(Fn, &Error, &Message)) return;
  // The reporting is wrapped in a second CatchAll so that nothing escapes into the engine from
  // this noexcept function. SetCallbackError keeps only the first exception of one engine call.
  // The engine receives the message with its byte length.
  TSQLiteConnection* Conn = Desc->GetConnection();
  CatchAll([&] {
    if (Conn) Conn->SetCallbackError(Error);
    TSQLite3API* A = Conn ? Conn->GetAPI() : nullptr;
    if (A) A->sqlite3_result_error(Context, Message.c_str(), int(Message.size()));
  });
}

// Each thunk is instantiated once per mode, so the engine gets plain function pointers with no
// captured state. The descriptor is found again on every call through the context.
template <bool Direct>
void ScalarThunk(sqlite3_context* Context, int ArgCount, sqlite3_value** Args) noexcept {
  TCustomLiteFunctionDesc* D = DescOf<Direct>(Context);
  if (D) Guarded(D, Context, [&] { D->CallScalar(Context, ArgCount, Args); });
}

template <bool Direct>
void StepThunk(sqlite3_context* Context, int ArgCount, sqlite3_value** Args) noexcept {
  TCustomLiteFunctionDesc* D = DescOf<Direct>(Context);
  if (D) Guarded(D, Context, [&] { D->CallStep(Context, ArgCount, Args); });
}

template <bool Direct>
void FinalThunk(sqlite3_context* Context) noexcept {
  TCustomLiteFunctionDesc* D = DescOf<Direct>(Context);
  if (D) Guarded(D, Context, [&] { D->CallFinal(Context); });
}

}  // namespace

// Splits the text at its first three dots into major, minor and patch; anything after a third dot
// is ignored. A piece that is missing or not a decimal number counts as 0.
TLiteThunkSet LiteThunkSetForVersion(const std::string& VersionText) {
  size_t P1 = VersionText.find('.');
  std::string Major = VersionText.substr(0, P1);
  std::string Minor, Patch;
  if (P1 != std::string::npos) {
    size_t P2 = VersionText.find('.', P1 + 1);
    // For "3.25.0", P1 is 1 and P2 is 4, so the length is 4 - 1 - 1 = 2, giving "25".
    Minor = VersionText.substr(P1 + 1, P2 == std::string::npos ? std::string::npos : P2 - P1 - 1);
    if (P2 != std::string::npos) {
      size_t P3 = VersionText.find('.', P2 + 1);
      Patch = VersionText.substr(P2 + 1, P3 == std::string::npos ? std::string::npos : P3 - P2 - 1);
    }
  }
  int32_t Ma = VersionNumber(Major), Mi = VersionNumber(Minor), Pa = VersionNumber(Patch);
  // For "3.25.0": Ma 3 and Mi 25 give ts3250, as does "4.0". For "3.8.7": Mi 8 and Pa 7 give
  // ts387. "3.8.6", "3.x" and "" all fall through to tsLegacy.
  if (Ma > 3 || (Ma == 3 && Mi > 24)) return ts3250;
  if (Ma == 3 && (Mi > 8 || (Mi == 8 && Pa > 6))) return ts387;
  return tsLegacy;
}

// ---------------------------------------------------------------------------
// TCustomLiteFunctionDesc

TCustomLiteFunctionDesc::TCustomLiteFunctionDesc(TSQLiteConnection* AConnection,
                                                 const std::string& AName, int32_t AArgCount)
    : Connection_(AConnection), Name_(AName), ArgCount_(AArgCount) {
  TextEncoding_ = Connection_ && Connection_->UsesUtf8Text() ? SQLITE_UTF16 : SQLITE_UTF8;
}

// The name is encoded with the connection's text rules before it reaches the engine, so a
// connection must be set.
std::string TCustomLiteFunctionDesc::EngineName() const {
  std::string S;
  Connection_->EncodeString(S, Name_);
  return S;
}

// The descriptor itself is passed as the user data, which is what DescOf hands back on each call.
// Check raises for a non-zero result, or raises a callback error kept from an earlier callback.
void TCustomLiteFunctionDesc::CreateFunction(void (*Scalar)(sqlite3_context*, int, sqlite3_value**),
                                             void (*Step)(sqlite3_context*, int, sqlite3_value**),
                                             void (*Final)(sqlite3_context*)) {
  TSQLite3API* A = Connection_->GetAPI();
  Connection_->Check(A->sqlite3_create_function(A->Handle, EngineName().c_str(), ArgCount_,
                                                TextEncoding_, this, Scalar, Step, Final));
}

// The engine API is loaded on first use, with the connection's Direct and ClientLibrary, so that
// the library version can be asked before any connect. A null version text is treated as "", which
// selects the legacy path.
void TCustomLiteFunctionDesc::RegisterFunction() {
  TSQLite3API* A = Connection_->GetAPI();
  if (!A->Loaded) {
    A->Direct = Connection_->Direct;
    A->ClientLibrary = Connection_->ClientLibrary;
    A->Load();
  }
  const char* V = A->sqlite3_libversion();
  switch (LiteThunkSetForVersion(V ? V : "")) {
    case ts3250: Register3250(); break;
    case ts387: Register387(); break;
    default: RegisterLegacy(); break;
  }
}

// While disconnected there is no engine registration to undo. When connected, registering the same
// name and argument count with no callbacks removes the function. A refusal raises through Check.
void TCustomLiteFunctionDesc::UnregisterFunction() {
  if (!Connection_->Connected) return;
  TSQLite3API* A = Connection_->GetAPI();
  // The engine refuses while a statement that uses the function is running;
  // the descriptor then stays, since the engine still calls it.
  Connection_->Check(A->sqlite3_create_function(A->Handle, EngineName().c_str(), ArgCount_,
                                                TextEncoding_, nullptr, nullptr, nullptr, nullptr));
}

// Values always ends with exactly ArgCount entries, or empty when ArgCount is not positive or Args
// is null. An unknown storage class throws, and Guarded turns that into the function's error
// result.
void TCustomLiteFunctionDesc::ReadArguments(std::vector<Variant>& Values, sqlite3_context*,
                                            int32_t ArgCount, sqlite3_value** Args) {
  TSQLite3API* A = Connection_->GetAPI();
  Values.clear();
  if (ArgCount <= 0 || !Args) return;
  Values.resize(size_t(ArgCount));
  for (int32_t I = 0; I < ArgCount; ++I) {
    sqlite3_value* V = Args[I];
    switch (A->sqlite3_value_type(V)) {
      case SQLITE_INTEGER:
        Values[I] = Variant(int64_t(A->sqlite3_value_int64(V)));
        break;
      case SQLITE_FLOAT:
        Values[I] = Variant(A->sqlite3_value_double(V));
        break;
      case SQLITE_TEXT:
        if (Connection_->UsesUtf8Text()) {
          // The engine holds texts as UTF-8, and its own UTF-16 form turns
          // U+FFFE and U+FFFF into U+FFFD: a text is read from its bytes, so
          // that every character reaches the function as given. A well-formed
          // text passes as it is; any other is read as the engine reads it
          // (half a surrogate pair as U+FFFD), noncharacters kept.
          const unsigned char* P = A->sqlite3_value_text(V);
          int32_t Bytes = A->sqlite3_value_bytes(V);
          std::string S;
          if (P && Bytes > 0) S.assign(reinterpret_cast<const char*>(P), size_t(Bytes));
          // Without UseUnicode, a well-formed text is handed over as its own bytes, with no
          // conversion.
          if (!Connection_->UseUnicode && IsWellFormedUtf8(S)) {
            Values[I] = Variant(std::move(S));
            break;
          }
          // Otherwise the bytes go through the UTF-16 conversion, and the result is kept as a wide
          // text under UseUnicode or converted back to UTF-8.
          std::u16string W =
              EngineUtf8AsUtf16(reinterpret_cast<const uint8_t*>(S.data()), S.size(), true);
          if (Connection_->UseUnicode)
            Values[I] = Variant(std::move(W));
          else
            Values[I] = Variant(Utf16ToUtf8(W));
        } else {
          // Outside UTF-8 mode the engine's bytes are passed on as they are, with no conversion.
          const unsigned char* P = A->sqlite3_value_text(V);
          int32_t Bytes = A->sqlite3_value_bytes(V);
          std::string S;
          if (P && Bytes > 0) S.assign(reinterpret_cast<const char*>(P), size_t(Bytes));
          Values[I] = Variant(std::move(S));
        }
        break;
      // A null or zero-length blob becomes an empty byte array, not a Null, so a zero-length blob
      // stays distinct from SQL NULL.
      case SQLITE_BLOB: {
        const void* P = A->sqlite3_value_blob(V);
        int32_t Bytes = A->sqlite3_value_bytes(V);
        if (P && Bytes > 0)
          Values[I] = VarArrayFromBytes(P, size_t(Bytes));
        else
          Values[I] = VarArrayFromBytes(TBytes());
        break;
      }
      case SQLITE_NULL:
        Values[I] = Variant::Null();
        break;
      default:
        throw Exception(SUnknownDataType);
    }
  }
}

// The Variant type is mapped to a data type and then to an engine storage class. A date or time
// type is written as text through DateTimeToText.
void TCustomLiteFunctionDesc::WriteResult(sqlite3_context* Context, const Variant& Value) {
  TSQLite3API* A = Connection_->GetAPI();
  if (Value.IsNull()) {
    A->sqlite3_result_null(Context);
    return;
  }
  TSQLiteTypes* Types = Connection_->GetTypes();
  uint16_t DataType = Types->GetVariantDataType(Value.VarType());
  bool IsDateTime = false;
  switch (Types->GetStorageClass(DataType, IsDateTime)) {
    case SQLITE_INTEGER:
      A->sqlite3_result_int64(Context, Value.AsInt64());
      break;
    case SQLITE_FLOAT:
      A->sqlite3_result_double(Context, Value.AsDouble());
      break;
    case SQLITE_TEXT: {
      std::string Text;
      if (IsDateTime)
        Types->DateTimeToText(Text, DataType, 0, Value);
      else
        Types->VariantToText(Text, Value);
      // The engine takes the length as an int, so text longer than INT32_MAX is reported as too
      // big instead of being truncated.
      if (Text.size() > size_t(INT32_MAX)) {
        A->sqlite3_result_error_toobig(Context);
        return;
      }
      // SQLITE_TRANSIENT makes the engine copy the bytes, because Text is a local that dies on
      // return.
      A->sqlite3_result_text(Context, Text.data(), int(Text.size()), SQLITE_TRANSIENT);
      break;
    }
    case SQLITE_BLOB: {
      TBytes Bytes;
      sqlite3_destructor_type Destructor = SQLITE_TRANSIENT;
      Types->VariantToBytes(Bytes, Value, Destructor);
      // The same INT32_MAX limit applies to the byte length of a blob.
      if (Bytes.size() > size_t(INT32_MAX)) {
        A->sqlite3_result_error_toobig(Context);
        return;
      }
      // An empty blob is passed with a null pointer and length 0. SQLITE_TRANSIENT is used because
      // Bytes is local.
      A->sqlite3_result_blob(Context, Bytes.empty() ? nullptr : Bytes.data(), int(Bytes.size()),
                             SQLITE_TRANSIENT);
      break;
    }
    case SQLITE_NULL:
      A->sqlite3_result_null(Context);
      break;
    default:
      throw Exception(SUnknownDataType);
  }
}

// ---------------------------------------------------------------------------
// TLiteFunctionDesc

TLiteFunctionDesc::TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                     int32_t AArgCount, const TLiteFunctionCallables& ACallables)
    : TCustomLiteFunctionDesc(AConnection, AName, AArgCount), Callables_(ACallables) {}

// Each of these constructors fills only the callables of its own kind; all other callables stay
// empty.
TLiteFunctionDesc::TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                     int32_t AArgCount, TLiteFunction AFunction)
    : TCustomLiteFunctionDesc(AConnection, AName, AArgCount) {
  Callables_.Function = std::move(AFunction);
}

TLiteFunctionDesc::TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                     int32_t AArgCount, TLiteStepFunction AStep,
                                     TLiteFinalFunction AFinal)
    : TCustomLiteFunctionDesc(AConnection, AName, AArgCount) {
  Callables_.StepFunction = std::move(AStep);
  Callables_.FinalFunction = std::move(AFinal);
}

TLiteFunctionDesc::TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                     int32_t AArgCount, TLiteFunctionMethod AMethod)
    : TCustomLiteFunctionDesc(AConnection, AName, AArgCount) {
  Callables_.FunctionMethod = std::move(AMethod);
}

TLiteFunctionDesc::TLiteFunctionDesc(TSQLiteConnection* AConnection, const std::string& AName,
                                     int32_t AArgCount, TLiteStepFunctionMethod AStep,
                                     TLiteFinalFunctionMethod AFinal)
    : TCustomLiteFunctionDesc(AConnection, AName, AArgCount) {
  Callables_.StepFunctionMethod = std::move(AStep);
  Callables_.FinalFunctionMethod = std::move(AFinal);
}

// Every engine version gets the same thunks: they find the descriptor through
// sqlite3_user_data, which each of them has.
void TLiteFunctionDesc::RegisterThunks() {
  // Direct is set when the API is loaded. Outside Direct mode the client library's user_data entry
  // is stored once for all descriptors, before the engine can call any thunk.
  const bool Direct = GetConnection()->GetAPI()->Direct;
  if (!Direct)
    gClientUserData.store(GetConnection()->GetAPI()->sqlite3_user_data, std::memory_order_release);
  // A scalar descriptor registers only the scalar thunk; an aggregate one registers the step and
  // final thunks instead.
  if (IsScalar())
    CreateFunction(Direct ? &ScalarThunk<true> : &ScalarThunk<false>, nullptr, nullptr);
  else
    CreateFunction(nullptr, Direct ? &StepThunk<true> : &StepThunk<false>,
                   Direct ? &FinalThunk<true> : &FinalThunk<false>);
}

// All three version paths register the same thunks.
void TLiteFunctionDesc::RegisterLegacy() { RegisterThunks(); }

void TLiteFunctionDesc::Register387() { RegisterThunks(); }

void TLiteFunctionDesc::Register3250() { RegisterThunks(); }

// The method form takes precedence over the plain function. When neither is set, the
// default-constructed Result is written.
void TLiteFunctionDesc::CallScalar(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) {
  std::vector<Variant> InValues;
  ReadArguments(InValues, Context, ArgCount, Args);
  Variant Result;
  if (Callables_.FunctionMethod)
    Callables_.FunctionMethod(InValues, Result);
  else if (Callables_.Function)
    Result = Callables_.Function(InValues);
  WriteResult(Context, Result);
}

// A step writes no result; the engine asks for one only in the final call.
void TLiteFunctionDesc::CallStep(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) {
  std::vector<Variant> InValues;
  ReadArguments(InValues, Context, ArgCount, Args);
  if (Callables_.StepFunctionMethod)
    Callables_.StepFunctionMethod(InValues);
  else if (Callables_.StepFunction)
    Callables_.StepFunction(InValues);
}

// The final call reads no arguments: it only collects the result from the final callable and
// writes it.
void TLiteFunctionDesc::CallFinal(sqlite3_context* Context) {
  Variant Result;
  if (Callables_.FinalFunctionMethod)
    Callables_.FinalFunctionMethod(Result);
  else if (Callables_.FinalFunction)
    Result = Callables_.FinalFunction();
  WriteResult(Context, Result);
}

// ---------------------------------------------------------------------------
// TSQLiteFunctionManager

TSQLiteFunctionManager::TSQLiteFunctionManager(TSQLiteConnection* AConnection)
    : Connection_(AConnection) {}

// UnregisterAll can raise through Check, and a destructor must not throw, so any failure is
// dropped here.
TSQLiteFunctionManager::~TSQLiteFunctionManager() {
  try {
    UnregisterAll();
  } catch (...) {
  }
}

// AddNew creates each descriptor through this class reference, using the constructor that takes
// the callables set.
TLiteFunctionDescClass TSQLiteFunctionManager::GetFunctionDescClass() {
  return ClassRefOf<TLiteFunctionDesc, TLiteFunctionDesc, TSQLiteConnection*, const std::string&,
                    int32_t, const TLiteFunctionCallables&>();
}

// The RegisterFunction overloads below each fill one kind of callables and pass them here.
void TSQLiteFunctionManager::AddNew(const std::string& Name, int32_t ArgCount,
                                    const TLiteFunctionCallables& C) {
  AddFunction(GetFunctionDescClass().Create(Connection_, Name, ArgCount, C));
}

void TSQLiteFunctionManager::RegisterFunction(const std::string& Name, int32_t ArgCount,
                                              TLiteFunction Function) {
  TLiteFunctionCallables C;
  C.Function = std::move(Function);
  AddNew(Name, ArgCount, C);
}

void TSQLiteFunctionManager::RegisterFunction(const std::string& Name, int32_t ArgCount,
                                              TLiteStepFunction Step, TLiteFinalFunction Final) {
  TLiteFunctionCallables C;
  C.StepFunction = std::move(Step);
  C.FinalFunction = std::move(Final);
  AddNew(Name, ArgCount, C);
}

void TSQLiteFunctionManager::RegisterFunction(const std::string& Name, int32_t ArgCount,
                                              TLiteFunctionMethod Method) {
  TLiteFunctionCallables C;
  C.FunctionMethod = std::move(Method);
  AddNew(Name, ArgCount, C);
}

void TSQLiteFunctionManager::RegisterFunction(const std::string& Name, int32_t ArgCount,
                                              TLiteStepFunctionMethod Step,
                                              TLiteFinalFunctionMethod Final) {
  TLiteFunctionCallables C;
  C.StepFunctionMethod = std::move(Step);
  C.FinalFunctionMethod = std::move(Final);
  AddNew(Name, ArgCount, C);
}

// A descriptor with the same name and argument count replaces the existing one. It is registered
// with the engine now only when connected; otherwise RegisterAll does this later.
void TSQLiteFunctionManager::AddFunction(std::unique_ptr<TCustomLiteFunctionDesc> Desc) {
  if (!Desc) return;
  if (TCustomLiteFunctionDesc* Old = FindFunction(Desc->GetName(), Desc->GetArgCount()))
    RemoveFunction(Old);
  if (Connection_ && Connection_->Connected) Desc->RegisterFunction();
  // Ownership moves to the list only after registration succeeds. If RegisterFunction raises, Desc
  // still owns the descriptor and deletes it, so it is never listed.
  FunctionList_.Add(Desc.release());
}

// A linear search by exact name and argument count: "f" with 1 argument and "f" with 2 are
// different entries.
TCustomLiteFunctionDesc* TSQLiteFunctionManager::FindFunction(const std::string& Name,
                                                              int32_t ArgCount) const {
  for (int32_t I = 0; I < FunctionList_.Count(); ++I) {
    TCustomLiteFunctionDesc* D = Get(I);
    if (D && D->GetName() == Name && D->GetArgCount() == ArgCount) return D;
  }
  return nullptr;
}

void TSQLiteFunctionManager::RemoveFunction(TCustomLiteFunctionDesc* Desc) {
  if (!Desc) return;
  // A descriptor the engine could not let go of stays listed (and alive).
  Desc->UnregisterFunction();
  FunctionList_.Remove(Desc);
}

void TSQLiteFunctionManager::UnregisterFunction(const std::string& Name, int32_t ArgCount) {
  if (TCustomLiteFunctionDesc* D = FindFunction(Name, ArgCount)) RemoveFunction(D);
}

// Called after connecting, to register with the engine every descriptor added while disconnected.
void TSQLiteFunctionManager::RegisterAll() {
  if (!Connection_ || !Connection_->Connected) return;
  for (int32_t I = 0; I < FunctionList_.Count(); ++I)
    if (TCustomLiteFunctionDesc* D = Get(I)) D->RegisterFunction();
}

// Clear runs only after every unregistration has succeeded. A refusal raises and leaves the whole
// list in place.
void TSQLiteFunctionManager::UnregisterAll() {
  if (Connection_ && Connection_->Connected) {
    for (int32_t I = 0; I < FunctionList_.Count(); ++I)
      if (TCustomLiteFunctionDesc* D = Get(I)) D->UnregisterFunction();
  }
  FunctionList_.Clear();
}

}  // namespace ax
