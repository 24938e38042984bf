#include "sctool.h"
namespace sctool {
int RunAsn1(const std::string&) { return 2; }
}
