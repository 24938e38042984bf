// SQLite metadata: tables, columns, indexes and constraints of a database,
// with the engine's own answers (through Python's sqlite3) as the oracle
// where it has one.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

// The schema holds two foreign keys, a composite primary key with table and column UNIQUE
// constraints, and a named primary key. It also has a CHECK around a nested call, a name with a
// space, a descending index, a quoted unique index and a view. Orders is capitalised to test
// case-insensitive matching.
const char* const Schema =
    "CREATE TABLE Orders (id INTEGER PRIMARY KEY, cust INTEGER, prod INTEGER, "
    "  FOREIGN KEY (cust) REFERENCES customer(id), FOREIGN KEY (prod) REFERENCES product(id));"
    "CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE product (id INTEGER PRIMARY KEY, price DECIMAL(10,2) NOT NULL DEFAULT 1.5, "
    "  code VARCHAR(30), CHECK (price > 0));"
    "CREATE TABLE t (a INT, b TEXT UNIQUE, c INT, d INT, PRIMARY KEY (a, c), UNIQUE (c, d));"
    "CREATE TABLE n (a INT, b INT, CONSTRAINT my_pk PRIMARY KEY (a));"
    "CREATE TABLE chk (name TEXT, qty INT, CHECK (length(name) > 0), UNIQUE (qty DESC));"
    "CREATE TABLE \"odd name\" (x INT);"
    "CREATE INDEX ix_desc ON t (d DESC, a);"
    "CREATE UNIQUE INDEX \"ix odd\" ON customer (name);"
    "CREATE VIEW v_orders AS SELECT * FROM Orders;";

struct TMeta {
  std::unique_ptr<TSQLiteConnection> Conn;
  std::unique_ptr<TCRMetaData> Meta;

  // Every test builds a fresh in-memory database with the schema, and the metadata object comes
  // from the connection's own class.
  TMeta() {
    Conn = New<TSQLiteConnection>();
    Conn->SetProp(pcDatabase, std::string(":memory:"));
    Conn->Connect("");
    Exec(Schema);
    Meta = Conn->GetMetaDataClass().Create();
  }

  // Multi-statement text runs one statement at a time, each prepare continuing at the tail of the
  // last. S is null when only whitespace or comments are left. Rows are stepped through and
  // discarded. A failed ASSERT returns from Exec only.
  void Exec(const std::string& SQL) {
    TSQLite3API& A = *Conn->GetAPI();
    const char* P = SQL.c_str();
    while (P && *P) {
      sqlite3_stmt* S = nullptr;
      const char* Tail = nullptr;
      ASSERT_EQ(A.sqlite3_prepare_v2(Conn->GetDatabaseHandle(), P, -1, &S, &Tail), SQLITE_OK) << P;
      if (S) {
        while (A.sqlite3_step(S) == SQLITE_ROW) {
        }
        A.sqlite3_finalize(S);
      }
      P = Tail;
    }
  }

  // The rows of a request as "a|b|..." texts, null as "-".
  std::vector<std::string> Rows(const std::string& Kind, const std::vector<std::string>& R = {}) {
    TStringList List;
    for (const std::string& S : R) List.Add(S);
    TData* D = Meta->GetMetaData(Conn.get(), nullptr, Kind, List);
    std::vector<std::string> Out;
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
      Out.push_back(Row);
    }
    return Out;
  }
};

// The message of any Exception is returned, or an empty string when the request succeeds.
std::string ErrorOf(TMeta& M, const std::string& Kind, const std::vector<std::string>& R = {}) {
  try {
    M.Rows(Kind, R);
  } catch (const Exception& E) {
    return E.Message();
  }
  return "";
}

using Rows = std::vector<std::string>;

}  // namespace

