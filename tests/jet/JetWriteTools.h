// Helpers of the engine's write tests: a database opened for writing on a
// copy of a sample file, the error a write raises as text, a positional set
// of text values for a row, the starting value of the generated index changes, and the
// index check of jetdump over a written file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

namespace jettest {

// A database opened for writing (exclusively when asked) in a list of its own.
struct TWritableDb {
  ax::TJetDatabases List;
  ax::TJetDatabase* Db = nullptr;
  std::string Path;
  bool Exclusive = false;
  explicit TWritableDb(const std::string& APath, bool AExclusive = false) : Path(APath), Exclusive(AExclusive) {
    Open();
  }
  void Open() {
    List.Clear();
    Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
    Db->Open(Path, /*AReadOnly=*/false, Exclusive);
  }
  void Reopen() {
    Db->Close();
    Open();
  }
};

// "<class>: <message>" of the engine error Fn raises, "(no error)" when it
// raises none.
inline std::string ErrorOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const ax::EJetError& E) {
    return E.ClassName() + ": " + E.Message();
  }
  return "(no error)";
}

// A positional set for T: the named columns get text values, every other
// column is left out (an add gives it its default) or, for an update,
// "<KEEP_VALUE>".
inline std::unique_ptr<ax::TJetColumnSet> RowSet(ax::TJetTable* T, const std::map<std::string, std::string>& Values,
                                                 bool Keep = false) {
  ax::TJetColumns* Cols = T->GetColumns();
  auto S = std::make_unique<ax::TJetColumnSet>(false, Cols->GetCount());
  for (int32_t I = 0; I < Cols->GetCount(); ++I) {
    ax::TJetColumn* C = Cols->GetItem(I);
    S->SetName(I, C->Name);
    auto It = Values.find(C->Name);
    if (It != Values.end())
      S->SetValue(I, std::make_unique<ax::TJetValue>(C->TypeCode, ax::Variant(It->second)));
    else if (Keep)
      S->SetValue(I, std::make_unique<ax::TJetValue>(ax::jdtNull, ax::Variant("<KEEP_VALUE>")));
    else
      S->SetValue(I, ax::TJetValue::LeftOut());
  }
  return S;
}

// Where a table's definition and a column's descriptor lie in the file at
// Path (file offsets; Descriptor -1 when the column is not found), and where
// the fields that tests damage or change lie in them.
struct TColumnDescriptorAt {
  int64_t Definition = -1;
  int64_t Descriptor = -1;
  int32_t FlagsOffset = 0;           // in the descriptor
  int32_t VarIndexOffset = 0;        // in the descriptor
  int32_t NextAutoNumberOffset = 0;  // in the definition
};

inline TColumnDescriptorAt ColumnDescriptorAt(const std::string& Path, const std::string& Table,
                                              const std::string& Column) {
  TColumnDescriptorAt R;
  ax::TJetDatabases List;
  ax::TJetDatabase* Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
  Db->Open(Path, /*AReadOnly=*/true, false);
  ax::TJetTable* T = Db->GetTable(Table);
  T->Connect();
  const ax::TJetFormat& F = *Db->Format;
  R.FlagsOffset = F.ColumnOffsetFlags;
  R.VarIndexOffset = F.ColumnOffsetVarIndex;
  R.NextAutoNumberOffset = F.OffsetNextAutoNumber;
  const ax::TJetColumn* C = T->GetColumn(Column);
  R.Definition = int64_t(T->DefinitionPage) * F.PageSize;
  std::ifstream In(Path, std::ios::binary);
  const std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  auto Short = [&](int64_t At) { return int32_t(Bytes[size_t(At)] | Bytes[size_t(At + 1)] << 8); };
  const int32_t Count = Short(R.Definition + F.OffsetColumnCount);
  for (int32_t I = 0; I < Count; ++I) {
    const int64_t D = R.Definition + F.TdefHeaderSize + int64_t(T->RealIndexCount) * F.IndexEntrySize +
                      int64_t(I) * F.ColumnBlockSize;
    if (Short(D + F.ColumnOffsetNumber) == C->ColumnNumber) R.Descriptor = D;
  }
  Db->Close();
  return R;
}

// The starting value of the generated index changes; ACCESS_INDEX_SEED
// overrides it.
inline uint32_t IndexSeed() {
  const char* Text = std::getenv("ACCESS_INDEX_SEED");
  return Text ? static_cast<uint32_t>(std::strtoul(Text, nullptr, 10)) : 20261212u;
}

// jetdump --check-indexes passes on the file at Path (checked where the
// tests are built beside jetdump).
inline void ExpectIndexesCheckOut(const std::string& Path) {
#ifdef JETDUMP_PATH
  const auto Check = testtools::RunCommand(std::string(JETDUMP_PATH) + " --check-indexes '" + Path + "'");
  EXPECT_TRUE(Check.Ok()) << Check.Out;
#else
  (void)Path;
#endif
}

}  // namespace jettest
