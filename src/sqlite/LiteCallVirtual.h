// The table of the SQLite engine's entry points through which every call of
// the SQLite layer reaches the engine, bound either to the engine linked into
// the module (Direct mode) or to a client library opened at run time, and
// ESQLiteError, the exception of every failed engine call.
//
// The engine is the system's shared libsqlite3 (the same one CPython's own
// sqlite3 module uses): nothing here configures or shuts it down. Its
// process-wide locks are held across fork, so that a child finds them free.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/CRTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {

// ---------------------------------------------------------------------------
// ESQLiteError

class ESQLiteError : public ECRError {
  AX_CLASS(ESQLiteError, ECRError)
 public:
  ESQLiteError(int32_t ErrorCode, std::string Msg) : ECRError(ErrorCode, std::move(Msg)) {}
  bool IsFatalError() const noexcept { return false; }
  // A constraint failure: the primary code 19 or one of its extended codes.
  bool IsKeyViolation() const noexcept { return (ErrorCode & 0xFF) == SQLITE_CONSTRAINT; }
  // A value its target cannot hold: the primary code 20.
  bool IsValueMismatch() const noexcept { return (ErrorCode & 0xFF) == SQLITE_MISMATCH; }
  // The engine could not have the memory it asked for: the primary code 7.
  bool IsOutOfMemory() const noexcept { return (ErrorCode & 0xFF) == SQLITE_NOMEM; }
};

// ---------------------------------------------------------------------------
// Entry points

// The routine types of the four page-codec entries, which a stock engine
// neither declares nor exports.
using Tsqlite3_key = int (*)(sqlite3*, const void*, int);
using Tsqlite3_key_v2 = int (*)(sqlite3*, const char*, const void*, int);
using Tsqlite3_rekey = int (*)(sqlite3*, const void*, int);
using Tsqlite3_rekey_v2 = int (*)(sqlite3*, const char*, const void*, int);

// The entries in table order (1 to 122), without the four key entries 81 to 84
// (X(number, name)).
#define AX_SQLITE_ENTRIES_1_80(X)                                                              \
  X(1, sqlite3_malloc) X(2, sqlite3_open) X(3, sqlite3_open16) X(4, sqlite3_open_v2)          \
  X(5, sqlite3_close) X(6, sqlite3_errcode) X(7, sqlite3_extended_errcode)                    \
  X(8, sqlite3_extended_result_codes) X(9, sqlite3_errmsg) X(10, sqlite3_last_insert_rowid)   \
  X(11, sqlite3_changes) X(12, sqlite3_prepare_v2) X(13, sqlite3_step) X(14, sqlite3_reset)   \
  X(15, sqlite3_finalize) X(16, sqlite3_column_count) X(17, sqlite3_column_type)              \
  X(18, sqlite3_column_name) X(19, sqlite3_column_origin_name)                                \
  X(20, sqlite3_column_table_name) X(21, sqlite3_column_database_name)                        \
  X(22, sqlite3_column_decltype) X(23, sqlite3_table_column_metadata)                         \
  X(24, sqlite3_column_blob) X(25, sqlite3_column_bytes) X(26, sqlite3_column_double)         \
  X(27, sqlite3_column_int) X(28, sqlite3_column_int64) X(29, sqlite3_column_text)            \
  X(30, sqlite3_bind_parameter_count) X(31, sqlite3_bind_parameter_name)                      \
  X(32, sqlite3_bind_blob) X(33, sqlite3_bind_zeroblob) X(34, sqlite3_bind_double)            \
  X(35, sqlite3_bind_int) X(36, sqlite3_bind_int64) X(37, sqlite3_bind_null)                  \
  X(38, sqlite3_bind_text) X(39, sqlite3_result_blob) X(40, sqlite3_result_double)            \
  X(41, sqlite3_result_error) X(42, sqlite3_result_error16)                                   \
  X(43, sqlite3_result_error_toobig) X(44, sqlite3_result_error_nomem)                        \
  X(45, sqlite3_result_error_code) X(46, sqlite3_result_int) X(47, sqlite3_result_int64)      \
  X(48, sqlite3_result_null) X(49, sqlite3_result_text) X(50, sqlite3_result_text16)          \
  X(51, sqlite3_result_text16le) X(52, sqlite3_result_text16be) X(53, sqlite3_result_value)   \
  X(54, sqlite3_result_zeroblob) X(55, sqlite3_value_blob) X(56, sqlite3_value_bytes)         \
  X(57, sqlite3_value_bytes16) X(58, sqlite3_value_double) X(59, sqlite3_value_int)           \
  X(60, sqlite3_value_int64) X(61, sqlite3_value_text) X(62, sqlite3_value_text16)            \
  X(63, sqlite3_value_type) X(64, sqlite3_user_data) X(65, sqlite3_libversion)                \
  X(66, sqlite3_libversion_number) X(67, sqlite3_create_collation)                            \
  X(68, sqlite3_create_collation16) X(69, sqlite3_create_function)                            \
  X(70, sqlite3_create_function16) X(71, sqlite3_overload_function)                           \
  X(72, sqlite3_create_module) X(73, sqlite3_create_module_v2) X(74, sqlite3_declare_vtab)    \
  X(75, sqlite3_vtab_config) X(76, sqlite3_vtab_collation) X(77, sqlite3_enable_shared_cache) \
  X(78, sqlite3_enable_load_extension) X(79, sqlite3_busy_timeout) X(80, sqlite3_busy_handler)