TEST(LiteMetaData, FactoryAndKinds) {
  TMeta M;
  EXPECT_EQ(M.Meta->ClassName(), "TSQLiteMetaData");
  EXPECT_EQ(M.Rows("MetaDataKinds"),
            (Rows{"MetaDataKinds", "Restrictions", "Tables", "Columns", "Indexes", "IndexColumns",
                  "Constraints", "ConstraintColumns"}));
  for (const char* Kind : {"Procedures", "ProcedureParameters", "Users", "DataTypes"})
    EXPECT_EQ(ErrorOf(M, Kind), "Unsupported metadata kind") << Kind;
  for (const char* Kind : {"Columns", "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"}) {
    // The table kinds need TABLE_NAME, and a value of spaces only counts as unset.
    EXPECT_EQ(ErrorOf(M, Kind), "TABLE_NAME restriction must be set") << Kind;
    EXPECT_EQ(ErrorOf(M, Kind, {"TABLE_NAME=   "}), "TABLE_NAME restriction must be set") << Kind;
  }
}

TEST(LiteMetaData, Tables) {
  TMeta M;
  // The expected order is byte order, so capitalised Orders comes first. Each row is catalog,
  // schema, name and type, with catalog and schema null.
  const Rows AllTables = {"-|-|Orders|table", "-|-|chk|table", "-|-|customer|table",
                          "-|-|n|table",      "-|-|odd name|table", "-|-|product|table",
                          "-|-|t|table"};
  Rows All = AllTables;
  All.push_back("-|-|v_orders|view");
  struct {
    std::vector<std::string> R;
    Rows Expected;
  } const Cases[] = {
      {{}, All},
      {{"TABLE_TYPE= table, View "}, All},
      {{"TABLE_TYPE=VIEW"}, {"-|-|v_orders|view"}},
      {{"TABLE_TYPE=table"}, AllTables},
      {{"TABLE_TYPE=index"}, {}},
      {{"TABLE_NAME=[ORDERS]"}, {"-|-|Orders|table"}},
      {{"TABLE_NAME= orders ", "TABLE_TYPE=view"}, {}},
      {{"TABLE_NAME=\"Odd Name\""}, {"-|-|odd name|table"}},
      // A quote in the name is data, not SQL.
      {{"TABLE_NAME=x' OR '1'='1"}, {}},
  };
  for (const auto& C : Cases) EXPECT_EQ(M.Rows("Tables", C.R), C.Expected) << C.R.size();
}

TEST(LiteMetaData, Columns) {
  TMeta M;
  EXPECT_EQ(M.Rows("Columns", {"TABLE_NAME=Product"}),
            (Rows{"-|-|Product|id|1|INTEGER|-|-|-|1|-|1",
                  "-|-|Product|price|2|DECIMAL|-|10|2|0|1.5|0",
                  "-|-|Product|code|3|VARCHAR|30|-|-|1|-|0"}));
  // COLUMN_NAME matches without case. c is 2 in PRIMARY_KEY because the key is (a, c).
  EXPECT_EQ(M.Rows("Columns", {"TABLE_NAME=t", "COLUMN_NAME=C"}), (Rows{"-|-|t|c|3|INT|-|-|-|1|-|2"}));
  EXPECT_EQ(M.Rows("Columns", {"TABLE_NAME=odd name"}), (Rows{"-|-|odd name|x|1|INT|-|-|-|1|-|0"}));
  EXPECT_TRUE(M.Rows("Columns", {"TABLE_NAME=nosuch"}).empty());
  // The layout adds PRIMARY_KEY to the framework's columns.
  TData* D = M.Meta->GetData();
  // Twelve fields, the last (index 11, counted from 0) being PRIMARY_KEY.
  ASSERT_EQ(D->FieldDescs->Count(), 12);
  EXPECT_EQ(D->FieldDescs->GetItems(11)->Name, "PRIMARY_KEY");
}

