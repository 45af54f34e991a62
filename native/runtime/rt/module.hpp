// Module start-up (multi-phase initialisation) and building a module's
// namespace: imports, functions, classes, constants.
//
// Start-up rules shared by every module: one interpreter per process, one
// successful execution per process, a warning off 3.10, registration under the
// full dotted name before the module's own imports run, no I/O.
#pragma once

#include "function.hpp"

#include <cstdio>

#ifndef RT_MODULE_NAME
#error "RT_MODULE_NAME (the dotted module name) is set by the build"
#endif
#ifndef RT_MODULE_SHORT_NAME
#error "RT_MODULE_SHORT_NAME is set by the build"
#endif

namespace rt {

struct ModuleState {
  PyObject* function_type;
};

inline ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

class Module {
 public:
  explicit Module(PyObject* module) : module_(module), dict_(PyModule_GetDict(module)) {}

  PyObject* function_type() const { return state_of(module_)->function_type; }

  // The current binding of a module-level name.
  Ref get(Obj name) const {
    Ref v = dict_get(dict_, name);
    if (!v) raise_format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
  }
  void set(Obj name, Obj value) const { dict_set(dict_, name, value); }

  // import name
  void import(Obj name) const { set(name, import_module(name, dict_)); }
  // from module import a, b, ...
  void from_import(Obj module_name, std::initializer_list<Obj> names) const {
    for (Obj n : names) set(n, import_from(module_name, n, dict_));
  }

  Ref function(const FuncSpec& spec, PyObject* closure = nullptr) const {
    return make_function(function_type(), spec, dict_, closure);
  }
  // def name(...): binds a module function under its own name.
  void def(const FuncSpec& spec) const {
    Ref f = function(spec);
    set(as_function(f)->name, f);
  }

 private:
  PyObject* module_;
  PyObject* dict_;
};

// class Name(bases, **kwds): ... -- built like the class statement does:
// types.prepare_class, then __module__, __qualname__ and __doc__ first, then
// the body in order, then the metaclass call.
class ClassBuilder {
 public:
  ClassBuilder(const Module& m, const char* name, const char* doc, PyObject* bases = nullptr,
               PyObject* kwds = nullptr, const char* qualname = nullptr)
      : m_(m) {
    name_ = str(name);
    bases_ = bases ? Ref::borrow(bases) : Ref::steal(PyTuple_New(0));
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    Ref prepared = call_method(types, RT_S("prepare_class"), name_, bases_, kwds ? kwds : Py_None);
    // meta, ns, kwds = types.prepare_class(...)  -- whatever a replaced one returns
    std::vector<Ref> parts = unpack(prepared, 3);
    meta_ = std::move(parts[0]);
    ns_ = std::move(parts[1]);
    kwds_ = std::move(parts[2]);
    set_item(ns_, RT_S("__module__"), m.get(RT_S("__name__")));
    set_item(ns_, RT_S("__qualname__"), str(qualname ? qualname : name));
    if (doc) doc_ = str(doc);
  }

  // name: annotation [= default]
  ClassBuilder& field(const char* name, const char* annotation, PyObject* dflt = nullptr) {
    if (!annotations_) {
      annotations_ = new_dict();
      set_item(ns_, RT_S("__annotations__"), annotations_);
    }
    place_doc();
    Ref key = str(name);
    dict_set(annotations_, key, str(annotation));
    if (dflt) set_item(ns_, key, dflt);
    return *this;
  }
  ClassBuilder& attr(const char* name, Obj value) {
    place_doc();
    set_item(ns_, str(name), value);
    return *this;
  }
  ClassBuilder& method(const FuncSpec& spec) {
    place_doc();
    Ref f = m_.function(spec);
    set_item(ns_, as_function(f)->name, f);
    return *this;
  }
  // @property
  ClassBuilder& property(const FuncSpec& getter) {
    place_doc();
    Ref f = m_.function(getter);
    Ref p = call((PyObject*)&PyProperty_Type, f);
    set_item(ns_, as_function(f)->name, p);
    return *this;
  }
  Ref build() {
    place_doc();
    Ref args = tuple(name_, bases_, ns_);
    PyObject* kw = (kwds_ && PyDict_Check(kwds_.get()) && PyDict_GET_SIZE(kwds_.get())) ? kwds_.get() : nullptr;
    return call_tuple(meta_, args, kw);
  }

