// The engine entry-point table and ESQLiteError.
#include "sqlite/LiteCallVirtual.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cctype>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>

#include "rtl/Threads.h"
#include "sqlite/LiteStaticVirtual.h"

namespace ax {

// Raised through RaiseNotLinked whenever a plain entry still holds its not-linked stub and is
// called.
const char* const SSQLiteNotLinked = "SQLite function is not linked";
// The type tag given to sqlite3_result_pointer and sqlite3_value_pointer; the engine hands a
// pointer back only to a reader that asks with a tag comparing equal to this one, so other pointer
// values are never taken for the NaN mark.
const char* const SNaNPointerType = "ax.nan";

// Only the address of this function-local static matters: it is one fixed address for the whole
// process, and its contents are never read or written.
void* NaNPointer() noexcept {
  static char Mark;
  return &Mark;
}

// Each thread has its own count, starting at zero. Returning a reference lets a caller read it or
// reset it.
uint64_t& NaNResultsHanded() noexcept {
  thread_local uint64_t Count = 0;
  return Count;
}

// The count grows for every NaN, even when the engine lacks sqlite3_result_pointer and the NaN
// goes as a plain double, which the engine stores as NULL. The pointer result passes no
// destructor, since the mark is static.
void ResultDouble(TSQLite3API& A, sqlite3_context* Ctx, double D) {
  if (std::isnan(D)) ++NaNResultsHanded();
  if (std::isnan(D) && IsEntryLinked(A.sqlite3_result_pointer))
    A.sqlite3_result_pointer(Ctx, NaNPointer(), SNaNPointerType, nullptr);
  else
    A.sqlite3_result_double(Ctx, D);
}

// Each '{' with at least 38 characters left is tried in turn, from left to right. For example,
// "x{0123ABCD-0123-4567-89ab-0123456789AB}" gives "{0123ABCD-0123-4567-89AB-0123456789AB}". A GUID
// that appears twice is listed twice.
std::vector<std::string> GuidTextsWithin(std::string_view Text) {
  constexpr size_t kLength = 38;
  auto Hex = [](char C) {
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
  };
  std::vector<std::string> Found;
  for (size_t At = Text.find('{'); At != std::string_view::npos && Text.size() - At >= kLength;
       At = Text.find('{', At + 1)) {
    // The closing brace is checked first. Offsets 9, 14, 19 and 24 after the brace must be dashes,
    // and every other inner offset must be a hexadecimal digit.
    bool Shaped = Text[At + kLength - 1] == '}';
    for (size_t K = 1; Shaped && K < kLength - 1; ++K)
      Shaped = (K == 9 || K == 14 || K == 19 || K == 24) ? Text[At + K] == '-' : Hex(Text[At + K]);
    if (!Shaped) continue;
    std::string G(Text.substr(At, kLength));
    for (char& C : G) C = char(std::toupper(static_cast<unsigned char>(C)));
    Found.push_back(std::move(G));
  }
  return Found;
}

// Bytes at or below a space are trimmed from both ends. Only a text with a brace at both ends
// loses its braces; a text with a single brace is 37 long and gets no match. The 36 characters
// left are braced again and checked by GuidTextsWithin.
std::string GuidTextInAnyForm(std::string_view Text) {
  size_t First = 0, Last = Text.size();
  while (First < Last && static_cast<unsigned char>(Text[First]) <= ' ') ++First;
  while (Last > First && static_cast<unsigned char>(Text[Last - 1]) <= ' ') --Last;
  std::string_view Inner = Text.substr(First, Last - First);
  if (Inner.size() == 38 && Inner.front() == '{' && Inner.back() == '}')
    Inner = Inner.substr(1, 36);
  if (Inner.size() != 36) return {};
  std::string Braced = "{" + std::string(Inner) + "}";
  const std::vector<std::string> Found = GuidTextsWithin(Braced);
  // A braced text of exactly 38 characters can hold at most one match, so this keeps that match or
  // returns empty.
  return Found.size() == 1 ? Found.front() : std::string();
}

// Returns false for a null value or when sqlite3_value_pointer is not linked. Otherwise the
// pointer the engine returns must be the address from NaNPointer.
bool HoldsNaNMark(TSQLite3API& A, sqlite3_value* V) {
  return V && IsEntryLinked(A.sqlite3_value_pointer) &&
         A.sqlite3_value_pointer(V, SNaNPointerType) == NaNPointer();
}
const char* const SSQLiteNoEncryption =
    "SQLite DLL that you are using does not support SQLite database encryption. \r"
    "Please download a new DLL or recompile the existing one with encryption support. ";
const char* const SCannotLoadClientLibrary = "Cannot load client library: ";
const char* const SDirectModeDisabled = "Direct Mode is disabled";
const char* const SDefaultClientLibrary = "libsqlite3.so";

namespace detail {

// Both raise the plain Exception type. The stubs in TSQLiteStub call them, so calling an unbound
// entry throws instead of jumping.
void RaiseNotLinked() { throw Exception(SSQLiteNotLinked); }
void RaiseNoEncryption() { throw Exception(SSQLiteNoEncryption); }

}  // namespace detail

namespace {

// Serialises Load and Unload of every table; absent outside the unit's
// lifetime, when the two run unlocked.
std::unique_ptr<TCriticalSection> gLoaderLock;

// Every connect takes the loader lock for a short step that waits for no
// other lock. Held by another thread at fork, it would stay held in the
// child for ever: the forking thread takes it across fork instead. A
// recursive lock names its holder by the thread's system id, which is
// another in the child: there it is made anew (the held one is not
// destroyed).
TCriticalSection* gLoaderLockAtFork = nullptr;
// The lambda runs once, during static initialisation, and registers the three fork handlers. The
// bool only gives the lambda a place to run.
const bool gLoaderLockForked = [] {
  ::pthread_atfork(
      [] {
        // The lock is read once here, so the parent handler and the child handler both act on the
        // lock entered before fork, even when gLoaderLock is null.
        gLoaderLockAtFork = gLoaderLock.get();
        if (gLoaderLockAtFork) gLoaderLockAtFork->Enter();
      },
      [] {
        if (gLoaderLockAtFork) gLoaderLockAtFork->Leave();
      },
      [] {
        if (gLoaderLockAtFork) new (gLoaderLockAtFork) TCriticalSection();
      });
  return true;
}();

// Takes the loader lock for the length of a scope. It does nothing while the lock is absent, that
// is before InitLiteCallVirtual and after DoneLiteCallVirtual.
class TLoaderGuard {
 public:
  TLoaderGuard() : Lock_(gLoaderLock.get()) {
    if (Lock_) Lock_->Enter();
  }
  ~TLoaderGuard() {
    if (Lock_) Lock_->Leave();
  }
  TLoaderGuard(const TLoaderGuard&) = delete;
  TLoaderGuard& operator=(const TLoaderGuard&) = delete;

