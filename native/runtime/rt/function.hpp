// One function object type for module functions, methods and closures.
//
// Each function is declared once (signature.hpp). The declaration gives the
// Python-visible metadata (__code__, __defaults__, __kwdefaults__,
// __annotations__, so that inspect.signature() and help() show the declared
// signature), the binding (binding.hpp) and the conversions.
#pragma once

#include "binding.hpp"

#include <structmember.h>

#include <stdexcept>
#include <vector>

namespace rt {
namespace detail {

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

namespace detail {

inline Ref default_object(const Default& d) {
  switch (d.tag) {
    case Default::None: return none();
    case Default::True: return boolean(true);
    case Default::False: return boolean(false);
    case Default::Int: return integer(d.i);
    case Default::Float: return floating(d.d);
    case Default::Text: return str(d.s);
    default: return Ref();
  }
}

inline Ref interned(const char* s) {
  PyObject* p = PyUnicode_InternFromString(s);
  return Ref::steal(p);
}

// A new function object of `type` for `spec`, its parameter table not yet read.
inline Ref alloc_function(PyObject* type, const FuncSpec& spec) {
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
  return self;
}

// Parameter i of the table: its name, kind and check, its annotation and default.
inline void read_param(FunctionObject* f, Py_ssize_t i, const Param& p, PyObject* annotations,
                       PyObject* pos_defaults, PyObject* kwdefaults) {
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
      if (i != f->npositional || (!dflt && PyList_GET_SIZE(pos_defaults)))
        throw std::logic_error("parameters out of Python's order");
      ++f->npositional;
      if (dflt) append(pos_defaults, dflt);
      break;
    case Kind::KwOnly:
      if (dflt) dict_set(kwdefaults, r.name, dflt);
      break;
    case Kind::VarPos: f->varpos = i; break;
    case Kind::VarKw: f->varkw = i; break;
    default: break;
  }
}

// The parameter table and the result annotation: what binding and conversion
// read, and __annotations__, __defaults__ and __kwdefaults__.
inline void read_params(FunctionObject* f, const FuncSpec& spec) {
  Ref annotations = new_dict();
  Ref pos_defaults = new_list();
  Ref kwdefaults = new_dict();
  for (Py_ssize_t i = 0; i < f->nparams; ++i) read_param(f, i, spec.params[i], annotations, pos_defaults, kwdefaults);
  f->plain = f->npositional == f->nparams;
  f->unchecked = f->plain;
  for (Py_ssize_t i = 0; i < f->nparams; ++i) f->unchecked = f->unchecked && f->params[i].check.conv == Conv::Any;
  if (spec.returns) dict_set(annotations, RT_S("return"), str(spec.returns));
  f->ret = parse_annotation(spec.returns);
  f->annotations = annotations.release();
  f->defaults = PyList_GET_SIZE(pos_defaults.get()) ? Ref::steal(PyList_AsTuple(pos_defaults)).release() : nullptr;
  f->kwdefaults = PyDict_GET_SIZE(kwdefaults.get()) ? kwdefaults.release() : nullptr;
}

// The names, the module namespace, the builtins and the closure.
inline void place_function(FunctionObject* f, const FuncSpec& spec, PyObject* globals, PyObject* closure,
                           PyObject* builtins) {
  f->name = interned(spec.name).release();
  f->qualname = str(spec.qualname).release();
  f->doc = spec.doc ? str(spec.doc).release() : none().release();
  f->globals = Ref::borrow(globals).release();
  f->builtins = (builtins ? Ref::borrow(builtins) : builtins_for(globals, nullptr)).release();
  f->closure = Ref::borrow(closure).release();
  Ref modname = dict_get(globals, RT_S("__name__"));
  f->module = (modname ? std::move(modname) : none()).release();
}

// co_varnames in CPython's order (positional, keyword-only, *args, **kwargs)
// and the co_flags that go with them.
inline Ref code_varnames(FunctionObject* f, int& flags) {
  std::vector<PyObject*> names;
  for (Kind kind : {Kind::PosOnly, Kind::KwOnly, Kind::VarPos, Kind::VarKw})
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
      Kind k = f->params[i].kind == Kind::PosOrKw ? Kind::PosOnly : f->params[i].kind;
      if (k == kind) names.push_back(f->params[i].name);
    }
  flags = CO_OPTIMIZED | CO_NEWLOCALS | (f->varpos >= 0 ? CO_VARARGS : 0) | (f->varkw >= 0 ? CO_VARKEYWORDS : 0);
  Ref tuple = Ref::steal(PyTuple_New((Py_ssize_t)names.size()));
  for (size_t i = 0; i < names.size(); ++i) PyTuple_SET_ITEM(tuple.get(), (Py_ssize_t)i, Py_NewRef(names[i]));
  return tuple;
}

// A code object that describes the parameters, for inspect and help(). Its
// body is "raise None": running it apart from its function (exec,
// types.FunctionType) ends in a TypeError, not in bytecode that is not there.
inline Ref make_code(FunctionObject* f, const FuncSpec& spec, PyObject* globals) {
  Py_ssize_t posonly = 0, kwonly = 0;
  for (Py_ssize_t i = 0; i < f->nparams; ++i) {
    posonly += f->params[i].kind == Kind::PosOnly;
    kwonly += f->params[i].kind == Kind::KwOnly;
  }
  int flags = 0;
  Ref varnames = code_varnames(f, flags);
  Ref file = dict_get(globals, RT_S("__file__"));
  const char* filename = "<native>";
  if (file && PyUnicode_Check(file.get())) filename = PyUnicode_AsUTF8(file);
  if (!filename) throw_error();
  Ref empty = Ref::steal((PyObject*)PyCode_NewEmpty(filename, spec.name, 0));
  static const char body[] = {100, 0, (char)130, 1};  // LOAD_CONST 0 (None); RAISE_VARARGS 1
  Ref co_code = Ref::steal(PyBytes_FromStringAndSize(body, sizeof body));
  Ref code = call_method(empty, RT_S("replace"), kw(RT_S("co_argcount"), integer(f->npositional)),
                         kw(RT_S("co_posonlyargcount"), integer(posonly)),
                         kw(RT_S("co_kwonlyargcount"), integer(kwonly)),
                         kw(RT_S("co_nlocals"), integer(len(varnames))), kw(RT_S("co_varnames"), varnames),
                         kw(RT_S("co_flags"), integer(flags)), kw(RT_S("co_code"), co_code),
                         kw(RT_S("co_consts"), tuple(Py_None)), kw(RT_S("co_stacksize"), integer(1)));
  if (!PyCode_Check(code.get())) raise_message(PyExc_TypeError, "code.replace() did not return a code object");
  return code;
}

}  // namespace detail

// Creates a function object from its declaration, in the module namespace
// `globals`; `builtins` as builtins_for() finds them when not given.
inline Ref make_function(PyObject* type, const FuncSpec& spec, PyObject* globals, PyObject* closure = nullptr,
                         PyObject* builtins = nullptr) {
  Ref self = detail::alloc_function(type, spec);
  FunctionObject* f = as_function(self);
  detail::read_params(f, spec);
  detail::place_function(f, spec, globals, closure, builtins);
  f->code = detail::make_code(f, spec, globals).release();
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
