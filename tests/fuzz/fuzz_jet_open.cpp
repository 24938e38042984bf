// libFuzzer target: an input is an Access file. It is opened read-only and
// read the way a user's connection reads it: every user table with every
// column (long values and the table and column properties included, which
// are read with the table) and through each of its indexes, the catalog and
// the stored queries' table, and the SQL of every stored query. Linked
// tables are not followed: the file is written to a folder of its own, so a
// link names no other input, and only local tables are listed. The engine
// may refuse the file with EJetError; any other error aborts (a finding).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "JetExport.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetLayer.h"

namespace {

std::string TempDir;

void RemoveTemp() {
  ::unlink((TempDir + "/input.mdb").c_str());
  ::rmdir(TempDir.c_str());
}

std::string TempPath() {
  char Dir[] = "/tmp/fuzz-jet-XXXXXX";
  if (!::mkdtemp(Dir)) std::abort();
  TempDir = Dir;
  std::atexit(RemoveTemp);
  return TempDir + "/input.mdb";
}

void ExportOne(ax::TJetTable* Table) {
  if (!Table) return;
  try {
    jetexport::ExportTable(*Table, [](const std::string&) {});
  } catch (const ax::EJetError&) {
  }
}

// Column types an index search compares as their keys order them.
bool Searchable(const ax::TJetColumn& C) {
  switch (C.TypeCode) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 15:
    case 16: case 19: case 20:
      return true;
    default:
      return false;
  }
}

// Walks every index of the table in key order, reading each row, and seeks
// the key of the first row found, as a search on indexed columns does.
void WalkIndexes(ax::TJetTable* Table) {
  if (!Table) return;
  try {
    for (auto& I : Table->GetIndexes()) {
      try {
        ax::TJetIndexCursor C(Table, I.get());
        std::unique_ptr<ax::TJetRow> First;
        while (C.MoveNextEntry()) {
          auto Row = C.GetCurrentRow(nullptr);
          if (!First) First = std::move(Row);
        }
        bool CanSeek = First != nullptr;
        for (int32_t K = 0; CanSeek && K < I->GetColumnCount(); ++K)
          CanSeek = I->GetColumn(K) && Searchable(*I->GetColumn(K));
        if (!CanSeek) continue;
        ax::TJetColumnSet Set;
        for (int32_t K = 0; K < I->GetColumnCount(); ++K) {
          const std::string& Name = I->GetColumn(K)->Name;
          const ax::TJetValue* V = First->FindValue(Name);
          if (!V) break;
          Set.AddValue(Name, std::make_unique<ax::TJetValue>(V->DataType, V->Value));
        }
        C.Reset();
        for (bool F = C.FindFirstRow(&Set); F; F = C.FindNextRow(&Set)) C.GetCurrentRow(nullptr);
      } catch (const ax::EJetError&) {
      }
    }
  } catch (const ax::EJetError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ax::StartJet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const std::string Path = TempPath();
  FILE* F = std::fopen(Path.c_str(), "wb");
  if (!F) std::abort();
  if (Size && std::fwrite(Data, 1, Size, F) != Size) std::abort();
  std::fclose(F);
  try {
    ax::TJetDatabases List;
    ax::TJetDatabase* Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
    Db->Open(Path, true);
    for (const std::string& Name : Db->GetTableNames(false)) {
      ax::TJetTable* T = nullptr;
      try {
        T = Db->GetTable(Name);
      } catch (const ax::EJetError&) {
      }
      ExportOne(T);
      WalkIndexes(T);
    }
    ExportOne(Db->CatalogTable);
    WalkIndexes(Db->CatalogTable);
    ExportOne(Db->QueriesTable);
    for (auto& Q : Db->Queries) {
      try {
        Q->GetSQL();
      } catch (const ax::EJetError&) {
      }
    }
  } catch (const ax::EJetError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "not an engine error: %s\n", E.what());
    std::abort();
  }
  return 0;
}
