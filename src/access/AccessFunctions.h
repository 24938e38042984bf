// The Access function library as scalar SQL functions of an SQLite
// connection: a descriptor that evaluates the library's entry for each call,
// the function manager that makes such descriptors, and the registration of
// the whole table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "expression/JetFunctions.h"
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

// One registered (name, argument count): each call of a library function
// looks the entry up by the argument kinds and evaluates it; a descriptor
// made for any other function runs its own routine.
class TJetFunctionDesc : public TLiteFunctionDesc {
  AX_CLASS(TJetFunctionDesc, TLiteFunctionDesc)
 public:
  using TLiteFunctionDesc::TLiteFunctionDesc;
  // Raises EJetError "Unknown function \"%s\"" when no entry fits the
  // arguments; the library's own failures pass through.
  void CallScalar(sqlite3_context* Context, int32_t ArgCount, sqlite3_value** Args) override;

 private:
  // The argument positions where the library's entries of this name and
  // argument count read a text as a date, and how, found on the first call.
  std::vector<std::pair<int32_t, TDateTextRead>> DatePositions_;
  bool DatePositionsFound_ = false;
};

class TJetFunctionManager : public TSQLiteFunctionManager {
  AX_CLASS(TJetFunctionManager, TSQLiteFunctionManager)
 public:
  using TSQLiteFunctionManager::TSQLiteFunctionManager;
  TLiteFunctionDescClass GetFunctionDescClass() override;
};

// Registers every entry of the library, in table order, under its name and
// argument count. A registered name and count take the place of the
// engine's own function of that name and count.
void RegisterJetFunctions(TSQLiteFunctionManager* Manager);

}  // namespace ax