#define AX_SQLITE_ENTRIES_85_96(X)                                                             \
  X(85, sqlite3_backup_init) X(86, sqlite3_backup_step) X(87, sqlite3_backup_finish)          \
  X(88, sqlite3_backup_remaining) X(89, sqlite3_backup_pagecount)                             \
  X(90, sqlite3_db_release_memory) X(91, sqlite3_db_readonly) X(92, sqlite3_limit)            \
  X(93, sqlite3_uri_parameter) X(94, sqlite3_interrupt) X(95, sqlite3_vtab_nochange)          \
  X(96, sqlite3_get_autocommit)
// Entries after the 96 of the table: sqlite3_close_v2 lets a connection be
// closed while statements of its commands are still prepared (the engine
// frees the connection when the last of them is finalized);
// sqlite3_set_authorizer lets a connection decide, statement by statement
// as the engine compiles it, which kinds of statement it runs;
// sqlite3_db_config turns off engine features that SQL text must not reach;
// sqlite3_progress_handler lets a caller end a long statement (the Python
// module ends one on Ctrl-C); the statement list, its running flag and its
// text let a virtual table see the INSERT that calls it (which columns it
// names); sqlite3_value_nochange tells an UPDATE's unchanged columns, which
// a virtual table need not give; sqlite3_stmt_readonly tells whether a
// compiled statement may write, whatever its first word;
// sqlite3_vtab_rhs_value gives a virtual table, while it plans, the
// constant a condition compares with; sqlite3_value_numeric_type reads a
// text argument as a number the way the engine does when it compares it
// with a numeric column; sqlite3_stmt_status counts how often the engine
// compiled a statement again (its schema changed), which makes a kept
// statement's columns describe anew; sqlite3_vtab_in tells a virtual table,
// while it plans, which equalities stand for an IN; sqlite3_bind_pointer and
// sqlite3_value_pointer carry a NaN parameter, which the engine keeps only as
// NULL, to a virtual table's write (SNaNPointerType); sqlite3_expanded_sql
// (freed with sqlite3_free) writes a running statement's text with the
// values bound, so that a write can tell whether arithmetic on a parameter
// was arithmetic on a date; sqlite3_vtab_in_first and sqlite3_vtab_in_next
// hand a virtual table's filter every value of an IN it took whole;
// sqlite3_column_value hands a result column's value object, whose forms a
// reader then takes without a call through the statement for each;
// sqlite3_db_name, sqlite3_db_filename and sqlite3_txn_state tell which
// files of the connection a commit about to be made writes;
// sqlite3_vtab_on_conflict tells a virtual table's write how the statement
// resolves a conflict (a write refused under REPLACE says that it replaced
// nothing); sqlite3_value_frombind tells whether a write's value is a
// parameter as it was bound (a number or a date bound as its text is told
// from a text the statement makes); sqlite3_result_pointer hands a NaN a
// table holds to the engine as a NULL that carries its mark.
#define AX_SQLITE_ENTRIES_AFTER_96(X)                                                 \
  X(97, sqlite3_close_v2) X(98, sqlite3_set_authorizer) X(99, sqlite3_db_config) \
  X(100, sqlite3_progress_handler) X(101, sqlite3_next_stmt) X(102, sqlite3_stmt_busy) \
  X(103, sqlite3_sql) X(104, sqlite3_value_nochange) X(105, sqlite3_stmt_readonly)   \
  X(106, sqlite3_vtab_rhs_value) X(107, sqlite3_value_numeric_type)                  \
  X(108, sqlite3_stmt_status) X(109, sqlite3_vtab_in) X(110, sqlite3_bind_pointer)  \
  X(111, sqlite3_value_pointer) X(112, sqlite3_expanded_sql) X(113, sqlite3_free)    \
  X(114, sqlite3_vtab_in_first) X(115, sqlite3_vtab_in_next) X(116, sqlite3_column_value) \
  X(117, sqlite3_db_name) X(118, sqlite3_db_filename) X(119, sqlite3_txn_state) \
  X(120, sqlite3_vtab_on_conflict) X(121, sqlite3_value_frombind) \
  X(122, sqlite3_result_pointer)
