// Owning and borrowed handles, and the error they carry.
//
// `Ref` owns a reference. It hands out its pointer only while it is an
// lvalue: `PyObject* p = rt::str("x");` does not compile, since the temporary
// and its object are gone at the semicolon. `Obj` is the borrowed parameter
// the runtime's functions take, made from a `PyObject*` or from a `Ref` (a
// temporary too: it lives until the end of the full expression, longer than
// the call).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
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
  explicit operator bool() const& noexcept { return p_ != nullptr; }
  // `if (rt::getattr_opt(o, name))`: the test of a temporary stays allowed.
  explicit operator bool() && noexcept { return p_ != nullptr; }
  operator PyObject*() const& noexcept { return p_; }
  // The pointer of a temporary would dangle: pass the Ref itself (as an
  // `Obj`), or name it first.
  operator PyObject*() && = delete;

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A borrowed object as a parameter: what a runtime function takes when it only
// looks at an object for the length of the call. It owns nothing, so it is a
// parameter type only: never a local, a member or a result, where a temporary
// `Ref` behind it would already be gone.
class Obj {
 public:
  Obj(PyObject* p) noexcept : p_(p) {}
  Obj(const Ref& r) noexcept : p_(r.get()) {}
  Obj(std::nullptr_t) = delete;  // no object is not a borrowed object

  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }

 private:
  PyObject* p_;
};

}  // namespace rt