 private:
  // The class statement sets up __annotations__ before the docstring runs:
  // the docstring waits for the first field, or goes in before anything else.
  void place_doc() const {
    if (!doc_) return;
    Ref doc = std::move(doc_);
    set_item(ns_, RT_S("__doc__"), doc);
  }

  const Module& m_;
  Ref name_, bases_, meta_, ns_, kwds_, annotations_;
  mutable Ref doc_;
};

namespace detail {

inline int64_t& first_interpreter() {
  static int64_t id = -1;
  return id;
}
inline bool& executed() {
  static bool done = false;
  return done;
}

// The texts kept by S() and the reads kept by G() die with the runtime: all
// are dropped when it is finalized, in case an embedding application starts
// it again.
inline bool& exit_hooked() {
  static bool hooked = false;
  return hooked;
}
inline void on_runtime_exit() {
  forget_kept<TextSlot>();
  forget_kept<GlobalSlot>();
  exit_hooked() = false;
}

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
  return guard(
      [&]() -> PyObject* {
        if (!exit_hooked()) {
          if (Py_AtExit(on_runtime_exit) < 0)
            raise_message(PyExc_ImportError, "no room left for the module's exit function");
          exit_hooked() = true;
        }
        int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        int64_t& first = first_interpreter();
        if (first == -1) first = current;
        else if (first != current)
          raise_message(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        Ref name = getattr(spec, RT_S("name"));
        if (!PyUnicode_Check(name.get()))
          raise_format(PyExc_TypeError, "module spec name must be a str, not %s", type_name(name));
        return Ref::steal(PyModule_NewObject(name)).release();
      },
      nullptr);
}

inline int module_exec(PyObject* module, void (*body)(Module&)) {
  return guard(
      [&]() -> int {
        if (executed())
          raise_message(PyExc_RuntimeError, "Module '" RT_MODULE_SHORT_NAME
                                            "' has already been imported. Re-initialisation is not supported.");
        const char* version = Py_GetVersion();
        if (std::strncmp(version, "3.10.", 5) != 0 && std::strncmp(version, "3.10+", 5) != 0) {
          char running[32] = {0};
          std::snprintf(running, sizeof running, "%.*s", (int)std::strcspn(version, " "), version);
          if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                               "module '%s' was built for Python 3.10 and may not work on Python %s",
                               RT_MODULE_NAME, running) < 0)
            throw_error();
        }
        ModuleState* st = state_of(module);
        if (!st) throw_error();
        Py_CLEAR(st->function_type);
        st->function_type = make_function_type(module, RT_MODULE_NAME ".function").release();
        check(PyDict_SetItemString(PyImport_GetModuleDict(), RT_MODULE_NAME, module));
        // As exec() gives a Python module its __builtins__: the functions made
        // here read builtins from it, never from the frame that calls them.
        PyObject* ns = PyModule_GetDict(module);
        if (!PyDict_GetItemWithError(ns, RT_S("__builtins__"))) {
          if (PyErr_Occurred()) throw_error();
          dict_set(ns, RT_S("__builtins__"), PyEval_GetBuiltins());
        }
        Module m(module);
        body(m);
        executed() = true;
        return 0;
      },
      -1);
}

inline int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  if (st) Py_VISIT(st->function_type);
  return 0;
}

inline int module_clear(PyObject* module) {
  ModuleState* st = state_of(module);
  if (st) Py_CLEAR(st->function_type);
  return 0;
}

inline void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

}  // namespace detail
}  // namespace rt

// RT_MODULE(short_name, "docstring", exec_function)
// exec_function(rt::Module&) builds the namespace, in the order of the Python it mirrors.
#define RT_MODULE(short_name, doc, exec_fn)                                                         \
  static int rt_exec_slot_(PyObject* m) { return ::rt::detail::module_exec(m, exec_fn); }          \
  static PyModuleDef_Slot rt_slots_[] = {{Py_mod_create, (void*)::rt::detail::module_create},      \
                                         {Py_mod_exec, (void*)rt_exec_slot_},                      \
                                         {0, nullptr}};                                            \
  static PyModuleDef rt_def_ = {PyModuleDef_HEAD_INIT,           RT_MODULE_NAME,                   \
                                doc,                             sizeof(::rt::ModuleState),        \
                                nullptr,                         rt_slots_,                        \
                                ::rt::detail::module_traverse,   ::rt::detail::module_clear,       \
                                ::rt::detail::module_free};                                        \
  PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&rt_def_); }
