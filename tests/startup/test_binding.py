"""Argument binding of the shared native function type against CPython's own.

A small module declares the parameter shapes the modules use and those they
may use (positional-only, keyword-only, defaults, *args, **kwargs); every call
in the table must bind, or fail with the very TypeError text, as the same
Python function does.
"""
import importlib.util
import inspect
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
rt::Ref bound(rt::Call& c) {
  rt::FunctionObject* f = c.function();
  rt::Ref out = rt::new_list();
  for (Py_ssize_t i = 0; i < f->nparams; ++i) rt::append(out, c[(size_t)i]);
  return rt::Ref::steal(PyList_AsTuple(out));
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
void exec(rt::Module& m) {
  for (const rt::FuncSpec* f : {&posonly_fn, &kwonly_fn, &mixed_fn, &variadic_fn, &defaults_fn}) m.def(*f);
}
}  // namespace
RT_MODULE(rt_binding_probe, "Binding probe.", exec)
"""


def posonly(a, /, b=None): return (a, b)
def kwonly(a, *, b): return (a, b)
def mixed(a, b, /, c, *, d, e=None): return (a, b, c, d, e)
def variadic(a, *args, k=1, **kwargs): return (a, args, k, kwargs)
def defaults(a, b=1, c=2): return (a, b, c)


CALLS = [
    (posonly, (1,), {}), (posonly, (), {"a": 1}), (posonly, (), {"a": 1, "zz": 2}),
    (posonly, (), {"zz": 2, "a": 1}), (posonly, (1, 2, 3), {}), (posonly, (), {}),
    (posonly, (1,), {"b": 2, "a": 3}), (posonly, (1,), {"b": 2}),
    (kwonly, (1,), {"b": 2}), (kwonly, (1,), {}), (kwonly, (), {}), (kwonly, (1, 2), {}),
    (kwonly, (1, 2), {"b": 3}), (kwonly, (1,), {"b": 1, "c": 2}), (kwonly, (1,), {"a": 2, "b": 1}),
    (mixed, (1, 2, 3), {"d": 4}), (mixed, (), {"b": 1, "a": 2}), (mixed, (1,), {"c": 3}),
    (mixed, (1, 2), {"d": 1}), (mixed, (1, 2, 3, 4), {"d": 1, "e": 2}), (mixed, (1, 2), {"c": 1, "zz": 2}),
    (variadic, (1, 2, 3), {"x": 4}), (variadic, (), {"a": 1, "args": 2, "kwargs": 3}),
    (variadic, (1,), {"a": 2}), (variadic, (), {"k": 2}),
    (defaults, (), {}), (defaults, (1, 2, 3, 4), {}), (defaults, (1,), {"c": 5}),
    (defaults, (), {"b": 1, "c": 2}), (defaults, (1,), {"a": 1}),
]


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    compiler = shutil.which("g++")
    include = sysconfig.get_paths()["include"]
    if not compiler or not (pathlib.Path(include) / "Python.h").exists() or not RUNTIME.is_dir():
        pytest.skip("needs g++, the interpreter's headers and the runtime sources")
    out = tmp_path_factory.mktemp("probe")
    (out / "probe.cpp").write_text(PROBE)
    target = out / ("rt_binding_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([compiler, "-std=c++20", "-O1", "-fPIC", "-shared", "-fvisibility=hidden", "-Wall", "-Wextra",
                    "-Werror", f"-I{RUNTIME}", f"-I{include}", '-DRT_MODULE_NAME="rt_binding_probe"',
                    '-DRT_MODULE_SHORT_NAME="rt_binding_probe"', "-o", str(target), str(out / "probe.cpp")],
                   check=True, capture_output=True, timeout=120)
    spec = importlib.util.spec_from_file_location("rt_binding_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    yield module
    sys.modules.pop("rt_binding_probe", None)


def outcome(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except TypeError as e:
        return f"TypeError: {e}"


@pytest.mark.parametrize("fn, args, kwargs", CALLS, ids=lambda v: getattr(v, "__name__", None))
def test_binding_matches_cpython(probe, fn, args, kwargs):
    native = getattr(probe, fn.__name__)
    assert str(inspect.signature(native)) == str(inspect.signature(fn))
    assert outcome(native, args, kwargs) == outcome(fn, args, kwargs)
