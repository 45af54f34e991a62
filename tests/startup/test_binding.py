"""Argument binding of the shared native function type against CPython's own.

The probe module (conftest) declares the parameter shapes the modules use and
those they may use (positional-only, keyword-only, defaults, *args, **kwargs);
every call in the table must bind, or fail with the very TypeError text, as the
same Python function does.
"""
import inspect

import pytest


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
