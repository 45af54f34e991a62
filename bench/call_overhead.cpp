// The cost of a call into a module function of the runtime, against the floor:
// a bare METH_FASTCALL C function doing the same work (check for one argument,
// hand it back). Built by bench_call.py, never installed.
#include "rt/rt.hpp"

namespace {

using rt::Call;
using rt::Ref;

Ref identity(Call&, PyObject* value) { return Ref::borrow(value); }
RT_DEF(identity_fn, "identity", "identity", nullptr, nullptr, identity, rt::arg("value"));

PyObject* bare_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "bare_identity() takes exactly one argument (%zd given)", nargs);
    return nullptr;
  }
  Py_INCREF(args[0]);
  return args[0];
}
PyMethodDef bare_def = {"bare_identity", (PyCFunction)(void (*)())bare_identity, METH_FASTCALL, nullptr};

void exec(rt::Module& m) {
  m.def(identity_fn);
  m.set(S("bare_identity"), Ref::steal(PyCFunction_NewEx(&bare_def, nullptr, nullptr)));
}

}  // namespace

RT_MODULE(_call_overhead, "Call overhead of the runtime against a bare C function.", exec)
