// The page codec: a database file of the engine keeps its pages encrypted on
// disk (the 100-byte file header of page 1 stays plain), and so do the pages
// in its rollback journal and in the frames of its write-ahead log. The
// checksums of journal records and log frames cover the pages as stored, so
// that any open (with another key, without one, or by an engine without the
// codec) checks a crash record and plays it back byte for byte rather than
// dropping it; records whose checksums cover the plain pages are still read.
//
// The system's engine has no codec interface, so the codec sits in a VFS of
// our own ("axcodec") that wraps the process's default VFS and is registered
// as a non-default VFS: the engine is shared with other users in the process
// (CPython's sqlite3 module among them), so nothing here changes what they
// see, configures the engine or shuts it down. A Direct-mode connection opens
// its files through this VFS; a file without a codec passes through unchanged.
//
// The codec is reached through the key entry points (sqlite3_key,
// sqlite3_key_v2, sqlite3_rekey, sqlite3_rekey_v2 of the entry table in Direct
// mode), through the callback record, and through the PRAGMAs the engine shows
// the VFS: encryption, key, textkey, hexkey, rekey, textrekey, hexrekey.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/CREncryption.h"
#include "rtl/Object.h"
#include "rtl/Types.h"
#include "sqlite/LiteClassesVirtual.Connection.h"

namespace ax {

// The name under which the codec's VFS is registered.
inline constexpr const char* kCodecVfsName = "axcodec";

// The page callback's operations.
inline constexpr int32_t kCodecPageRead = 3;      // a page has been read
inline constexpr int32_t kCodecPageWrite = 6;     // to the database file or a log frame
inline constexpr int32_t kCodecPageJournal = 7;   // to the rollback journal

// A key whose bytes are not all UTF-8 text opens the files made with it, but
// makes no new encrypted file and is no new key for a re-key: the key
// derivation would not keep those bytes.
inline constexpr const char* SKeyNotUtf8 =
    "The key is not valid UTF-8 text: its other bytes would become \"?\" in the key "
    "derivation, so it cannot encrypt a new database or be the new key of a re-key";

// A key pragma swaps the keys of an open file only when the new key is
// proved to open it and no transaction holds pages read or written under
// the old one; a re-key first proves the key it reads with. Otherwise pages
// would be read, or written, under a key that is not the file's.
inline constexpr const char* SKeyDoesNotOpenDatabase =
    "The key does not open the database: its first page does not decrypt to a database page "
    "with it, so the database keeps its key";
// A key that opens the file under no algorithm: the key of an ATTACH, or
// of a key pragma on a plain file (both try every algorithm).
inline constexpr const char* SKeyOpensUnderNoAlgorithm =
    "The key does not open the database: its first page does not decrypt to a database page "
    "with it under any encryption algorithm";
inline constexpr const char* SKeyChangeInTransaction =
    "The key of a database cannot change inside a transaction that has read or written it: "
    "commit or roll back first";
inline constexpr const char* SKeyChangeInMemoryJournal =
    "The key of the database cannot change while its rollback journal is kept in memory "
    "(journal_mode=MEMORY): a re-key cut short would leave pages under both keys; set another "
    "journal mode first";
// A key is proved on the page 1 every connection reads: a crash record is
// played back and the write-ahead log copied into the file first.
inline constexpr const char* SKeyChangeBusy =
    "The key of the database cannot change now: another connection is writing it";
inline constexpr const char* SKeyChangeLogNotCopied =
    "The key of the database cannot change now: its write-ahead log holds pages that other "
    "connections still read, so they cannot be copied into the file first; try again when "
    "they have ended their transactions";
inline constexpr const char* SRekeyFileAttachedTwice =
    "The re-key is refused: the file is attached under another name of this connection too, "
    "which would go on reading it with the old key; detach that one first";
inline constexpr const char* SKeyWithoutAlgorithm =
    "The database has no encryption algorithm: name one with PRAGMA encryption first";
inline constexpr const char* SEncryptionAlgorithmFixed =
    "The database is encrypted with another algorithm: re-key it to an empty key before it "
    "takes a new algorithm";
inline constexpr const char* SRekeyKeyDoesNotOpen =
    "The re-key is refused: the database's key does not open it, so its pages cannot be read "
    "to be written under the new key";

// A key pragma's value that cannot be taken: only an explicit empty text
// is the empty key, which writes the database in plain text.
inline constexpr const char* SKeyPragmaWithoutValue =
    "A key pragma needs a value: the key in quotes, or '' for no encryption";
inline constexpr const char* SHexKeyInvalid =
    "The hexadecimal key is not an even number of hexadecimal digits (0-9, a-f, A-F) with "
    "nothing else (no blank, no 0x)";
inline constexpr const char* SUnknownAlgorithm =
    "Unknown encryption algorithm: name one of TripleDES, Blowfish, AES128, AES192, AES256, "
    "Cast128, RC4";

// The name of an algorithm as the pragma hook reads it (upper-cased value);
// any other text is leDefault.
TLiteEncryptionAlgorithm EncryptionAlgorithmFromName(const std::string& Name);

// ---------------------------------------------------------------------------
// TSQLiteCodec: the codec of one database of one engine connection.

class TSQLiteCodec : public TObject {
  AX_CLASS(TSQLiteCodec, TObject)
 public:
  TSQLiteCodec(const std::string& ReadKey, const std::string& WriteKey,
               TLiteEncryptionAlgorithm Algorithm);
  ~TSQLiteCodec() override;
  TSQLiteCodec(const TSQLiteCodec&) = delete;
  TSQLiteCodec& operator=(const TSQLiteCodec&) = delete;

