// One function object type for module functions, methods and closures.
//
// Each function is declared once, as a table of parameters (name, kind,
// annotation text, default). The table gives the Python-visible metadata
// (__code__, __defaults__, __kwdefaults__, __annotations__, so that
// inspect.signature() and help() show the declared signature), the argument
// binding with CPython's own error texts, and the argument conversions, which
// follow from the annotation: an annotated built-in type must match exactly
// ("str", "dict", "list[Any]" ...), "int" and "float" convert numbers, "bool"
// takes the truth value, "| None" admits None, anything else is not enforced.
#pragma once

#include "ops.hpp"

#include <structmember.h>

#include <alloca.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace rt {

enum class Kind : uint8_t { PosOnly, PosOrKw, VarPos, KwOnly, VarKw, End };

struct Default {
  enum Tag : uint8_t { Required, None, True, False, Int, Float, Text, Object };
  Tag tag = Required;
  long long i = 0;
  double d = 0;
  const char* s = nullptr;
  PyObject* (*make)() = nullptr;  // Object: returns a new reference
};

inline constexpr Default required{};
inline constexpr Default none_default{Default::None};
constexpr Default dflt(bool v) { return Default{v ? Default::True : Default::False}; }
constexpr Default dflt(int v) { return Default{Default::Int, v}; }
constexpr Default dflt(long long v) { return Default{Default::Int, v}; }
constexpr Default dflt(double v) { return Default{Default::Float, 0, v}; }
constexpr Default dflt(const char* v) { return Default{Default::Text, 0, 0, v}; }
constexpr Default dflt_object(PyObject* (*make)()) { return Default{Default::Object, 0, 0, nullptr, make}; }

struct Param {
  const char* name;
  Kind kind;
  const char* annotation;  // nullptr: not annotated
  Default dflt;
};

// positional-or-keyword parameter
constexpr Param arg(const char* name, const char* ann = nullptr, Default d = required) {
  return Param{name, Kind::PosOrKw, ann, d};
}
// keyword-only parameter
constexpr Param kwarg(const char* name, const char* ann = nullptr, Default d = required) {
  return Param{name, Kind::KwOnly, ann, d};
}
constexpr Param posonly(const char* name, const char* ann = nullptr, Default d = required) {
  return Param{name, Kind::PosOnly, ann, d};
}
constexpr Param varargs(const char* name, const char* ann = nullptr) { return Param{name, Kind::VarPos, ann, {}}; }
constexpr Param varkw(const char* name, const char* ann = nullptr) { return Param{name, Kind::VarKw, ann, {}}; }
constexpr Param self_arg() { return Param{"self", Kind::PosOrKw, nullptr, {}}; }
constexpr Param end_param() { return Param{nullptr, Kind::End, nullptr, {}}; }

class Call;
using Impl = Ref (*)(Call&);

struct FuncSpec {
  const char* name;
  const char* qualname;
  const char* doc;      // nullptr: no docstring
  const char* returns;  // return annotation text; nullptr: none
  const Param* params;  // terminated by end_param()
  Impl impl;
};

