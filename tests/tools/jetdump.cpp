// jetdump: drives the Access file engine from the command line.
//
//   jetdump FILE            the user tables, one name per line
//   jetdump FILE TABLE      the table as CSV (see JetExport.h for the form)
//   jetdump --info FILE     format version, page size, code page, sort order
//   jetdump --check-indexes FILE   every index entry checked against the rows
//   jetdump --props FILE [TABLE]   property maps (see jetdump.Schema.cpp)
//   jetdump --schema FILE          columns and indexes of every user table
//   jetdump --load FILE TABLE CSV  adds the CSV's rows (see jetdump.Write.cpp)
//   jetdump --update FILE TABLE CSV, --delete FILE TABLE CSV
//                                  updates or deletes rows by a unique key
//   jetdump --roll-back-journal FILE [JOURNAL]
//                                  rolls back the journal of FILE that the module keeps
//                                  because the file does not fit it (on the user's word);
//                                  JOURNAL names another file's journal by its path
//   jetdump --make-decimal FILE TABLE COLUMN PRECISION SCALE
//   jetdump --make-currency FILE TABLE COLUMN
//                                  test fixtures: see jetdump.Fixtures.cpp
//   jetdump --help                 every command with a one-line description
//
// Errors go to standard error with the exception's class; the exit code is
// 1 for an engine error (EJetError), 2 for any other error, 3 for bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "JetExport.h"
#include "access/AccessLayer.h"
#include "jet/JetJournal.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteCallVirtual.h"

// jetdump.CheckIndexes.cpp
int CheckIndexes(const std::string& Path);
// jetdump.Schema.cpp: --props and --schema (-1 for any other arguments)
int SchemaOptions(int argc, char** argv);
// jetdump.Write.cpp: --load, --update, --delete with --rollback (-1 for any
// other arguments)
int WriteOptions(int argc, char** argv);
// jetdump.Sql.cpp: --sql (-1 for any other arguments)
int SqlOptions(int argc, char** argv);
// jetdump.Fixtures.cpp: --make-decimal, --make-currency (-1 for any other arguments)
int FixtureOptions(int argc, char** argv);

namespace {

const char* const kCommands =
    "jetdump FILE                       list the user tables\n"
    "jetdump FILE TABLE                 print a table as CSV\n"
    "jetdump --info FILE                print the format version, page size, code page and sort order\n"
    "jetdump --check-indexes FILE       check every index entry against the rows\n"
    "jetdump --props FILE [TABLE]       print the property maps\n"
    "jetdump --schema FILE              print the columns and indexes of every user table\n"
    "jetdump --load FILE TABLE CSV      add the rows of CSV (header of column names) in one update\n"
    "jetdump --update FILE TABLE CSV    set the listed columns of the rows whose unique key is the first column\n"
    "jetdump --delete FILE TABLE CSV    delete the rows whose unique key the one column lists\n"
    "jetdump --rollback --load|--update|--delete FILE TABLE CSV\n"
    "                                   run the write and roll it back instead of committing\n"
    "jetdump --sql [--partial-index=MODE] FILE STATEMENT...\n"
    "                                   run SQL statements on the file's virtual tables: rows as CSV,\n"
    "                                   \"rows affected: N\" for other statements; MODE is FirstFound,\n"
    "                                   Smallest or NotUsed\n"
    "jetdump --roll-back-journal FILE [JOURNAL]\n"
    "                                   put back the pages the journal of FILE kept, though the file\n"
    "                                   does not fit it (only when nothing else wrote the file since\n"
    "                                   the crash; copy the file and the journal first); JOURNAL, by\n"
    "                                   its path, the journal of the file FILE is a copy of\n"
    "jetdump --make-decimal FILE TABLE COLUMN PRECISION SCALE\n"
    "                                   make a fixed-length column of an empty table a Decimal column\n"
    "                                   (a test fixture: no sample file indexes a Decimal column)\n"
    "jetdump --make-currency FILE TABLE COLUMN\n"
    "                                   make a fixed-length column of an empty table a Currency\n"
    "                                   column (a test fixture: no sample file has a unique index on\n"
    "                                   one)\n"
    "jetdump --help                     print this list\n";

int Usage() {
  std::fprintf(stderr, "usage:\n%s", kCommands);
  return 3;
}

int Run(int argc, char** argv) {
  using namespace ax;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kCommands, stdout);
    return 0;
  }
  if (int Rc = WriteOptions(argc, argv); Rc >= 0) return Rc;
  if (int Rc = SqlOptions(argc, argv); Rc >= 0) return Rc;
  if (int Rc = FixtureOptions(argc, argv); Rc >= 0) return Rc;
  if (argc == 3 && std::strcmp(argv[1], "--check-indexes") == 0) return CheckIndexes(argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--roll-back-journal") == 0) {
    std::printf("rolled back: %s\n",
                NulEscaped(TJetJournal::RollBackOnRequest(argv[2], argc == 4 ? argv[3] : "")).c_str());
    return 0;
  }
  if (int Rc = SchemaOptions(argc, argv); Rc >= 0) return Rc;
  bool Info = argc == 3 && std::strcmp(argv[1], "--info") == 0;
  if (!Info && (argc < 2 || argc > 3)) return Usage();
  const std::string Path = Info ? argv[2] : argv[1];

  TJetDatabases Databases;
  TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Db->Open(Path, /*ReadOnly=*/true);

  if (Info) {
    const TJetFormat& F = *Db->Format;
    std::printf("Version: %s\nPageSize: %d\nCodePage: %d\nSortOrder: %d/%d\n", F.VersionName(),
                F.PageSize, Db->HeaderCodePage, Db->SortOrder.Code, Db->SortOrder.Version);
    return 0;
  }
  if (argc == 2) {
    for (const std::string& Name : Db->GetTableNames()) std::printf("%s\n", NulEscaped(Name).c_str());
    return 0;
  }
  TJetTable* Table = Db->GetTable(argv[2]);
  jetexport::ExportTable(*Table, [](const std::string& Text) {
    std::fwrite(Text.data(), 1, Text.size(), stdout);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ax::StartAccess();
  int Rc = 0;
  try {
    Rc = Run(argc, argv);
  } catch (const ax::ESQLiteError& E) {
    // The engine's result code (19: a rule of the file was violated).
    std::fprintf(stderr, "jetdump: ESQLiteError %d: %s\n", static_cast<int>(E.ErrorCode),
                 E.Message().c_str());
    Rc = 2;
  } catch (const ax::EJetError& E) {
    std::fprintf(stderr, "jetdump: %s: %s\n", E.ClassName().c_str(), E.Message().c_str());
    Rc = 1;
  } catch (const ax::Exception& E) {
    std::fprintf(stderr, "jetdump: %s: %s\n", E.ClassName().c_str(), E.Message().c_str());
    Rc = 2;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "jetdump: %s\n", E.what());
    Rc = 2;
  }
  std::fflush(stdout);
  ax::StopAccess();
  return Rc;
}
