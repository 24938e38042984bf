// Files for the engine tests: paths of sample files, a database opened
// read-only in a list of its own, writable copies in a scratch folder, and
// the bytes of a file read whole or patched in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "jet/JetDatabase.h"

namespace jettest {

// A sample file by its path below the samples folder ("V2000/testV2000.mdb").
inline std::filesystem::path Sample(const std::string& Rel) { return testdata::SamplesDir() / Rel; }

// Every sample file but those of the bench folder (large files that only
// the benchmarks and the export test read).
inline std::vector<std::filesystem::path> SampleFilesButBench() {
  std::vector<std::filesystem::path> R;
  for (auto& P : testdata::AllSampleFiles())
    if (P.parent_path().filename() != "bench") R.push_back(std::move(P));
  return R;
}

// A database opened read-only; linked tables find their files through the
// list it belongs to.
struct TOpenDb {
  ax::TJetDatabases List;
  ax::TJetDatabase* Db = nullptr;
  explicit TOpenDb(const std::filesystem::path& Path) {
    Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
    Db->Open(Path.string(), /*AReadOnly=*/true);
  }
};

// Copies Src into Dir, as Name or under its own name, readable and writable by
// the owner (the samples may be read-only); returns the copy's path.
inline std::string CopyInto(const testtools::TTempDir& Dir, const std::filesystem::path& Src,
                            const std::string& Name = "") {
  namespace fs = std::filesystem;
  const fs::path Dst = Dir / (Name.empty() ? Src.filename().string() : Name);
  fs::copy_file(Src, Dst, fs::copy_options::overwrite_existing);
  fs::permissions(Dst, fs::perms::owner_read | fs::perms::owner_write);
  return Dst.string();
}

// The whole content of a file (empty when it cannot be read).
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Writes Bytes over a file's content at Offset.
inline void PatchFile(const std::filesystem::path& Path, int64_t Offset,
                      const std::vector<uint8_t>& Bytes) {
  std::fstream F(Path, std::ios::binary | std::ios::in | std::ios::out);
  F.seekp(Offset);
  F.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// Runs Read and names its outcome: "" when it completed, "EJetError: ..." when
// the engine refused, and a description of any other failure (which a damaged
// file must never cause).
template <class F>
std::string EngineOutcome(F&& Read) {
  try {
    Read();
    return "";
  } catch (const ax::EJetError& E) {
    return "EJetError: " + E.Message();
  } catch (const ax::Exception& E) {
    return "not an engine error: " + E.ClassName() + ": " + E.Message();
  } catch (const std::exception& E) {
    return std::string("not an engine error: ") + E.what();
  }
}

}  // namespace jettest