// RT_FUNCTION(spec_var, "name", "qualname", doc, returns, impl, params...)
#define RT_FUNCTION(var, name, qualname, doc, returns, impl, ...)                            \
  static constexpr ::rt::Param var##_params_[] = {__VA_ARGS__ __VA_OPT__(, )::rt::end_param()}; \
  static constexpr ::rt::FuncSpec var{name, qualname, doc, returns, var##_params_, impl}

// ---- conversions ------------------------------------------------------------

enum class Conv : uint8_t { Any, Str, Int, Float, Bool, Dict, List, Tuple, Set };

struct Check {
  Conv conv = Conv::Any;
  bool allow_none = false;
  bool subclasses = false;  // instances of a subclass pass unchanged too
};

namespace detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads an annotation text: one built-in type, optionally "| None".
inline Check parse_annotation(const char* ann) {
  Check c;
  if (!ann) return c;
  std::string_view s(ann);
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    else if (s[i] == ']') --depth;
    else if (s[i] == '|' && depth == 0) {
      parts.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(s.substr(start)));
  int builtins = 0;
  for (std::string_view p : parts) {
    size_t br = p.find('[');
    std::string_view base = br == std::string_view::npos ? p : p.substr(0, br);
    if (base == "None") {
      c.allow_none = true;
      continue;
    }
    Conv k;
    if (base == "str") k = Conv::Str;
    else if (base == "int") k = Conv::Int;
    else if (base == "float") k = Conv::Float;
    else if (base == "bool") k = Conv::Bool;
    else if (base == "dict") k = Conv::Dict;
    else if (base == "list") k = Conv::List;
    else if (base == "tuple") k = Conv::Tuple;
    else if (base == "set") k = Conv::Set;
    else return Check{};
    c.conv = k;
    ++builtins;
  }
  if (builtins != 1) return Check{};
  return c;
}

inline const char* conv_name(Conv k) {
  switch (k) {
    case Conv::Str: return "str";
    case Conv::Int: return "int";
    case Conv::Float: return "float";
    case Conv::Bool: return "bool";
    case Conv::Dict: return "dict";
    case Conv::List: return "list";
    case Conv::Tuple: return "tuple";
    case Conv::Set: return "set";
    default: return "object";
  }
}

inline bool is_number(PyObject* o) {
  return !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && PyNumber_Check(o);
}

// Whether the conversion of `c` would hand `o` on as it is, found without running any Python code.
inline bool passes_unchanged(Check c, PyObject* o) {
  if (c.conv == Conv::Any || (o == Py_None && c.allow_none)) return true;
  switch (c.conv) {
    case Conv::Str: return c.subclasses ? PyUnicode_Check(o) : PyUnicode_CheckExact(o);
    case Conv::Dict: return c.subclasses ? PyDict_Check(o) : PyDict_CheckExact(o);
    case Conv::List: return c.subclasses ? PyList_Check(o) : PyList_CheckExact(o);
    case Conv::Tuple: return c.subclasses ? PyTuple_Check(o) : PyTuple_CheckExact(o);
    case Conv::Set: return c.subclasses ? PySet_Check(o) : PySet_CheckExact(o);
    case Conv::Int: return PyLong_CheckExact(o);
    case Conv::Float: return PyFloat_CheckExact(o);
    case Conv::Bool: return PyBool_Check(o);
    default: return false;
  }
}

// Applies a check; an empty Ref (no error set) means "wrong type".
inline Ref convert(Check c, PyObject* o) {
  if (passes_unchanged(c, o)) return Ref::borrow(o);
  switch (c.conv) {
    case Conv::Bool: return boolean(truthy(o));
    case Conv::Int:
      if (!is_number(o)) return Ref();
      return Ref::steal(PyNumber_Long(o));
    case Conv::Float:
      if (!is_number(o) || PyComplex_Check(o)) return Ref();
      return Ref::steal(PyNumber_Float(o));
    default: return Ref();  // a container of another type
  }
}

}  // namespace detail

// ---- the function object -------------------------------------------------

struct ParamRt {
  PyObject* name;  // interned
  Kind kind;
  Check check;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  const FuncSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* defaults;    // tuple or nullptr, read at each call
  PyObject* kwdefaults;  // dict or nullptr, read at each call
  PyObject* globals;     // the module namespace
  PyObject* builtins;    // the module's builtins, taken when the function is made
  PyObject* code;
  PyObject* closure;     // the values the body reads with Call::closure(i)
  PyObject* cells;       // __closure__, made on first use
  PyObject* weakreflist;
  ParamRt* params;
  Py_ssize_t nparams;
  Py_ssize_t npositional;  // PosOnly + PosOrKw
  Py_ssize_t varpos;       // index or -1
  Py_ssize_t varkw;        // index or -1
  bool plain;              // positional parameters only: no *args, keyword-only or **kwargs
  Check ret;
};

