// Damaged files once found by fuzzing (tests/fuzz) or by the mutation tests
// that made the engine fail with something other than its own error. Each is
// kept, shrunk, in fuzz-regressions/ as sparse text: "size N", then "OFFSET
// HEX" lines for the bytes that are not zero. The file is rebuilt, opened and
// read the way a connection reads it (every table and column, the catalog,
// the stored queries); it must read or be refused with EJetError, and a file
// whose first line says "# refused" must be refused. A line "# add TABLE
// COLUMN=VALUE ..." names a row whose add reaches the damage: the add must be
// refused as "Database corrupted" and leave the file byte for byte as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Properties.h"
#include "jet/JetTestFiles.h"
#include "jet/JetWriteTools.h"
#include "tools/JetExport.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

fs::path RegressionDir() {
  const char* Src = std::getenv("ACCESS_SOURCE_DIR");
#ifdef ACCESS_SOURCE_DIR
  if (!Src) Src = ACCESS_SOURCE_DIR;
#endif
  return fs::path(Src ? Src : ".") / "tests" / "jet" / "fuzz-regressions";
}

// A row to add: the table, then (column, text value) pairs.
struct AddedRow {
  std::string Table;
  std::map<std::string, std::string> Values;
};

struct Sparse {
  std::vector<uint8_t> Bytes;
  bool ExpectRefused = false;
  std::vector<AddedRow> Adds;
};

// Parses the sparse text; a malformed file fails the test (it is ours).
Sparse ReadSparse(const fs::path& P) {
  Sparse R;
  std::ifstream In(P);
  std::string Line;
  bool HaveSize = false;
  while (std::getline(In, Line)) {
    if (Line.empty()) continue;
    if (Line[0] == '#') {
      if (Line.rfind("# refused", 0) == 0) R.ExpectRefused = true;
      if (Line.rfind("# add ", 0) == 0) {
        std::istringstream S(Line.substr(6));
        AddedRow Row;
        S >> Row.Table;
        for (std::string Pair; S >> Pair;) {
          const size_t Eq = Pair.find('=');
          EXPECT_NE(Eq, std::string::npos) << P << ": " << Line;
          if (Eq != std::string::npos) Row.Values[Pair.substr(0, Eq)] = Pair.substr(Eq + 1);
        }
        R.Adds.push_back(std::move(Row));
      }
      continue;
    }
    std::istringstream S(Line);
    std::string A, B;
    S >> A >> B;
    if (A == "size") {
      R.Bytes.assign(std::stoul(B), 0);
      HaveSize = true;
      continue;
    }
    EXPECT_TRUE(HaveSize) << P << ": data before the size line";
    const size_t Off = std::stoul(A, nullptr, 16);
    EXPECT_EQ(B.size() % 2, 0u) << P << ": " << Line;
    EXPECT_LE(Off + B.size() / 2, R.Bytes.size()) << P << ": " << Line;
    for (size_t I = 0; I + 1 < B.size() && Off + I / 2 < R.Bytes.size(); I += 2)
      R.Bytes[Off + I / 2] = static_cast<uint8_t>(std::stoul(B.substr(I, 2), nullptr, 16));
  }
  return R;
}

void ExportOne(TJetTable* T) {
  if (!T) return;
  try {
    jetexport::ExportTable(*T, [](const std::string&) {});
  } catch (const EJetError&) {
  }
}

// "" when the file read, "EJetError: ..." when refused (at open, or for
// every table that failed), otherwise a description of the other failure.
std::string ReadLikeAConnection(const fs::path& P) {
  return jettest::EngineOutcome([&] {
    TJetDatabases List;
    TJetDatabase* Db = List.Add(std::make_unique<TJetDatabase>(&List));
    Db->Open(P.string(), true);
    for (const std::string& Name : Db->GetTableNames(false)) {
      TJetTable* T = nullptr;
      try {
        T = Db->GetTable(Name);
      } catch (const EJetError&) {
      }
      ExportOne(T);
    }
    ExportOne(Db->CatalogTable);
    ExportOne(Db->QueriesTable);
    for (auto& Q : Db->Queries) {
      try {
        Q->GetSQL();
      } catch (const EJetError&) {
      }
    }
  });
}

}  // namespace