#define AX_SQLITE_PLAIN_ENTRIES(X) \
  AX_SQLITE_ENTRIES_1_80(X) AX_SQLITE_ENTRIES_85_96(X) AX_SQLITE_ENTRIES_AFTER_96(X)
#define AX_SQLITE_KEY_ENTRIES(X) \
  X(81, sqlite3_key) X(82, sqlite3_key_v2) X(83, sqlite3_rekey) X(84, sqlite3_rekey_v2)

// One routine type per plain entry, named after it with a leading T.
#define AX_SQLITE_ENTRY_TYPE(N, Name) using T##Name = decltype(&::Name);
AX_SQLITE_PLAIN_ENTRIES(AX_SQLITE_ENTRY_TYPE)
#undef AX_SQLITE_ENTRY_TYPE

extern const char* const SSQLiteNotLinked;     // "SQLite function is not linked"
// A NaN bound as a parameter is NULL to the engine with NaNPointer() of this
// type attached: a virtual table's write reads it back as the NaN it was, so
// that a column without NaN refuses it rather than storing NULL.
extern const char* const SNaNPointerType;
void* NaNPointer() noexcept;
// A column of a virtual table's write: the engine's handle of the table (its
// sqlite3_vtab) and the column's declared position.
struct TWrittenColumn {
  uintptr_t Table = 0;
  int32_t Column = 0;
  // Every value the write hands this column comes from the parameters it
  // was found for (not part of the column's identity).
  bool OnlyThese = false;
  // Some value of those parameters reaches the column kept in a record of
  // the engine's own (a sorter, a temporary table, a subquery's rows) and
  // read back: a text there no longer lies where it was bound, and a NULL
  // has lost a NaN's mark.
  bool ReadBack = false;
  // Read back, or copied by a step that drops a value's subtype: a NULL
  // there may have lost a NaN's mark.
  bool MarkLost = false;
  bool operator==(const TWrittenColumn& O) const { return Table == O.Table && Column == O.Column; }
};
// What else a column may be filled with and still count as filled only
// by the parameters followed (TWrittenColumn::OnlyThese).
struct TAlsoAllowed {
  std::vector<int64_t> Params;     // parameters besides those followed
  bool NonTextConstants = false;   // a NULL, a number or bytes the statement writes
  bool NonNullConstants = false;   // a number, a text or bytes the statement writes
  // With NonTextConstants, a text the statement writes allowed too unless it
  // is this one.
  std::string TextsBut;
};
// The parameters of a statement bound to one GUID, the GUID's text, and the
// parameters bound to a text of the same characters.
struct TGuidParameters {
  std::string Text;
  std::vector<int64_t> Params;
  std::vector<int64_t> SameText;
  // The parameters bound to a text that holds the GUID's text within it, in
  // any letter case: a part of such a text may be the GUID's text.
  std::vector<int64_t> Within;
  // The parameters whose values' characters are known (numbers, dates,
  // texts, GUIDs, NULLs; not bytes), shared by every GUID of a statement: a
  // part of such a value holds a GUID's text only where its parameter is
  // one of the GUID's, or among SameText or Within. Without it, a part of
  // any parameter may.
  std::shared_ptr<const std::unordered_set<int64_t>> Known;
  // The parameters bound to a text of the GUID's characters in another
  // form (GuidTextInAnyForm): a collation may compare it as the GUID's text.
  std::vector<int64_t> Alike;
};
// The GUID texts ("{", 8-4-4-4-12 hexadecimal digits, "}") that Text holds,
// each in upper case.
std::vector<std::string> GuidTextsWithin(std::string_view Text);
// The GUID text, braced and in upper case, that Text is in any form a
// collation may take as the same (NOCASE, RTRIM, the GUID collation): in
// any letter case, with or without its braces, with blanks around it; empty
// where Text is no such form of a GUID's text.
std::string GuidTextInAnyForm(std::string_view Text);
extern const char* const SSQLiteNoEncryption;  // the page-codec entries' text
extern const char* const SCannotLoadClientLibrary;
extern const char* const SDirectModeDisabled;
extern const char* const SDefaultClientLibrary;  // "libsqlite3.so"

