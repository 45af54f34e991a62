// Binding a call's arguments to the parameters, with CPython's rules and error
// texts, then the conversions, then the body: the vectorcall entry of every
// function object.
#pragma once

#include "call.hpp"

#include <alloca.h>

#include <cstdint>
#include <vector>

namespace rt {
namespace detail {

// 'a', 'a' and 'b', 'a', 'b' and 'c'  -- CPython's list of missing names
inline Ref name_list(const std::vector<PyObject*>& names) {
  std::vector<Ref> quoted;
  for (PyObject* n : names) quoted.push_back(repr_of(n));
  size_t k = quoted.size();
  if (k == 1) return quoted[0].copy();
  if (k == 2) return Ref::steal(PyUnicode_FromFormat("%U and %U", quoted[0].get(), quoted[1].get()));
  Ref out = quoted[0].copy();
  for (size_t i = 1; i + 1 < k; ++i) out = Ref::steal(PyUnicode_FromFormat("%U, %U", out.get(), quoted[i].get()));
  return Ref::steal(PyUnicode_FromFormat("%U, and %U", out.get(), quoted[k - 1].get()));
}

// The unfilled parameters among params[from, to) of `kind`, in CPython's words.
[[noreturn, gnu::noinline, gnu::cold]] inline void missing(FunctionObject* f, PyObject* const* slots, Py_ssize_t from,
                                                          Py_ssize_t to, bool kwonly) {
  std::vector<PyObject*> names;
  for (Py_ssize_t i = from; i < to; ++i)
    if (!slots[i] && (f->params[i].kind == Kind::KwOnly) == kwonly) names.push_back(f->params[i].name);
  Ref list = name_list(names);
  raise_format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname, (int)names.size(),
               kwonly ? "keyword-only" : "positional", names.size() == 1 ? "" : "s", list.get());
}

[[noreturn, gnu::noinline, gnu::cold]] inline void too_many_positional(FunctionObject* f, Py_ssize_t given,
                                                                      PyObject* const* slots) {
  Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0, kwonly_given = 0;
  for (Py_ssize_t i = 0; i < f->nparams; ++i)
    if (f->params[i].kind == Kind::KwOnly && slots[i]) ++kwonly_given;
  Py_ssize_t argcount = f->npositional;
  Ref sig;
  bool plural;
  if (defcount) {
    plural = true;
    sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
  } else {
    plural = argcount != 1;
    sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
  }
  Ref kwonly_sig;
  if (kwonly_given)
    kwonly_sig = Ref::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                 given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""));
  else
    kwonly_sig = Ref::steal(PyUnicode_FromString(""));
  raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig.get(),
               plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

inline Py_ssize_t find_param(FunctionObject* f, PyObject* key) {
  for (Py_ssize_t i = 0; i < f->nparams; ++i)
    if (f->params[i].name == key) return i;
  for (Py_ssize_t i = 0; i < f->nparams; ++i) {
    int eq = PyObject_RichCompareBool(f->params[i].name, key, Py_EQ);
    if (eq < 0) throw_error();
    if (eq) return i;
  }
  return -1;
}

// CPython's check at the first keyword that names no parameter: positional-only
// names given as keywords (in parameter order) are reported instead.
[[noreturn, gnu::noinline, gnu::cold]] inline void unexpected_keyword(FunctionObject* f, PyObject* kwnames,
                                                                     PyObject* key) {
  Ref names;
  for (Py_ssize_t i = 0; i < f->nparams; ++i) {
    const ParamRt& p = f->params[i];
    if (p.kind != Kind::PosOnly) continue;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      PyObject* kwname = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(kwname)) continue;  // refused when its turn comes; names no parameter
      int eq = kwname == p.name ? 1 : PyObject_RichCompareBool(p.name, kwname, Py_EQ);
      if (eq < 0) throw_error();
      if (!eq) continue;
      names = names ? Ref::steal(PyUnicode_FromFormat("%U, %U", names.get(), kwname)) : Ref::borrow(kwname);
    }
  }
  if (names)
    raise_format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 f->qualname, names.get());
  raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
}

