"""What the runtime refuses to compile: a body naming a different number of
parameters than its table, and a raw pointer taken from a temporary Ref. Each snippet is compiled, syntax only,
against native/runtime and this interpreter's headers."""
import os
import pathlib
import shutil
import subprocess
import sysconfig
import textwrap

import pytest

RUNTIME = pathlib.Path(__file__).resolve().parents[2] / "native" / "runtime"
CXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(CXX is None, reason="needs g++")

PRELUDE = """
#include "rt/rt.hpp"
#include "rt/vocab.hpp"
using rt::Call;
using rt::Ref;
"""


def compile_snippet(tmp_path, body):
    source = tmp_path / "snippet.cpp"
    source.write_text(PRELUDE + textwrap.dedent(body))
    return subprocess.run(
        [CXX, "-std=c++20", "-fsyntax-only", "-Werror=return-type", f"-I{RUNTIME}",
         f"-I{sysconfig.get_paths()['include']}", '-DRT_MODULE_NAME="merxly.snippet"',
         '-DRT_MODULE_SHORT_NAME="snippet"', str(source)],
        capture_output=True, text=True, timeout=120, env={**os.environ, "LC_ALL": "C"})


COUNT_MESSAGE = "names a different number of parameters than its table"
DANGLING_MESSAGE = "use of deleted function 'rt::Ref::operator PyObject*() &&'"

CASES = [
    ("named parameters, one per entry", """
        Ref job_status(Call&, PyObject* self, PyObject* job_id) { return rt::tuple(self, job_id); }
        RT_DEF(job_status_fn, "job_status", "B.job_status", nullptr, nullptr, job_status,
               rt::self_arg(), rt::arg("job_id", "str"));
        """, None),
    ("*args and **kwargs are parameters too", """
        Ref f(Call&, PyObject* a, PyObject* args, PyObject* kwargs) { return rt::tuple(a, args, kwargs); }
        RT_DEF(f_fn, "f", "f", nullptr, nullptr, f, rt::arg("a"), rt::varargs("args"), rt::varkw("kwargs"));
        """, None),
    ("no parameters", """
        Ref f(Call&) { return rt::none(); }
        RT_DEF(f_fn, "f", "f", nullptr, nullptr, f);
        """, None),
    ("borrowed parameters by another type", """
        Ref f(Call&, rt::Obj a) { return Ref::borrow(a); }
        RT_DEF(f_fn, "f", "f", nullptr, nullptr, f, rt::arg("a"));
        """, None),
    ("the old form keeps compiling", """
        Ref f(Call& c) { return Ref::borrow(c[0]); }
        RT_FUNCTION(f_fn, "f", "f", nullptr, nullptr, f, rt::arg("a"));
        Ref g(PyObject* fn, PyObject* a) { return rt::call_native(fn, f_fn.impl, {a}); }
        """, None),
    ("a class with super() through its __class__ cell", """
        Ref init(Call& c, PyObject* self, PyObject* message) {
          rt::call_method(rt::super(c, self), S("__init__"), message);
          return rt::none();
        }
        RT_DEF(init_fn, "__init__", "E.__init__", nullptr, nullptr, init, rt::self_arg(), rt::arg("message"));
        Ref error_class(const rt::Module& m) {
          rt::ClassCell cell;
          Ref bases = rt::tuple(PyExc_Exception);
          rt::ClassBuilder cls(m, "E", nullptr, bases);
          Ref closure = cell.closure();
          cls.attr("__init__", m.function(init_fn, closure));
          return cell.build(cls);
        }
        """, None),
    ("one parameter too few", """
        Ref job_status(Call&, PyObject* self) { return Ref::borrow(self); }
        RT_DEF(job_status_fn, "job_status", "B.job_status", nullptr, nullptr, job_status,
               rt::self_arg(), rt::arg("job_id", "str"));
        """, COUNT_MESSAGE),
    ("one parameter too many", """
        Ref f(Call&, PyObject* a, PyObject* b) { return rt::tuple(a, b); }
        RT_DEF(f_fn, "f", "f", nullptr, nullptr, f, rt::arg("a"));
        """, COUNT_MESSAGE),
    ("an old-style body in the named form", """
        Ref f(Call& c) { return Ref::borrow(c[0]); }
        RT_DEF(f_fn, "f", "f", nullptr, nullptr, f, rt::arg("a"));
        """, COUNT_MESSAGE),
    ("a parameter no slot converts to", """
        Ref f(Call&, int a) { return rt::integer(a); }
        RT_DEF(f_fn, "f", "f", nullptr, nullptr, f, rt::arg("a"));
        """, "each P made from the PyObject* of its slot"),
    ("a temporary Ref passed where the runtime borrows", """
        Ref f(Call& c, PyObject* fn, PyObject* o) {
          if (rt::getattr_opt(o, S("name"))) return rt::call(fn, rt::str("x"), rt::kw(S("k"), rt::integer(1)));
          rt::append(o, rt::str("y"));
          rt::for_each(rt::call(fn), [&](PyObject* x) { rt::call_method(o, S("add"), x, rt::tuple(x, rt::str("z"))); });
          rt::with(rt::call(fn), [&](PyObject* v) { rt::dict_set(o, rt::str("v"), v); });
          Ref first = std::move(c.import_names(rt::str("m"), {rt::str("a"), S("b")})[0]);
          if (!rt::eq(first, rt::integer(2))) rt::raise_format(PyExc_ValueError, "%R %S", first, rt::str("x"));
          return rt::fstring(S("a"), rt::str("b"), rt::repr_of(o), rt::concat({S("c"), rt::str("d")}));
        }
        """, None),
    ("a raw pointer kept from a temporary Ref", """
        PyObject* dangling() {
          PyObject* p = rt::str("x");
          return p;
        }
        """, DANGLING_MESSAGE),
    ("a temporary Ref handed to the C API", """
        Ref f(PyObject* o) { return Ref::steal(PyNumber_Add(o, rt::integer(1))); }
        """, DANGLING_MESSAGE),
]


@pytest.mark.parametrize("label, body, refusal", CASES, ids=[c[0] for c in CASES])
def test_compiles_or_is_refused(tmp_path, label, body, refusal):
    result = compile_snippet(tmp_path, body)
    if refusal is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0, f"{label}: compiled"
        assert refusal in result.stderr