  void SetReadKey(const std::string& Key);
  void SetWriteKey(const std::string& Key);
  void SetPageSize(int32_t Size);

  const std::string& ReadKey() const noexcept { return FReadKey; }
  const std::string& WriteKey() const noexcept { return FWriteKey; }
  TLiteEncryptionAlgorithm Algorithm() const noexcept { return FAlgorithm; }
  int32_t PageSize() const noexcept { return FPageSize; }

  // The page callback. Operation kCodecPageRead decrypts Data in place with
  // the read side and returns it (null when the page cannot be decrypted);
  // kCodecPageWrite encrypts a copy with the write side; kCodecPageJournal
  // encrypts a copy with the read side, so that the journal always holds
  // pages under the key the file is read with (a failed re-key rolls back
  // to pages the old key reads). The returned copy is the codec's write
  // buffer, valid until the next call. A side without key passes the page
  // through.
  uint8_t* Page(uint8_t* Data, uint32_t PageNo, int32_t Operation);
  // Decrypts with the write side: for pages a running re-key has already
  // written under the new key.
  uint8_t* ReadRewritten(uint8_t* Data, uint32_t PageNo);

 private:
  uint8_t* Decrypt(uint8_t* Data, uint32_t PageNo, TCREncryptor* Encryptor,
                   const std::string& Key);
  uint8_t* Encrypt(uint8_t* Data, uint32_t PageNo, TCREncryptor* Encryptor,
                   const std::string& Key);
  static std::unique_ptr<TCREncryptor> MakeEncryptor(TLiteEncryptionAlgorithm Algorithm);