[[noreturn, gnu::noinline, gnu::cold]] inline void wrong_argument_type(const ParamRt& p, PyObject* value) {
  raise_format(PyExc_TypeError, "Argument '%U' has incorrect type (expected %s%s, got %s)", p.name,
               conv_name(p.check.conv), p.check.allow_none ? " or None" : "", type_name(value));
}

[[gnu::noinline, gnu::cold]] inline Ref convert_result(FunctionObject* f, Ref result) {
  Ref c = convert(f->ret, result);
  if (!c) {
    if (PyErr_Occurred()) throw_error();
    raise_format(PyExc_TypeError, "%U() returned incorrect type (expected %s, got %s)", f->qualname,
                 conv_name(f->ret.conv), type_name(result));
  }
  return c;
}

// The body on bound, converted arguments (one per parameter), and its result checked.
inline Ref run_bound(FunctionObject* f, PyObject* const* slots) {
  Call call_view(f, slots);
  Ref result = f->spec->impl(call_view);
  if (!result) throw_error();
  // A result of None always passes, as a Python function's bare return does.
  if (result.get() != Py_None && !passes_unchanged(f->ret, result)) return convert_result(f, std::move(result));
  return result;
}

// Whether the positional arguments are the parameters as they are: no binding
// or conversion to do.
inline bool takes_as_is(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (!f->plain || PyVectorcall_NARGS(nargsf) != f->nparams || (kwnames && PyTuple_GET_SIZE(kwnames))) return false;
  if (f->unchecked) return true;
  for (Py_ssize_t i = 0; i < f->nparams; ++i)
    if (!passes_unchanged(f->params[i].check, args[i])) return false;
  return true;
}

// The parameters as bound: every slot holds a reference of its own, as a
// frame's locals do, so that no Python code run while binding, converting or
// in the body (a keyword's __eq__, an __int__, a reassigned __defaults__) can
// free an argument still in use.
struct Slots {
  PyObject** p;
  Py_ssize_t n;
  ~Slots() {
    for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(p[i]);
  }
};

// The steps of the binding, in CPython's order (and so with its first error).
// Each is inlined into bind_and_run: the binding stays one frame.

// 1. positional arguments: the parameters they fill, the rest into *args.
[[gnu::always_inline]] inline Py_ssize_t bind_positional(FunctionObject* f, PyObject** slots, PyObject* const* args,
                                                         Py_ssize_t nargs) {
  Py_ssize_t take = nargs < f->npositional ? nargs : f->npositional;
  for (Py_ssize_t i = 0; i < take; ++i) slots[i] = Py_NewRef(args[i]);
  if (f->varpos >= 0) {
    PyObject* extra = PyTuple_New(nargs > take ? nargs - take : 0);
    if (!extra) throw_error();
    for (Py_ssize_t i = take; i < nargs; ++i) PyTuple_SET_ITEM(extra, i - take, Py_NewRef(args[i]));
    slots[f->varpos] = extra;
  }
  if (f->varkw >= 0) slots[f->varkw] = new_dict().release();
  return take;
}

// 2. keyword arguments: each to the parameter it names, else into **kwargs.
[[gnu::always_inline]] inline void bind_keywords(FunctionObject* f, PyObject** slots, PyObject* const* values,
                                                 PyObject* kwnames) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
    Py_ssize_t i = find_param(f, key);
    Kind kind = i >= 0 ? f->params[i].kind : Kind::End;
    if (kind != Kind::PosOrKw && kind != Kind::KwOnly) {
      if (f->varkw < 0) unexpected_keyword(f, kwnames, key);
      dict_set(slots[f->varkw], key, values[k]);
      continue;
    }
    if (slots[i]) raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
    slots[i] = Py_NewRef(values[k]);
  }
}

// 4. the defaults of the positional parameters still unfilled, as they are
// now; the bits of the parameters they fill.
[[gnu::always_inline]] inline uint64_t fill_positional_defaults(FunctionObject* f, PyObject** slots,
                                                                Py_ssize_t take) {
  uint64_t filled = 0;
  if (take >= f->npositional) return filled;
  PyObject* defs = f->defaults;
  Py_ssize_t defcount = defs ? PyTuple_GET_SIZE(defs) : 0;
  Py_ssize_t m = f->npositional - defcount;  // the first parameter with a default
  for (Py_ssize_t i = take; i < m; ++i)
    if (!slots[i]) missing(f, slots, take, m, false);
  for (Py_ssize_t i = m > take ? m : take; i < f->npositional; ++i) {
    if (slots[i]) continue;
    slots[i] = Py_NewRef(PyTuple_GET_ITEM(defs, i - m));
    filled |= uint64_t(1) << i;
  }
  return filled;
}

