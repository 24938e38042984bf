// libFuzzer target: an input is an Access file. It is opened, its tables
// listed and every row of every table exported; the engine may refuse the
// file with EJetError, and any other error aborts (a finding).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "JetExport.h"
#include "jet/JetLayer.h"

namespace {

std::string TempPath() {
  char Name[] = "/tmp/fuzz-jet-XXXXXX";
  int Fd = ::mkstemp(Name);
  if (Fd < 0) std::abort();
  ::close(Fd);
  return Name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ax::StartJet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const std::string Path = TempPath();
  FILE* F = std::fopen(Path.c_str(), "wb");
  if (!F) std::abort();
  std::fwrite(Data, 1, Size, F);
  std::fclose(F);
  try {
    ax::TJetDatabases List;
    ax::TJetDatabase* Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
    Db->Open(Path, true);
    for (const std::string& Name : Db->GetTableNames(true)) {
      try {
        jetexport::ExportTable(*Db->GetTable(Name), [](const std::string&) {});
      } catch (const ax::EJetError&) {
      }
    }
    for (auto& Q : Db->Queries) {
      try {
        Q->GetSQL();
      } catch (const ax::EJetError&) {
      }
    }
  } catch (const ax::EJetError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "not an engine error: %s\n", E.what());
    std::abort();
  }
  return 0;
}