TEST(JetFuzzRegression, DamagedFilesReadOrAreRefusedWithTheEngineError) {
  const fs::path Dir = RegressionDir();
  ASSERT_TRUE(fs::is_directory(Dir)) << Dir;
  std::vector<fs::path> Files;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.path().extension() == ".hex") Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  ASSERT_FALSE(Files.empty()) << "no regression files in " << Dir;

  const fs::path Tmp = fs::temp_directory_path() / ("jet-fuzz-regr-" + std::to_string(::getpid()));
  fs::create_directories(Tmp);
  for (const fs::path& F : Files) {
    SCOPED_TRACE(F.filename().string());
    Sparse S = ReadSparse(F);
    // Each in a folder of its own: linked tables find no other file.
    const fs::path Sub = Tmp / F.stem();
    fs::create_directories(Sub);
    const fs::path Db = Sub / "input.mdb";
    {
      std::ofstream Out(Db, std::ios::binary | std::ios::trunc);
      Out.write(reinterpret_cast<const char*>(S.Bytes.data()),
                static_cast<std::streamsize>(S.Bytes.size()));
    }
    const std::string R = ReadLikeAConnection(Db);
    EXPECT_TRUE(R.empty() || R.rfind("EJetError: ", 0) == 0) << R;
    if (S.ExpectRefused) {
      EXPECT_EQ(R.rfind("EJetError: ", 0), 0u) << R;
    }
    for (const AddedRow& Add : S.Adds) {
      const std::string Outcome = jettest::EngineOutcome([&] {
        jettest::TWritableDb W(Db.string());
        TJetTable* T = W.Db->GetTable(Add.Table);
        T->AddRow(*jettest::RowSet(T, Add.Values));
        W.Db->Close();
      });
      EXPECT_EQ(Outcome.rfind("EJetError: Database corrupted", 0), 0u) << Outcome;
      EXPECT_TRUE(jettest::ReadFileBytes(Db) == S.Bytes) << "refused but changed";
    }
  }
  std::error_code Ec;
  fs::remove_all(Tmp, Ec);
}

// The typed getters read the engine's own rows (catalog, stored queries); a
// stored value of the wrong kind is a damaged file, refused with EJetError.
TEST(JetFuzzRegression, StoredValuesOfTheWrongKindRaiseTheEngineError) {
  TJetColumnSet Row;
  Row.AddText("Name", "Tables");
  Row.AddValue("Big", std::make_unique<TJetValue>(jdtBigInt, Variant(int64_t(1) << 40)));
  Row.AddInteger("Id", 7);
  EXPECT_THROW(Row.GetInteger("Name"), EJetError);
  EXPECT_THROW(Row.GetInt64("Name"), EJetError);
  EXPECT_THROW(Row.GetInteger("Big"), EJetError);
  EXPECT_EQ(Row.GetInt64("Big"), int64_t(1) << 40);
  EXPECT_EQ(Row.GetInteger("Id"), 7);
  EXPECT_EQ(Row.GetString("Id"), "7");
  EXPECT_EQ(Row.GetInteger("Missing"), 0);
}

// A column's properties come from a map that may be damaged: a Required,
// AllowZeroLength or ResultType value that is no boolean or number counts as
// absent, and the column still reads.
TEST(JetFuzzRegression, ColumnPropertiesOfTheWrongKindCountAsAbsent) {
  TJetFormat F(jtJet12);
  F.SetCodePage(0);
  TJetTable T;
  T.PropertyMaps = std::make_unique<TJetPropertyMaps>(&T);
  T.PropertyMaps->Format = &F;
  TJetPropertyMap* M = T.PropertyMaps->GetMap("Col", 1);
  auto Text = [](const char* S) { return std::make_unique<TJetValue>(jdtText, Variant(S)); };
  M->AddProperty("ResultType", jdtText, Text("Long"), false);
  M->AddProperty("Required", jdtText, Text("maybe"), false);
  M->AddProperty("AllowZeroLength", jdtText, Text("\x01"), false);

  // A calculated Text column (type 10, fixed flag, calculated flag 0x80).
  TBytes B(size_t(F.ColumnBlockSize), 0);
  B[F.ColumnOffsetType] = jdtText;
  B[F.ColumnOffsetFlags] = 0x01;
  B[F.ColumnOffsetExtFlags] = 0x80;
  B[F.ColumnOffsetLength] = 20;
  TJetByteBuffer Buf(0, joLITTLE_ENDIAN);
  Buf.PutBytes(B);
  Buf.Restart();
  std::unique_ptr<TJetColumn> C;
  ASSERT_NO_THROW(C = std::make_unique<TJetColumn>(&T, &Buf, 0, "Col", 0, &F));
  EXPECT_EQ(C->TypeCode, jdtText);
  EXPECT_FALSE(C->Required);
  EXPECT_TRUE(C->AllowZeroLength);

  // Values that do convert still count.
  TJetPropertyMap* M2 = T.PropertyMaps->GetMap("Col2", 1);
  M2->AddProperty("ResultType", jdtLong, std::make_unique<TJetValue>(jdtLong, Variant(int32_t(4))),
                  false);
  M2->AddProperty("Required", jdtText, Text("True"), false);
  auto C2 = std::make_unique<TJetColumn>(&T, &Buf, 0, "Col2", 0, &F);
  EXPECT_EQ(C2->TypeCode, jdtLong);
  EXPECT_TRUE(C2->Required);
}