namespace detail {

[[noreturn]] void RaiseNotLinked();
[[noreturn]] void RaiseNoEncryption();

// The two stubs of each routine type: they take the routine's arguments and
// raise Exception (not ECRError).
template <class F>
struct TSQLiteStub;
template <class R, class... A>
struct TSQLiteStub<R (*)(A...)> {
  static R NotLinked(A...) { RaiseNotLinked(); }
  static R NoEncryption(A...) { RaiseNoEncryption(); }
};
template <class R, class... A>
struct TSQLiteStub<R (*)(A..., ...)> {
  static R NotLinked(A..., ...) { RaiseNotLinked(); }
  static R NoEncryption(A..., ...) { RaiseNoEncryption(); }
};

}  // namespace detail

// An entry is linked when it holds anything but the not-linked stub of its type.
template <class F>
bool IsEntryLinked(F Entry) noexcept {
  return Entry != nullptr && Entry != &detail::TSQLiteStub<F>::NotLinked;
}

// ---------------------------------------------------------------------------
// TCustomSQLite3API

class TCustomSQLite3API : public TObject {
  AX_CLASS(TCustomSQLite3API, TObject)
 public:
  TCustomSQLite3API() = default;
  TCustomSQLite3API(const TCustomSQLite3API&) = delete;
  TCustomSQLite3API& operator=(const TCustomSQLite3API&) = delete;
  ~TCustomSQLite3API() override;

  // Copies the entry points of Source.
  virtual void Assign(const TCustomSQLite3API& Source);

  // The opened client library (dlopen handle); null while none is open.
  void* GetLibraryHandle() const noexcept { return FLibHandle; }

