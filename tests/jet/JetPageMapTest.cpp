// The page map of the page caches against a node-based map: the same adds,
// finds and erases, with page numbers drawn from a small pool so that
// probes collide, run past the end of the slots and meet holes; a map that
// owns its objects and one of raw pointers (whose moves leave the source
// as it was).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "jet/JetPageMap.h"

namespace {

using namespace ax;

struct TProbePage {
  explicit TProbePage(int32_t N) : Number(N) {}
  int32_t Number;
};

template <class Holder>
void AgreeWithAMap(bool Owning) {
  // Pools: a handful of numbers (the table stays small), a few hundred and
  // thousands (growth); consecutive numbers hash evenly, random ones (0 and
  // negatives among them) pile up in runs of slots, some across the end.
  for (const int32_t Size : {7, 300, 5000}) {
    for (const bool Consecutive : {true, false}) {
      SCOPED_TRACE(testing::Message() << Size << (Consecutive ? " consecutive" : " random"));
      std::mt19937 Rng(Size);
      std::vector<int32_t> Pool;
      for (int32_t K = 0; K < Size; ++K) Pool.push_back(Consecutive ? K - 3 : static_cast<int32_t>(Rng()));
      Pool.push_back(0);
      std::uniform_int_distribution<size_t> Pick(0, Pool.size() - 1);
      TJetPageMap<TProbePage, Holder> Map;
      // The pages the map holds; they own them where the map does not.
      std::unordered_map<int32_t, std::unique_ptr<TProbePage>> Expected;
      for (int Step = 0; Step < 40000; ++Step) {
        const int32_t N = Pool[Pick(Rng)];
        // Adds outweigh erases in the first half, erases in the second: the
        // table grows, then gives back its slots.
        const bool Add = (Rng() % 100) < (Step < 20000 ? 65u : 30u);
        if (Add && !Expected.count(N)) {
          auto Page = std::make_unique<TProbePage>(N);
          TProbePage* P;
          if constexpr (std::is_pointer_v<Holder>) {
            P = Map.Add(N, Page.get());
            Expected[N] = std::move(Page);
          } else {
            P = Map.Add(N, std::move(Page));
            Expected[N] = nullptr;
          }
          ASSERT_EQ(P->Number, N);
        } else if (!Add) {
          ASSERT_EQ(Map.Erase(N), Expected.erase(N) == 1) << "erase " << N << " at step " << Step;
        }
        ASSERT_EQ(Map.size(), Expected.size());
        // Every number of the pool is found exactly when the map holds it,
        // as its own page.
        if (Step % 97 == 0 || Size < 10)
          for (const int32_t K : Pool) {
            const TProbePage* P = Map.Find(K);
            ASSERT_EQ(P != nullptr, Expected.count(K) == 1) << "find " << K << " at step " << Step;
            if (P) {
              ASSERT_EQ(P->Number, K);
              if (!Owning) ASSERT_EQ(P, Expected[K].get());
            }
          }
      }
      Map.Clear();
      for (const int32_t K : Pool) ASSERT_EQ(Map.Find(K), nullptr);
    }
  }
}

TEST(JetPageMap, OwningAgreesWithAMapThroughAddsAndErases) {
  AgreeWithAMap<std::unique_ptr<TProbePage>>(true);
}

TEST(JetPageMap, OfRawPointersAgreesWithAMapThroughAddsAndErases) { AgreeWithAMap<TProbePage*>(false); }

}  // namespace
