// Owning handles, error propagation and the boundary back into the interpreter.
//
// A failing C-API call leaves a Python error set; the runtime turns that into
// the C++ exception `Error`, and `guard` (around every entry point) turns it
// back. No C++ exception ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

namespace rt {

// "A Python error is set": the one exception the runtime throws.
struct Error {};

[[noreturn]] inline void throw_error() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw Error{};
}

inline PyObject* check(PyObject* p) {
  if (!p) throw_error();
  return p;
}

inline int check(int r) {
  if (r == -1 && PyErr_Occurred()) throw_error();
  return r;
}

// Owning, move-only reference.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference; a NULL result means a Python error is set.
  static Ref steal(PyObject* p) { return Ref(check(p)); }
  // Takes over a new reference that may be NULL without an error.
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  Ref copy() const noexcept { return borrow(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  operator PyObject*() const noexcept { return p_; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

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
Ref tuple(A&&... items) {
  PyObject* objs[] = {static_cast<PyObject*>(items)..., nullptr};
  Ref t = Ref::steal(PyTuple_New(sizeof...(A)));
  for (size_t i = 0; i < sizeof...(A); ++i) {
    Py_INCREF(objs[i]);
    PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, objs[i]);
  }
  return t;
}

// Text view of a str object (UTF-8, owned by the object).
inline std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw_error();
  return {p, (size_t)n};
}

}  // namespace rt
