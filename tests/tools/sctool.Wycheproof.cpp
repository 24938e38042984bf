// sctool wycheproof: runs the test groups of a Wycheproof file whose schema
// the library supports and reports "FILE: passed N/M" with each failing tcId.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CRHash.h"
#include "security/asn1/ScHMAC.h"
#include "sctool.Json.h"
#include "sctool.h"

namespace sctool {

namespace {

using ax::TBytes;

TBytes Hex(const std::string& S) {
  TBytes B;
  for (size_t I = 0; I + 1 < S.size(); I += 2)
    B.push_back(uint8_t(std::stoi(S.substr(I, 2), nullptr, 16)));
  return B;
}

struct TTally {
  int Passed = 0;
  int Total = 0;
  std::vector<long long> Failed;
  // Judges one case: valid must pass, invalid must fail, acceptable may do either.
  void Judge(const TJsonValue& Test, bool Accepted) {
    ++Total;
    const std::string Result = Test["result"].Str();
    const bool Ok = Result == "acceptable" || (Result == "valid") == Accepted;
    if (Ok)
      ++Passed;
    else
      Failed.push_back(Test["tcId"].Int());
  }
};

bool HashClassOfMac(const std::string& Algorithm, ax::THashAlgorithmClass& Class) {
  if (Algorithm == "HMACSHA1") Class = ax::HashClassOf<ax::THash_SHA1>();
  else if (Algorithm == "HMACSHA224") Class = ax::HashClassOf<ax::THash_SHA2_224>();
  else if (Algorithm == "HMACSHA256") Class = ax::HashClassOf<ax::THash_SHA2_256>();
  else if (Algorithm == "HMACSHA384") Class = ax::HashClassOf<ax::THash_SHA2_384>();
  else if (Algorithm == "HMACSHA512") Class = ax::HashClassOf<ax::THash_SHA2_512>();
  else return false;
  return true;
}

void RunMac(const TJsonValue& Doc, TTally& T) {
  ax::THashAlgorithmClass Class;
  HashClassOfMac(Doc["algorithm"].Str(), Class);
  for (const TJsonValue& G : Doc["testGroups"].Items) {
    const size_t TagBytes = size_t(G["tagSize"].Int() / 8);
    for (const TJsonValue& Test : G["tests"].Items) {
      bool Accepted = false;
      try {
        ax::THMAC Mac(Class, Hex(Test["key"].Str()));
        TBytes Tag = Mac.ComputeHash(Hex(Test["msg"].Str()));
        if (TagBytes <= Tag.size()) Tag.resize(TagBytes);
        Accepted = Tag == Hex(Test["tag"].Str());
      } catch (const std::exception&) {
        Accepted = false;
      }
      T.Judge(Test, Accepted);
    }
  }
}

}  // namespace

int RunWycheproof(const std::vector<std::string>& Files) {
  int Status = 0;
  for (const std::string& File : Files) {
    std::ifstream In(File, std::ios::binary);
    if (!In) {
      std::printf("%s: cannot be read\n", File.c_str());
      Status = 2;
      continue;
    }
    std::stringstream Buf;
    Buf << In.rdbuf();
    TJsonValue Doc;
    try {
      Doc = ParseJson(Buf.str());
    } catch (const std::exception& E) {
      std::printf("%s: %s\n", File.c_str(), E.what());
      Status = 2;
      continue;
    }
    const std::string Schema = Doc["schema"].Str();
    TTally T;
    ax::THashAlgorithmClass Class;
    if (Schema == "mac_test_schema_v1.json" && HashClassOfMac(Doc["algorithm"].Str(), Class)) {
      RunMac(Doc, T);
    } else {
      std::printf("%s: skipped (schema %s, algorithm %s)\n", File.c_str(), Schema.c_str(),
                  Doc["algorithm"].Str().c_str());
      continue;
    }
    std::printf("%s: passed %d/%d\n", File.c_str(), T.Passed, T.Total);
    for (long long Id : T.Failed) std::printf("  failed tcId %lld\n", Id);
    if (T.Passed != T.Total && Status == 0) Status = 1;
  }
  return Status;
}

}  // namespace sctool
