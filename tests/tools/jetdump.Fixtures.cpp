// jetdump's fixture command: files for tests that no sample file gives.
//
//   jetdump --make-decimal FILE TABLE COLUMN PRECISION SCALE
//
// turns a fixed-length column of an empty table of a Jet4 or later file into
// a Decimal column of that precision and scale, keeping every index on it
// (none of the sample files has an index on a Decimal column). The column's
// descriptor in the table definition (one page) gets the type code 16, the
// precision and scale, the length 17 and a place in the row's fixed area
// after every other fixed column, and an auto-number column loses its
// auto number; nothing else of the file changes. Rows added afterwards are
// written, and indexed, as decimals.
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
  std::fprintf(stderr, "jetdump: --make-decimal: %s\n", Message.c_str());
  return 1;
}

int MakeDecimal(const std::string& Path, const std::string& TableName, const std::string& Name,
                int Precision, int Scale) {
  if (Precision < 1 || Precision > 28 || Scale < 0 || Scale > Precision)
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
    if (F.EngineType == jtJet3) return Fail("a Jet3 file has no Decimal type");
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
  const uint8_t Type = jdtNumeric, P = uint8_t(Precision), S = uint8_t(Scale);
  Put(OffsetType, &Type, 1);
  Put(OffsetPrecision, &P, 1);
  Put(OffsetScale, &S, 1);
  PutShort(OffsetFixed, FixedEnd);
  PutShort(OffsetLength, 17);
  Put(OffsetFlags, &Flags, 1);
  File.flush();
  return File ? 0 : Fail("cannot write " + Path);
}

}  // namespace

int FixtureOptions(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "--make-decimal") return -1;
  if (argc != 7) {
    std::fprintf(stderr, "usage: jetdump --make-decimal FILE TABLE COLUMN PRECISION SCALE\n");
    return 3;
  }
  return MakeDecimal(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
}
