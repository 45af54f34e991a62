// Object operations that read like the Python they stand for: attributes,
// calls with keywords, raising with causes, `try`/`except` and `with`.
#pragma once

#include "core.hpp"

#include <initializer_list>
#include <type_traits>
#include <vector>

namespace rt {

// ---- attributes -----------------------------------------------------------

inline Ref getattr(Obj o, Obj name) { return Ref::steal(PyObject_GetAttr(o, name)); }

// getattr(o, name, None)-style lookup that yields an empty Ref only for
// AttributeError; every other error propagates.
inline Ref getattr_opt(Obj o, Obj name) {
  PyObject* r = nullptr;
  if (_PyObject_LookupAttr(o, name, &r) < 0) throw_error();
  return Ref::steal_or_null(r);
}

inline Ref getattr(Obj o, Obj name, Obj dflt) {
  Ref r = getattr_opt(o, name);
  return r ? std::move(r) : Ref::borrow(dflt);
}

inline void setattr(Obj o, Obj name, Obj v) { check(PyObject_SetAttr(o, name, v)); }

// ---- truth, identity, types ---------------------------------------------

inline bool truthy(Obj o) { return check(PyObject_IsTrue(o)) != 0; }
inline bool is_none(Obj o) { return o.get() == Py_None; }
// isinstance(o, cls): the real type first, then o.__class__ (a proxy such as
// MagicMock(spec=dict) passes). True does not make o a C-level instance: read
// an object that passes only through the generic protocols.
inline bool isinstance(Obj o, Obj cls) { return check(PyObject_IsInstance(o, cls)) != 0; }
// isinstance(o, dict) is isinstance(o, &PyDict_Type): a real instance is
// answered without running Python code.
inline bool isinstance(Obj o, PyTypeObject* cls) {
  return PyObject_TypeCheck(o, cls) || isinstance(o, reinterpret_cast<PyObject*>(cls));
}
inline bool callable(Obj o) { return PyCallable_Check(o) != 0; }
inline const char* type_name(Obj o) { return Py_TYPE(o)->tp_name; }


// One level of native recursion counted against the interpreter's limit, as a
// call of a Python function would be: RecursionError instead of a C stack overflow.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = "") {
    if (Py_EnterRecursiveCall(where)) throw_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---- containers ---------------------------------------------------------

inline Py_ssize_t len(Obj o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw_error();
  return n;
}
inline Ref item(Obj o, Obj key) { return Ref::steal(PyObject_GetItem(o, key)); }
inline Ref item(Obj o, Py_ssize_t i) {
  Ref k = Ref::steal(PyLong_FromSsize_t(i));
  return item(o, k);
}
inline void set_item(Obj o, Obj key, Obj v) { check(PyObject_SetItem(o, key, v)); }
inline void dict_set(Obj d, Obj key, Obj v) { check(PyDict_SetItem(d, key, v)); }
// dict.get(key): an empty Ref when missing; errors of hashing propagate.
inline Ref dict_get(Obj d, Obj key) {
  PyObject* r = PyDict_GetItemWithError(d, key);
  if (!r && PyErr_Occurred()) throw_error();
  return Ref::borrow(r);
}
// A name in a builtins namespace as LOAD_GLOBAL reads it: a dict directly, any
// other mapping through __getitem__; an empty Ref when it is not there.
inline Ref lookup_builtin(Obj builtins, Obj name) {
  if (PyDict_CheckExact(builtins)) return dict_get(builtins, name);
  PyObject* r = PyObject_GetItem(builtins, name);
  if (r) return Ref::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
  PyErr_Clear();
  return Ref();
}

// NameError: name 'x' is not defined  (with .name set, as the interpreter does)
[[noreturn, gnu::noinline, gnu::cold]] inline void raise_name_error(Obj name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && PyErr_GivenExceptionMatches(v, PyExc_NameError)) {
    if (PyObject_SetAttrString(v, "name", name) < 0) PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
  throw_error();
}

inline void append(Obj list, Obj v) { check(PyList_Append(list, v)); }
inline bool contains(Obj container, Obj v) { return check(PySequence_Contains(container, v)) != 0; }

// for x in iterable: f(x)  -- f may return false to break.
template <class F>
void for_each(Obj iterable, F&& f) {
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  while (true) {
    Ref x = Ref::steal_or_null(PyIter_Next(it));
    if (!x) {
      if (PyErr_Occurred()) throw_error();
      return;
    }
    if constexpr (std::is_same_v<decltype(f(x.get())), bool>) {
      if (!f(x.get())) return;
    } else {
      f(x.get());
    }
  }
}

// for i in range(len(seq)): f(seq[i])  -- by index, as the Python walks a list
// or tuple: a subclass's __len__ and __getitem__ are honoured, and an exact
// list that shrinks meanwhile ends in the IndexError that seq[i] gives. f may
// return false to break. Each item is held by a reference of its own.
template <class F>
void for_each_index(Obj sequence, F&& f) {
  PyObject* seq = sequence.get();
  Py_ssize_t n = len(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref x;
    if (PyList_CheckExact(seq)) {
      if (i >= PyList_GET_SIZE(seq)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw_error();
      }
      x = Ref::borrow(PyList_GET_ITEM(seq, i));
    } else if (PyTuple_CheckExact(seq)) {
      x = Ref::borrow(PyTuple_GET_ITEM(seq, i));
    } else {
      x = item(seq, i);
    }
    if constexpr (std::is_same_v<decltype(f(x.get())), bool>) {
      if (!f(x.get())) return;
    } else {
      f(x.get());
    }
  }
}

// ---- text ----------------------------------------------------------------

inline Ref str_of(Obj o) { return Ref::steal(PyObject_Str(o)); }
inline Ref repr_of(Obj o) { return Ref::steal(PyObject_Repr(o)); }
// "".join(parts), without building a tuple; the parts are borrowed.
inline Ref concat(std::initializer_list<Obj> parts) {
  constexpr size_t kInline = 16;
  PyObject* inline_raw[kInline];
  std::vector<PyObject*> heap_raw;
  PyObject** raw = inline_raw;
  if (parts.size() > kInline) {
    heap_raw.resize(parts.size());
    raw = heap_raw.data();
  }
  size_t i = 0;
  for (Obj p : parts) raw[i++] = p.get();
  return Ref::steal(_PyUnicode_JoinArray(RT_S(""), raw, (Py_ssize_t)parts.size()));
}
inline bool str_eq(Obj s, const char* ascii) {
  return PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, ascii) == 0;
}