inline FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

namespace detail {
Ref lookup_global_fallback(FunctionObject* fn, PyObject* name);
}

// The view an implementation gets of its call.
class Call {
 public:
  Call(FunctionObject* fn, PyObject* const* args) : fn_(fn), args_(args) {}
  PyObject* operator[](size_t i) const { return args_[i]; }
  FunctionObject* function() const { return fn_; }
  PyObject* globals() const { return fn_->globals; }
  PyObject* builtins() const { return fn_->builtins; }
  PyObject* closure() const { return fn_->closure; }
  PyObject* closure(Py_ssize_t i) const { return PyTuple_GET_ITEM(fn_->closure, i); }

  // A module-level name, read from the module namespace at this moment, else
  // from the module's builtins (never the caller's), as a Python function does.
  Ref global(Obj name) const {
    PyObject* v = fn_->globals ? PyDict_GetItemWithError(fn_->globals, name) : nullptr;
    if (v) return Ref::borrow(v);
    return detail::lookup_global_fallback(fn_, name);
  }

  // from module import a, b  -- through this function's builtins.__import__.
  std::vector<Ref> import_names(Obj module_name, std::initializer_list<Obj> names) const;

  // A nested function (closure) of this one, sharing its module namespace.
  Ref nested(const FuncSpec& spec, PyObject* closure) const;

 private:
  FunctionObject* fn_;
  PyObject* const* args_;
};

namespace detail {

[[gnu::noinline]] inline Ref lookup_global_fallback(FunctionObject* fn, PyObject* name) {
  if (PyErr_Occurred()) throw_error();
  if (fn->builtins) {
    Ref v = lookup_builtin(fn->builtins, name);
    if (v) return v;
  }
  raise_name_error(name);
}

inline void fn_clear_refs(FunctionObject* f) {
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->builtins);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->cells);
}

// The names stay text (a cleared function may still be shown or called, and
// answer with an error); the code object and the parameter names are never
// part of a cycle and are kept until the function is freed.
inline int fn_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  fn_clear_refs(f);
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  if (!empty) return -1;
  Py_INCREF(empty);
  Py_XSETREF(f->name, empty);
  Py_XSETREF(f->qualname, empty);
  return 0;
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->builtins);
  Py_VISIT(f->code);
  Py_VISIT(f->closure);
  Py_VISIT(f->cells);
  return 0;
}

inline void fn_dealloc(PyObject* self) {
  FunctionObject* f = as_function(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  fn_clear_refs(f);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->code);
  if (f->params)
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->params[i].name);
  PyMem_Free(f->params);
  f->params = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

inline PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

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

