// A borrowed object as a parameter: what a runtime function takes when it only
// looks at an object for the length of the call.
//
// `Obj` is made from a `PyObject*` or from a `Ref` (a temporary one too: it
// lives until the end of the full expression, longer than the call). It owns
// nothing, so it is a parameter type only: never a local, a member or a result,
// where a temporary `Ref` behind it would already be gone.
#pragma once

#include "core.hpp"

namespace rt {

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