// Restriction values are data: no name, however it is written, runs SQL of
// its own, and a real name holding a closing bracket is still found.
TEST(LiteMetaData, RestrictionsNeverRunSQL) {
  TMeta M;
  M.Exec("CREATE TABLE victim (v INT); CREATE TABLE \"we]ird\" (x INT); "
         "CREATE INDEX \"ix]w\" ON \"we]ird\" (x)");
  // Each name closes a bracket, quote, backtick or apostrophe early, then appends a DROP of
  // victim.
  const char* const Hostile[] = {
      "t]); DROP TABLE victim; --",
      "[x]); DROP TABLE victim; --]",
      "main.t]); DROP TABLE victim; --",
      "[a].[b]); DROP TABLE victim; --]",
      "\"a\"); DROP TABLE victim; --\"",
      "`a`); DROP TABLE victim; --`",
      "t'); DROP TABLE victim; --",
  };
  for (const char* Kind :
       {"Tables", "Columns", "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"}) {
    for (const char* Name : Hostile) {
      try {
        M.Rows(Kind, {std::string("TABLE_NAME=") + Name});
      } catch (const Exception&) {
        // An engine error for a name that is no table is fine; running it is not.
      }
      // Whatever the request did, victim must still exist after every hostile name.
      EXPECT_EQ(M.Rows("Tables", {"TABLE_NAME=victim"}), (Rows{"-|-|victim|table"}))
          << Kind << " " << Name;
    }
  }
  EXPECT_EQ(M.Rows("Columns", {"TABLE_NAME=we]ird"}), (Rows{"-|-|we]ird|x|1|INT|-|-|-|1|-|0"}));
  // Indexes and IndexColumns echo the table name as given (WE]IRD) and find names holding a
  // closing bracket.
  EXPECT_EQ(M.Rows("Indexes", {"TABLE_NAME=WE]IRD"}), (Rows{"-|-|WE]IRD|-|-|ix]w|0"}));
  EXPECT_EQ(M.Rows("IndexColumns", {"TABLE_NAME=we]ird"}), (Rows{"-|-|we]ird|-|-|ix]w|x|1|ASC"}));
}

// A qualified table name reads the table of that schema: the schema goes
// before the pragma, where the engine takes it.
TEST(LiteMetaData, QualifiedTableNames) {
  TMeta M;
  // An in-memory database is attached as aux, with a table and an index that exist only there.
  M.Exec("ATTACH ':memory:' AS aux; CREATE TABLE aux.t2 (y INT, z TEXT); "
         "CREATE INDEX aux.ix_y ON t2 (y)");
  EXPECT_EQ(M.Rows("Columns", {"TABLE_NAME=aux.t2", "COLUMN_NAME=y"}),
            (Rows{"-|-|aux.t2|y|1|INT|-|-|-|1|-|0"}));
  EXPECT_EQ(M.Rows("Columns", {"TABLE_NAME=[main].[customer]", "COLUMN_NAME=name"}),
            (Rows{"-|-|[main].[customer]|name|2|TEXT|-|-|-|1|-|0"}));
  EXPECT_EQ(M.Rows("Indexes", {"TABLE_NAME=AUX.T2"}), (Rows{"-|-|AUX.T2|-|-|ix_y|0"}));
  EXPECT_EQ(M.Rows("IndexColumns", {"TABLE_NAME=aux.t2"}), (Rows{"-|-|aux.t2|-|-|ix_y|y|1|ASC"}));
  // customer exists only in main, so the aux-qualified request is empty.
  EXPECT_TRUE(M.Rows("Columns", {"TABLE_NAME=aux.customer"}).empty());
}

TEST(LiteMetaData, IndexesAndIndexColumns) {
  TMeta M;
  EXPECT_EQ(M.Rows("Indexes", {"TABLE_NAME=T"}),
            (Rows{"-|-|T|-|-|ix_desc|0", "-|-|T|-|-|sqlite_autoindex_t_3|1",
                  "-|-|T|-|-|sqlite_autoindex_t_2|1", "-|-|T|-|-|sqlite_autoindex_t_1|1"}));
  // INDEX_NAME matches case-sensitively, unlike TABLE_NAME.
  EXPECT_EQ(M.Rows("Indexes", {"TABLE_NAME=t", "INDEX_NAME=IX_DESC"}), Rows{});
  EXPECT_EQ(M.Rows("Indexes", {"TABLE_NAME=t", "INDEX_NAME=ix_desc"}), (Rows{"-|-|t|-|-|ix_desc|0"}));

  EXPECT_EQ(M.Rows("IndexColumns", {"TABLE_NAME=t", "INDEX_NAME=ix_desc"}),
            (Rows{"-|-|t|-|-|ix_desc|d|1|ASC", "-|-|t|-|-|ix_desc|a|2|ASC"}));
  struct {
    const char* Unique;
    size_t Count;
  } const Filters[] = {{"", 7}, {"1", 5}, {"0", 2}, {"yes", 0}};
  for (const auto& F : Filters)
    EXPECT_EQ(M.Rows("IndexColumns", {"TABLE_NAME=t", std::string("UNIQUE=") + F.Unique}).size(),
              F.Count)
        << F.Unique;
  // An index whose name needs quoting.
  EXPECT_EQ(M.Rows("IndexColumns", {"TABLE_NAME=customer"}), (Rows{"-|-|customer|-|-|ix odd|name|1|ASC"}));
}

