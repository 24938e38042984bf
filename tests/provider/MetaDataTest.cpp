// Metadata: the kinds list, restrictions, the result layouts, the dispatch
// of kind names and the helpers providers build their rows with.
#include <gtest/gtest.h>

#include "TestProvider.h"
#include "rtl/SysUtils.h"

using namespace axtest;

namespace {

// A provider's metadata: its catalog record set yields rows ID, NAME and
// GetTables copies NAME into TABLE_NAME.
class TTestMetaData : public TCRMetaData {
  // Both CreateRecordSet and GetTables feed the test through GetMetaData's dispatch.
  AX_CLASS(TTestMetaData, TCRMetaData)
 public:
  // Three rows with a fetch block of 10 means the whole catalog arrives in one fetch.
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override {
    auto Rs = New<TRowsRecordSet>();
    Rs->RowCount = 3;
    Rs->SetProp(pcFetchRows, 10);
    return Rs;
  }
  // Restrictions are ignored here, and the steps run in a set order: lay out the result fields,
  // open the source and the result, give both helpers buffers, then walk the source. CopyRowValues
  // copies source field 2 (NAME) into result field 3 (TABLE_NAME), and fields 1 and 2 stay null,
  // giving "-|-|row1|TABLE".
  TData* GetTables(const TStrings&) override {
    CreateTablesFields();
    RecordSet->SetSQL("SELECT ID, NAME FROM CATALOG");
    RecordSet->Open();
    Data->Open();
    DataHelper->AllocBuffer();
    RecordSetHelper->AllocBuffer();
    while (RecordSetHelper->NextRecord()) {
      DataHelper->InitRecord();
      CopyRowValues({2}, {3});
      DataHelper->SetFieldValue(4, Variant(std::string("TABLE")));
      DataHelper->AppendRecord();
    }
    // The result is rewound so the caller reads from its first row.
    Data->SetToBegin();
    return Data.get();
  }
};

// The rows of a result as "a|b|..." texts, null as "-".
std::vector<std::string> RowsOf(TData* D) {
  // Field numbers run from 1 to the field count, and each row is joined with "|".
  std::vector<std::string> Rows;
  TDataHelper H(D);
  H.AllocBuffer();
  D->SetToBegin();
  while (H.NextRecord()) {
    std::string Row;
    for (int32_t I = 1; I <= D->FieldDescs->Count(); ++I) {
      Variant V;
      H.GetFieldValue(V, I);
      Row += (I > 1 ? "|" : "") + (V.IsNull() ? std::string("-") : V.AsString());
    }
    Rows.push_back(Row);
  }
  return Rows;
}

// Each field is given as name:type:length:size:fieldno; in the layouts below a text field of
// length 50 has size 53 and one of 100 has size 103.
std::vector<std::string> FieldsOf(TData* D) {
  std::vector<std::string> F;
  for (int32_t I = 0; I < D->FieldDescs->Count(); ++I) {
    TFieldDesc* X = D->FieldDescs->GetItems(I);
    F.push_back(X->Name + ":" + IntToStr(int32_t(X->DataType)) + ":" + IntToStr(int32_t(X->Length)) +
                ":" + IntToStr(X->Size) + ":" + IntToStr(int32_t(X->FieldNo)));
  }
  return F;
}

// The ten kinds the base class lists, in alphabetical order.
const std::vector<std::string> BaseKinds = {
    "Columns", "ConstraintColumns", "Constraints", "IndexColumns", "Indexes",
    "MetaDataKinds", "ProcedureParameters", "Procedures", "Restrictions", "Tables"};

}  // namespace

TEST(MetaData, KindsByAnySpelling) {
  auto M = New<TTestMetaData>();
  TStringList None;
  // An empty name, a name padded with blanks and tabs, and an upper-case name all dispatch to the
  // kinds list.
  for (const char* Kind : {"", " MetaDataKinds\t", "METADATAKINDS"}) {
    TData* D = M->GetMetaData(nullptr, nullptr, Kind, None);
    EXPECT_EQ(RowsOf(D), BaseKinds) << Kind;
    // The kinds result is a single text field.
    EXPECT_EQ(FieldsOf(D), std::vector<std::string>{"METADATA_NAME:1:50:53:1"});
  }
  TStringList Copy;
  M->CopyMetaDataKindsList(Copy);
  // The copied list has the same ten names in the same order.
  EXPECT_EQ(Copy.Count(), 10);
  EXPECT_EQ(Copy[0], "Columns");
}

