// The boundary back into the interpreter, interned text and the constructors
// of new objects.
//
// A failing C-API call leaves a Python error set; the runtime turns that into
// the C++ exception `Error`, and `guard` (around every entry point) turns it
// back. No C++ exception ever reaches the interpreter.
#pragma once

#include "handle.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <string_view>

namespace rt {

// Inside a catch block: turns the C++ exception being handled into a Python
// error. Kept out of line so that the boundary costs its callers no stack.
[[gnu::noinline, gnu::cold]] inline void set_error_from_exception() noexcept {
  try {
    throw;
  } catch (const Error&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// Runs `f` at an entry point: C++ exceptions become Python errors here.
template <class F>
auto guard(F&& f, decltype(f()) failed) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    set_error_from_exception();
  }
  return failed;
}

// Interned, immortal text constants: `S("name")` costs one static lookup.
#define RT_S(text)                                                   \
  ([]() -> PyObject* {                                               \
    static _Py_Identifier rt_id_ = _Py_static_string_init(text);     \
    return ::rt::check(_PyUnicode_FromId(&rt_id_));                  \
  }())

// New-reference constructors.
inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "strict"));
}
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref floating(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref new_dict() { return Ref::steal(PyDict_New()); }
inline Ref new_list(Py_ssize_t n = 0) { return Ref::steal(PyList_New(n)); }
inline Ref new_set() { return Ref::steal(PySet_New(nullptr)); }

template <class... A>
Ref tuple(const A&... items) {
  PyObject* objs[] = {Obj(items).get()..., nullptr};
  Ref t = Ref::steal(PyTuple_New(sizeof...(A)));
  for (size_t i = 0; i < sizeof...(A); ++i) {
    Py_INCREF(objs[i]);
    PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, objs[i]);
  }
  return t;
}

}  // namespace rt