// 5. the defaults of the keyword-only parameters still unfilled.
[[gnu::always_inline]] inline uint64_t fill_kwonly_defaults(FunctionObject* f, PyObject** slots) {
  uint64_t filled = 0;
  bool kw_missing = false;
  for (Py_ssize_t i = f->npositional; i < f->nparams; ++i) {
    if (slots[i] || f->params[i].kind != Kind::KwOnly) continue;
    if (f->kwdefaults) {
      Ref kwdefs = Ref::borrow(f->kwdefaults);  // a key's __eq__ may replace __kwdefaults__
      PyObject* d = PyDict_GetItemWithError(kwdefs, f->params[i].name);
      if (d) {
        slots[i] = Py_NewRef(d);
        filled |= uint64_t(1) << i;
        continue;
      }
      if (PyErr_Occurred()) throw_error();
    }
    kw_missing = true;
  }
  if (kw_missing) missing(f, slots, f->npositional, f->nparams, true);
  return filled;
}

// 6. conversions by annotation; a default is handed on as it is.
[[gnu::always_inline]] inline void convert_arguments(FunctionObject* f, PyObject** slots, uint64_t from_default) {
  for (Py_ssize_t i = 0; i < f->nparams; ++i) {
    const ParamRt& p = f->params[i];
    if (p.check.conv == Conv::Any || p.kind == Kind::VarPos || p.kind == Kind::VarKw) continue;
    if (from_default & (uint64_t(1) << i)) continue;
    if (passes_unchanged(p.check, slots[i])) continue;
    Ref c = convert(p.check, slots[i]);
    if (!c) {
      if (PyErr_Occurred()) throw_error();
      wrong_argument_type(p, slots[i]);
    }
    Py_SETREF(slots[i], c.release());
  }
}

// Binding with CPython's rules and messages, then the conversions, then the body.
[[gnu::always_inline]] inline Ref bind_and_run(FunctionObject* f, PyObject* const* args, size_t nargsf,
                                               PyObject* kwnames) {
  Py_ssize_t n = f->nparams;
  Slots slots{static_cast<PyObject**>(alloca(sizeof(PyObject*) * (size_t)(n ? n : 1))), n};
  for (Py_ssize_t i = 0; i < n; ++i) slots.p[i] = nullptr;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t take = bind_positional(f, slots.p, args, nargs);
  bind_keywords(f, slots.p, args + nargs, kwnames);
  // 3. too many positional arguments
  if (nargs > f->npositional && f->varpos < 0) too_many_positional(f, nargs, slots.p);
  uint64_t from_default = fill_positional_defaults(f, slots.p, take);
  from_default |= fill_kwonly_defaults(f, slots.p);
  convert_arguments(f, slots.p, from_default);
  return run_bound(f, slots.p);
}

// A call that needs binding: its own frame, left out of the direct call's.
[[gnu::noinline]] inline PyObject* fn_vectorcall_bound(PyObject* self, PyObject* const* args, size_t nargsf,
                                                       PyObject* kwnames) noexcept {
  if (Py_EnterRecursiveCall("")) return nullptr;
  PyObject* result = nullptr;
  try {
    result = bind_and_run(as_function(self), args, nargsf, kwnames).release();
  } catch (...) {
    set_error_from_exception();
  }
  Py_LeaveRecursiveCall();
  return result;
}

inline PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  FunctionObject* f = as_function(self);
  if (!takes_as_is(f, args, nargsf, kwnames)) return fn_vectorcall_bound(self, args, nargsf, kwnames);
  // Counted like a Python function's call: native functions that reach each
  // other through module attributes end in RecursionError, not a stack overflow.
  if (Py_EnterRecursiveCall("")) return nullptr;
  PyObject* result = nullptr;
  try {
    result = run_bound(f, args).release();
  } catch (...) {
    set_error_from_exception();
  }
  Py_LeaveRecursiveCall();
  return result;
}

}  // namespace detail
}  // namespace rt
