// Connection strings: parsing, applying by priority with rollback, and
// composing the text back from non-default values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/QuotedValues.h"
#include "common/TestTools.h"
#include "provider/CRConnectionString.h"
#include "rtl/SysUtils.h"

namespace ax {
namespace {

using testtools::MessageOf;

const TEnumTypeInfo kTimeKinds{{"tkLocal", "tkUTC"}};
const TEnumTypeInfo kModes{{"mdRead", "mdWrite", "mdShared"}};

enum : int32_t {
  kDatabase = 24,
  kReadOnly = 30,
  kCacheSize = 40,
  kTimeKind = 101,
  kMode = 102,
  kSecret = -8,
  kPooling = 2001,
  kExtra = 2002,
  kRefused = 2003,
};

// The object the builders configure: a property store that records writes.
class TTarget : public TObject {
 public:
  std::map<int32_t, Variant> Props;
  std::vector<std::pair<int32_t, std::string>> Writes;
  Variant GetProp(int32_t Code) {
    auto It = Props.find(Code);
    return It == Props.end() ? Variant::Null() : It->second;
  }
  void SetProp(int32_t Code, const Variant& Value) {
    if (Code == kRefused && VarToStr(Value) == "no") throw Exception("Value is refused");
    Props[Code] = Value;
    Writes.emplace_back(Code, VarToStr(Value));
  }
};

class TTestBuilder : public TCRConnectionStringBuilder {
  AX_CLASS(TTestBuilder, TCRConnectionStringBuilder)
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;
  using TConnectionStringBuilder::Params;

 protected:
  void DeclareParams() override {
    AddParam(ppLow, "TimeKind", {}, kTimeKind, varEnum, Variant(int32_t(0)), &kTimeKinds, "tk");
    AddParam(ppNormal, "Read Only", {"ReadOnly"}, kReadOnly, varBoolean, Variant(false));
    AddParam(ppNormal, "CacheSize", {}, kCacheSize, varInteger, Variant(int32_t(2000)));
    AddParam(ppHighest, "Database", {"Data Source"}, kDatabase, varString, Variant(""));
    AddParamWithValues(ppLowest, "Mode", {}, kMode, varEnum, Variant(int32_t(0)),
                       {Variant(int32_t(2)), Variant("Write")}, &kModes, "md");
    AddParam(ppNormal, "Secret", {}, kSecret, varString, Variant(""));
  }
};

class TExtBuilder : public TConnectionStringBuilder {
  AX_CLASS(TExtBuilder, TConnectionStringBuilder)
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;