TEST(LiteMetaData, Constraints) {
  TMeta M;
  struct {
    const char* Table;
    Rows Expected;
  } const Cases[] = {
      {"t", {"-|-|t|u_t_b|UNIQUE|-|-|-", "-|-|t|pk_t|PRIMARY KEY|-|-|-", "-|-|t|u_t_c_d|UNIQUE|-|-|-"}},
      {"product", {"-|-|product|pk_product|PRIMARY KEY|-|-|-", "-|-|product|c_product_price|CHECK|-|-|-"}},
      {"n", {"-|-|n|pk_n|PRIMARY KEY|-|-|-"}},
      {"Orders",
       {"-|-|Orders|pk_orders|PRIMARY KEY|-|-|-", "-|-|Orders|fk_Orders_0|FOREIGN KEY|-|-|-",
        "-|-|Orders|fk_Orders_1|FOREIGN KEY|-|-|-"}},
      // A nested call does not end the CHECK list: the UNIQUE after it stays.
      {"chk", {"-|-|chk|c_chk_name|CHECK|-|-|-", "-|-|chk|u_chk_qty|UNIQUE|-|-|-"}},
      {"[T]", {"-|-|[T]|u_t_b|UNIQUE|-|-|-", "-|-|[T]|pk_t|PRIMARY KEY|-|-|-", "-|-|[T]|u_t_c_d|UNIQUE|-|-|-"}},
      {"nosuch", {}},
      {"it's", {}},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(M.Rows("Constraints", {std::string("TABLE_NAME=") + C.Table}), C.Expected) << C.Table;
}

TEST(LiteMetaData, ConstraintColumns) {
  TMeta M;
  EXPECT_EQ(M.Rows("ConstraintColumns", {"TABLE_NAME=t"}),
            (Rows{"-|-|t|u_t_b|b|1", "-|-|t|pk_t|a|1", "-|-|t|pk_t|c|2", "-|-|t|u_t_c_d|c|1",
                  "-|-|t|u_t_c_d|d|2"}));
  // CONSTRAINT_NAME matches without case. Positions count from 1 within each constraint, and a
  // CHECK lists the columns its expression uses.
  EXPECT_EQ(M.Rows("ConstraintColumns", {"TABLE_NAME=t", "CONSTRAINT_NAME=PK_T"}),
            (Rows{"-|-|t|pk_t|a|1", "-|-|t|pk_t|c|2"}));
  EXPECT_EQ(M.Rows("ConstraintColumns", {"TABLE_NAME=Orders"}),
            (Rows{"-|-|Orders|pk_orders|id|1", "-|-|Orders|fk_Orders_0|prod|1",
                  "-|-|Orders|fk_Orders_1|cust|1"}));
  EXPECT_EQ(M.Rows("ConstraintColumns", {"TABLE_NAME=Orders", "CONSTRAINT_NAME=fk_orders_1"}),
            (Rows{"-|-|Orders|fk_Orders_1|cust|1"}));
  EXPECT_EQ(M.Rows("ConstraintColumns", {"TABLE_NAME=product", "CONSTRAINT_NAME=c_product_price"}),
            (Rows{"-|-|product|c_product_price|price|1"}));
}

TEST(LiteMetaData, ParseTableDefinition) {
  struct {
    const char* SQL;
    std::vector<std::string> Columns;
    // The type codes are 0 PRIMARY KEY, 1 UNIQUE, 2 CHECK and 3 FOREIGN KEY, with one desc flag
    // per column. A column with both PRIMARY KEY and UNIQUE gives only pk_x. 'unique' inside a
    // string literal is ignored.
    std::vector<std::string> Constraints;  // name:kind:desc flags
  } const Cases[] = {
      {"CREATE TABLE x", {}, {}},
      {"", {}, {}},
      {"CREATE TABLE x (a INT PRIMARY KEY UNIQUE, b)", {"a", "b"}, {"pk_x:0:0"}},
      {"CREATE TABLE x ([a b] TEXT DEFAULT 'unique', \"c\" INT CHECK (c IN (1, 2)) UNIQUE)",
       {"a b", "c"}, {"u_x_c:1:0"}},
      {"CREATE TABLE x (a, b, PRIMARY KEY (a DESC, b), FOREIGN KEY (b) REFERENCES y (z) ON DELETE CASCADE,"
       " CHECK (a <> b))",
       {"a", "b"}, {"pk_x:0:10", "fk_x_b:3:0", "c_x_a_b:2:00"}},
      // Truncated or unbalanced texts end quietly.
      {"CREATE TABLE x (a, PRIMARY KEY (a", {"a"}, {"pk_x:0:0"}},
      {"CREATE TABLE x (a, CONSTRAINT", {"a"}, {}},
      {"CREATE TABLE x (a ((((", {"a"}, {}},
  };
  for (const auto& C : Cases) {
    TTableMembers M;
    ParseTableDefinition(C.SQL, "X", M);
    std::vector<std::string> Cols, Cons;
    for (const auto& Col : M.Columns) Cols.push_back(Col.Name);
    for (const auto& K : M.Constraints) {
      std::string S = K.Name + ":" + IntToStr(int32_t(K.ConstraintType)) + ":";
      for (const auto& I : K.ColumnInfo) S += I.IsDesc ? "1" : "0";
      Cons.push_back(S);
    }
    EXPECT_EQ(Cols, C.Columns) << C.SQL;
    EXPECT_EQ(Cons, C.Constraints) << C.SQL;
  }
}

// The engine's own answers through Python's sqlite3 for the same schema.
TEST(LiteMetaData, AgainstPythonSqlite3) {
  // For each table, Python prints the column name, cid + 1, notnull and pk from table_info, then
  // each index's name and unique flag.
  const std::string Script = std::string("import sqlite3\nc=sqlite3.connect(':memory:')\nc.executescript('''") +
                             Schema +
                             "''')\n"
                             "for t in ['Orders','customer','product','t']:\n"
                             "  for r in c.execute('PRAGMA table_info([%s])'%t): print(t, r[1], r[0]+1, r[3], r[5])\n"
                             "  for r in c.execute('PRAGMA index_list([%s])'%t): print(t, r[1], r[2])\n";
  const testtools::TCommandResult Run =
      testtools::RunCommand("python3 -c \"$(cat <<'PYEOF'\n" + Script + "\nPYEOF\n)\" 2>/dev/null");
  if (Run.Status == -1) GTEST_SKIP() << "python3 not available";
  const std::string& Out = Run.Out;
  if (!Run.Ok() || Out.empty()) GTEST_SKIP() << "python3 sqlite3 not available";

  TMeta M;
  std::string Ours;
  for (const char* T : {"Orders", "customer", "product", "t"}) {
    for (const std::string& Row : M.Rows("Columns", {std::string("TABLE_NAME=") + T})) {
      std::vector<std::string> P;
      size_t S = 0, E;
      while ((E = Row.find('|', S)) != std::string::npos) P.push_back(Row.substr(S, E - S)), S = E + 1;
      P.push_back(Row.substr(S));
      // Our row is cut at every '|'. Name, position, nullable inverted to notnull, and the
      // primary-key position line up with table_info's fields.
      Ours += std::string(T) + " " + P[3] + " " + P[4] + " " + (P[9] == "1" ? "0" : "1") + " " + P[11] + "\n";
    }
    for (const std::string& Row : M.Rows("Indexes", {std::string("TABLE_NAME=") + T})) {
      // The two fields after the last two bars are the index name and its unique flag.
      const size_t U = Row.rfind('|');
      const size_t N = Row.rfind('|', U - 1);
      Ours += std::string(T) + " " + Row.substr(N + 1, U - N - 1) + " " + Row.substr(U + 1) + "\n";
    }
  }
  EXPECT_EQ(Ours, Out);
}
