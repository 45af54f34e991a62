import _json
import math
import os
import subprocess
import sys
import types

import pytest

from tests.support import assert_no_leak, assert_only_python_errors, callables_of, io_guard
from tests.support import robust


def make_module():
    m = types.ModuleType("fake_mod")
    exec('''
import os
from os.path import join          # foreign: not listed

def f(a, b=1): return a
def _private(): pass

class C:
    def m(self, x): return x
    @staticmethod
    def s(): pass
    @classmethod
    def k(cls): pass
    @property
    def p(self): return 1
    @p.setter
    def p(self, v): pass
    class Inner:
        def i(self): pass

class D(dict):
    __slots__ = ("slot",)
    def __init__(self, *a): pass

value = 3
''', m.__dict__)
    return m


def test_callables_of_lists_what_the_module_defines():
    m = make_module()
    assert sorted(callables_of(m)) == [
        "C", "C.Inner", "C.Inner.i", "C.k", "C.m", "C.p.fget", "C.p.fset", "C.s",
        "D", "D.__init__", "D.slot.__get__", "D.slot.__set__", "_private", "f"]
    found = callables_of(m, instances={m.C: m.C}, skip=lambda name, _: name.startswith("_"))
    assert "_private" not in found
    assert found["C().m"](5) == 5 and found["C().p="](0) is None
    # native types too: the C encoder's slots and descriptors
    native = callables_of(_json)
    assert {"make_encoder", "make_encoder.__call__", "make_encoder.indent.__get__",
            "scanstring", "encode_basestring_ascii"} <= set(native)


def _flat(args, kwargs):
    out = list(kwargs)
    todo = list(args) + list(kwargs.values())
    while todo:
        x = todo.pop()
        out.append(x)
        if isinstance(x, (list, tuple, set, frozenset)):
            todo.extend(x)
        elif isinstance(x, dict):
            todo.extend(x)
            todo.extend(x.values())
    return out


def _probe(x, op):
    try:
        op(x)
    except robust.Boom:
        return True
    except Exception:
        pass
    return False


# Each predicate must be reached by the arbitrary arguments for hypothesis to
# report the SystemError: the strategy covers what native code trips over.
REACHED = {
    "huge int": lambda x: type(x) is int and abs(x) >= 2**64,
    "nan": lambda x: isinstance(x, float) and math.isnan(x),
    "inf": lambda x: isinstance(x, float) and math.isinf(x),
    "lone surrogate": lambda x: isinstance(x, str) and any(0xD800 <= ord(c) < 0xE000 for c in x),
    "NUL in str": lambda x: isinstance(x, str) and "\0" in x,
    "str subclass": lambda x: isinstance(x, str) and type(x) is not str,
    "bytes": lambda x: isinstance(x, bytes),
    "bytearray": lambda x: isinstance(x, bytearray),
    "nested dict": lambda x: isinstance(x, dict) and any(isinstance(v, (list, dict)) for v in
                                                          x.values()),
    "set": lambda x: isinstance(x, set),
    "bool raises": lambda x: _probe(x, bool) and not _probe(x, int),
    "index raises": lambda x: _probe(x, lambda y: [0][y]),
    "float raises": lambda x: _probe(x, float),
    "eq raises": lambda x: _probe(x, lambda y: y == 0),
    "hash raises": lambda x: _probe(x, hash),
    "no attributes": lambda x: type(x).__slots__ == () if hasattr(type(x), "__slots__") else False,
    "None": lambda x: x is None,
}


@pytest.mark.parametrize("reached", REACHED.values(), ids=REACHED.keys())
def test_arbitrary_arguments_reach(reached):
    def fn(*args, **kwargs):
        if any(reached(x) for x in _flat(args, kwargs)):
            raise SystemError("reached")

    with pytest.raises(SystemError):
        assert_only_python_errors(fn, max_examples=1000)


def test_python_errors_pass_and_keywords_are_tried():
    seen = set()

    def strict(a, *, timeout=None):
        seen.update(k for k in ("timeout",) if timeout is not None)
        raise TypeError("fine")

    assert_only_python_errors(strict, max_examples=300)
    assert seen == {"timeout"}
    assert_only_python_errors(_json.encode_basestring_ascii)
    assert_only_python_errors(_json.make_encoder, max_examples=300)


def test_fuzzing_stays_inside():
    cwd = os.getcwd()
    written = []

    def writes(*args, **kwargs):
        written.append(os.getcwd())
        subprocess.run(["true"])

    with pytest.raises(PermissionError):
        with io_guard():
            writes()
    written.clear()
    assert_only_python_errors(writes, max_examples=5)  # PermissionError is a Python error
    assert os.getcwd() == cwd and cwd not in written
    with io_guard():
        for event, args in [("socket.connect", (None, ("192.0.2.1", 80))),
                            ("socket.getaddrinfo", ("example.com", 80, 0, 0, 0)),
                            ("os.kill", (1, 9))]:
            with pytest.raises(PermissionError):
                robust._audit(event, args)
        robust._audit("socket.connect", (None, ("127.0.0.1", 80)))
        robust._audit("socket.getaddrinfo", ("localhost", 80, 0, 0, 0))
    robust._audit("os.kill", (1, 9))  # guard off: nothing blocked


_sink = []


@pytest.mark.parametrize("leak, call", [
    (None, lambda x: len(x)),
    (None, lambda x: int(x)),  # raises every time
    ("reference", _sink.append),
    ("memory", lambda x: _sink.append(object())),
], ids=["clean", "raising", "reference", "memory"])
def test_assert_no_leak(leak, call):
    arg = "some argument"
    if leak == "memory" and sys.getallocatedblocks() == 0:
        pytest.skip("PYTHONMALLOC=malloc: no block count")
    try:
        if leak is None:
            result = assert_no_leak(lambda: call(arg), arg)
            assert result["ref_deltas"] == [0]
        else:
            with pytest.raises(AssertionError, match=leak == "reference" and "reference"
                               or "blocks"):
                assert_no_leak(lambda: call(arg), arg)
    finally:
        _sink.clear()
