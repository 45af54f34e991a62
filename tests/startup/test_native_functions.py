"""The native function objects every module shares behave as Python functions do."""
import copy
import importlib
import pickle
import types
import weakref

import pytest

from tests.startup.test_startup import MODULES, run_python


def native_functions(module):
    """Functions and methods the module defines with its native function type."""
    found = {}
    for name, obj in vars(module).items():
        if isinstance(obj, type) and obj.__module__ == module.__name__:
            for attr, member in vars(obj).items():
                if isinstance(member, property):
                    member, attr = member.fget, attr + ".fget"
                elif isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if _native(member):
                    found[f"{name}.{attr}"] = member
        elif _native(obj):
            found[name] = obj
    return found


def _native(obj):
    return isinstance(obj, types.FunctionType) and type(obj) is not types.FunctionType


FUNCTIONS = [(m, n) for m in MODULES for n in native_functions(importlib.import_module(m))]


@pytest.mark.parametrize("module, name", FUNCTIONS)
def test_weakrefs_copies_and_pickles_keep_the_function(module, name):
    fn = native_functions(importlib.import_module(module))[name]
    ref = weakref.ref(fn)
    assert ref() is fn
    assert copy.copy(fn) is fn and copy.deepcopy([fn])[0] is fn
    if not name.endswith(".fget"):  # a getter's name leads to its property, as in Python
        assert pickle.loads(pickle.dumps(fn)) is fn


@pytest.mark.parametrize("module, name", FUNCTIONS)
def test_code_object_run_apart_raises_a_type_error(module, name):
    # The code object only describes the parameters; run on its own it refuses
    # cleanly instead of executing bytecode it does not have.
    code = native_functions(importlib.import_module(module))[name].__code__
    kwonly = code.co_varnames[code.co_argcount:code.co_argcount + code.co_kwonlyargcount]
    detached = types.FunctionType(code, {})
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        detached(*[None] * code.co_argcount, **dict.fromkeys(kwonly))


def test_function_type_cannot_be_instantiated_or_subclassed():
    # An instance not made from a declaration would have nothing to call or show:
    # the type refuses to make one (the check runs apart, as a fault would crash).
    r = run_python(f"""
        import importlib, types
        for name in {MODULES!r}:
            module = importlib.import_module(name)
            members = [v for c in vars(module).values() if isinstance(c, type) for v in vars(c).values()]
            fn = next(v for v in [*vars(module).values(), *members]
                      if isinstance(v, types.FunctionType) and type(v) is not types.FunctionType)
            kind = type(fn)
            for make in (lambda: kind(), lambda: kind.__new__(kind), lambda: object.__new__(kind)):
                try:
                    make()
                except TypeError:
                    pass
                else:
                    print("made", name)
            try:
                type("Sub", (kind,), {{}})
            except TypeError:
                pass
            else:
                print("subclassed", name)
            del fn.__annotations__
            assert fn.__annotations__ == {{}} and fn.__annotations__ is fn.__annotations__, name
        print("ok")
        """, "-X", "dev")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ok"]