  int32_t FPageSize = 0;
  TBytes FReadBuffer;
  TBytes FWriteBuffer;
  std::unique_ptr<TCREncryptor> FReadEncryptor;
  std::unique_ptr<TCREncryptor> FWriteEncryptor;
  std::string FReadKey;
  std::string FWriteKey;
  TLiteEncryptionAlgorithm FAlgorithm = leDefault;
};

// ---------------------------------------------------------------------------
// The callback record the engine glue (here: the VFS) calls into.

struct sqlite3_codec {
  int (*Key)(sqlite3* DB, const char* DbName, const void* Key, int Size);
  int (*Rekey)(sqlite3* DB, const char* DbName, const void* NewKey, int Size);
  void (*Activate)(const char* PassPhrase);
  int (*Attach)(sqlite3* DB, int Db, const void* Key, int Size, int Algorithm);
  void (*GetKey)(sqlite3* DB, int Db, const void** Key, int* Size);
  int (*PragmaHook)(sqlite3* DB, int Db, const char* Left, const char* Right);
};

// The record filled by the unit initialisation; null before and after.
const sqlite3_codec* CodecCallbacks() noexcept;

// The key entry points (Direct mode). A nil, empty or "main" name is the main
// database; a name that is no database of the connection gives 1.
extern "C" {
int ax_sqlite3_key(sqlite3* DB, const void* Key, int Size);
int ax_sqlite3_key_v2(sqlite3* DB, const char* DbName, const void* Key, int Size);
int ax_sqlite3_rekey(sqlite3* DB, const void* NewKey, int Size);
int ax_sqlite3_rekey_v2(sqlite3* DB, const char* DbName, const void* NewKey, int Size);
}

// ATTACH in Direct mode: the command passes the file name expression
// through kAttachFileFunction and the KEY clause's expression through
// kAttachKeyFunction (RegisterAttachFunctions makes both, for statements
// only, not for triggers or views).
//
// The file function refuses a file name holding a NUL, raw or, in a name of
// URI form, as a %00 before the fragment (the engine would open the name or
// take the parameter cut there), and a file name of URI form that names another VFS
// (vfs) or asks for no locking (nolock), or that gives a key (key, hexkey,
// textkey) while the main database has no codec.
//
// The key function takes a text or blob key (a number is "Invalid key
// value"; NULL or an empty key asks for none) as the key of the database
// file the statement opens next on this thread. That file gets a codec with
// the main database's algorithm, or AES256 when the main database has none.
//
// Every statement starts without a key (ForgetAttachKey); after an ATTACH
// statement ran, CheckAttachedKey (Attached: whether the engine attached
// the file) gives why it must fail, or an empty text: a key was named and
// the new database has no codec (it is then detached again), or the file
// took no key and the engine could not attach it.
inline constexpr const char* kAttachKeyFunction = "ax_attach_key";
inline constexpr const char* kAttachFileFunction = "ax_attach_file";
// The schema name expression of ATTACH and of DETACH passes through
// kAttachSchemaFunction, which refuses a name holding a NUL: the engine
// would take the name cut there, and a DETACH of any name sharing the part
// before the NUL would reach it.
inline constexpr const char* kAttachSchemaFunction = "ax_attach_schema";
int RegisterAttachFunctions(sqlite3* DB);
void ForgetAttachKey() noexcept;
std::string CheckAttachedKey(sqlite3* DB, bool Attached);

inline constexpr const char* SAttachUriKeyWithoutCodec =
    "A key in the name of an attached file needs an encrypted main database: the attached "
    "database would not be encrypted";
inline constexpr const char* SAttachVfsNotSupported =
    "The vfs parameter in the name of an attached file is not supported: the file would not "
    "be opened through the page codec";
inline constexpr const char* SAttachNoLockNotSupported =
    "The nolock parameter in the name of an attached file is not supported: without locks, "
    "another connection could take a live journal for a crash record and roll it back";
inline constexpr const char* SAttachNameHoldsNul =
    "The name of an attached file holds a NUL character: it names no file";
inline constexpr const char* SAttachSchemaHoldsNul =
    "The schema name of an attached database holds a NUL character: it names no schema";
inline constexpr const char* SAttachNeedsKey =
    "The file is encrypted, or is not a database: attach it with its key (ATTACH ... KEY)";
inline constexpr const char* SAttachAccessFile =
    "The file is an Access database, not an SQLite database: it cannot be attached; open it "
    "with a connection of its own";
// A file at a database's rollback journal name whose header is not the
// engine's: it is never played back, truncated or deleted, and the
// database is not opened while it is there.
inline constexpr const char* SForeignJournal =
    "The file named after the database plus \"-journal\" is no rollback journal of SQLite "
    "(another program's crash journal may have that name): it is left as it is, and the "
    "database is not opened";
inline constexpr const char* SAttachKeyNotApplied =
    "The key cannot be applied to the attached database (an in-memory or temporary database, "
    "or a file shared through the cache): it would not be encrypted";

// The parameters of a file name in URI form ("file:", a path, then "?"
// and name=value pairs joined by "&", up to a "#"), in their order, with
// %HH escapes decoded as the engine decodes them; none for any other name.
std::vector<std::pair<std::string, std::string>> UriParameters(const std::string& Name);

// A key pragma (encryption, key, textkey, hexkey, rekey, textrekey,
// hexrekey) as a statement asked for it.
struct TKeyPragmaRequest {
  enum TKind : uint8_t { Encryption, SetKey, Rekey } Kind = SetKey;
  TLiteEncryptionAlgorithm Algorithm = leDefault;  // Encryption
  std::string Key;                                 // Key and Rekey
  std::string Schema;                              // the database it names
};

// The engine shows a PRAGMA to the codec when it prepares the statement
// (and whenever it prepares it anew), not when the statement runs: a key
// changed there would change for an EXPLAIN, or for a statement that is
// refused before it runs. On a connection that defers its key pragmas (a
// connection of the module: DeferKeyPragmas after open, ForgetKeyPragmas
// before close) the codec only checks the value at prepare, answers "ok"
// and keeps the request; the command takes it right after the prepare
// (TakeKeyPragma) and runs it before it steps the statement (RunKeyPragma:
// an empty text when done or when the statement is an EXPLAIN, else why it
// was refused). Other handles run a key pragma as it is prepared.
void DeferKeyPragmas(sqlite3* DB);
void ForgetKeyPragmas(sqlite3* DB) noexcept;
// Notes the files the connection has open now (DeferKeyPragmas and an
// ATTACH do it; the command does it after a DETACH): a key change that
// would encrypt a plain file is refused while another connection shares it
// through the cache.
void NoteFilesInUse(sqlite3* DB);
inline constexpr const char* SEncryptSharedFile =
    "The file is not encrypted: it is shared through the cache with another connection, whose "
    "sorts and temporary tables would hold its rows in plain text; detach it there first";
std::shared_ptr<TKeyPragmaRequest> TakeKeyPragma(sqlite3* DB);
std::string RunKeyPragma(sqlite3_stmt* S, const TKeyPragmaRequest& R);

// A database file whose first page no longer decrypts to a database page
// with the key the connection opened it with, as after another connection
// changed its key: it reads as no database (SQLITE_NOTADB), and
// KeyLossMessage gives the message of such a failure of the connection
// (empty when no database of it is in that state). Format argument: the
// schema.
inline constexpr const char* SKeyNoLongerOpens =
    "The key no longer opens the database \"%s\": its first page does not decrypt to a "
    "database page with it, as when another connection has changed the key of the file since; "
    "detach it and attach it again with its key";
std::string KeyLossMessage(sqlite3* DB);

// Whether Name (any letter case) is a key pragma: encryption, key,
// textkey, hexkey, rekey, textrekey or hexrekey.
bool IsKeyPragma(const char* Name);

// Only a database file the connection opened through the codec can be
// encrypted: not its in-memory databases, nor the temporary one. A key
// pragma aimed at any of those would change nothing while the user takes
// the data for encrypted, so it fails. KeyPragmaTargetRefusal gives the
// message for the pragma Name aimed at Schema (null or empty: main) of the
// connection, or an empty text when Name is no key pragma or Schema takes
// keys. Format argument: the schema.
inline constexpr const char* SKeyPragmaNoFile =
    "The database \"%s\" takes no key: only an SQLite file attached to the connection can be "
    "encrypted (ATTACH ... KEY, or PRAGMA name.encryption and then PRAGMA name.rekey)";
std::string KeyPragmaTargetRefusal(sqlite3* DB, const char* Name, const char* Schema);

// The engine writes rows of whichever database a statement reads to its
// temporary files (sort runs, transient tables, the temporary database,
// statement journals), which no key covers. A connection that holds a key
// (a database of it is read with one) keeps that data in memory
// (temp_store = MEMORY): KeepTemporaryDataInMemory sets it once a key is
// taken, or gives why it cannot (the engine's message); a key pragma, an
// ATTACH with a key and the key entry points take no key where it fails.
// TempStoreRefusal gives the message for PRAGMA Name = Value on the
// connection, or an empty text: a temp_store setting that would put that
// data back in files is refused while a key is held.
inline constexpr const char* STempStoreWithKey =
    "temp_store stays MEMORY while the connection holds a key: in files, the engine's sorts and "
    "temporary tables would hold rows of the encrypted database in plain text";
inline constexpr const char* SKeyWouldDropTempTables =
    "The key is not taken: moving the connection's temporary data to memory would drop its "
    "temporary tables (drop them first, or take the key on another connection)";
inline constexpr const char* SKeyNeedsTempInMemory =
    "The key is not taken: the connection's temporary data cannot be kept in memory (%s)";
bool HoldsKey(sqlite3* DB);
// Was, when given, receives the setting found (-1 when it could not be read).
std::string KeepTemporaryDataInMemory(sqlite3* DB, int* Was = nullptr);
std::string TempStoreRefusal(sqlite3* DB, const char* Name, const char* Value);

// The codec of a database of a connection (null without one); for tests
// and for the connection's own checks.
TSQLiteCodec* DatabaseCodec(sqlite3* DB, const char* DbName);

// Whether the connection is writing the write-ahead log of one of its
// files: its rollback would rewrite entries of that log's shared index.
bool WritesALog(sqlite3* DB);

// In a child made by fork, for a connection inherited from the parent that
// the child lets go of while its engine stays as the fork left it (a thread
// of the parent was inside it, or it was writing a log): the shared indexes
// its files map are unmapped, so that once no connection of the child maps
// an index the parent has ended since, the child's own connections get one
// from the file. The engine must never run again.
void LetGoOfInheritedIndexes(sqlite3* DB) noexcept;

// The message of the failure of a use of a file that this thread last had
// refused because a connection inherited from the parent process still maps
// the file's shared index of a log that has ended since (empty when there is
// none); taking it clears it. Format argument: the file.
inline constexpr const char* SInheritedIndexInUse =
    "The file \"%s\" cannot be used here: a connection inherited from the parent process "
    "still uses the file's old log index; close it, or open the file after the fork";
std::string InheritedIndexMessage();

// Unit initialisation and finalisation: the codec lock, the callback record
// and the VFS (registered on start, unregistered on stop).
void InitLiteStaticVirtual();
void DoneLiteStaticVirtual();

}  // namespace ax
