// Applying long connection strings of distinct names: the time per name as
// the count doubles (a flat figure: the cost grows with the text; a figure
// that doubles with the count: it grows with its square), beside the time per
// name of parsing alone, which every applying includes. Every text fails at
// its end with "Connection parameter name is unknown", as such a text does
// in a real connect.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "provider/CRConnectionString.h"
#include "provider/ProviderLayer.h"

using namespace ax;

namespace {

// The property store the builder writes to.
class TTarget : public TObject {
 public:
  std::map<int32_t, Variant> Props;
  Variant GetProp(int32_t Code) {
    auto It = Props.find(Code);
    return It == Props.end() ? Variant::Null() : It->second;
  }
  void SetProp(int32_t Code, const Variant& Value) { Props[Code] = Value; }
};

class TBuilder : public TCRConnectionStringBuilder {
  AX_CLASS(TBuilder, TCRConnectionStringBuilder)
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;

 protected:
  void DeclareParams() override {
    AddParam(ppHighest, "Database", {}, 24, varString, Variant(""));
    AddParam(ppNormal, "ReadOnly", {"Read Only"}, 30, varBoolean, Variant(false));
    AddParam(ppNormal, "CacheSize", {"Cache Size"}, 2008, varInteger, Variant(int32_t(50)));
  }
};

// The best of three runs, in seconds.
double Best(const std::function<void()>& Fn) {
  double Best = 1e9;
  for (int Run = 0; Run < 3; ++Run) {
    const auto T0 = std::chrono::steady_clock::now();
    Fn();
    const std::chrono::duration<double> D = std::chrono::steady_clock::now() - T0;
    if (D.count() < Best) Best = D.count();
  }
  return Best;
}

}  // namespace

int main() {
  StartProvider();
  TTarget Target;
  auto Builder = New<TBuilder>(TGetConnectionStringParamMethod(&Target, &TTarget::GetProp),
                               TSetConnectionStringParamMethod(&Target, &TTarget::SetProp));
  std::printf("%10s %10s %16s %16s\n", "names", "bytes", "apply us/name", "parse us/name");
  for (int32_t Count = 12500; Count <= 800000; Count *= 2) {
    std::string Text = "Database=/tmp/x.mdb;ReadOnly=True";
    for (int32_t I = 0; I < Count; ++I) Text += ";n" + std::to_string(I) + "=";
    const double Apply = Best([&] {
      try {
        Builder->SetConnectionString(Text);
      } catch (const Exception&) {
      }
    });
    const double Parse = Best([&] { Builder->ParseConnectionString(Text, false); });
    std::printf("%10d %10zu %16.3f %16.3f\n", Count, Text.size(), Apply * 1e6 / Count,
                Parse * 1e6 / Count);
  }
  Builder.reset();
  StopProvider();
  return 0;
}
