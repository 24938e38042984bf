/*
 * Maps OID text to names by a binary search over an index sorted in InitOidNames, and maps names
 * to OIDs by a linear scan of the table; both compare ASCII letters without regard to case. Before
 * InitOidNames or after DoneOidNames, OidToName yields an empty name.
 */
#include "security/asn1/ScOidNames.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace ax {

const TOID_DESC ScOidNames[] = {
#include "security/asn1/ScOidNames.inc"
};
const int ScOidNameCount = int(sizeof(ScOidNames) / sizeof(ScOidNames[0]));

namespace {

// Folds a to z onto A to Z before comparing; the end of B counts as a 0 byte, so a string that is
// a prefix of the other sorts first.
int CompareAscii(const char* A, const std::string& B) {
  size_t I = 0;
  for (;; ++I) {
    int X = static_cast<unsigned char>(A[I]);
    int Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
    if (X >= 'a' && X <= 'z') X -= 32;
    if (Y >= 'a' && Y <= 'z') Y -= 32;
    if (X != Y || X == 0) return X - Y;
    if (I >= B.size()) return X;
  }
}

// Row indexes sorted by OID, for the binary search of the frequent direction.
std::unique_ptr<std::vector<int>> gByOid;

}  // namespace

void InitOidNames() {
  auto Index = std::make_unique<std::vector<int>>(size_t(ScOidNameCount));
  for (int I = 0; I < ScOidNameCount; ++I) (*Index)[size_t(I)] = I;
  // Stable, so rows with the same OID keep their table order and lower_bound finds the first of
  // them.
  std::stable_sort(Index->begin(), Index->end(), [](int A, int B) {
    return CompareAscii(ScOidNames[A].OId, ScOidNames[B].OId) < 0;
  });
  gByOid = std::move(Index);
}

void DoneOidNames() { gByOid.reset(); }

void OidToName(std::string& Name, const std::string& OId) {
  Name.clear();
  if (OId.empty() || !gByOid) return;
  auto It = std::lower_bound(gByOid->begin(), gByOid->end(), OId, [](int Row, const std::string& Key) {
    return CompareAscii(ScOidNames[Row].OId, Key) < 0;
  });
  if (It != gByOid->end() && CompareAscii(ScOidNames[*It].OId, OId) == 0) Name = ScOidNames[*It].Name;
}

void NameToOid(std::string& OId, const std::string& Name) {
  OId.clear();
  for (int I = 0; I < ScOidNameCount; ++I)
    if (CompareAscii(ScOidNames[I].Name, Name) == 0) {
      OId = ScOidNames[I].OId;
      return;
    }
}

}  // namespace ax