// Binding with CPython's rules and messages, then the conversions, then the body.
[[gnu::always_inline]] inline Ref bind_and_run(FunctionObject* f, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) {
  Py_ssize_t n = f->nparams;
  Slots slots{static_cast<PyObject**>(alloca(sizeof(PyObject*) * (size_t)(n ? n : 1))), n};
  for (Py_ssize_t i = 0; i < n; ++i) slots.p[i] = nullptr;
  uint64_t from_default = 0;  // the parameters filled by a default: handed on as they are

  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

  // 1. positional arguments
  Py_ssize_t take = nargs < f->npositional ? nargs : f->npositional;
  for (Py_ssize_t i = 0; i < take; ++i) slots.p[i] = Py_NewRef(args[i]);
  if (f->varpos >= 0) {
    PyObject* extra = PyTuple_New(nargs > take ? nargs - take : 0);
    if (!extra) throw_error();
    for (Py_ssize_t i = take; i < nargs; ++i) PyTuple_SET_ITEM(extra, i - take, Py_NewRef(args[i]));
    slots.p[f->varpos] = extra;
  }
  if (f->varkw >= 0) slots.p[f->varkw] = new_dict().release();

  // 2. keyword arguments
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
    Py_ssize_t i = find_param(f, key);
    Kind kind = i >= 0 ? f->params[i].kind : Kind::End;
    if (kind != Kind::PosOrKw && kind != Kind::KwOnly) {
      if (f->varkw < 0) unexpected_keyword(f, kwnames, key);
      dict_set(slots.p[f->varkw], key, value);
      continue;
    }
    if (slots.p[i]) raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
    slots.p[i] = Py_NewRef(value);
  }

  // 3. too many positional arguments
  if (nargs > f->npositional && f->varpos < 0) too_many_positional(f, nargs, slots.p);

  // 4. defaults, as they are now; then what is still missing
  if (take < f->npositional) {
    PyObject* defs = f->defaults;
    Py_ssize_t defcount = defs ? PyTuple_GET_SIZE(defs) : 0;
    Py_ssize_t m = f->npositional - defcount;  // the first parameter with a default
    for (Py_ssize_t i = take; i < m; ++i)
      if (!slots.p[i]) missing(f, slots.p, take, m, false);
    for (Py_ssize_t i = m > take ? m : take; i < f->npositional; ++i) {
      if (slots.p[i]) continue;
      slots.p[i] = Py_NewRef(PyTuple_GET_ITEM(defs, i - m));
      from_default |= uint64_t(1) << i;
    }
  }
  bool kw_missing = false;
  for (Py_ssize_t i = f->npositional; i < n; ++i) {
    if (slots.p[i] || f->params[i].kind != Kind::KwOnly) continue;
    if (f->kwdefaults) {
      Ref kwdefs = Ref::borrow(f->kwdefaults);  // a key's __eq__ may replace __kwdefaults__
      PyObject* d = PyDict_GetItemWithError(kwdefs, f->params[i].name);
      if (d) {
        slots.p[i] = Py_NewRef(d);
        from_default |= uint64_t(1) << i;
        continue;
      }
      if (PyErr_Occurred()) throw_error();
    }
    kw_missing = true;
  }
  if (kw_missing) missing(f, slots.p, f->npositional, n, true);

  // 5. conversions by annotation
  for (Py_ssize_t i = 0; i < n; ++i) {
    const ParamRt& p = f->params[i];
    if (p.check.conv == Conv::Any || p.kind == Kind::VarPos || p.kind == Kind::VarKw) continue;
    if (from_default & (uint64_t(1) << i)) continue;
    if (passes_unchanged(p.check, slots.p[i])) continue;
    Ref c = convert(p.check, slots.p[i]);
    if (!c) {
      if (PyErr_Occurred()) throw_error();
      wrong_argument_type(p, slots.p[i]);
    }
    Py_SETREF(slots.p[i], c.release());
  }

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

// f(*args) without the call protocol, for a function of this module made with
// `impl` and given one argument per parameter, in declaration order (keyword-only
// ones too), each already of its declared type: binding and conversion would
// change nothing, so the body runs at once (counted against the recursion
// limit, its result checked, as in a call). An empty Ref means f is no such
// function or an argument would be converted or refused: the caller then makes
// the ordinary call, keywords and all, and gets its conversions and errors.
inline Ref call_native(Obj f, Impl impl, std::initializer_list<PyObject*> args) {
  if (Py_TYPE(f)->tp_dealloc != detail::fn_dealloc) return Ref();
  FunctionObject* fn = as_function(f);
  if (fn->spec->impl != impl || fn->varpos >= 0 || fn->varkw >= 0 || fn->nparams != (Py_ssize_t)args.size())
    return Ref();
  PyObject* const* slots = args.begin();
  for (Py_ssize_t i = 0; i < fn->nparams; ++i)
    if (!detail::passes_unchanged(fn->params[i].check, slots[i])) return Ref();
  RecursionGuard depth;
  return detail::run_bound(fn, slots);
}

