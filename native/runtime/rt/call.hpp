// The function object's layout and the view of a call its body gets.
#pragma once

#include "signature.hpp"

#include <initializer_list>
#include <vector>

namespace rt {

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
  bool unchecked;          // and none of them is converted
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

}  // namespace detail
}  // namespace rt
