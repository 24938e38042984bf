// Helpers of the engine's write tests: a database opened for writing on a
// copy of a sample file, the error a write raises as text, a positional set
// of text values for a row, the starting value of the generated index changes, and the
// index check of jetdump over a written file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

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
