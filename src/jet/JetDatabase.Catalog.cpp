// The catalog "MSysObjects": finding tables by name or page, the table
// cache, linked tables, stored queries and closing a database.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

// Catalog flags of the system objects.
constexpr int64_t kSystemObjectFlags = 0x80000002LL;
constexpr int32_t kTableObjectType = 1;
constexpr int32_t kContainerObjectType = 3;

std::unique_ptr<TJetColumnSet> NameSet(std::initializer_list<const char*> Names) {
  auto S = std::make_unique<TJetColumnSet>();
  for (const char* N : Names) S->AddName(N);
  return S;
}

std::unique_ptr<TJetColumnSet> ObjectColumns() {
  return NameSet({CatColName, CatColType, CatColId, CatColFlags, CatColParentId,
                  CatColDatabase, CatColForeignName, CatColConnect});
}

std::unique_ptr<TJetColumnSet> PropertyColumns() { return NameSet({CatColId, CatColLvProp}); }

// The columns the engine searches a system table by must be of the kinds it
// compares them as (numbers, or text for Text); a damaged definition that
// gives them another type is refused here rather than met in every search.
void CheckKeyColumns(TJetTable* Table, std::initializer_list<const char*> Numbers,
                     const char* Text) {
  auto Check = [Table](const char* Name, bool WantText) {
    TJetColumn* C = Table->GetColumn(Name);
    const uint8_t Code = C->DataType ? C->DataType->Code : C->TypeCode;
    if (WantText ? !TJetDataType::IsText(Code) : !TJetDataType::IsNumeric(Code))
      throw EJetError("Column \"%s\" of table \"%s\" has an unexpected type %d",
                      {NulEscaped(std::string(Name), '"'), NulEscaped(Table->Name, '"'), int32_t(Code)});
  };
  for (const char* N : Numbers) Check(N, false);
  if (Text) Check(Text, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// TJetTableCache

TJetTableCache::TJetTableCache() = default;

TJetTableCache::~TJetTableCache() { Clear(); }

TJetTable* TJetTableCache::GetTable(int32_t Page) const {
  for (const auto& I : Items)
    if (I.first == Page) return I.second.get();
  return nullptr;
}

TJetTable* TJetTableCache::AddTable(int32_t Page, std::unique_ptr<TJetTable> Table) {
  if (TJetTable* T = GetTable(Page)) return T;
  Items.emplace_back(Page, std::move(Table));
  return Items.back().second.get();
}

void TJetTableCache::Clear() {
  while (!Items.empty()) Items.pop_back();
}

// ---------------------------------------------------------------------------
// Finders

TJetTableFinder::TJetTableFinder(TJetDatabase* ADatabase, std::unique_ptr<TJetCursor> ACursor)
    : Database(ADatabase), Cursor(std::move(ACursor)) {}

TJetTableFinder::~TJetTableFinder() = default;

TJetCursor* TJetTableFinder::FindObject(int32_t ParentId, const std::string& Name) {
  TJetColumnSet Set;
  Set.AddInteger(CatColParentId, ParentId);
  Set.AddText(CatColName, Name);
  return Cursor->FindFirstRow(&Set) ? Cursor.get() : nullptr;
}

int32_t TJetTableFinder::FindObjectId(int32_t ParentId, const std::string& Name) {
  TJetCursor* C = FindObject(ParentId, Name);
  if (!C) return 0;
  auto Ids = NameSet({CatColId});
  auto Row = C->GetCurrentRow(Ids.get());
  int32_t Id = Row ? Row->GetInteger(CatColId) : 0;
  C->Reset();
  return Id;
}

std::unique_ptr<TJetRow> TJetTableFinder::GetObjectRow(int32_t Id, const TJetColumnSet* Columns) {
  if (!FindRowById(Id)) return nullptr;
  return Cursor->GetCurrentRow(Columns);
}

bool TJetDefaultTableFinder::FindRowById(int32_t Id) {
  TJetColumnSet Set;
  Set.AddInteger(CatColId, Id);
  return Cursor->FindFirstRow(&Set);
}

bool TJetFallbackTableFinder::FindRowById(int32_t Id) {
  TJetColumn* IdColumn = Cursor->Table->GetColumn(CatColId);
  TJetValue Value(4, Variant(Id));
  return Cursor->FindFirstRowByValue(IdColumn, Value);
}

// ---------------------------------------------------------------------------
// TJetDatabase: catalog

TJetDatabase::TJetDatabase(TJetDatabases* AOwner)
    : Owner(AOwner), GlobalUsageMap(std::make_unique<TJetUsageMap>(true)) {}

TJetDatabase::~TJetDatabase() {
  try {
    Close();
  } catch (...) {
  }
  GlobalUsageMap.reset();
}

void TJetDatabase::Close() {
  std::exception_ptr Error;
  // A child of the process that opened the file writes nothing of it: the
  // open file and its locks are the parent's.
  if (PageChannel && !Inherited()) {
    try {
      // An update still open was never committed: its changes are dropped,
      // only committed work reaches the file.
      if (InUpdate) {
        // Its pages already in the file (a commit that waited for the
        // other files of the engine's commit) go back from the journal.
        CatchAll([&] { PageChannel->UndoFlush(); }, &Error);
        PageChannel->DiscardChanges();
      }
      InUpdate = false;
      UpdateFailed = false;
      PageChannel->Flush(0);
    } catch (...) {
      Error = std::current_exception();
    }
  }
  Finder.reset();
  CatalogTable = nullptr;
  QueriesTable = nullptr;
  TableCache.reset();
  Queries.clear();
  // The free-page map refers to the page channel: start again empty.
  GlobalUsageMap = std::make_unique<TJetUsageMap>(true);
  PageChannel.reset();
  Format.reset();
  FileStream.reset();
  FileLock.reset();
  AloneLock_.reset();
  SpareBuffers.clear();
  if (Error) std::rethrow_exception(Error);
}

namespace {

// The catalog row under the cursor; nothing for a row whose name (or other
// text) holds half a surrogate pair. No text read can carry such a name, so
// no statement can name its object either: the object is left out and
// spoils no other object, nor the open.
std::unique_ptr<TJetRow> ReadObjectRow(TJetCursor& C, const TJetColumnSet* Columns) {
  try {
    return C.GetCurrentRow(Columns);
  } catch (const EJetValueError&) {
    return nullptr;
  }
}

}  // namespace

void TJetDatabase::OpenCatalog() {
  CatalogTable = GetTableByPage(ObjMSysObjects, 2, 2147483650LL, kTableObjectType);
  if (!CatalogTable) throw EJetError("Did not find required parent table id");
  CheckKeyColumns(CatalogTable, {CatColId, CatColParentId, CatColType, CatColFlags}, CatColName);
  // The catalog is searched through its index over parent and name (by
  // scanning in Jet3 files, or when it has no such index).
  TJetIndex* NameIndex =
      UseCatalogScan ? nullptr
                     : CatalogTable->FindIndexByColumns({CatColParentId, CatColName}, jfANY_MATCH);
  if (NameIndex) {
    auto Cursor = std::make_unique<TJetCatalogIndexCursor>(CatalogTable, NameIndex,
                                                           &CatalogTable->GetIndexes());
    Cursor->ColumnMatcher = jmCASE_INSENSITIVE;
    Finder = std::make_unique<TJetDefaultTableFinder>(this, std::move(Cursor));
  } else {
    auto Cursor = std::make_unique<TJetCursor>(CatalogTable);
    Cursor->ColumnMatcher = jmCASE_INSENSITIVE;
    Finder = std::make_unique<TJetFallbackTableFinder>(this, std::move(Cursor));
  }
  TablesParentId = Finder->FindObjectId(CatalogRootId, ObjTables);
  if (TablesParentId == 0) throw EJetError("Did not find required parent table id");
  CheckTableRows();
}

void TJetDatabase::CheckTableRows() {
  // Every table and linked table of the catalog lies in a container; one
  // whose parent is no container (a damaged parent id, or a "Tables"
  // container whose own id is damaged) would silently be left out of the
  // tables of the file. Its name is a text a statement can name: one that is
  // empty or holds a NUL (where an SQL text ends) would list the table under
  // a name nothing reaches, and its own name would be gone.
  struct TTableRow {
    std::string Name;
    int32_t Id;
    int32_t Parent;
  };
  std::set<int32_t> Containers;
  std::vector<TTableRow> Tables;
  auto Columns = NameSet({CatColName, CatColType, CatColId, CatColParentId});
  TJetCursor C(CatalogTable);
  while (C.Next()) {
    // A row that cannot be read is no table the file could list either: it
    // is met, and reported, only where it is used.
    std::unique_ptr<TJetRow> Row;
    try {
      Row = ReadObjectRow(C, Columns.get());
    } catch (const EJetError&) {
    }
    if (!Row) continue;
    const int32_t Type = Row->GetInteger(CatColType);
    if (Type == kContainerObjectType) Containers.insert(Row->GetInteger(CatColId));
    else if (Type == kTableObjectType || Type == ObjectTypeTableDefinition || Type == ObjectTypeLinkedTable)
      Tables.push_back({Row->GetString(CatColName), Row->GetInteger(CatColId), Row->GetInteger(CatColParentId)});
  }
  for (const TTableRow& T : Tables) {
    if (T.Name.empty() || T.Name.find('\0') != std::string::npos)
      throw EJetError("Database corrupted, table \"%s\" (id %d) of the system catalog has no valid name",
                      {NulEscaped(T.Name, '"'), T.Id});
    if (!Containers.count(T.Parent))
      throw EJetError("Database corrupted, table \"%s\" of the system catalog has parent id %d, which is no container",
                      {NulEscaped(T.Name, '"'), T.Parent});
  }
}

void TJetDatabase::LoadQueries() {
  QueriesTable = nullptr;
  Queries.clear();
  // A file without the query table has no stored queries.
  if (!Finder->FindObject(TablesParentId, ObjMSysQueries)) return;
  Finder->Cursor->Reset();
  QueriesTable = GetTable(ObjMSysQueries);
  QueriesTable->Connect();
  CheckKeyColumns(QueriesTable, {QryColObjectId}, nullptr);
  TJetCursor C(CatalogTable);
  TJetColumnSet Set;
  Set.AddInteger(CatColParentId, TablesParentId);
  Set.AddInteger(CatColType, ObjectTypeQuery);
  auto Columns = ObjectColumns();
  for (bool Found = C.FindFirstRow(&Set); Found; Found = C.FindNextRow(&Set)) {
    auto Row = ReadObjectRow(C, Columns.get());
    if (!Row) continue;
    auto Query = std::make_unique<TJetQuery>(Row->GetString(CatColName), Row->GetInteger(CatColId),
                                             Row->GetInt64(CatColFlags));
    // A damaged definition spoils its own query only: the file still opens
    // and the query reports the error when it is used.
    try {
      Query->Load(QueriesTable);
    } catch (const Exception& E) {
      Query->LoadError = E.Message();
    }
    Queries.push_back(std::move(Query));
  }
}

TJetTable* TJetDatabase::GetTable(const std::string& Name) {
  if (!Finder) throw EJetError("Table \"%s\" is not found in the system catalog", {NulEscaped(Name, '"')});
  TJetCursor* C = Finder->FindObject(TablesParentId, Name);
  if (!C) throw EJetError("Table \"%s\" is not found in the system catalog", {NulEscaped(Name, '"')});
  auto Row = C->GetCurrentRow(nullptr);
  if (!Row) throw EJetError("Table \"%s\" is not found in the system catalog", {NulEscaped(Name, '"')});
  int32_t Id = Row->GetInteger(CatColId);
  int32_t Type = Row->GetInteger(CatColType);
  int64_t Flags = Row->GetInt64(CatColFlags);
  std::string StoredName = Row->GetString(CatColName);
  if (StoredName.empty()) StoredName = Name;
  // A query's catalog id is no page of the file.
  if (Type == ObjectTypeQuery)
    throw EJetError("\"%s\" is a stored query, not a table", {NulEscaped(StoredName, '"')});
  if (Type == ObjectTypeLinkedTable)
    return GetLinkedTable(Row->GetString(CatColDatabase), Row->GetString(CatColForeignName), Id,
                          Flags);
  TJetTable* T = GetTableByPage(StoredName, Id, Flags, Type);
  if (!T) throw EJetError("Table \"%s\" is not found in the system catalog", {NulEscaped(Name, '"')});
  return T;
}

TJetTable* TJetDatabase::GetTableByPage(const std::string& Name, int32_t Page, int64_t Flags,
                                        int32_t Type) {
  if (TJetTable* T = TableCache->GetTable(Page)) return T;
  std::string TableName = Name;
  if (TableName.empty()) {
    auto Columns = ObjectColumns();
    auto Row = Finder ? Finder->GetObjectRow(Page, Columns.get()) : nullptr;
    if (!Row) return nullptr;
    TableName = Row->GetString(CatColName);
    Flags = Row->GetInt64(CatColFlags);
    Type = Row->GetInteger(CatColType);
  }
  // A table whose definition refers back to itself while it loads (through
  // a corrupt catalog) must not be loaded twice.
  if (Linking_.count(Page))
    throw EJetError("Table \"%s\" at page %d refers to itself", {NulEscaped(TableName, '"'), Page});
  Linking_.insert(Page);
  std::unique_ptr<TJetTable> T;
  try {
    T = LoadTable(TableName, Page, Flags, Type);
  } catch (...) {
    Linking_.erase(Page);
    throw;
  }
  Linking_.erase(Page);
  return TableCache->AddTable(Page, std::move(T));
}

std::unique_ptr<TJetTable> TJetDatabase::LoadTable(const std::string& Name, int32_t Page,
                                                   int64_t Flags, int32_t Type) {
  auto Buffer = AcquireBuffer();
  try {
    PageChannel->ReadPage(*Buffer, Page);
    uint8_t PageType = Buffer->GetByteAt(0);
    if (PageType != kTdefPageType)
      throw EJetError("Looking for \"%s\" at page %d, but page type is %d", {NulEscaped(Name, '"'), Page, PageType});
    std::unique_ptr<TJetTable> T =
        Type == ObjectTypeTableDefinition ? TJetTableDefinition::Create(this, Buffer, Page, Name, Flags)
                                          : TJetTable::Create(this, Buffer, Page, Name, Flags);
    ReleaseBuffer(std::move(Buffer));
    return T;
  } catch (...) {
    ReleaseBuffer(std::move(Buffer));
    throw;
  }
}

TJetTable* TJetDatabase::GetLinkedTable(const std::string& DatabasePath,
                                        const std::string& ForeignName, int32_t Id, int64_t Flags) {
  if (TJetTable* T = TableCache->GetTable(Id)) return T;
  if (Linking_.count(Id)) throw EJetError("Linked table \"%s\" refers to itself", {NulEscaped(ForeignName, '"')});
  Linking_.insert(Id);
  std::unique_ptr<TJetTable> T;
  try {
    TJetDatabase* Other = GetDatabases()->GetDatabase(DatabasePath, this);
    T = TJetLinkedTable::Create(Other, ForeignName, Id, Flags);
  } catch (...) {
    Linking_.erase(Id);
    throw;
  }
  Linking_.erase(Id);
  return TableCache->AddTable(Id, std::move(T));
}

void TJetDatabase::ReadTableProperties(TJetPropertyMaps& Maps, int32_t ObjectId) {
  auto Columns = PropertyColumns();
  auto Row = Finder ? Finder->GetObjectRow(ObjectId, Columns.get()) : nullptr;
  if (!Row) throw EJetError("Error reading table properties");
  Maps.Read(Row->GetBytes(CatColLvProp), ObjectId, Row->RowId);
}

std::vector<std::string> TJetDatabase::GetTableNames(bool IncludeLinked) {
  std::vector<std::string> Names;
  if (!CatalogTable) return Names;
  TJetCursor C(CatalogTable);
  TJetColumnSet Set;
  Set.AddInteger(CatColParentId, TablesParentId);
  auto Columns = ObjectColumns();
  for (bool Found = C.FindFirstRow(&Set); Found; Found = C.FindNextRow(&Set)) {
    auto Row = ReadObjectRow(C, Columns.get());
    if (!Row) continue;
    int32_t Type = Row->GetInteger(CatColType);
    if (Type != kTableObjectType && !(IncludeLinked && Type == ObjectTypeLinkedTable)) continue;
    if ((Row->GetInt64(CatColFlags) & kSystemObjectFlags) != 0) continue;
    Names.push_back(Row->GetString(CatColName));
  }
  return Names;
}

void TJetDatabase::ReloadCatalog() {
  if (!TableCache) return;
  for (auto& Item : TableCache->Items) {
    TJetTable* T = Item.second.get();
    // A linked table's definition lives in its own file, which reloads it
    // on its own rollback; its key here is a catalog id, not a TDEF page.
    if (T->Name == ObjMSysObjects || T->Is<TJetLinkedTable>()) continue;
    auto Buffer = AcquireBuffer();
    try {
      PageChannel->ReadPage(*Buffer, T->GetDefinitionPage());
      T->Reload(Buffer);
    } catch (...) {
      ReleaseBuffer(std::move(Buffer));
      throw;
    }
    ReleaseBuffer(std::move(Buffer));
  }
}

}  // namespace ax
