// The Python extension module "access": its one exported entry point.
#include "access/AccessLayer.h"
#include "python/PythonModule.h"
#include "rtl/Exceptions.h"

PyMODINIT_FUNC PyInit_access(void) {
  std::string Msg;
  if (!ax::CatchAll([] { ax::StartAccess(); }, nullptr, &Msg)) {
    PyErr_SetString(PyExc_ImportError, Msg.c_str());
    return nullptr;
  }
  return ax::InitModule();
}
