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

// A module-level name read through a cache of its own (G("name")).
struct GlobalSlot {
  uint64_t version;  // 0: nothing kept (no dict has that tag)
  PyObject* value;   // borrowed from the namespace while it has `version`
  GlobalSlot* next;  // the slots in use, dropped with the kept texts
};
struct GlobalName {
  PyObject* name;
  GlobalSlot* slot;
};

#define RT_G(literal)                                                     \
  (::rt::GlobalName{RT_S(literal), []() -> ::rt::GlobalSlot* {              \
                      static ::rt::GlobalSlot rt_global_slot_{0, nullptr, nullptr}; \
                      return &rt_global_slot_;                              \
                    }()})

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
    PyObject* v = in_namespace(name);
    return v ? Ref::borrow(v) : detail::lookup_global_fallback(fn_, name);
  }

  // The same read, kept at the place of use (G("name") makes both): while the
  // namespace is as it was at the last read, its version tag says so and the
  // value found then is still the one it holds. Tags are never reused within
  // a process, so a kept tag matches no other dict and no later state of this
  // one: the tag alone tells. What the builtins answer is never kept. With S() kept the same way,
  // a small Keepa shaping call (twelve such reads) went from 3.9 to 3.65 us.
  Ref global(const GlobalName& g) const {
    auto* ns = reinterpret_cast<PyDictObject*>(fn_->globals);
    if (ns && ns->ma_version_tag == g.slot->version) return Ref::borrow(g.slot->value);
    return remember_global(g);
  }

  // from module import a, b  -- through this function's builtins.__import__.
  std::vector<Ref> import_names(Obj module_name, std::initializer_list<Obj> names) const;

  // A nested function (closure) of this one, sharing its module namespace.
  Ref nested(const FuncSpec& spec, PyObject* closure) const;

 private:
  // The name in the module namespace (borrowed), or null.
  PyObject* in_namespace(PyObject* name) const {
    return fn_->globals ? PyDict_GetItemWithError(fn_->globals, name) : nullptr;
  }

  [[gnu::noinline]] Ref remember_global(const GlobalName& g) const {
    PyObject* v = in_namespace(g.name);
    if (!v) return detail::lookup_global_fallback(fn_, g.name);
    // The tag is read right after the lookup, which may have run a key's
    // __eq__: it is the tag of the state the value was found in.
    GlobalSlot& slot = *g.slot;
    if (!slot.version) detail::keep(slot);
    slot.version = reinterpret_cast<PyDictObject*>(fn_->globals)->ma_version_tag;
    slot.value = v;
    return Ref::borrow(v);
  }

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
