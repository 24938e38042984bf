// jetdump's fixture command: files for tests that no sample file gives.
//
//   jetdump --make-decimal FILE TABLE COLUMN PRECISION SCALE
//   jetdump --make-currency FILE TABLE COLUMN
//
// turns a fixed-length column of an empty table of a Jet4 or later file into
// a Decimal column of that precision and scale, or a Currency column,
// keeping every index on it (none of the sample files has an index on a
// Decimal column, nor a unique one on a Currency column). The column's
// descriptor in the table definition (one page) gets the type code (16 with
// the precision and scale and the length 17, or 5 and the length 8) and a
// place in the row's fixed area after every other fixed column, and an
// auto-number column loses its auto number; nothing else of the file
// changes. Rows added afterwards are written, and indexed, in the new type.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "jet/JetDatabase.h"
#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;

int Fail(const std::string& Message) {
  std::fprintf(stderr, "jetdump: --make-decimal/--make-currency: %s\n", Message.c_str());
  return 1;
}

// Type is jdtNumeric (with Precision and Scale) or jdtCurrency.
int MakeFixedColumn(const std::string& Path, const std::string& TableName, const std::string& Name,
                    uint8_t Type, int Precision, int Scale) {
  if (Type == jdtNumeric && (Precision < 1 || Precision > 28 || Scale < 0 || Scale > Precision))
    return Fail("the precision is 1 to 28 and the scale 0 to the precision");
  int64_t At = 0;
  int32_t FixedEnd = 0;
  // The descriptor offsets of the file's version.
  int32_t OffsetType = 0, OffsetPrecision = 0, OffsetScale = 0, OffsetFixed = 0, OffsetLength = 0,
          OffsetFlags = 0;
  uint8_t Flags = 0;
  {
    TJetDatabases List;
    TJetDatabase* Db = List.Add(std::make_unique<TJetDatabase>(&List));
    Db->Open(Path, /*ReadOnly=*/true);
    const TJetFormat& F = *Db->Format;
    if (F.EngineType == jtJet3) return Fail("the fixture is made in Jet4 and later files");
    OffsetType = F.ColumnOffsetType;
    OffsetPrecision = F.ColumnOffsetPrecision;
    OffsetScale = F.ColumnOffsetScale;
    OffsetFixed = F.ColumnOffsetFixedOffset;
    OffsetLength = F.ColumnOffsetLength;
    OffsetFlags = F.ColumnOffsetFlags;
    TJetTable* T = Db->GetTable(TableName);
    if (!T || T->Is<TJetLinkedTable>()) return Fail("no table " + TableName + " of the file");
    T->Connect();
    if (T->RowCount != 0) return Fail("the table holds rows");
    TJetColumn* C = nullptr;
    for (TJetColumn* Col : T->GetColumns()->Items) {
      if (Col->Name == Name) C = Col;
      if (!Col->IsVariableLength && !Col->IsMaskBoolean() && Col->DataType)
        FixedEnd = std::max(FixedEnd, Col->FixedOffset + Col->DataType->EffectiveLength(Col->Length));
    }
    if (!C) return Fail("no column " + Name);
    if (C->IsVariableLength || C->IsCalculated || C->IsMaskBoolean())
      return Fail("the column is not a plain fixed-length column");
    // The auto-number bits (0x04, 0x40) cleared.
    Flags = uint8_t(C->Flags & ~0x44);
    if (C->DescriptorOffset + F.ColumnBlockSize > F.PageSize)
      return Fail("the column's descriptor is not on the definition's first page");
    At = int64_t(T->DefinitionPage) * F.PageSize + C->DescriptorOffset;
  }
  std::fstream File(Path, std::ios::in | std::ios::out | std::ios::binary);
  if (!File) return Fail("cannot open " + Path + " for writing");
  auto Put = [&](int32_t Offset, const uint8_t* Bytes, size_t Count) {
    File.seekp(At + Offset);
    File.write(reinterpret_cast<const char*>(Bytes), std::streamsize(Count));
  };
  auto PutShort = [&](int32_t Offset, int32_t V) {
    const uint8_t B[2] = {uint8_t(V), uint8_t(V >> 8)};
    Put(Offset, B, 2);
  };
  const uint8_t P = uint8_t(Precision), S = uint8_t(Scale);
  Put(OffsetType, &Type, 1);
  if (Type == jdtNumeric) {
    Put(OffsetPrecision, &P, 1);
    Put(OffsetScale, &S, 1);
  }
  PutShort(OffsetFixed, FixedEnd);
  PutShort(OffsetLength, Type == jdtNumeric ? 17 : 8);
  Put(OffsetFlags, &Flags, 1);
  File.flush();
  return File ? 0 : Fail("cannot write " + Path);
}

}  // namespace

int FixtureOptions(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string Command = argv[1];
  if (Command == "--make-currency") {
    if (argc != 5) {
      std::fprintf(stderr, "usage: jetdump --make-currency FILE TABLE COLUMN\n");
      return 3;
    }
    return MakeFixedColumn(argv[2], argv[3], argv[4], jdtCurrency, 0, 0);
  }
  if (Command != "--make-decimal") return -1;
  if (argc != 7) {
    std::fprintf(stderr, "usage: jetdump --make-decimal FILE TABLE COLUMN PRECISION SCALE\n");
    return 3;
  }
  return MakeFixedColumn(argv[2], argv[3], argv[4], jdtNumeric, std::atoi(argv[5]),
                         std::atoi(argv[6]));
}