namespace detail {

// ---- attributes ----

inline PyObject* get_or_none(PyObject* v) {
  PyObject* r = v ? v : Py_None;
  Py_INCREF(r);
  return r;
}

inline PyObject* fn_get_name(PyObject* self, void*) { return get_or_none(as_function(self)->name); }
inline PyObject* fn_get_qualname(PyObject* self, void*) { return get_or_none(as_function(self)->qualname); }
inline PyObject* fn_get_doc(PyObject* self, void*) { return get_or_none(as_function(self)->doc); }
inline PyObject* fn_get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return get_or_none(f->annotations);
}
// The getters and setters below audit as CPython's own do.
inline PyObject* audited_get(PyObject* self, const char* what, PyObject* v) {
  if (PySys_Audit("object.__getattr__", "Os", self, what) < 0) return nullptr;
  return get_or_none(v);
}
inline PyObject* fn_get_defaults(PyObject* self, void*) {
  return audited_get(self, "__defaults__", as_function(self)->defaults);
}
inline PyObject* fn_get_kwdefaults(PyObject* self, void*) {
  return audited_get(self, "__kwdefaults__", as_function(self)->kwdefaults);
}
inline PyObject* fn_get_code(PyObject* self, void*) { return audited_get(self, "__code__", as_function(self)->code); }
// isinstance() consults __class__ after the real type, so inspect.isfunction()
// is true and pydoc/help() describe these exactly as Python functions.
inline PyObject* fn_get_class(PyObject*, void*) { return get_or_none((PyObject*)&PyFunction_Type); }

// __closure__: None for a module function; for a nested one, a cell per value
// of its closure (a value that is a cell already is that cell), made once.
inline PyObject* fn_get_closure(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (!f->closure || !PyTuple_Check(f->closure)) return get_or_none(nullptr);
  if (!f->cells) {
    Py_ssize_t n = PyTuple_GET_SIZE(f->closure);
    PyObject* cells = PyTuple_New(n);
    if (!cells) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* v = PyTuple_GET_ITEM(f->closure, i);
      PyObject* cell = PyCell_Check(v) ? Py_NewRef(v) : PyCell_New(v);
      if (!cell) {
        Py_DECREF(cells);
        return nullptr;
      }
      PyTuple_SET_ITEM(cells, i, cell);
    }
    if (f->cells) Py_DECREF(cells);  // made meanwhile by a finalizer run by the allocations
    else f->cells = cells;
  }
  return get_or_none(f->cells);
}

// Pickled (and copied) by reference, as pickle and copy treat Python functions.
inline PyObject* fn_reduce(PyObject* self, PyObject*) { return get_or_none(as_function(self)->qualname); }

inline int set_text(PyObject** field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(*field, value);
  return 0;
}
inline int fn_set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_function(self)->name, v, "__name__"); }
inline int fn_set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(&as_function(self)->qualname, v, "__qualname__");
}
inline int fn_set_doc(PyObject* self, PyObject* v, void*) {
  PyObject* nv = v ? v : Py_None;
  Py_INCREF(nv);
  Py_XSETREF(as_function(self)->doc, nv);
  return 0;
}
inline int fn_set_annotations(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(v);
  Py_XSETREF(as_function(self)->annotations, v);
  return 0;
}
// __defaults__ = tuple | None, __kwdefaults__ = dict | None (del as None); the
// next call binds with them.
inline int set_optional(PyObject* self, PyObject** field, PyObject* v, int (*ok)(PyObject*), const char* what,
                        const char* message) {
  if (v == Py_None) v = nullptr;
  if (v && !ok(v)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  if (PySys_Audit("object.__setattr__", "OsO", self, what, v ? v : Py_None) < 0) return -1;
  Py_XINCREF(v);
  Py_XSETREF(*field, v);
  return 0;
}
inline int is_tuple(PyObject* v) { return PyTuple_Check(v); }
inline int is_dict(PyObject* v) { return PyDict_Check(v); }
inline int fn_set_defaults(PyObject* self, PyObject* v, void*) {
  return set_optional(self, &as_function(self)->defaults, v, is_tuple, "__defaults__",
                      "__defaults__ must be set to a tuple object");
}
inline int fn_set_kwdefaults(PyObject* self, PyObject* v, void*) {
  return set_optional(self, &as_function(self)->kwdefaults, v, is_dict, "__kwdefaults__",
                      "__kwdefaults__ must be set to a dict object");
}

// Whether `code` describes the parameters the body is bound by.
inline bool same_parameters(FunctionObject* f, PyCodeObject* code) {
  PyCodeObject* mine = reinterpret_cast<PyCodeObject*>(f->code);
  constexpr int kShape = CO_VARARGS | CO_VARKEYWORDS;
  if (!mine || code->co_argcount != mine->co_argcount || code->co_posonlyargcount != mine->co_posonlyargcount ||
      code->co_kwonlyargcount != mine->co_kwonlyargcount || (code->co_flags & kShape) != (mine->co_flags & kShape) ||
      PyTuple_GET_SIZE(code->co_freevars) != 0 || !PyTuple_Check(code->co_varnames) ||
      PyTuple_GET_SIZE(code->co_varnames) < f->nparams)
    return false;
  for (Py_ssize_t i = 0; i < f->nparams; ++i) {
    PyObject* a = PyTuple_GET_ITEM(code->co_varnames, i);
    PyObject* b = PyTuple_GET_ITEM(mine->co_varnames, i);
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b) || PyUnicode_Compare(a, b) != 0) return false;
  }
  return true;
}

