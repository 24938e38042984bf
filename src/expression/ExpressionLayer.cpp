// Load order of the Expression layer's units. A unit that owns shared objects
// adds its initialisation and finalisation here, in load order.
#include "expression/ExpressionLayer.h"

#include "core/CoreLayer.h"
#include "expression/JetFunctions.h"
#include "rtl/Startup.h"

namespace ax {

namespace {
const TUnitInit kExpressionUnits[] = {
    {"Expression", nullptr, nullptr},
    {"JetFunctions", InitJetFunctions, DoneJetFunctions},
};
TUnitGroup gExpression(kExpressionUnits, sizeof(kExpressionUnits) / sizeof(kExpressionUnits[0]));
}  // namespace

void StartExpression() {
  StartCore();
  gExpression.Start();
}

void StopExpression() {
  gExpression.Stop();
  StopCore();
}

}  // namespace ax
