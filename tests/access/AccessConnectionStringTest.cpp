// The Access connection-string keys: names and aliases, defaults, value
// names of the enumerations, and the values reaching the Jet connection.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access/AccessConnectionString.h"
#include "access/JetVirtualConnection.h"
#include "common/TestTools.h"
#include "rtl/SysUtils.h"

using namespace ax;

namespace {

// A property store that records what the builder sets.
class TTarget : public TObject {
 public:
  // Keyed by property code; the builder's set callback writes here, so the tests read what the
  // builder produced straight from this map.
  std::map<int32_t, Variant> Props;
  // A code the builder never set comes back as Null rather than a default value.
  Variant GetProp(int32_t Code) {
    auto It = Props.find(Code);
    return It == Props.end() ? Variant::Null() : It->second;
  }
  // A later write to the same code replaces the earlier one, so the last value set wins.
  void SetProp(int32_t Code, const Variant& Value) { Props[Code] = Value; }
};

// The builder's get and set callbacks are bound to T's own methods. InitDefaultValues runs before
// the builder is returned, so every test starts with the defaults already written into T.Props.
std::unique_ptr<TAccessConnectionStringBuilder> BuilderOn(TTarget& T) {
  auto B = New<TAccessConnectionStringBuilder>(TGetConnectionStringParamMethod(&T, &TTarget::GetProp),
                                               TSetConnectionStringParamMethod(&T, &TTarget::SetProp));
  B->InitDefaultValues();
  return B;
}

}  // namespace

// The table below lists each key with its single alias (or none), its property code and the
// default text it writes.
TEST(AccessConnectionString, KeysAliasesAndDefaults) {
  TTarget T;
  auto B = BuilderOn(T);
  const struct {
    const char* Name;
    const char* Alias;
    int32_t Code;
    const char* Default;
  } Keys[] = {{"Database", nullptr, pcDatabase, ""},
              {"ExclusiveLock", "Exclusive Lock", pcAccessExclusiveLock, "False"},
              {"Charset", "Character Set", pcAccessCharset, "0"},
              {"ReadOnly", "Read Only", pcReadOnly, "False"},
              {"CacheSize", "Cache Size", pcAccessCacheSize, "50"},
              {"CacheLifetime", "Cache Lifetime", pcAccessCacheLifetime, "500"},
              {"PartialIndex", "Partial Index", pcAccessPartialIndex, "0"},
              {"LockTimeout", "Lock Timeout", pcAccessLockTimeout, "5000"},
              {"SoleProcess", "Sole Process", pcAccessSoleProcess, "False"}};
  // The count is asserted before the loop so that Keys[I] never reads past the table.
  ASSERT_EQ(B->GetParamCount(), int32_t(sizeof(Keys) / sizeof(Keys[0])));
  for (int32_t I = 0; I < B->GetParamCount(); ++I) {
    const auto& K = Keys[I];
    SCOPED_TRACE(K.Name);
    TConnectionStringParam* P = B->GetParam(I);
    EXPECT_EQ(P->Name, K.Name);  // declared in this order
    EXPECT_EQ(P->PropCode, K.Code);
    EXPECT_EQ(P->Aliases.size(), K.Alias ? 1u : 0u);
    if (K.Alias) {
      EXPECT_EQ(P->Aliases[0], K.Alias);
      // Looking up an alias must give back the same parameter object as the key's own name.
      EXPECT_EQ(B->FindParamByName(K.Alias), P);
    }
    EXPECT_EQ(VarToStr(T.GetProp(K.Code)), K.Default);
  }
}

