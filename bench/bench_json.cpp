// JSON text parsing in MB/s, beside Python's json module (its C accelerator)
// parsing the same document in the same run: a generated 8 MB document of
// records (strings with escapes and non-ASCII text, integers, doubles,
// booleans, nulls, nested arrays and objects). Also writing the tree back as
// text beside json.dumps. Each figure is the median of five rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "security/web/CRJSONSerializer.h"
#include "security/web/ScWebLayer.h"

using namespace ax;

namespace {

std::string MakeDocument() {
  std::string S = "[";
  for (int I = 0; S.size() < 8u << 20; ++I) {
    if (I) S += ",";
    S += "{\"id\":" + std::to_string(I * 7919) + ",\"name\":\"Name " + std::to_string(I % 977) +
         " \\\"quoted\\\" \\u00e9t\\u00e9\",\"city\":\"Z\xC3\xBCrich\",\"score\":" + std::to_string(I % 1000) +
         "." + std::to_string(I % 97) + "e-2,\"active\":" + (I % 3 ? "true" : "false") +
         ",\"note\":null,\"tags\":[\"a\",\"bb\",\"ccc\"],\"pos\":{\"x\":" + std::to_string(-I) +
         ",\"y\":" + std::to_string(I * 0.25) + "}}";
  }
  return S + "]";
}

template <class F>
double MedianSeconds(F&& Fn) {
  std::vector<double> T;
  for (int R = 0; R < 5; ++R) {
    const auto A = std::chrono::steady_clock::now();
    Fn();
    T.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - A).count());
  }
  std::sort(T.begin(), T.end());
  return T[2];
}

}  // namespace

int main() {
  StartScWeb();
  const std::string Doc = MakeDocument();
  const double MB = double(Doc.size()) / 1e6;
  const std::string File = "/tmp/bench_json_doc.json";
  std::ofstream(File, std::ios::binary) << Doc;

  TCRJSONValuePtr Tree;
  const double Parse = MedianSeconds([&] { Tree = TJSONDeserializer().FromText(Doc); });
  std::string Out;
  const double Write = MedianSeconds([&] { Out = TJSONSerializer().ToText(Tree.get()); });

  const std::string Py =
      "python3 -c \"import json,time,statistics as s;d=open('" + File +
      "','rb').read().decode();assert json.decoder.c_scanstring is not None\n"
      "def m(f):\n t=[]\n for _ in range(5):\n  a=time.perf_counter();f();t.append(time.perf_counter()-a)\n return s.median(t)\n"
      "v=json.loads(d);print(m(lambda:json.loads(d)),m(lambda:json.dumps(v,separators=(',',':'))))\"";
  FILE* P = popen(Py.c_str(), "r");
  double PyParse = 0, PyWrite = 0;
  if (!P || std::fscanf(P, "%lf %lf", &PyParse, &PyWrite) != 2) {
    std::fprintf(stderr, "python3 json did not run\n");
    return 1;
  }
  pclose(P);
  std::remove(File.c_str());
  std::printf("document %.1f MB\n", MB);
  std::printf("%-12s %10s %14s %8s\n", "", "ours MB/s", "python MB/s", "ratio");
  std::printf("%-12s %10.1f %14.1f %8.2f\n", "parse", MB / Parse, MB / PyParse, PyParse / Parse);
  std::printf("%-12s %10.1f %14.1f %8.2f\n", "write", MB / Write, MB / PyWrite, PyWrite / Write);
  StopScWeb();
  return 0;
}