// ---- calls -----------------------------------------------------------------

// A keyword argument of `call`: kw(S("name"), value). Both borrowed.
struct Kw {
  PyObject* name;
  PyObject* value;
};
inline Kw kw(Obj name, Obj value) { return Kw{name, value}; }

namespace detail {
template <class T>
inline constexpr bool is_kw_v = std::is_same_v<std::remove_cvref_t<T>, Kw>;

template <class T>
inline PyObject* as_obj(T&& a) {
  if constexpr (is_kw_v<T>) return a.value;
  else return Obj(a).get();
}

template <class... A>
Ref vectorcall(PyObject* f, PyObject* self, A&&... a) {
  constexpr size_t n = sizeof...(A);
  constexpr size_t nkw = (size_t(0) + ... + size_t(is_kw_v<A>));
  constexpr size_t npos = n - nkw;
  // Positional arguments must come before keywords, as in Python.
  constexpr bool ordered = [] {
    bool seen_kw = false, ok = true;
    ((is_kw_v<A> ? (seen_kw = true) : (ok = ok && !seen_kw)), ...);
    return ok;
  }();
  static_assert(ordered, "positional arguments after keyword arguments");
  PyObject* stack[n + 2] = {nullptr, self, as_obj(std::forward<A>(a))...};
  Ref kwnames;
  if constexpr (nkw > 0) {
    kwnames = Ref::steal(PyTuple_New(nkw));
    Py_ssize_t k = 0;
    auto put = [&](auto&& x) {
      if constexpr (is_kw_v<decltype(x)>) {
        Py_INCREF(x.name);
        PyTuple_SET_ITEM(kwnames.get(), k++, x.name);
      }
    };
    (put(a), ...);
  }
  if (self) {
    return Ref::steal(PyObject_VectorcallMethod(
        f, stack + 1, (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  }
  return Ref::steal(PyObject_Vectorcall(f, stack + 2, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}
}  // namespace detail

// f(*args, **kwargs) with positional objects and kw(...) keywords.
template <class... A>
Ref call(Obj f, A&&... a) {
  return detail::vectorcall(f, nullptr, std::forward<A>(a)...);
}

// o.name(*args, **kwargs)
template <class... A>
Ref call_method(Obj o, Obj name, A&&... a) {
  return detail::vectorcall(name, o, std::forward<A>(a)...);
}

// f(*args, **kwargs) with a tuple and an optional dict.
inline Ref call_tuple(Obj f, Obj args, PyObject* kwargs = nullptr) {
  return Ref::steal(PyObject_Call(f, args, kwargs));
}

// ---- raising ---------------------------------------------------------------

// raise exc -- an exception instance, or a class to instantiate without arguments.
[[noreturn]] inline void raise(Obj exc) {
  if (PyExceptionClass_Check(exc.get())) {
    PyErr_SetNone(exc);
  } else if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw_error();
}

// raise exc from cause; cause nullptr means `from None`.
[[noreturn]] inline void raise_from(Obj exc, PyObject* cause) {
  Ref inst;
  if (PyExceptionClass_Check(exc.get())) inst = call(exc);
  else inst = Ref::borrow(exc);
  if (!PyExceptionInstance_Check(inst.get())) raise(inst);
  Py_XINCREF(cause);
  PyException_SetCause(inst.get(), cause);  // also sets __suppress_context__
  raise(inst);
}

[[noreturn]] inline void raise_message(Obj type, const char* msg) {
  PyErr_SetString(type, msg);
  throw_error();
}

namespace detail {
// An argument of PyErr_Format: an object by its pointer, anything else as it is.
template <class T>
inline auto format_arg(const T& a) {
  if constexpr (std::is_same_v<T, Obj> || std::is_same_v<T, Ref>) {
    return a.get();
  } else {
    static_assert(!std::is_class_v<T>, "a format argument is an object, a number or a C string");
    return a;
  }
}
}  // namespace detail

// raise type(fmt % args), with PyUnicode_FromFormat's directives.
template <class... A>
[[noreturn]] void raise_format(Obj type, const char* fmt, const A&... a) {
  PyErr_Format(type, fmt, detail::format_arg(a)...);
  throw_error();
}

// `o` as a ready exact str, for a body that reads a text parameter in place:
// binding checks arguments by their annotation but hands a reassigned
// default on as it is, so such a default is refused here as an argument is.
inline PyObject* exact_text(Obj o, const char* param) {
  PyObject* text = o.get();
  if (!PyUnicode_CheckExact(text))
    raise_format(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %s)", param, type_name(text));
  if (PyUnicode_READY(text) < 0) throw_error();
  return text;
}

// An exception caught in C++: the fetched, normalised error of `except`.
class Caught {
 public:
  Caught() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
      PyErr_Fetch(&t, &v, &tb);
    }
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    type_ = Ref::steal_or_null(t);
    value_ = Ref::steal_or_null(v);
    tb_ = Ref::steal_or_null(tb);
  }
  Caught(const Caught&) = delete;
  Caught& operator=(const Caught&) = delete;

  bool is(Obj cls) const { return PyErr_GivenExceptionMatches(type_.get(), cls) != 0; }
  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  PyObject* traceback() const { return tb_ ? tb_.get() : Py_None; }

  // raise  (re-raise unchanged)
  [[noreturn]] void rethrow() {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
    throw Error{};
  }

 private:
  Ref type_, value_, tb_;
};

// While alive, the caught exception is the one "being handled" (sys.exc_info),
// so errors raised meanwhile get it as __context__, exactly as in an except block.
class Handling {
 public:
  explicit Handling(const Caught& e) {
    PyErr_GetExcInfo(&t_, &v_, &tb_);
    Py_XINCREF(e.type());
    Py_XINCREF(e.value());
    PyObject* tb = e.traceback() == Py_None ? nullptr : e.traceback();
    Py_XINCREF(tb);
    PyErr_SetExcInfo(e.type(), e.value(), tb);
  }
  ~Handling() { PyErr_SetExcInfo(t_, v_, tb_); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject *t_ = nullptr, *v_ = nullptr, *tb_ = nullptr;
};

namespace detail {
[[noreturn, gnu::noinline, gnu::cold]] inline void cannot_catch() {
  raise_message(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
}
}  // namespace detail

// except <cls>:  -- whether `e` matches `cls` (a class or a tuple of classes),
// as the clause decides it; anything else is the interpreter's TypeError,
// raised while `e` is being handled (so `e` is its __context__).
inline bool excepts(const Caught& e, Obj cls) {
  bool valid = true;
  if (PyTuple_Check(cls)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.get()) && valid; ++i)
      valid = PyExceptionClass_Check(PyTuple_GET_ITEM(cls.get(), i));
  } else {
    valid = PyExceptionClass_Check(cls.get());
  }
  if (!valid) {
    Handling h(e);
    detail::cannot_catch();
  }
  return PyErr_GivenExceptionMatches(e.type(), cls) != 0;
}

// except SomeName.SomeError:  -- `class_of()` gives the clause's class
// expression and runs while `e` is being handled, as the interpreter evaluates
// it: an error raised there (a missing attribute, a failing import) gets `e`
// as its __context__ and replaces it.
template <class F, class = std::enable_if_t<std::is_invocable_r_v<Ref, F>>>
bool excepts(const Caught& e, F&& class_of) {
  Ref cls;
  {
    Handling h(e);
    cls = class_of();
  }
  return excepts(e, cls.get());
}

// try: body()  except: handler(caught)
// The handler either returns a value of body's type or calls caught.rethrow().
template <class Body, class Handler>
auto attempt(Body&& body, Handler&& handler) -> decltype(body()) {
  try {
    return body();
  } catch (const Error&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  Caught e;
  return handler(e);
}

// try: body()  finally: final_step()
// After an error, final_step runs while that error is being handled (an error
// of its own gets it as __context__ and replaces it); otherwise the error goes on.
template <class Body, class Final>
void attempt_finally(Body&& body, Final&& final_step) {
  attempt(
      [&] {
        body();
        return 0;
      },
      [&](Caught& e) -> int {
        {
          Handling h(e);
          final_step();
        }
        e.rethrow();
      });
  final_step();
}

// a, b, ... = o  -- exactly n items, with the interpreter's unpacking errors.
inline std::vector<Ref> unpack(Obj o, Py_ssize_t n) {
  PyObject* it_raw = PyObject_GetIter(o);
  if (!it_raw) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o)->tp_iter == nullptr && !PySequence_Check(o)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
    }
    throw_error();
  }
  Ref it = Ref::steal(it_raw);
  std::vector<Ref> items;
  items.reserve((size_t)n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref x = Ref::steal_or_null(PyIter_Next(it));
    if (!x) {
      if (PyErr_Occurred()) throw_error();
      raise_format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
    }
    items.push_back(std::move(x));
  }
  Ref extra = Ref::steal_or_null(PyIter_Next(it));
  if (extra) raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  if (PyErr_Occurred()) throw_error();
  return items;
}

// ---- with ------------------------------------------------------------------

inline Ref lookup_special(Obj o, _Py_Identifier* id) {
  PyObject* r = _PyObject_LookupSpecial(o, id);
  if (!r) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, check(_PyUnicode_FromId(id)));
    throw_error();
  }
  return Ref::steal(r);
}

