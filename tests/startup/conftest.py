"""A small native module built from the runtime headers alone: the parameter
shapes the modules use (and may use), and probes of the runtime's helpers."""
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNTIME = ROOT / "native" / "runtime"

PROBE = r"""
#include "rt/rt.hpp"
namespace {
using rt::Call;
using rt::Ref;

// The arguments as bound, one per parameter.
Ref bound(Call& c) {
  rt::FunctionObject* f = c.function();
  Ref out = rt::new_list();
  for (Py_ssize_t i = 0; i < f->nparams; ++i) rt::append(out, c[(size_t)i]);
  return Ref::steal(PyList_AsTuple(out));
}
RT_FUNCTION(posonly_fn, "posonly", "posonly", nullptr, nullptr, bound, rt::posonly("a"),
            rt::arg("b", nullptr, rt::none_default));
RT_FUNCTION(kwonly_fn, "kwonly", "kwonly", nullptr, nullptr, bound, rt::arg("a"), rt::kwarg("b"));
RT_FUNCTION(mixed_fn, "mixed", "mixed", nullptr, nullptr, bound, rt::posonly("a"), rt::posonly("b"), rt::arg("c"),
            rt::kwarg("d"), rt::kwarg("e", nullptr, rt::none_default));
RT_FUNCTION(variadic_fn, "variadic", "variadic", nullptr, nullptr, bound, rt::arg("a"), rt::varargs("args"),
            rt::kwarg("k", nullptr, rt::dflt(1)), rt::varkw("kwargs"));
RT_FUNCTION(defaults_fn, "defaults", "defaults", nullptr, nullptr, bound, rt::arg("a"),
            rt::arg("b", nullptr, rt::dflt(1)), rt::arg("c", nullptr, rt::dflt(2)));
RT_FUNCTION(typed_fn, "typed", "typed", nullptr, nullptr, bound, rt::arg("a", "str"),
            rt::arg("b", "int", rt::dflt(3)), rt::kwarg("site", "str", rt::dflt("US")),
            rt::kwarg("flag", "bool", rt::dflt(false)));

// name  -- a module-level name, else a builtin
Ref lookup(Call& c) { return c.global(c[0]); }
RT_FUNCTION(lookup_fn, "lookup", "lookup", nullptr, nullptr, lookup, rt::arg("name", "str"));

// from module import name  -- through the function's builtins, and through the module's
Ref import_own(Call& c) { return std::move(c.import_names(c[0], {c[1]})[0]); }
RT_FUNCTION(import_own_fn, "import_own", "import_own", nullptr, nullptr, import_own, rt::arg("module", "str"),
            rt::arg("name", "str"));
Ref import_free(Call& c) { return std::move(rt::import_names(c[0], {c[1]}, c.globals())[0]); }
RT_FUNCTION(import_free_fn, "import_free", "import_free", nullptr, nullptr, import_free, rt::arg("module", "str"),
            rt::arg("name", "str"));

// def outer(x, y): def inner(): return (x, y); return inner
Ref inner(Call& c) { return rt::tuple(c.closure(0), c.closure(1)); }
RT_FUNCTION(inner_fn, "inner", "outer.<locals>.inner", nullptr, nullptr, inner);
Ref outer(Call& c) {
  Ref closure = rt::tuple(c[0], c[1]);
  return c.nested(inner_fn, closure);
}
RT_FUNCTION(outer_fn, "outer", "outer", nullptr, nullptr, outer, rt::arg("x"), rt::arg("y"));

// try: raise exc  except make_class(): return "caught"
Ref catch_evaluated(Call& c) {
  return rt::attempt([&]() -> Ref { rt::raise(c[0]); },
                     [&](rt::Caught& e) -> Ref {
                       if (!rt::excepts(e, [&] { return rt::call(c[1]); })) e.rethrow();
                       return rt::str("caught");
                     });
}
RT_FUNCTION(catch_evaluated_fn, "catch_evaluated", "catch_evaluated", nullptr, nullptr, catch_evaluated,
            rt::arg("exc"), rt::arg("make_class"));
// try: raise exc  except cls: return "caught"
Ref catch_class(Call& c) {
  return rt::attempt([&]() -> Ref { rt::raise(c[0]); },
                     [&](rt::Caught& e) -> Ref {
                       if (!rt::excepts(e, c[1])) e.rethrow();
                       return rt::str("caught");
                     });
}
RT_FUNCTION(catch_class_fn, "catch_class", "catch_class", nullptr, nullptr, catch_class, rt::arg("exc"),
            rt::arg("cls"));

Ref is_dict(Call& c) { return rt::boolean(rt::isinstance(c[0], &PyDict_Type)); }
RT_FUNCTION(is_dict_fn, "is_dict", "is_dict", nullptr, nullptr, is_dict, rt::arg("o"));

// [seq[i] for i in range(len(seq))], calling visit(item) after each item
Ref by_index(Call& c) {
  Ref out = rt::new_list();
  rt::for_each_index(c[0], [&](PyObject* x) {
    rt::append(out, x);
    rt::call(c[1], x);
  });
  return out;
}
RT_FUNCTION(by_index_fn, "by_index", "by_index", nullptr, nullptr, by_index, rt::arg("seq"), rt::arg("visit"));

// def nest(n): return hook() if not n else nest(n - 1)
Ref nest(Call& c) {
  if (!rt::truthy(c[0])) return rt::call(c.global(S("hook")));
  Ref next;
  {
    Ref one = rt::integer(1);  // gone before the call below, as a temporary would be
    next = Ref::steal(PyNumber_Subtract(c[0], one));
  }
  return rt::call(c.global(S("nest")), next);
}
RT_FUNCTION(nest_fn, "nest", "nest", nullptr, nullptr, nest, rt::arg("n"));
// def nest_kw(n, *, step=1): return hook() if not n else nest_kw(n - step, step=step)
Ref nest_kw(Call& c) {
  if (!rt::truthy(c[0])) return rt::call(c.global(S("hook")));
  Ref next = Ref::steal(PyNumber_Subtract(c[0], c[1]));
  return rt::call(c.global(S("nest_kw")), next, rt::kw(S("step"), c[1]));
}
RT_FUNCTION(nest_kw_fn, "nest_kw", "nest_kw", nullptr, nullptr, nest_kw, rt::arg("n"),
            rt::kwarg("step", nullptr, rt::dflt(1)));

void exec(rt::Module& m) {
  for (const rt::FuncSpec* f : {&posonly_fn, &kwonly_fn, &mixed_fn, &variadic_fn, &defaults_fn, &typed_fn,
                                &lookup_fn, &import_own_fn, &import_free_fn, &outer_fn, &catch_evaluated_fn,
                                &catch_class_fn, &is_dict_fn, &by_index_fn, &nest_fn, &nest_kw_fn})
    m.def(*f);
}
}  // namespace
RT_MODULE(rt_probe, "Runtime probe.", exec)
"""


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    compiler = shutil.which("g++")
    include = sysconfig.get_paths()["include"]
    if not compiler or not (pathlib.Path(include) / "Python.h").exists() or not RUNTIME.is_dir():
        pytest.skip("needs g++, the interpreter's headers and the runtime sources")
    out = tmp_path_factory.mktemp("probe")
    (out / "probe.cpp").write_text(PROBE)
    target = out / ("rt_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    # The flags of the release build: the stack depth of a call is measured on it.
    subprocess.run([compiler, "-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-shared", "-fvisibility=hidden", "-Wall",
                    "-Wextra", "-Werror", f"-I{RUNTIME}", f"-I{include}", '-DRT_MODULE_NAME="rt_probe"',
                    '-DRT_MODULE_SHORT_NAME="rt_probe"', "-o", str(target), str(out / "probe.cpp")],
                   check=True, capture_output=True, timeout=180)
    spec = importlib.util.spec_from_file_location("rt_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    yield module
    sys.modules.pop("rt_probe", None)
