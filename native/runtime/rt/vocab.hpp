// The one-liners module bodies keep writing: comparisons, f-strings, str
// methods, dict.get, `x or y`, slices, arithmetic, dict displays, dataclasses
// and the __class__ cell of super(). Each does what the Python it is named
// after does, special methods and subclasses included.
#pragma once

#include "module.hpp"

#include <initializer_list>

namespace rt {

// ---- comparisons ---------------------------------------------------------------

// a <op> b as an object (the result of __lt__ & co., not necessarily a bool).
inline Ref compare(Obj a, Obj b, int op) { return Ref::steal(PyObject_RichCompare(a, b, op)); }

// `if a <op> b:` -- the truth of the comparison. Unlike PyObject_RichCompareBool
// there is no shortcut for identical operands: `x == x` asks __eq__, as Python does.
inline bool compare_true(Obj a, Obj b, int op) {
  Ref r = compare(a, b, op);
  if (r.get() == Py_True) return true;
  if (r.get() == Py_False) return false;
  return truthy(r);
}
inline bool eq(Obj a, Obj b) { return compare_true(a, b, Py_EQ); }
inline bool ne(Obj a, Obj b) { return compare_true(a, b, Py_NE); }
inline bool lt(Obj a, Obj b) { return compare_true(a, b, Py_LT); }
inline bool le(Obj a, Obj b) { return compare_true(a, b, Py_LE); }
inline bool gt(Obj a, Obj b) { return compare_true(a, b, Py_GT); }
inline bool ge(Obj a, Obj b) { return compare_true(a, b, Py_GE); }

// ---- formatting ----------------------------------------------------------------

// f"{value}" and f"{value:spec}"; an exact str or int takes CPython's fast path.
inline Ref format(Obj value) { return Ref::steal(PyObject_Format(value, nullptr)); }
inline Ref format(Obj value, Obj spec) { return Ref::steal(PyObject_Format(value, spec)); }

// f"...{a}...{b}": fstring(S("..."), a, S("..."), b). Every part is formatted
// as a replacement field is; a literal (an exact str) is itself. The parts are
// formatted left to right, but C++ evaluates the arguments in no set order:
// name values whose evaluation has effects before the call.
template <class... P>
Ref fstring(const P&... parts) {
  constexpr size_t n = sizeof...(P);
  static_assert(n > 0, "an f-string has at least one part");
  Ref formatted[n] = {format(parts)...};
  PyObject* raw[n];
  for (size_t i = 0; i < n; ++i) raw[i] = formatted[i].get();
  return Ref::steal(_PyUnicode_JoinArray(RT_S(""), raw, (Py_ssize_t)n));
}

// ---- str methods ---------------------------------------------------------------

// text.strip(), text.strip(chars), text.upper(), text.lower(): the method of the
// object's own type, so a subclass's override and a non-str's error are Python's.
inline Ref strip(Obj text) { return call_method(text, RT_S("strip")); }
inline Ref strip(Obj text, Obj chars) { return call_method(text, RT_S("strip"), chars); }
inline Ref upper(Obj text) { return call_method(text, RT_S("upper")); }
inline Ref lower(Obj text) { return call_method(text, RT_S("lower")); }

// text.startswith(prefix) in a condition; exact str operands skip the method call.
inline bool startswith(Obj text, Obj prefix) {
  if (PyUnicode_CheckExact(text) && PyUnicode_CheckExact(prefix))
    return check((int)PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1)) != 0;
  return truthy(call_method(text, RT_S("startswith"), prefix));
}

// ---- mappings and values -----------------------------------------------------

// mapping.get(key) and mapping.get(key, default): an exact dict is read
// directly, any other mapping through its own `get`.
inline Ref get(Obj mapping, Obj key, Obj dflt) {
  if (PyDict_CheckExact(mapping)) {
    Ref v = dict_get(mapping, key);
    return v ? std::move(v) : Ref::borrow(dflt);
  }
  return call_method(mapping, RT_S("get"), key, dflt);
}
inline Ref get(Obj mapping, Obj key) {
  if (PyDict_CheckExact(mapping)) return get(mapping, key, Py_None);
  return call_method(mapping, RT_S("get"), key);
}

// {k1: v1, k2: v2, ...}: the pairs inserted in order, so a repeated key keeps its last value.
struct Pair {
  Obj key;
  Obj value;
};
inline Ref dict_of(std::initializer_list<Pair> items) {
  Ref d = new_dict();
  for (const Pair& it : items) dict_set(d, it.key, it.value);
  return d;
}

// `value or fallback()`: fallback runs only when value is false.
template <class Fallback>
Ref or_else(Ref value, Fallback&& fallback) {
  if (truthy(value)) return value;
  return fallback();
}
template <class Fallback>
Ref or_else(Obj value, Fallback&& fallback) {
  return or_else(Ref::borrow(value), std::forward<Fallback>(fallback));
}

// ---- operators -------------------------------------------------------------------

inline Ref add(Obj a, Obj b) { return Ref::steal(PyNumber_Add(a, b)); }       // a + b
inline Ref truediv(Obj a, Obj b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }  // a / b

// o[:stop] and o[start:]
inline Ref slice_to(Obj o, Py_ssize_t stop) {
  Ref end = integer(stop);
  Ref s = Ref::steal(PySlice_New(Py_None, end.get(), Py_None));
  return item(o, s);
}
inline Ref slice_from(Obj o, Py_ssize_t start) {
  Ref begin = integer(start);
  Ref s = Ref::steal(PySlice_New(begin.get(), Py_None, Py_None));
  return item(o, s);
}

// ---- classes ---------------------------------------------------------------------

// @dataclass or @dataclass(**options) over a class body, with the `dataclass`
// the module namespace holds now (the module imports it, as the Python does):
//   rt::dataclass(m, cls, rt::kw(S("frozen"), Py_True))
template <class... Options>
Ref dataclass(const Module& m, ClassBuilder& cls, Options... options) {
  Ref decorator = m.get(RT_S("dataclass"));
  if constexpr (sizeof...(Options) > 0) decorator = call(decorator, options...);
  return call(decorator, cls.build());
}

// The __class__ cell of a class whose methods call super(): the methods get it
// as closure cell 0, and the class statement hands it to type.__new__ as
// __classcell__, which fills it with the new class.
class ClassCell {
 public:
  ClassCell() : cell_(Ref::steal(PyCell_New(nullptr))) {}

  // The closure of a method: (cell, extra...).
  template <class... A>
  Ref closure(const A&... extra) const {
    return tuple(cell_, extra...);
  }
  // The end of the class body, then the class.
  Ref build(ClassBuilder& cls) const {
    cls.attr("__classcell__", cell_);
    return cls.build();
  }

 private:
  Ref cell_;
};

// super() in a method made with ClassCell::closure: super(__class__, self).
inline Ref super(const Call& c, Obj self) {
  Ref cls = Ref::borrow(PyCell_GET(c.closure(0)));
  if (!cls) raise_message(PyExc_RuntimeError, "super(): empty __class__ cell");
  return call((PyObject*)&PySuper_Type, cls, self);
}

}  // namespace rt