// with mgr as value: body(value)
// Returns false when the block raised and __exit__ suppressed the error.
template <class Body>
bool with(Obj mgr, Body&& body) {
  static _Py_Identifier exit_id = _Py_static_string_init("__exit__");
  static _Py_Identifier enter_id = _Py_static_string_init("__enter__");
  // 3.10 looks up __enter__ first: a manager lacking both reports __enter__.
  Ref enter = lookup_special(mgr, &enter_id);
  Ref exit = lookup_special(mgr, &exit_id);
  Ref value = call(enter);
  bool failed = false;
  try {
    body(value.get());
  } catch (const Error&) {
    failed = true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    failed = true;
  }
  if (!failed) {
    call(exit, Py_None, Py_None, Py_None);
    return true;
  }
  Caught e;
  bool suppress;
  {
    Handling h(e);
    Ref r = call(exit, e.type(), e.value(), e.traceback());
    suppress = truthy(r);
  }
  if (!suppress) e.rethrow();
  return false;
}

// ---- imports ---------------------------------------------------------------

// import name  (the top-level package for a dotted name, as Python binds it)
inline Ref import_module(Obj name, PyObject* globals = nullptr) {
  return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

namespace detail {
[[noreturn]] inline void raise_cannot_import(Obj mod, Obj module_name, Obj name) {
  Ref path = getattr_opt(mod, RT_S("__file__"));
  Ref msg;
  if (path && PyUnicode_Check(path.get()))
    msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%U)", name, module_name, path.get()));
  else
    msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, module_name));
  PyErr_SetImportError(msg, module_name, path ? path.get() : nullptr);
  throw_error();
}
}  // namespace detail