TEST(AccessConnectionString, ValuesReachTheProperties) {
  TTarget T;
  auto B = BuilderOn(T);
  // Keys are given by their aliases with blanks. A key not named keeps its default, e.g.
  // CacheLifetime still reads 500 below.
  B->SetConnectionString(
      "Database=/tmp/x.mdb;Read Only=True;Cache Size=100;Partial Index=apSmallest;"
      "Character Set=acUNICODE");
  EXPECT_EQ(VarToStr(T.GetProp(pcDatabase)), "/tmp/x.mdb");
  EXPECT_TRUE(T.GetProp(pcReadOnly).AsBoolean());
  EXPECT_EQ(T.GetProp(pcAccessCacheSize).AsInteger(), 100);
  EXPECT_EQ(T.GetProp(pcAccessCacheLifetime).AsInteger(), 500);
  EXPECT_EQ(T.GetProp(pcAccessPartialIndex).AsInteger(), int32_t(apSmallest));
  EXPECT_EQ(T.GetProp(pcAccessCharset).AsInteger(), int32_t(acUNICODE));
  // acUNICODE maps to code page 1200.
  EXPECT_EQ(AccessCharSetCodePage(TAccessCharSet(T.GetProp(pcAccessCharset).AsInteger())), 1200);
}

TEST(AccessConnectionString, EnumerationValueNames) {
  // Every character set's name maps to its ordinal and code page.
  const struct {
    const char* Name;
    TAccessCharSet Value;
    int32_t CodePage;
  } Cases[] = {{"acDefault", acDefault, 0},       {"acASCII", acASCII, 20127},
               {"acCP1252", acCP1252, 1252},      {"kcISO8859_13", kcISO8859_13, 28603},
               {"acGB18030", acGB18030, 54936},   {"aclatin1", acLATIN1, 28591}};
  // The lowercase "aclatin1" case expects a value name to be accepted in a spelling other than the
  // declared one.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTarget T;
    auto B = BuilderOn(T);
    B->SetConnectionString(std::string("Charset=") + C.Name);
    EXPECT_EQ(T.GetProp(pcAccessCharset).AsInteger(), int32_t(C.Value));
    EXPECT_EQ(AccessCharSetCodePage(C.Value), C.CodePage);
  }
  // The name list holds one entry per ordinal from 0 through acGB18030, so acGB18030 is the
  // highest value.
  EXPECT_EQ(AccessCharSetTypeInfo().Names.size(), size_t(acGB18030) + 1);
  // A name that is no value name (the one "kc" value has no "ac" spelling)
  // is refused, and the value set before stays.
  const struct {
    const char* Text;
    int32_t Code;
    int32_t Want;
  } Unknown[] = {{"Charset=acISO8859_13", pcAccessCharset, int32_t(acCP1252)},
                 {"Charset=acNone", pcAccessCharset, int32_t(acCP1252)},
                 {"PartialIndex=Smallest", pcAccessPartialIndex, int32_t(apNotUsed)},
                 {"PartialIndex=bogus", pcAccessPartialIndex, int32_t(apNotUsed)}};
  for (const auto& U : Unknown) {
    TTarget T;
    auto B = BuilderOn(T);
    // Known values are set first, so each refused string can be checked to leave them unchanged.
    // For example, "Charset=acNone" throws and the charset stays acCP1252.
    B->SetConnectionString("Charset=acCP1252;PartialIndex=apNotUsed");
    try {
      // Only EConnectionStringError is caught here; any other exception type escapes the loop and
      // fails the test.
      B->SetConnectionString(U.Text);
      ADD_FAILURE() << U.Text << " was accepted";
    } catch (const EConnectionStringError& E) {
      EXPECT_NE(E.Message().find("Could not convert into enumeration"), std::string::npos)
          << E.Message();
    }
    // The check runs whether or not an exception was thrown.
    EXPECT_EQ(T.GetProp(U.Code).AsInteger(), U.Want) << U.Text;
  }
  // Composed strings write full value names.
  TTarget T;
  auto B = BuilderOn(T);
  // On the way back, GetConnectionString writes each value by its full name, including the
  // kc-prefixed one.
  B->SetConnectionString("PartialIndex=apNotUsed;Charset=kcISO8859_13");
  const std::string S = B->GetConnectionString();
  EXPECT_NE(S.find("PartialIndex=apNotUsed"), std::string::npos) << S;
  EXPECT_NE(S.find("Charset=kcISO8859_13"), std::string::npos) << S;
}