 protected:
  void DeclareParams() override {
    AddParam(ppNormal, "Pooling", {}, kPooling, varBoolean, Variant(true));
    AddParam(ppHighest, "Extra", {}, kExtra, varString, Variant::Null());
    AddParam(ppLowest, "Refused", {}, kRefused, varString, Variant(""));
  }
  bool IsUnknownParamAccepted(const std::string& Name, const std::string& Value) override {
    return SameText(Name, "Harmless") && Value.empty();
  }
};

struct Fixture {
  TTarget Target;
  std::unique_ptr<TTestBuilder> Builder;
  explicit Fixture(bool WithExt = true) {
    Builder = New<TTestBuilder>(TGetConnectionStringParamMethod(&Target, &TTarget::GetProp),
                                TSetConnectionStringParamMethod(&Target, &TTarget::SetProp));
    if (WithExt)
      Builder->SetExtBuilderClass(
          ClassRefOf<TExtBuilder, TConnectionStringBuilder, TGetConnectionStringParamMethod,
                     TSetConnectionStringParamMethod>());
    Builder->InitDefaultValues();
    if (Builder->ExtBuilder()) Builder->ExtBuilder()->InitDefaultValues();
    Target.Writes.clear();
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ConnectionString, ParseSplitsPairs) {
  struct Case {
    std::string Text;
    Pairs Expected;
  };
  const Case Cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"Database=x;", {{"Database", "x"}}},
      {"Database=x;;", {{"Database", "x"}}},
      {";Database=x", {{"Database", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"Database=/tmp/*.mdb*/;ReadOnly=True", {{"Database", "/tmp/*.mdb*/"}, {"ReadOnly", "True"}}},
      {"Database=//srv/share;ReadOnly=1", {{"Database", "//srv/share"}, {"ReadOnly", "1"}}},
      {"  Read Only  =  True  ", {{"Read Only", "True"}}},
      {"x=\"a;b\"\"c\"", {{"x", "a;b\"c"}}},
      // Quotes keep the blanks inside them; only blanks outside are trimmed.
      {"x= \"  padded  \" ", {{"x", "  padded  "}}},
      {"Database=\"/data/a.mdb \"", {{"Database", "/data/a.mdb "}}},
      {"x=\"\"", {{"x", ""}}},
      {"x=\"\"\"\"", {{"x", "\""}}},
      {"x=\"a;ReadOnly=False\"", {{"x", "a;ReadOnly=False"}}},
      {"x=\"a\"\";ReadOnly=False\"\"\";y=1", {{"x", "a\";ReadOnly=False\""}, {"y", "1"}}},
      {"x=a/* ; */b;y=2", {{"x", "a/* ; */b"}, {"y", "2"}}},
      {"a = 1 ;\r\n b = 2 ", {{"a", "1"}, {"b", "2"}}},
      {"a=1 2", {{"a", "1 2"}}},
      {"a=\"x\x01y\"", {{"a", "x\x01y"}}},
      {"a=\x01", {{"a", ""}}},  // control characters count as blanks when trimming
      {"a=\"\x01\"", {{"a", "\x01"}}},
      {"ReadOnly;Database=x", {{"ReadOnly", ""}, {"Database", "x"}}},
      {"Database=x;ReadOnly", {{"Database", "x"}, {"ReadOnly", ""}}},
      {"a=;b=", {{"a", ""}, {"b", ""}}},
      {"p\xC3\xA4ss=w\xC3\xB6rd", {{"p\xC3\xA4ss", "w\xC3\xB6rd"}}},
  };
  Fixture F;
  for (const Case& C : Cases) {
    auto List = F.Builder->ParseConnectionString(C.Text, false);
    Pairs Got;
    for (int32_t I = 0; I < List->Count(); ++I) Got.emplace_back(List->GetKey(I), List->GetValue(I));
    EXPECT_EQ(Got, C.Expected) << C.Text;
  }
}

TEST(ConnectionString, ParseErrors) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  const Case Cases[] = {
      {"=x", "Connection parameter name missing"},
      {" =x", "Connection parameter name missing"},
      {"a=1;  = 2", "Connection parameter name missing"},
      {"Database=a;DATABASE=b", "Connection parameter can't be added twice: DATABASE"},
      {"ab=1;cd=2;x_1=3;Cd=4", "Connection parameter can't be added twice: Cd"},
      {"ab=1; AB =2", "Connection parameter can't be added twice: AB"},
      // A quote that is never closed would take every later pair into the
      // value; the text is refused instead.
      {"x=\"", "Connection parameter has an unclosed quote: x"},
      {"x=\"open;y=1", "Connection parameter has an unclosed quote: x"},
      {"Database=\"a.mdb;ReadOnly=True", "Connection parameter has an unclosed quote: Database"},
      {"x=\"a\"\";y=1", "Connection parameter has an unclosed quote: x"},
      {"x=a\"b;y=1", "Connection parameter has an unclosed quote: x"},
      {"y=1;\"x=1", "Connection parameter has an unclosed quote: \"x=1"},
      // The same for a comment: "/*" with no "*/" after it.
      {"Database=a/*b;ReadOnly=True", "Connection parameter has an unclosed comment: Database"},
      {"x=/*", "Connection parameter has an unclosed comment: x"},
      {"x=1;/*y=2", "Connection parameter has an unclosed comment: /*y=2"},
      {"a=b\x01;c=d", "Parser: The unknown symbol $01  '\\x01'"},
      {"a=b\x7F\x02" "z", "Parser: The unknown symbol $02  '\\x02'"},
      {"a\x1B=b", "Parser: The unknown symbol $1B  '\\x1b'"},
  };
  Fixture F;
  for (const Case& C : Cases)
    EXPECT_EQ(MessageOf([&] { F.Builder->ParseConnectionString(C.Text, false); }), C.Message)
        << C.Text;
  try {
    F.Builder->ParseConnectionString(std::string("a=b\0c", 5), false);
    ADD_FAILURE() << "no error for a zero byte";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Parser: The unknown symbol $00  '\\x00'");
  }
  // Only the ASCII letters compare without regard to case.
  EXPECT_EQ(F.Builder->ParseConnectionString("\xC3\xA9=1;\xC3\x89=2", false)->Count(), 2);
  auto List = F.Builder->ParseConnectionString("a=1;A=2", true);
  EXPECT_EQ(List->Count(), 2);
  EXPECT_THROW(F.Builder->ParseConnectionString("=x", true), EConnectionStringError);
}

TEST(ConnectionString, ApplyGoesByPriorityThenTextOrder) {
  Fixture F;
  F.Builder->SetConnectionString(
      "Mode=Shared;Read Only=true;TimeKind=UTC;CacheSize=10;data source=/d.mdb;Pooling=False;"
      "Extra=e");
  // The defaults first (extension, then this builder), then the text.
  std::vector<std::pair<int32_t, std::string>> Applied(F.Target.Writes.end() - 7,
                                                       F.Target.Writes.end());
  const std::vector<std::pair<int32_t, std::string>> Expected = {
      {kDatabase, "/d.mdb"}, {kReadOnly, "True"}, {kCacheSize, "10"}, {kTimeKind, "1"},
      {kMode, "2"},          {kExtra, "e"},       {kPooling, "False"}};
  EXPECT_EQ(Applied, Expected);
  EXPECT_EQ(F.Builder->GetConnectionString(),
            "Database=/d.mdb;Read Only=True;CacheSize=10;TimeKind=UTC;Extra=e;Pooling=False");
  EXPECT_EQ(F.Builder->GetParamNames(), "Database;Read Only;CacheSize;TimeKind;Extra;Pooling");
}

TEST(ConnectionString, ApplyValueRules) {
  struct Case {
    std::string Text;
    int32_t Code;
    Variant Expected;
  };
  const Case Cases[] = {
      {"TimeKind=tkUTC", kTimeKind, Variant(int32_t(1))},
      {"TimeKind=utc", kTimeKind, Variant(int32_t(1))},
      {"TimeKind=Martian", kTimeKind, Variant()},  // an unknown name is refused, never the default
      {"Read Only=0", kReadOnly, Variant(false)},
      {"ReadOnly=yes_no", kReadOnly, Variant()},  // refused (see the error cases)
      {"CacheSize=-5", kCacheSize, Variant(int32_t(-5))},
      {"Database=\"a;b\"", kDatabase, Variant("a;b")},
      // Blanks inside quotes belong to a text value; a number, a boolean or an
      // enumeration name reads the same with or without them.
      {"Database=\" a b \"", kDatabase, Variant(" a b ")},
      {"CacheSize=\" 7 \"", kCacheSize, Variant(int32_t(7))},
      {"Read Only=\"\tTrue \"", kReadOnly, Variant(true)},
      {"TimeKind=\" UTC \"", kTimeKind, Variant(int32_t(1))},
      {"Secret=hidden", kSecret, Variant()},  // never applied
      {"Harmless=", kDatabase, Variant("")},   // accepted by the extension, ignored
  };
  for (const Case& C : Cases) {
    Fixture F;
    F.Target.Props.erase(kSecret);
    try {
      F.Builder->SetConnectionString(C.Text);
    } catch (const EConnectionStringError&) {
      EXPECT_TRUE(C.Expected.IsEmpty()) << C.Text;
      continue;
    }
    if (C.Expected.IsEmpty()) {
      EXPECT_TRUE(F.Target.GetProp(C.Code).IsNull()) << C.Text;
    } else {
      EXPECT_EQ(VarToStr(F.Target.GetProp(C.Code)), VarToStr(C.Expected)) << C.Text;
      EXPECT_EQ(F.Target.GetProp(C.Code).VarType(), C.Expected.VarType()) << C.Text;
    }
  }
}

// One key named twice, by its name and an alias or by two aliases, in any
// order and whatever the values, is refused as a name given twice is: a later
// spelling never undoes an earlier one (a read-only request stays one).
TEST(ConnectionString, AKeyNamedTwiceByAnySpellingIsRefused) {
  struct Case {
    std::string Text;
    std::string Twice;
  };
  const Case Cases[] = {
      {"Read Only=True;ReadOnly=False", "ReadOnly"},
      {"ReadOnly=True;Read Only=False", "Read Only"},
      {"readonly=1;Database=x;READ ONLY=1", "READ ONLY"},
      {"Database=x;Data Source=y", "Data Source"},
  };
  for (const Case& C : Cases) {
    Fixture F;
    F.Builder->SetConnectionString("Database=old;Read Only=True");
    F.Target.Writes.clear();
    EXPECT_EQ(MessageOf([&] { F.Builder->SetConnectionString(C.Text); }),
              "Connection parameter can't be added twice: " + C.Twice)
        << C.Text;
    EXPECT_EQ(F.Builder->GetConnectionString(), "Database=old;Read Only=True") << C.Text;
    EXPECT_TRUE(F.Target.GetProp(kReadOnly).AsBoolean()) << C.Text;
  }
  // Names of different keys are no repeat.
  Fixture F;
  F.Builder->SetConnectionString("ReadOnly=True;Data Source=x;CacheSize=3");
  EXPECT_EQ(F.Builder->GetConnectionString(), "Database=x;Read Only=True;CacheSize=3");
}

TEST(ConnectionString, FailuresRestoreThePreviousState) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  const Case Cases[] = {
      {"Database=new;CacheSize=abc",
       "Invalid connection parameter or value:\r\n  CacheSize=abc\r\n\"abc\" is an invalid integer"},
      {"Database=new;ReadOnly=maybe",
       "Invalid connection parameter or value:\r\n  Read Only=maybe\r\n\"maybe\" is not a valid "
       "boolean."},
      {"Database=new;Refused=no",
       "Invalid connection parameter or value:\r\n  Refused=no\r\nValue is refused"},
      {"Database=new;TimeKind=Martian",
       "Invalid connection parameter or value:\r\n  TimeKind=Martian\r\nCould not convert into "
       "enumeration; accepted: Local, UTC"},
      {"Database=new;Nonsense=1", "Connection parameter name is unknown: Nonsense"},
      {"Database=new;Harmless=1", "Connection parameter name is unknown: Harmless"},
      {"Database=new;=1", "Connection parameter name missing"},
  };
  for (const Case& C : Cases) {
    Fixture F;
    F.Builder->SetConnectionString("Database=old;CacheSize=7");
    EXPECT_EQ(MessageOf([&] { F.Builder->SetConnectionString(C.Text); }), C.Message) << C.Text;
    EXPECT_EQ(F.Builder->GetConnectionString(), "Database=old;CacheSize=7") << C.Text;
    EXPECT_EQ(F.Target.GetProp(kDatabase).AsString(), "old");
  }
}

// A value the key refuses is quoted in the refusal: a long one cut to the
// whole characters of its first 60 bytes, its control characters escaped as
// before; a short one whole, as before.
TEST(ConnectionString, RefusedValuesAreQuotedCut) {
  const std::string Rest = "\r\nCould not convert into enumeration; accepted: Local, UTC";
  for (const auto& F : testtools::QuotedValueForms()) {
    Fixture F1;
    EXPECT_EQ(MessageOf([&] { F1.Builder->SetConnectionString("Database=new;TimeKind=" + F.Value); }),
              "Invalid connection parameter or value:\r\n  TimeKind=" + F.Shown + Rest)
        << F.Form;
  }
  Fixture F2;
  EXPECT_EQ(MessageOf([&] { F2.Builder->SetConnectionString("TimeKind=\"K\x1b" + std::string(1 << 20, 'k') + "\""); }),
            "Invalid connection parameter or value:\r\n  TimeKind=K\\x1b" + std::string(58, 'k') + "..." + Rest);
}

// A name the text gives twice, a name no key has, and the name an unclosed
// quote or comment runs through to the end are quoted in the refusal as a
// value is: a long one cut to the whole characters of its first 60 bytes,
// control characters escaped; a short one whole, as before.
TEST(ConnectionString, RefusedNamesAreQuotedCut) {
  struct Case {
    std::string Text, Message;
  };
  std::vector<Case> Cases = {
      {"a\xE2\x80\xA8\xC2\x85" "b=1;a\xE2\x80\xA8\xC2\x85" "b=2",
       "Connection parameter can't be added twice: a\\u2028\\x85b"},
      {"Database=new;a\xE2\x80\xA8" "b=1", "Connection parameter name is unknown: a\\u2028b"},
  };
  for (const auto& F : testtools::QuotedValueForms())
    Cases.insert(Cases.end(), {
        {F.Value + "=1;" + F.Value + "=2", "Connection parameter can't be added twice: " + F.Shown},
        {"Database=new;" + F.Value + "=1", "Connection parameter name is unknown: " + F.Shown},
    });
  for (const auto& F : testtools::QuotedValueForms(1))
    Cases.push_back({"Database=new;\"" + F.Value + "=1",
                     "Connection parameter has an unclosed quote: \"" + F.Shown + (F.Cut ? "" : "=1")});
  for (const auto& F : testtools::QuotedValueForms(2))
    Cases.push_back({"Database=new;/*" + F.Value + "=1",
                     "Connection parameter has an unclosed comment: /*" + F.Shown + (F.Cut ? "" : "=1")});
  for (const Case& C : Cases) {
    Fixture F;
    EXPECT_EQ(MessageOf([&] { F.Builder->SetConnectionString(C.Text); }), C.Message) << C.Text.substr(0, 100);
  }
}

TEST(ConnectionString, SettingTheComposedTextDoesNothing) {
  Fixture F;
  F.Builder->SetConnectionString("");  // composed text already empty: no reset
  EXPECT_TRUE(F.Target.Writes.empty());
  F.Builder->SetConnectionString("CacheSize=5;Database=x");
  const std::string Composed = F.Builder->GetConnectionString();
  EXPECT_EQ(Composed, "Database=x;CacheSize=5");
  F.Target.Writes.clear();
  F.Builder->SetConnectionString(Composed);
  EXPECT_TRUE(F.Target.Writes.empty());
  F.Builder->SetConnectionString("  ");  // resets every key to its default
  EXPECT_EQ(F.Builder->GetConnectionString(), "");
  EXPECT_EQ(F.Target.GetProp(kCacheSize).AsInteger(), 2000);
}

TEST(ConnectionString, ComposeQuotesAndSkipsDefaults) {
  struct Case {
    int32_t Code;
    Variant Value;
    std::string Expected;
  };
  const Case Cases[] = {
      {kDatabase, Variant("a;b"), "Database=\"a;b\""},
      {kDatabase, Variant("k=v"), "Database=\"k=v\""},
      {kDatabase, Variant("say \"hi"), "Database=\"say \"\"hi\""},
      // Quotes a value holds are part of it: they are doubled inside quotes.
      {kDatabase, Variant("\"already\""), "Database=\"\"\"already\"\"\""},
      {kDatabase, Variant("trailing "), "Database=\"trailing \""},
      {kDatabase, Variant("\tlead"), "Database=\"\tlead\""},
      {kDatabase, Variant("plain text"), "Database=plain text"},
      {kDatabase, Variant::Null(), ""},
      {kCacheSize, Variant(int32_t(2000)), ""},
      {kCacheSize, Variant(""), ""},            // an empty string for a non-string key
      {kCacheSize, Variant("2000"), ""},        // a string equal to the default's text
      {kCacheSize, Variant(int64_t(9)), "CacheSize=9"},
      {kReadOnly, Variant(true), "Read Only=True"},
      {kMode, Variant(int32_t(1)), ""},         // equivalent: its text is "Write"
      {kMode, Variant(int32_t(2)), ""},         // equivalent by ordinal
      {kTimeKind, Variant(int32_t(1)), "TimeKind=UTC"},
  };
  for (const Case& C : Cases) {
    Fixture F(false);
    F.Target.Props[C.Code] = C.Value;
    EXPECT_EQ(F.Builder->GetConnectionString(), C.Expected) << VarToStr(C.Value);
  }
  Fixture F(false);
  F.Target.Props[kDatabase] = Variant("x;y");
  F.Target.Props[kCacheSize] = Variant(int32_t(1));
  EXPECT_EQ(F.Builder->GetParamNames(), "Database;CacheSize");
  const std::string Text = F.Builder->GetConnectionString();
  Fixture G(false);
  G.Builder->SetConnectionString(Text);  // the composed text reads back
  EXPECT_EQ(G.Target.GetProp(kDatabase).AsString(), "x;y");
}

// Whatever a value holds, the composed text reads back to that value and sets
// no other key.
TEST(ConnectionString, ComposedValuesReadBackUnchanged) {
  const std::string Values[] = {
      "plain",        "a;ReadOnly=False",  "\"x\";ReadOnly=False;y=\"z\"", "\"quoted\"",
      " both ends ",  "ends ",             "\"",                           "\"\"",
      "a\"\"b",       "=",                 "/*;ReadOnly=True",              "\t\r\n",
      "a\x01" "b",     "a\tb",
  };
  for (const std::string& V : Values) {
    Fixture F(false);
    F.Target.Props[kDatabase] = Variant(V);
    const std::string Text = F.Builder->GetConnectionString();
    Fixture G(false);
    G.Builder->SetConnectionString(Text);
    EXPECT_EQ(G.Target.GetProp(kDatabase).AsString(), V) << Text;
    EXPECT_FALSE(G.Target.GetProp(kReadOnly).AsBoolean()) << Text;
    EXPECT_EQ(G.Builder->GetConnectionString(), Text);
  }
}

// A value holding "/*" is quoted, or the keys composed after it would read
// as a comment inside it.
TEST(ConnectionString, AValueOpeningACommentKeepsTheKeysAfterIt) {
  for (const std::string V : {"/d/*b.mdb", "/*", "a/*/b", "a*/b"}) {
    Fixture F(false);
    F.Target.Props[kDatabase] = Variant(V);
    F.Target.Props[kReadOnly] = Variant(true);
    const std::string Text = F.Builder->GetConnectionString();
    Fixture G(false);
    G.Builder->SetConnectionString(Text);
    EXPECT_EQ(G.Target.GetProp(kDatabase).AsString(), V) << Text;
    EXPECT_TRUE(G.Target.GetProp(kReadOnly).AsBoolean()) << Text;
  }
}

TEST(ConnectionString, ComposeFailuresNameTheKey) {
  struct Case {
    int32_t Code;
    Variant Value;
    std::string Message;
  };
  const std::string Prefix = "Internal error\r\nConnection parameter: ";
  const Case Cases[] = {
      {kCacheSize, Variant(1.5), Prefix + "CacheSize\r\nCould not convert into ordinal value"},
      {kReadOnly, Variant(int32_t(1)), Prefix + "Read Only\r\nCould not convert into boolean value"},
      {kTimeKind, Variant(2.0), Prefix + "TimeKind\r\nCould not convert into enumeration"},
      {kTimeKind, Variant(int32_t(7)), Prefix + "TimeKind\r\nCould not convert into enumeration"},
      {kDatabase, Variant(), Prefix + "Database\r\nValue can't be Empty"},
  };
  for (const Case& C : Cases) {
    Fixture F(false);
    F.Target.Props[C.Code] = C.Value;
    EXPECT_EQ(MessageOf([&] { F.Builder->GetConnectionString(); }), C.Message);
  }
}

TEST(ConnectionString, ParamConversions) {
  TConnectionStringParam Odd(ppNormal, "Odd", {}, 1, 999, Variant(), Variant::Null());
  EXPECT_EQ(MessageOf([&] { Odd.TextToValue("1"); }), "Unknown parameter type");
  EXPECT_EQ(MessageOf([&] { Odd.ValueToText(Variant(int32_t(1))); }), "Unknown parameter type");
  TConnectionStringParam Int(ppNormal, "I", {}, 1, varInteger, Variant(), Variant::Null());
  EXPECT_EQ(MessageOf([&] { Int.ValueToText(Variant::Null()); }), "Value can't be Null");
  EXPECT_EQ(Int.ValueToText(Variant("text")), "text");  // strings pass unchanged
  EXPECT_EQ(Int.ValueToText(Variant(uint8_t(200))), "200");
  EXPECT_EQ(Int.TextToValue("42").AsInteger(), 42);
  EXPECT_EQ(MessageOf([&] { Int.TextToValue("99999999999"); }),
            "\"99999999999\" is an invalid integer");
  TConnectionStringParam Str(ppNormal, "S", {}, 1, varString, Variant(), Variant::Null());
  EXPECT_EQ(Str.ValueToText(Variant(int32_t(-3))), "-3");
  EXPECT_EQ(TConnectionStringParam::EnumFromText(&kModes, "MDSHARED"), 2);
  EXPECT_EQ(TConnectionStringParam::EnumFromText(nullptr, "x"), -1);
  TConnectionStringParam Prefixless(ppNormal, "E", {}, 1, varEnum, Variant(int32_t(0)),
                                    Variant::Null(), &kTimeKinds, "xx");
  EXPECT_EQ(Prefixless.ValueToText(Variant(int32_t(1))), "tkUTC");  // no prefix to cut
}

TEST(ConnectionString, DeclarationAndChain) {
  Fixture F;
  TTestBuilder& B = *F.Builder;
  const int32_t Count = B.GetParamCount();
  const int32_t At = B.IndexOfProp(kCacheSize);
  B.AddParam(ppHigh, "Cache", {"CS"}, kCacheSize, varInteger, Variant(int32_t(1)));
  EXPECT_EQ(B.GetParamCount(), Count);
  EXPECT_EQ(B.IndexOfProp(kCacheSize), At);  // the new key took the old one's place
  EXPECT_EQ(B.IndexOfName("cs"), At);
  EXPECT_EQ(B.IndexOfName("CacheSize"), -1);
  EXPECT_EQ(B.IndexOfNameAndPriority(ppHigh, "Cache"), At);
  EXPECT_EQ(B.IndexOfNameAndPriority(ppLow, "Cache"), -1);
  EXPECT_EQ(B.FindParamByProp(kPooling)->Name, "Pooling");
  EXPECT_EQ(B.FindParamByName("EXTRA")->PropCode, kExtra);
  EXPECT_EQ(B.FindParamByName("nothing"), nullptr);
  EXPECT_EQ(B.GetAllParams().size(), size_t(Count + 3));
  B.RemoveParam(kCacheSize);
  EXPECT_EQ(B.IndexOfProp(kCacheSize), -1);
  EXPECT_EQ(B.GetParamCount(), Count - 1);
  auto ExtClass = ClassRefOf<TExtBuilder, TConnectionStringBuilder,
                             TGetConnectionStringParamMethod, TSetConnectionStringParamMethod>();
  TConnectionStringBuilder* Ext = B.ExtBuilder();
  B.SetExtBuilderClassIfChanged(ExtClass);
  EXPECT_EQ(B.ExtBuilder(), Ext);
  B.SetExtBuilderClass(TConnectionStringBuilderClass());
  EXPECT_EQ(B.ExtBuilder(), nullptr);
  EXPECT_THROW(New<TTestBuilder>(TGetConnectionStringParamMethod(),
                                 TSetConnectionStringParamMethod(&F.Target, &TTarget::SetProp)),
               EAssertionFailed);
}

TEST(ConnectionString, HooksReachTheWholeChain) {
  Fixture F;
  auto Rot = [](int32_t, const std::string& S) {
    std::string R = S;
    for (char& C : R)
      if (C >= 'a' && C <= 'z') C = char('a' + (C - 'a' + 13) % 26);
    return R;
  };
  F.Builder->SetOnEncrypt(TDecryptEncryptMethod(Rot, &F));
  F.Builder->SetOnDecrypt(TDecryptEncryptMethod(Rot, &F));
  F.Builder->SetConnectionString("Database=nop;Extra=uryyb");
  EXPECT_EQ(F.Target.GetProp(kDatabase).AsString(), "abc");
  EXPECT_EQ(F.Target.GetProp(kExtra).AsString(), "hello");
  EXPECT_EQ(F.Builder->GetConnectionString(), "Database=nop;Extra=uryyb");

  // A default replaced by the owner.
  TTarget T;
  auto B = New<TTestBuilder>(
      TGetConnectionStringParamMethod(&T, &TTarget::GetProp),
      TSetConnectionStringParamMethod(&T, &TTarget::SetProp),
      TCheckConnectionStringParamDefValueMethod(
          [](int32_t Code, Variant& V) {
            if (Code == kCacheSize) V = Variant(int32_t(64));
          },
          &T));
  B->InitDefaultValues();
  EXPECT_EQ(T.GetProp(kCacheSize).AsInteger(), 64);
  EXPECT_EQ(B->GetConnectionString(), "");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// Arbitrary bytes either parse or fail with one of the system's errors.
TEST(ConnectionString, HostileTextNeverEscapesTheErrorClasses) {
  Fixture F;
  uint32_t Seed = 12345;
  auto Next = [&] {
    Seed = Seed * 1103515245u + 12345u;
    return (Seed >> 16) & 0x7FFF;
  };
  const std::string Alphabet = "ab =;\"/*\t\r\n\x01\x80\xFF";
  for (int Round = 0; Round < 2000; ++Round) {
    std::string Text;
    const int Len = int(Next() % 40);
    for (int I = 0; I < Len; ++I) Text += Alphabet[Next() % Alphabet.size()];
    try {
      auto List = F.Builder->ParseConnectionString(Text, Round % 2 == 0);
      for (int32_t I = 0; I < List->Count(); ++I) EXPECT_FALSE(List->GetKey(I).empty());
      F.Builder->SetConnectionString(Text);
    } catch (const Exception&) {
    }
  }
  // A long text of separators and a long quoted value are handled in one pass.
  EXPECT_EQ(F.Builder->ParseConnectionString(std::string(100000, ';'), false)->Count(), 0);
  auto Long =
      F.Builder->ParseConnectionString("Database=\"" + std::string(100000, 'x') + "\"", false);
  ASSERT_EQ(Long->Count(), 1);
  EXPECT_EQ(Long->GetValue(0).size(), 100000u);
  EXPECT_THROW(F.Builder->ParseConnectionString("Database=\"" + std::string(100000, 'x'), false),
               EConnectionStringError);
}

}  // namespace
}  // namespace ax