 private:
  TCriticalSection* Lock_;
};

struct TCodeText {
  int32_t Code;
  const char* Text;
};

// ErrorCodeToText searches this table first, so a primary code never reaches the extended names.
const TCodeText kPrimaryTexts[] = {
    {0, "not an error"},
    {1, "SQL error or missing database"},
    {2, "Internal logic error in SQLite"},
    {3, "Access permission denied"},
    {4, "Callback routine requested an abort"},
    {5, "The database file is locked"},
    {6, "A table in the database is locked"},
    {7, "A malloc() failed"},
    {8, "Attempt to write a readonly database"},
    {9, "Operation terminated by sqlite3_interrupt()"},
    {10, "Some kind of disk I/O error occurred"},
    {11, "The database disk image is malformed"},
    {12, "NOT USED. Table or record not found"},
    {13, "Insertion failed because database is full"},
    {14, "Unable to open the database file"},
    {15, "NOT USED. Database lock protocol error"},
    {16, "Database is empty "},
    {17, "The database schema changed"},
    {18, "String or BLOB exceeds size limit"},
    {19, "Abort due to constraint violation"},
    {20, "Data type mismatch"},
    {21, "Library used incorrectly"},
    {22, "Uses OS features not supported on host"},
    {23, "Authorization denied"},
    {24, "Auxiliary database format error"},
    {25, "2nd parameter to sqlite3_bind out of range"},
    {26, "File opened that is not a database file"},
    {100, "sqlite3_step() has another row ready"},
    {101, "sqlite3_step() has finished executing"},
};

// The extended codes with a text, by the engine's symbolic names.
const TCodeText kExtendedNames[] = {
    {261, "SQLITE_BUSY_RECOVERY"},
    {262, "SQLITE_LOCKED_SHAREDCACHE"},
    {264, "SQLITE_READONLY_RECOVERY"},
    {266, "SQLITE_IOERR_READ"},
    {267, "SQLITE_CORRUPT_VTAB"},
    {270, "SQLITE_CANTOPEN_NOTEMPDIR"},
    {516, "SQLITE_ABORT_ROLLBACK"},
    {520, "SQLITE_READONLY_CANTLOCK"},
    {522, "SQLITE_IOERR_SHORT_READ"},
    {526, "SQLITE_CANTOPEN_ISDIR"},
    {778, "SQLITE_IOERR_WRITE"},
    {1034, "SQLITE_IOERR_FSYNC"},
    {1290, "SQLITE_IOERR_DIR_FSYNC"},
    {1546, "SQLITE_IOERR_TRUNCATE"},
    {1802, "SQLITE_IOERR_FSTAT"},
    {2058, "SQLITE_IOERR_UNLOCK"},
    {2314, "SQLITE_IOERR_RDLOCK"},
    {2570, "SQLITE_IOERR_DELETE"},
    {2826, "SQLITE_IOERR_BLOCKED"},
    {3082, "SQLITE_IOERR_NOMEM"},
    {3338, "SQLITE_IOERR_ACCESS"},
    {3594, "SQLITE_IOERR_CHECKRESERVEDLOCK"},
    {3850, "SQLITE_IOERR_LOCK"},
    {4106, "SQLITE_IOERR_CLOSE"},
    {4362, "SQLITE_IOERR_DIR_CLOSE"},
    {4618, "SQLITE_IOERR_SHMOPEN"},
    {4874, "SQLITE_IOERR_SHMSIZE"},
    {5130, "SQLITE_IOERR_SHMLOCK"},
    {5386, "SQLITE_IOERR_SHMMAP"},
    {5642, "SQLITE_IOERR_SEEK"},
};

}  // namespace

// ---------------------------------------------------------------------------
// TCustomSQLite3API

TCustomSQLite3API::~TCustomSQLite3API() {
  // The unload runs only when something was loaded. It runs under the loader lock, so it cannot
  // run at the same time as another thread's Load or Unload.
  if (Loaded) {
    TLoaderGuard G;
    UnloadLibrary();
  }
}

// Only the entry points are copied, not ClientLibrary, Direct, Loaded or the library handle. The
// copy owns no library, and its entries stay valid only while Source's library stays open.
void TCustomSQLite3API::Assign(const TCustomSQLite3API& Source) {
#define AX_SQLITE_COPY(N, Name) Name = Source.Name;
  AX_SQLITE_PLAIN_ENTRIES(AX_SQLITE_COPY)
  AX_SQLITE_KEY_ENTRIES(AX_SQLITE_COPY)
#undef AX_SQLITE_COPY
}

void TCustomSQLite3API::ResetEntries() noexcept {
// Plain entries get the not-linked stub and key entries get the no-encryption stub, the same as
// the field initialisers in the class.
#define AX_SQLITE_RESET(N, Name) Name = &detail::TSQLiteStub<T##Name>::NotLinked;
  AX_SQLITE_PLAIN_ENTRIES(AX_SQLITE_RESET)
#undef AX_SQLITE_RESET
#define AX_SQLITE_RESET_KEY(N, Name) Name = &detail::TSQLiteStub<T##Name>::NoEncryption;
  AX_SQLITE_KEY_ENTRIES(AX_SQLITE_RESET_KEY)
#undef AX_SQLITE_RESET_KEY
}

// In Direct mode no library handle exists. Loaded is cleared, but the entries stay bound to the
// linked engine.
void TCustomSQLite3API::UnloadLibrary() noexcept {
  if (!Loaded) return;
  Loaded = false;
  // A library handle exists only when a client library was opened, whatever
  // Direct says now.
  if (FLibHandle) {
    dlclose(FLibHandle);
    FLibHandle = nullptr;
    ResetEntries();
  }
}

// ---------------------------------------------------------------------------
// TSQLite3API

void TSQLite3API::Assign(const TCustomSQLite3API& Source) {
  // The connection handle is copied only when Source is also a TSQLite3API. The entries are copied
  // in every case.
  if (const auto* S = dynamic_cast<const TSQLite3API*>(&Source)) Handle = S->Handle;
  TCustomSQLite3API::Assign(Source);
}

bool TSQLite3API::BindLinkedEngine() {
// Each plain entry takes the address of the engine routine of the same name that is linked into
// the module.
#define AX_SQLITE_BIND(N, Name) Name = &::Name;
  AX_SQLITE_PLAIN_ENTRIES(AX_SQLITE_BIND)
#undef AX_SQLITE_BIND
  // The linked engine has no page-codec interface: the key entries are the
  // codec's own routines, which work on files opened through its VFS.
#define AX_SQLITE_CODEC_KEY(N, Name) Name = &ax_##Name;
  AX_SQLITE_KEY_ENTRIES(AX_SQLITE_CODEC_KEY)
#undef AX_SQLITE_CODEC_KEY
  return true;
}

// With a null handle every entry gets its stub. A missing key entry gets NoEncryption, which
// IsEntryLinked counts as linked, so calling it raises the encryption text rather than the
// not-linked one.
void TSQLite3API::LoadFromLibrary() {
  void* Sym;
#define AX_SQLITE_LOOKUP(N, Name)                                                   \
  Sym = FLibHandle ? dlsym(FLibHandle, #Name) : nullptr;                            \
  Name = Sym ? reinterpret_cast<T##Name>(Sym) : &detail::TSQLiteStub<T##Name>::NotLinked;
  AX_SQLITE_PLAIN_ENTRIES(AX_SQLITE_LOOKUP)
#undef AX_SQLITE_LOOKUP
#define AX_SQLITE_LOOKUP_KEY(N, Name)                                               \
  Sym = FLibHandle ? dlsym(FLibHandle, #Name) : nullptr;                            \
  Name = Sym ? reinterpret_cast<T##Name>(Sym) : &detail::TSQLiteStub<T##Name>::NoEncryption;
  AX_SQLITE_KEY_ENTRIES(AX_SQLITE_LOOKUP_KEY)
#undef AX_SQLITE_LOOKUP_KEY
}

// Load is idempotent while Loaded is set. When dlopen fails, FLibHandle and Loaded stay as they
// were and the exception names the library.
void TSQLite3API::Load() {
  TLoaderGuard G;
  if (Loaded) return;
  if (Direct) {
    if (!BindLinkedEngine()) throw Exception(SDirectModeDisabled);
  } else {
    // The default name is written back into ClientLibrary, so later readers see the name that was
    // actually opened.
    if (ClientLibrary.empty()) ClientLibrary = SDefaultClientLibrary;
    void* H = dlopen(ClientLibrary.c_str(), RTLD_LAZY);
    if (!H) throw Exception(std::string(SCannotLoadClientLibrary) + ClientLibrary);
    FLibHandle = H;
    LoadFromLibrary();
  }
  // Loaded is set only once the entries are bound; a throw above leaves Loaded false.
  Loaded = true;
}

void TSQLite3API::Unload() {
  TLoaderGuard G;
  UnloadLibrary();
}

void TSQLite3API::GetExtendedErrorCode(sqlite3* DB, int32_t& Code) const {
  // The result is 0 when DB is null or when sqlite3_extended_errcode is not linked; the engine is
  // not called in either case.
  Code = DB && IsEntryLinked(sqlite3_extended_errcode) ? sqlite3_extended_errcode(DB) : 0;
}

void TSQLite3API::GetExtendedErrorCode(int32_t& Code) const { GetExtendedErrorCode(Handle, Code); }

int32_t TSQLite3API::GetExtendedErrorCode() const {
  int32_t Code;
  GetExtendedErrorCode(Handle, Code);
  return Code;
}

void TSQLite3API::GetErrorMessage(sqlite3* DB, std::string& Msg) const {
  const char* P = sqlite3_errmsg(DB);
  // A null message from the engine becomes an empty string.
  Msg = P ? P : "";
}

void TSQLite3API::GetErrorMessage(std::string& Msg) const { GetErrorMessage(Handle, Msg); }

std::string TSQLite3API::GetErrorMessage() const {
  std::string Msg;
  GetErrorMessage(Handle, Msg);
  return Msg;
}

// All three entries are checked because a reader asks for the origin, table and database names
// together.
bool TSQLite3API::IsOriginInfoLinked() const noexcept {
  return IsEntryLinked(sqlite3_column_origin_name) && IsEntryLinked(sqlite3_column_table_name) &&
         IsEntryLinked(sqlite3_column_database_name);
}

// A code is looked up in the primary table first and then in the extended table. For example, 5
// gives "The database file is locked" and 266 gives "SQLite extended error: SQLITE_IOERR_READ". An
// extended code missing from both tables gives "Unknown error", not the text of its primary code.
void TSQLite3API::ErrorCodeToText(int32_t Code, std::string& Text) {
  for (const TCodeText& T : kPrimaryTexts)
    if (T.Code == Code) {
      Text = T.Text;
      return;
    }
  for (const TCodeText& T : kExtendedNames)
    if (T.Code == Code) {
      Text = std::string("SQLite extended error: ") + T.Text;
      return;
    }
  Text = "Unknown error";
}

std::string TSQLite3API::ErrorCodeToText(int32_t Code) {
  std::string Text;
  ErrorCodeToText(Code, Text);
  return Text;
}

// ---------------------------------------------------------------------------
// Unit

void InitLiteCallVirtual() { gLoaderLock = std::make_unique<TCriticalSection>(); }

// After the reset, Load and Unload take no lock, and a later fork finds no lock to hold.
void DoneLiteCallVirtual() { gLoaderLock.reset(); }

}  // namespace ax