  std::string ClientLibrary;  // empty: "libsqlite3.so" (filled in by Load)
  bool Direct = false;
  bool Loaded = false;

#define AX_SQLITE_ENTRY_FIELD(N, Name) \
  T##Name Name = &detail::TSQLiteStub<T##Name>::NotLinked;
  AX_SQLITE_ENTRIES_1_80(AX_SQLITE_ENTRY_FIELD)
#undef AX_SQLITE_ENTRY_FIELD
#define AX_SQLITE_KEY_FIELD(N, Name) \
  T##Name Name = &detail::TSQLiteStub<T##Name>::NoEncryption;
  AX_SQLITE_KEY_ENTRIES(AX_SQLITE_KEY_FIELD)
#undef AX_SQLITE_KEY_FIELD
#define AX_SQLITE_ENTRY_FIELD(N, Name) \
  T##Name Name = &detail::TSQLiteStub<T##Name>::NotLinked;
  AX_SQLITE_ENTRIES_85_96(AX_SQLITE_ENTRY_FIELD)
  AX_SQLITE_ENTRIES_AFTER_96(AX_SQLITE_ENTRY_FIELD)
#undef AX_SQLITE_ENTRY_FIELD

 protected:
  // Puts the stubs back into every entry.
  void ResetEntries() noexcept;

  // Closes an opened client library and clears Loaded.
  void UnloadLibrary() noexcept;

  void* FLibHandle = nullptr;
};

// ---------------------------------------------------------------------------
// TSQLite3API

class TSQLite3API : public TCustomSQLite3API {
  AX_CLASS(TSQLite3API, TCustomSQLite3API)
 public:
  TSQLite3API() = default;
  ~TSQLite3API() override = default;

  // The engine connection of the owning connection; null while closed.
  sqlite3* Handle = nullptr;

  void Assign(const TCustomSQLite3API& Source) override;

  // Makes the table usable (see the unit's notes): Direct mode binds the
  // linked engine, otherwise the client library is opened and every entry
  // looked up by name. Raises Exception "Cannot load client library: <name>".
  void Load();
  // Forgets the binding; a client library is closed and its entries
  // replaced by the stubs, so that a stray call raises instead of jumping
  // into unmapped code.
  void Unload();

  // The extended error code of Handle (or of DB): 0 without a handle or when
  // sqlite3_extended_errcode is not linked.
  void GetExtendedErrorCode(int32_t& Code) const;
  void GetExtendedErrorCode(sqlite3* DB, int32_t& Code) const;
  int32_t GetExtendedErrorCode() const;
  // sqlite3_errmsg of Handle (or of DB), UTF-8.
  void GetErrorMessage(std::string& Msg) const;
  void GetErrorMessage(sqlite3* DB, std::string& Msg) const;
  std::string GetErrorMessage() const;

  // True when the column origin entries (origin, table and database name)
  // are all linked.
  bool IsOriginInfoLinked() const noexcept;

  // The fixed English text of a result code; "Unknown error" for others.
  static void ErrorCodeToText(int32_t Code, std::string& Text);
  static std::string ErrorCodeToText(int32_t Code);

  // Direct mode: every entry from the engine linked into the module. The
  // page-codec entries keep the no-encryption stub: the system's engine has
  // no page-codec interface. Always succeeds.
  bool BindLinkedEngine();
  // Client mode: each entry looked up by its name in the opened library;
  // missing ones keep their stub.
  void LoadFromLibrary();
};

// Hands a double to the engine as a result. The engine holds no NaN (it
// takes one as NULL): a NaN goes as a NULL carrying NaNPointer(), so that a
// reader of the result, or a write it reaches unchanged, takes it as the
// NaN it is; an engine without pointer values gets the plain NULL.
void ResultDouble(TSQLite3API& A, sqlite3_context* Ctx, double D);
// How many NaNs ResultDouble has handed to the engine on this thread.
uint64_t& NaNResultsHanded() noexcept;
// Whether a NULL value carries the mark of a NaN (ResultDouble, or a NaN
// bound as a parameter).
bool HoldsNaNMark(TSQLite3API& A, sqlite3_value* V);

// Unit initialisation and finalisation: the process-wide loader lock.
void InitLiteCallVirtual();
void DoneLiteCallVirtual();

}  // namespace ax
