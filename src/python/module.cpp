// The Python extension module "access".
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "rtl/Exceptions.h"
#include "access/AccessLayer.h"

namespace {

PyModuleDef gModuleDef = {
    PyModuleDef_HEAD_INIT,
    "access",
    "DB API 2.0 interface to Access database files.",
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* gModule = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit_access(void) {
  if (gModule) {
    Py_INCREF(gModule);
    return gModule;
  }
  std::string Msg;
  if (!ax::CatchAll([] { ax::StartAccess(); }, nullptr, &Msg)) {
    PyErr_SetString(PyExc_ImportError, Msg.c_str());
    return nullptr;
  }
  PyObject* M = PyModule_Create(&gModuleDef);
  if (!M) return nullptr;
  if (PyModule_AddStringConstant(M, "apilevel", "2.0") < 0 ||
      PyModule_AddIntConstant(M, "threadsafety", 2) < 0 ||
      PyModule_AddStringConstant(M, "paramstyle", "named") < 0 ||
      PyModule_AddStringConstant(M, "version", "1.3.0") < 0) {
    Py_DECREF(M);
    return nullptr;
  }
  gModule = M;
  Py_INCREF(gModule);
  return M;
}
