// The file storage: one file per item in one folder, the kind told by the
// file extension.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace fs = std::filesystem;

namespace ax {

namespace {

[[noreturn]] void RaiseOSError(const std::error_code& E, const std::string& What) {
  throw EOSError(Format("System Error. Code: %d. %s: %s", {E.value(), E.message(), What}));
}

std::string KindNameOf(const TClass* C) {
  std::string N = C->Name;
  return N.size() > 3 ? N.substr(3) : N;
}

// Item names become file names: a name that could reach outside the folder
// or hide in it ("/", "\", "..", NUL and other control characters) is
// refused. PKCS #12 friendly names, for one, come from untrusted files.
void CheckFileItemName(const std::string& Name) {
  if (Name.empty()) throw EScError(seNullName);
  if (Name.find("..") != std::string::npos) throw EScError(seInvalidInputArgs);
  for (unsigned char C : Name)
    if (C < 32 || C == 127 || C == '/' || C == '\\') throw EScError(seInvalidInputArgs);
}

bool FileExists(const std::string& Name) {
  std::error_code E;
  return fs::is_regular_file(Name, E);
}

// Files a save writes aside before it puts them in place:
// "..<process id>-<number>.part" in the item's folder, short whatever the
// item's name. No item's file begins with two dots (an item name holds no
// two in a row), so none is taken for one, and one is never listed as an
// item. Pid receives the id of the process that wrote it.
const char kPartSuffix[] = ".part";

std::string TemporaryName(pid_t Pid, uint64_t Number) {
  return ".." + std::to_string(Pid) + "-" + std::to_string(Number) + kPartSuffix;
}

bool IsTemporaryName(const std::string& Name, pid_t& Pid) {
  const size_t SuffixSize = sizeof(kPartSuffix) - 1;
  if (Name.size() <= 2 + SuffixSize || Name.compare(0, 2, "..") != 0 ||
      Name.compare(Name.size() - SuffixSize, SuffixSize, kPartSuffix) != 0)
    return false;
  const std::string Middle = Name.substr(2, Name.size() - 2 - SuffixSize);
  const size_t Dash = Middle.find('-');
  if (Dash == 0 || Dash == std::string::npos || Dash > 9 || Dash + 1 == Middle.size()) return false;
  for (size_t I = 0; I < Middle.size(); ++I)
    if (I != Dash && (Middle[I] < '0' || Middle[I] > '9')) return false;
  Pid = pid_t(std::stol(Middle.substr(0, Dash)));
  return true;
}

bool IsTemporaryName(const std::string& Name) {
  pid_t Pid;
  return IsTemporaryName(Name, Pid);
}

// Removes the files written aside by saves of processes that no longer
// exist (ended in the middle of a save: killed, or over their file size
// limit). A running process's file may be its save under way and is left
// alone, this process's own too.
void RemoveLeftovers(const fs::path& Folder) {
  std::error_code E;
  for (fs::directory_iterator It(Folder, E), End; !E && It != End; It.increment(E)) {
    pid_t Pid;
    if (!IsTemporaryName(It->path().filename().string(), Pid)) continue;
    if (Pid <= 0 || Pid == ::getpid()) continue;
    if (::kill(Pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code E2;
    if (!It->is_directory(E2)) fs::remove(It->path(), E2);
  }
}

// How far the numbers of the files written aside move on past a taken one.
uint64_t RandomStretch() {
  std::random_device R;
  return 1 + (uint64_t(R()) & 0xFFFFF);
}

// Whether anything (a dangling link too) has the name.
bool NameTaken(const fs::path& Name) {
  std::error_code E;
  return fs::exists(fs::symlink_status(Name, E));
}

std::string LowerAscii(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return S;
}

}  // namespace

std::string TScFileStorage::Path() const {
  std::lock_guard<std::mutex> G(FPathLock);
  return FPath;
}

void TScFileStorage::SetPath(const std::string& Value) {
  {
    std::lock_guard<std::mutex> G(FPathLock);
    if (Value == FPath) return;
    FPath = Trim(Value);
  }
  Invalidate();
}

void TScFileStorage::SetExt(std::string& Field, const std::string& Value) {
  if (Value == Field) return;
  const std::string V = Trim(Value);
  if (V.empty()) throw EScError(seEmptyFileExtension);
  Field = V;
  Invalidate();
}

void TScFileStorage::AssignTo(TScFileStorage* Dest) const {
  if (!Dest) throw EScError(seInvalidInputArgs);
  Dest->CopyReadOnly(ReadOnly());
  Dest->FAlgorithm = FAlgorithm;
  Dest->FPassword = FPassword;
  Dest->SetPath(Path());
  Dest->SetKeyExt(FKeyExt);
  Dest->SetUserExt(FUserExt);
  Dest->SetCertificateExt(FCertificateExt);
  Dest->SetCRLExt(FCRLExt);
}

std::string TScFileStorage::FullPath() const {
  const std::string P = Path();
  if (!P.empty() && P[0] == '.') return ScStartFolder() + "/" + P;
  return P;
}

const std::string& TScFileStorage::ExtensionOf(const TClass* ItemClass) const {
  const std::string* Ext = nullptr;
  if (ItemClass->InheritsFrom(TScKey::StaticClass()))
    Ext = &FKeyExt;
  else if (ItemClass->InheritsFrom(TScUser::StaticClass()))
    Ext = &FUserExt;
  else if (ItemClass->InheritsFrom(TScCertificate::StaticClass()))
    Ext = &FCertificateExt;
  else if (ItemClass->InheritsFrom(TScCRL::StaticClass()))
    Ext = &FCRLExt;
  else
    throw EScError(seInvalidInputArgs);
  if (Ext->empty()) throw EScError(seEmptyFileExtension);
  return *Ext;
}

std::string TScFileStorage::ItemFileName(const TClass* ItemClass, const std::string& Name) const {
  CheckFileItemName(Name);
  std::string P = FullPath();
  if (P.empty() || P.back() != '/') P += '/';
  return P + Name + "." + ExtensionOf(ItemClass);
}

void TScFileStorage::InternalLoad(TScStorageItem* Item) {
  const std::string FileName = ItemFileName(Item->ClassType(), Item->Name());
  std::unique_ptr<TFileStream> F;
  try {
    F = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  } catch (const Exception&) {
    F.reset();
  }
  if (!F || F->Size() == 0) throw ObjectNotFoundError(KindNameOf(Item->ClassType()), Item->Name());
  ReadItem(F.get(), Item, FAlgorithm, FPassword);
}

void TScFileStorage::SaveTo(TScStorageItem* Item, const std::string& FileName,
                            const std::string& Password) {
  // The folder; a path ending in "." stands for its parent.
  std::string Folder = FullPath();
  while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
  if (!Folder.empty() && Folder.back() == '.') Folder = fs::path(Folder).parent_path().string();
  if (!Folder.empty()) {
    std::error_code E;
    if (!fs::is_directory(Folder, E)) {
      fs::create_directories(Folder, E);
      if (E) RaiseOSError(E, Folder);
    }
  }
  // The item is written beside its file and then put in its place, so a
  // failed write leaves the stored item as it was. The file written is its
  // writer's alone: named after the process and a number no other save of
  // this process takes, and made only where nothing of that name exists; a
  // name taken (by a file or link another left there) is passed over for
  // the next number. Two threads or processes saving the same item so never
  // write into one file, and each rename puts one whole file in place.
  // Leftovers are not removed here: that the process an id names is gone
  // cannot be told from another process namespace or host sharing the
  // folder, where its save may be under way. A taken name sends the numbers
  // a random stretch on, so that a process with the id of an ended one does
  // not meet that one's leftovers name after name.
  const fs::path ItemFolder = fs::path(FileName).parent_path();
  static std::atomic<uint64_t> Saves{0};
  std::string Part;
  std::unique_ptr<TFileStream> F;
  for (int Tries = 0;; ++Tries) {
    Part = (ItemFolder / TemporaryName(::getpid(), ++Saves)).string();
    try {
      F = std::make_unique<TFileStream>(Part, fmCreate | fmExclusive);
      break;
    } catch (const EFCreateError&) {
      if (Tries >= 100 || !NameTaken(Part)) throw;
      Saves += RandomStretch();
    }
  }
  try {
    WriteItem(F.get(), Item, FAlgorithm, Password, StoreUserPassword());
    F.reset();
  } catch (...) {
    F.reset();
    std::error_code E;
    fs::remove(Part, E);
    throw;
  }
  std::error_code E;
  fs::rename(Part, FileName, E);
  if (E) {
    std::error_code E2;
    fs::remove(Part, E2);
    RaiseOSError(E, FileName);
  }
}

void TScFileStorage::InternalSave(TScStorageItem* Item) {
  SaveTo(Item, ItemFileName(Item->ClassType(), Item->Name()), FPassword);
}

void TScFileStorage::InternalDelete(TScStorageItem* Item) {
  const std::string FileName = ItemFileName(Item->ClassType(), Item->Name());
  if (!FileExists(FileName)) return;
  std::error_code E;
  fs::remove(FileName, E);
  if (E) RaiseOSError(E, FileName);
}

void TScFileStorage::InternalRename(TScStorageItem* Item, const std::string& NewName,
                                    bool CheckExists) {
  if (Item->Name().empty() || NewName.empty()) throw EScError(seNullName);
  const std::string Old = ItemFileName(Item->ClassType(), Item->Name());
  const std::string New = ItemFileName(Item->ClassType(), NewName);
  if (FileExists(Old)) {
    if (FileExists(New))
      throw EScError::CreateFmt(ScErrorMessage(seObjectAlreadyExists), {NewName},
                                seObjectAlreadyExists);
    std::error_code E;
    fs::rename(Old, New, E);  // a failed rename leaves the file under its old name
  } else if (CheckExists) {
    throw ObjectNotFoundError(KindNameOf(Item->ClassType()), Item->Name());
  }
}

void TScFileStorage::InternalGetNames(const TClass* ItemClass, TStrings* Names) {
  const std::string P = FullPath();
  std::error_code E;
  const fs::path Folder = P.empty() ? fs::path("/") : fs::path(P);
  if (!P.empty() && !fs::is_directory(Folder, E)) return;
  // Extensions are compared with the file's extension lower-cased, so they
  // are expected in lower case.
  const std::string Wanted = "." + ExtensionOf(ItemClass);
  std::vector<std::string> Found;
  for (fs::directory_iterator It(fs::absolute(Folder, E), E), End; !E && It != End; It.increment(E)) {
    std::error_code E2;
    if (It->is_directory(E2)) continue;
    const fs::path Name = It->path().filename();
    if (IsTemporaryName(Name.string())) continue;
    if (LowerAscii(Name.extension().string()) != Wanted) continue;
    const std::string Stem = Name.stem().string();
    if (Stem.empty()) continue;
    if (std::none_of(Found.begin(), Found.end(),
                     [&](const std::string& S) { return AnsiSameText(S, Stem); }))
      Found.push_back(Stem);
  }
  std::sort(Found.begin(), Found.end());
  for (const std::string& S : Found) Names->Add(S);
}

void TScFileStorage::InternalDeleteStorage() {
  {
    std::lock_guard<TCriticalSection> G(Lock());
    DeleteFiles();
  }
  // The lists go after the storage's lock is let go: freeing a list takes
  // the list's lock, which comes before the storage's.
  Invalidate();
}

void TScFileStorage::DeleteFiles() {
  for (const TClass* C : {TScKey::StaticClass(), TScUser::StaticClass(), TScCertificate::StaticClass(),
                          TScCRL::StaticClass()}) {
    TStringList Names;
    InternalGetNames(C, &Names);
    for (int32_t i = 0; i < Names.Count(); ++i) {
      std::error_code E;
      try {
        fs::remove(ItemFileName(C, Names.Get(i)), E);
      } catch (const Exception&) {
        // a name that is no file name of ours is left alone
      }
    }
  }
  const std::string Folder = FullPath();
  RemoveLeftovers(Folder.empty() ? fs::path("/") : fs::path(Folder));
  std::error_code E;
  fs::remove(Folder, E);
}

void TScFileStorage::ChangePassword(const std::string& NewPassword) {
  CheckReadOnly();
  if (NewPassword == FPassword) return;
  std::lock_guard<TCriticalSection> G(Lock());
  std::string Folder = FullPath();
  if (Folder.empty() || Folder.back() != '/') Folder += '/';

  // Free names for the files written aside and for the old files.
  int32_t Counter = 0;
  auto FreeName = [&] {
    for (;; ++Counter) {
      const std::string N = Folder + "_tmp" + (Counter ? IntToStr(Counter) : std::string()) + ".obj";
      if (!FileExists(N)) {
        ++Counter;
        return N;
      }
    }
  };
  struct TMove {
    std::string File, Fresh, Old;
  };
  std::vector<TMove> Moves;
  auto RemoveAll = [&](bool Fresh, bool Old) {
    for (const TMove& M : Moves) {
      std::error_code E;
      if (Fresh) fs::remove(M.Fresh, E);
      if (Old && !M.Old.empty()) fs::remove(M.Old, E);
    }
  };

  // Every key and user is read with the old password and written with the
  // new one beside its file; nothing is replaced until all were written.
  try {
    auto WorkKey = New<TScKey>();
    auto WorkUser = New<TScUser>();
    for (TScStorageItem* Work : {static_cast<TScStorageItem*>(WorkKey.get()),
                                 static_cast<TScStorageItem*>(WorkUser.get())}) {
      TStringList Names;
      InternalGetNames(Work->ClassType(), &Names);
      for (int32_t i = 0; i < Names.Count(); ++i) {
        Work->SetReady(false);
        Work->SetName(Names.Get(i));
        InternalLoad(Work);
        TMove M{ItemFileName(Work->ClassType(), Work->Name()), FreeName(), std::string()};
        Moves.push_back(M);
        SaveTo(Work, M.Fresh, NewPassword);
      }
    }
  } catch (...) {
    RemoveAll(true, false);
    throw;
  }

  // Switch: each old file steps aside and its new one takes its place; a
  // failure puts every old file back.
  size_t Done = 0;
  try {
    for (; Done < Moves.size(); ++Done) {
      TMove& M = Moves[Done];
      M.Old = FreeName();
      std::error_code E;
      fs::rename(M.File, M.Old, E);
      if (E) {
        M.Old.clear();
        RaiseOSError(E, M.File);
      }
      fs::rename(M.Fresh, M.File, E);
      if (E) RaiseOSError(E, M.File);
    }
  } catch (...) {
    for (size_t i = 0; i <= Done && i < Moves.size(); ++i) {
      std::error_code E;
      if (!Moves[i].Old.empty()) fs::rename(Moves[i].Old, Moves[i].File, E);
    }
    RemoveAll(true, false);
    throw;
  }
  RemoveAll(false, true);
  FPassword = NewPassword;
}

}  // namespace ax