// __code__ = another code object: CPython's checks, and, since the body stays
// this native one, the same parameters (a renamed or relocated copy).
inline int fn_set_code(PyObject* self, PyObject* v, void*) {
  FunctionObject* f = as_function(self);
  if (!v || !PyCode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
    return -1;
  }
  if (PySys_Audit("object.__setattr__", "OsO", self, "__code__", v) < 0) return -1;
  if (!same_parameters(f, reinterpret_cast<PyCodeObject*>(v))) {
    PyErr_Format(PyExc_ValueError, "%U() requires a code object with the parameters of its native body", f->name);
    return -1;
  }
  Py_INCREF(v);
  Py_XSETREF(f->code, v);
  return 0;
}

inline int fn_set_readonly(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}

}  // namespace detail

// Makes the function type (one per module, kept in the module state).
inline Ref make_function_type(PyObject* module, const char* type_name) {
  static PyGetSetDef getset[] = {
      {"__name__", detail::fn_get_name, detail::fn_set_name, nullptr, nullptr},
      {"__qualname__", detail::fn_get_qualname, detail::fn_set_qualname, nullptr, nullptr},
      {"__doc__", detail::fn_get_doc, detail::fn_set_doc, nullptr, nullptr},
      {"__annotations__", detail::fn_get_annotations, detail::fn_set_annotations, nullptr, nullptr},
      {"__defaults__", detail::fn_get_defaults, detail::fn_set_defaults, nullptr, nullptr},
      {"__kwdefaults__", detail::fn_get_kwdefaults, detail::fn_set_kwdefaults, nullptr, nullptr},
      {"__code__", detail::fn_get_code, detail::fn_set_code, nullptr, nullptr},
      {"__closure__", detail::fn_get_closure, detail::fn_set_readonly, nullptr, nullptr},
      {"__class__", detail::fn_get_class, nullptr, nullptr, nullptr},
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
      {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
      {"__builtins__", T_OBJECT, offsetof(FunctionObject, builtins), READONLY, nullptr},
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
      {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyMethodDef methods[] = {{"__reduce__", detail::fn_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, (void*)detail::fn_dealloc},
      {Py_tp_traverse, (void*)detail::fn_traverse},
      {Py_tp_clear, (void*)detail::fn_clear},
      {Py_tp_repr, (void*)detail::fn_repr},
      {Py_tp_call, (void*)PyVectorcall_Call},
      {Py_tp_descr_get, (void*)detail::fn_descr_get},
      {Py_tp_getset, getset},
      {Py_tp_members, members},
      {Py_tp_methods, methods},
      {0, nullptr}};
  PyType_Spec spec = {type_name, sizeof(FunctionObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      slots};
  return Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

namespace detail {

inline Ref default_object(const Default& d) {
  switch (d.tag) {
    case Default::None: return none();
    case Default::True: return boolean(true);
    case Default::False: return boolean(false);
    case Default::Int: return integer(d.i);
    case Default::Float: return floating(d.d);
    case Default::Text: return str(d.s);
    case Default::Object: return Ref::steal(d.make());
    default: return Ref();
  }
}

inline Ref interned(const char* s) {
  PyObject* p = PyUnicode_InternFromString(s);
  return Ref::steal(p);
}

}  // namespace detail

// The builtins a function made now in `globals` reads, as CPython takes them:
// the namespace's __builtins__ (a module stands for its dict), else those of
// the function that makes it, else those of the running frame.
inline Ref builtins_for(PyObject* globals, PyObject* inherited) {
  Ref b = dict_get(globals, RT_S("__builtins__"));
  if (b && PyModule_Check(b.get())) return Ref::borrow(check(PyModule_GetDict(b)));
  if (b) return b;
  if (inherited) return Ref::borrow(inherited);
  return Ref::borrow(PyEval_GetBuiltins());
}

// Creates a function object from its declaration, in the module namespace
// `globals`; `builtins` as builtins_for() finds them when not given.
inline Ref make_function(PyObject* type, const FuncSpec& spec, PyObject* globals, PyObject* closure = nullptr,
                         PyObject* builtins = nullptr) {
  using namespace detail;
  PyTypeObject* tp = (PyTypeObject*)type;
  Ref self = Ref::steal(tp->tp_alloc(tp, 0));
  FunctionObject* f = as_function(self);
  f->vectorcall = fn_vectorcall;
  f->spec = &spec;

  Py_ssize_t n = 0;
  while (spec.params[n].kind != Kind::End) ++n;
  // Binding marks defaulted parameters in one 64-bit word.
  if (n > 64) throw std::length_error("a native function takes at most 64 parameters");
  f->params = static_cast<ParamRt*>(PyMem_Calloc(n ? (size_t)n : 1, sizeof(ParamRt)));
  if (!f->params) throw std::bad_alloc();
  f->nparams = n;
  f->varpos = f->varkw = -1;

  Ref annotations = new_dict();
  Ref pos_defaults = new_list();
  Ref kwdefaults = new_dict();
  std::vector<PyObject*> pos_names, kw_names;
  PyObject *varpos_name = nullptr, *varkw_name = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Param& p = spec.params[i];
    ParamRt& r = f->params[i];
    r.name = interned(p.name).release();
    r.kind = p.kind;
    r.check = parse_annotation(p.annotation);
    Ref dflt = p.dflt.tag != Default::Required ? default_object(p.dflt) : Ref();
    if (p.annotation) dict_set(annotations, r.name, str(p.annotation));
    switch (p.kind) {
      case Kind::PosOnly:
      case Kind::PosOrKw:
        // Python's own order: positional parameters first, the defaulted ones last.
        if (i != f->npositional || (!dflt && PyList_GET_SIZE(pos_defaults.get())))
          throw std::logic_error("parameters out of Python's order");
        ++f->npositional;
        pos_names.push_back(r.name);
        if (dflt) append(pos_defaults, dflt);
        break;
      case Kind::KwOnly:
        kw_names.push_back(r.name);
        if (dflt) dict_set(kwdefaults, r.name, dflt);
        break;
      case Kind::VarPos:
        f->varpos = i;
        varpos_name = r.name;
        break;
      case Kind::VarKw:
        f->varkw = i;
        varkw_name = r.name;
        break;
      default: break;
    }
  }
  f->plain = f->npositional == n;
  if (spec.returns) dict_set(annotations, RT_S("return"), str(spec.returns));
  f->ret = parse_annotation(spec.returns);

  f->name = interned(spec.name).release();
  f->qualname = str(spec.qualname).release();
  f->doc = spec.doc ? str(spec.doc).release() : Ref::borrow(Py_None).release();
  f->annotations = annotations.release();
  f->defaults = PyList_GET_SIZE(pos_defaults.get()) ? Ref::steal(PyList_AsTuple(pos_defaults)).release() : nullptr;
  f->kwdefaults = PyDict_GET_SIZE(kwdefaults.get()) ? kwdefaults.release() : nullptr;
  f->globals = Ref::borrow(globals).release();
  f->builtins = (builtins ? Ref::borrow(builtins) : builtins_for(globals, nullptr)).release();
  f->closure = Ref::borrow(closure).release();
  Ref modname = dict_get(globals, RT_S("__name__"));
  f->module = (modname ? std::move(modname) : none()).release();

  // A code object that describes the parameters, for inspect and help().
  Py_ssize_t posonly = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (f->params[i].kind == Kind::PosOnly) ++posonly;
  std::vector<PyObject*> varnames = pos_names;
  varnames.insert(varnames.end(), kw_names.begin(), kw_names.end());
  int flags = CO_OPTIMIZED | CO_NEWLOCALS;
  if (varpos_name) {
    varnames.push_back(varpos_name);
    flags |= CO_VARARGS;
  }
  if (varkw_name) {
    varnames.push_back(varkw_name);
    flags |= CO_VARKEYWORDS;
  }
  Ref vn = Ref::steal(PyTuple_New((Py_ssize_t)varnames.size()));
  for (size_t i = 0; i < varnames.size(); ++i) {
    Py_INCREF(varnames[i]);
    PyTuple_SET_ITEM(vn.get(), (Py_ssize_t)i, varnames[i]);
  }
  Ref file = dict_get(globals, RT_S("__file__"));
  const char* filename = "<native>";
  if (file && PyUnicode_Check(file.get())) filename = PyUnicode_AsUTF8(file);
  if (!filename) throw_error();
  Ref empty = Ref::steal((PyObject*)PyCode_NewEmpty(filename, spec.name, 0));
  // The body is "raise None": running the code object apart from its function
  // (exec, types.FunctionType) ends in a TypeError, not in bytecode that is not there.
  static const char body[] = {100, 0, (char)130, 1};  // LOAD_CONST 0 (None); RAISE_VARARGS 1
  Ref co_code = Ref::steal(PyBytes_FromStringAndSize(body, sizeof body));
  Ref code = call_method(empty, RT_S("replace"), kw(RT_S("co_argcount"), integer(f->npositional)),
                         kw(RT_S("co_posonlyargcount"), integer(posonly)),
                         kw(RT_S("co_kwonlyargcount"), integer((long long)kw_names.size())),
                         kw(RT_S("co_nlocals"), integer((long long)varnames.size())), kw(RT_S("co_varnames"), vn),
                         kw(RT_S("co_flags"), integer(flags)), kw(RT_S("co_code"), co_code),
                         kw(RT_S("co_consts"), tuple(Py_None)), kw(RT_S("co_stacksize"), integer(1)));
  if (!PyCode_Check(code.get())) raise_message(PyExc_TypeError, "code.replace() did not return a code object");
  f->code = code.release();
  return self;
}

// For a function whose declared built-in result may also be a subclass
// instance (handed back unchanged), e.g. a mapping that only has to be a dict.
inline void accept_result_subclasses(PyObject* fn) { as_function(fn)->ret.subclasses = true; }

inline Ref Call::nested(const FuncSpec& spec, PyObject* closure) const {
  if (!fn_->globals) raise_message(PyExc_RuntimeError, "function was cleared");
  Ref builtins = builtins_for(fn_->globals, fn_->builtins);
  return make_function((PyObject*)Py_TYPE(fn_), spec, fn_->globals, closure, builtins);
}

inline std::vector<Ref> Call::import_names(Obj module_name, std::initializer_list<Obj> names) const {
  return detail::import_names_with(fn_->builtins, module_name, names, fn_->globals);
}

}  // namespace rt
