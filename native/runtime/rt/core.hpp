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

// Interned text constants: `S("name")` is one load once made. The text is
// held by the interpreter's identifier table until the runtime is finalized,
// and a module runs in one interpreter per process, so the pointer kept at
// each use stays valid while any code of the module can run; an embedding
// application that finalizes and starts the runtime again gets every kept
// pointer dropped at the end of the first (module.hpp registers the hook).
// _PyUnicode_FromId on every use was ~4% of a small Keepa shaping call.
namespace detail {
// Values kept at their places of use (each a static `Slot` with a `next`
// field), listed as they are first filled so that all can be dropped at once.
template <class Slot>
Slot*& kept_slots() {
  static Slot* head = nullptr;
  return head;
}
template <class Slot>
void keep(Slot& slot) {
  slot.next = kept_slots<Slot>();
  kept_slots<Slot>() = &slot;
}
template <class Slot>
void forget_kept() noexcept {
  for (Slot* slot = kept_slots<Slot>(); slot;) {
    Slot* next = slot->next;
    *slot = Slot{};
    slot = next;
  }
  kept_slots<Slot>() = nullptr;
}

struct TextSlot {
  PyObject* text;
  TextSlot* next;
};
[[gnu::noinline]] inline PyObject* make_text(TextSlot& slot, _Py_Identifier* id) {
  PyObject* text = _PyUnicode_FromId(id);
  if (!text) throw_error();
  slot.text = text;
  keep(slot);
  return text;
}
}  // namespace detail

#define RT_S(literal)                                                \
  ([]() -> PyObject* {                                               \
    static ::rt::detail::TextSlot rt_slot_;                          \
    if (__builtin_expect(rt_slot_.text != nullptr, 1)) return rt_slot_.text; \
    static _Py_Identifier rt_id_ = _Py_static_string_init(literal);  \
    return ::rt::detail::make_text(rt_slot_, &rt_id_);               \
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