// from module import name
inline Ref import_from(Obj module_name, Obj name, PyObject* globals = nullptr) {
  Ref fromlist = tuple(name);
  Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
  Ref r = getattr_opt(mod, name);
  if (r) return r;
  detail::raise_cannot_import(mod, module_name, name);
}

namespace detail {
// The statement's import through `builtins`' __import__ (a replaced one is
// honoured, the caller's never consulted).
inline std::vector<Ref> import_names_with(PyObject* builtins, Obj module_name, std::initializer_list<Obj> names,
                                          PyObject* globals) {
  Ref import_fn = builtins ? lookup_builtin(builtins, RT_S("__import__")) : Ref();
  if (!import_fn) raise_message(PyExc_ImportError, "__import__ not found");
  Ref fromlist = Ref::steal(PyTuple_New((Py_ssize_t)names.size()));
  Py_ssize_t i = 0;
  for (PyObject* n : names) {
    Py_INCREF(n);
    PyTuple_SET_ITEM(fromlist.get(), i++, n);
  }
  Ref level = integer(0);
  Ref mod = call(import_fn, module_name, globals ? globals : Py_None, Py_None, fromlist, level);
  std::vector<Ref> found;
  for (PyObject* n : names) {
    Ref r = getattr_opt(mod, n);
    if (!r) {
      Ref pkg = getattr_opt(mod, RT_S("__name__"));
      if (pkg && PyUnicode_Check(pkg.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", pkg.get(), n));
        r = Ref::steal_or_null(PyImport_GetModule(full));
        if (!r && PyErr_Occurred()) throw_error();
      }
    }
    if (!r) detail::raise_cannot_import(mod, module_name, n);
    found.push_back(std::move(r));
  }
  return found;
}

// The builtins of a module namespace: its __builtins__ (a module stands for
// its dict), else the interpreter's own builtins module.
inline Ref module_builtins(PyObject* globals) {
  Ref b = globals && PyDict_Check(globals) ? dict_get(globals, RT_S("__builtins__")) : Ref();
  if (!b) {
    b = Ref::steal_or_null(PyImport_GetModule(RT_S("builtins")));
    if (!b && PyErr_Occurred()) throw_error();
  }
  if (b && PyModule_Check(b.get())) return Ref::borrow(check(PyModule_GetDict(b)));
  return b;
}
}  // namespace detail

// from module import a, b  -- as the statement runs inside a function body of
// the module whose namespace is `globals`: through that module's
// builtins.__import__, then each name as an attribute of the module, else as
// an already imported submodule. (Call::import_names uses the function's own
// builtins, exactly as CPython does.)
inline std::vector<Ref> import_names(Obj module_name, std::initializer_list<Obj> names,
                                     PyObject* globals = nullptr) {
  Ref builtins = detail::module_builtins(globals);
  return detail::import_names_with(builtins.get(), module_name, names, globals);
}

}  // namespace rt