TEST(MetaData, Restrictions) {
  auto M = New<TTestMetaData>();
  TStringList R;
  R.Add("METAINFO_NAME= Tables ");
  // The METAINFO_NAME value is trimmed, and its rows carry the kind as "tables" rather than in the
  // list's spelling.
  EXPECT_EQ(RowsOf(M->GetMetaData(nullptr, nullptr, "restrictions", R)),
            (std::vector<std::string>{"tables|TABLE_CATALOG", "tables|TABLE_SCHEMA",
                                      "tables|TABLE_NAME", "tables|TABLE_TYPE"}));
  R.Clear();
  R.Add("METAINFO_NAME=views");
  // A kind with no restrictions gives an empty result rather than an error.
  EXPECT_TRUE(RowsOf(M->GetMetaData(nullptr, nullptr, "Restrictions", R)).empty());
  R.Clear();
  auto All = RowsOf(M->GetMetaData(nullptr, nullptr, "RESTRICTIONS", R));
  // 4 + 5 + 5 + 4 + 4 + 4 + 4 + 1 + 4 names; MetaDataKinds gives none.
  ASSERT_EQ(All.size(), 35u);
  EXPECT_EQ(All.front(), "Columns|TABLE_CATALOG");
  EXPECT_EQ(All.back(), "Tables|TABLE_TYPE");
  EXPECT_NE(std::find(All.begin(), All.end(), "Restrictions|METADATA_NAME"), All.end());
  TStringList Names;
  // The kind argument is trimmed here too.
  M->CopyRestrictionsList(Names, " Constraints ");
  EXPECT_EQ(Names.Count(), 5);
  EXPECT_EQ(Names[4], "CONSTRAINT_TYPE");
}

TEST(MetaData, UnsupportedAndAbstractKinds) {
  auto M = New<TTestMetaData>();
  TStringList None;
  for (const char* Kind : {"users", "roles", "datatypes", "userdefinedtypes", "packages",
                           "constraintcolumns", "databases", "views", "tablesx"}) {
    EXPECT_EQ(ErrorOf([&] { M->GetMetaData(nullptr, nullptr, Kind, None); }),
              "Unsupported metadata kind")
        << Kind;
    // A refused kind leaves the result data closed.
    EXPECT_FALSE(M->GetData()->Active);
  }
  // These kinds dispatch to methods that TTestMetaData does not override, and they raise
  // EAbstractError.
  EXPECT_THROW(M->GetMetaData(nullptr, nullptr, "columns", None), EAbstractError);
  EXPECT_THROW(M->GetMetaData(nullptr, nullptr, "indexes", None), EAbstractError);
}

TEST(MetaData, ProviderRowsAndLayouts) {
  auto M = New<TTestMetaData>();
  TStringList None;
  TData* D = M->GetMetaData(nullptr, nullptr, "Tables", None);
  EXPECT_EQ(RowsOf(D), (std::vector<std::string>{"-|-|row1|TABLE", "-|-|row2|TABLE",
                                                 "-|-|row3|TABLE"}));
  // The next call replaces the result.
  EXPECT_EQ(RowsOf(M->GetMetaData(nullptr, nullptr, "", None)).size(), 10u);

  // The layout builders can be called directly, and each one replaces the fields of the shared
  // result data.
  M->CreateColumnsFields();
  EXPECT_EQ(FieldsOf(M->GetData()),
            (std::vector<std::string>{"TABLE_CATALOG:1:100:103:1", "TABLE_SCHEMA:1:100:103:2",
                                      "TABLE_NAME:1:100:103:3", "COLUMN_NAME:1:100:103:4",
                                      "POSITION:9:0:4:5", "DATA_TYPE:1:50:53:6",
                                      "DATA_LENGTH:9:0:4:7", "DATA_PRECISION:9:0:4:8",
                                      "DATA_SCALE:9:0:4:9", "NULLABLE:9:0:4:10",
                                      "DEFAULT_VALUE:32:0:8:11"}));
  M->CreateIndexColumnsFields();
  EXPECT_EQ(FieldsOf(M->GetData()).back(), "SORT_ORDER:1:4:7:9");
  M->CreateProcedureParametersFields();
  EXPECT_EQ(FieldsOf(M->GetData())[5], "DIRECTION:1:10:13:6");
}

TEST(MetaData, Helpers) {
  auto M = New<TTestMetaData>();
  struct {
    const char* Value;
    bool Force;
    const char* Where;
  } const Cases[] = {
      {"", false, "A = 1"},
      {"", true, "A = 1 AND COL IS NULL"},
      {"O'Brien", false, "A = 1 AND COL = 'O''Brien'"},
      {"\"Quoted Name\"", false, "A = 1 AND COL = 'Quoted Name'"},
  };
  // An empty value adds no condition unless Force is set, which adds IS NULL; single quotes are
  // doubled, a double-quoted value is unquoted, and the new condition is joined to the existing
  // text with AND.
  for (auto& C : Cases) {
    std::string Where = "A = 1";
    M->BuildWhereFromRestrictions(Where, "COL", C.Value, C.Force);
    EXPECT_EQ(Where, C.Where) << C.Value;
  }
  std::string Empty;
  // Operator replaces "=", and an empty WHERE gets no leading AND.
  M->Operator = "LIKE";
  M->BuildWhereFromRestrictions(Empty, "COL", "x%");
  EXPECT_EQ(Empty, "COL LIKE 'x%'");

  std::vector<bool> Flags;
  const std::vector<std::string> Names = {"TABLE", "VIEW", "SYSTEM TABLE"};
  // An empty filter selects every name; otherwise entries are trimmed and matched without regard
  // to case, and unknown ones such as "nope" are ignored.
  M->ParseTypeFilter(Flags, "", Names);
  EXPECT_EQ(Flags, (std::vector<bool>{true, true, true}));
  M->ParseTypeFilter(Flags, " view , system table,nope", Names);
  EXPECT_EQ(Flags, (std::vector<bool>{false, true, true}));
}
