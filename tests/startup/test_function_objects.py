"""The native function type carries what a Python function carries, and binds
by it: defaults and keyword defaults as they are at the call, a code object,
a closure, the module's globals and builtins; and it takes part in garbage
collection through every object it holds."""
import builtins
import gc
import inspect
import types
import weakref

import pytest


def typed(a: "str", b: "int" = 3, *, site: "str" = "US", flag: "bool" = False):
    return (a, b, site, flag)


def python_copy(fn):
    copy = types.FunctionType(fn.__code__, fn.__globals__, fn.__name__, fn.__defaults__, fn.__closure__)
    copy.__annotations__ = fn.__annotations__
    return copy


def outcome(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except TypeError as e:
        return f"TypeError: {e}"


def failure(action):
    try:
        action()
    except Exception as e:
        return type(e), str(e)
    return None


@pytest.fixture
def native(probe):
    """probe.typed, its defaults put back afterwards."""
    fn = probe.typed
    saved = fn.__defaults__, dict(fn.__kwdefaults__), fn.__code__
    yield fn
    fn.__defaults__, fn.__kwdefaults__, fn.__code__ = saved


CALLS = [(("a",), {}), (("a", 7), {}), ((), {}), (("a",), {"flag": True}), (("a",), {"site": "DE"}),
         (("a", 1, 2), {})]


@pytest.mark.parametrize("attr, value", [
    ("__defaults__", (10,)), ("__defaults__", ("not an int",)), ("__defaults__", None), ("__defaults__", ()),
    ("__defaults__", (1, 2, 3)), ("__kwdefaults__", {"site": 5}), ("__kwdefaults__", {"site": "DE", "flag": "yes"}),
    ("__kwdefaults__", None), ("__kwdefaults__", {}), ("__kwdefaults__", {"flag": None, "other": 1}),
])
def test_reassigned_defaults_bind_as_in_python(native, attr, value):
    # A default is handed on as it is, whatever its type, as Python does.
    py = python_copy(typed)
    py.__kwdefaults__ = dict(typed.__kwdefaults__)
    for fn in (native, py):
        setattr(fn, attr, value)
    assert str(inspect.signature(native)) == str(inspect.signature(py))
    for args, kwargs in CALLS:
        assert outcome(native, args, kwargs) == outcome(py, args, kwargs), (args, kwargs)


def test_keyword_defaults_edited_in_place_take_effect(native):
    native.__kwdefaults__["site"] = "DE"
    assert native("a") == ("a", 3, "DE", False)
    assert str(inspect.signature(native)) == "(a: 'str', b: 'int' = 3, *, site: 'str' = 'DE', flag: 'bool' = False)"
    del native.__kwdefaults__["flag"]
    assert outcome(native, ("a",), {}) == "TypeError: typed() missing 1 required keyword-only argument: 'flag'"


def test_a_default_dropped_while_converting_is_still_held(native):
    # The conversion of `b` runs __index__, which drops the only reference to
    # the keyword default the call has already bound.
    class Number:
        def __index__(self):
            native.__kwdefaults__ = {"site": "later", "flag": False}
            return 7

    native.__kwdefaults__ = {"site": "".join(["on", "ce"]), "flag": False}
    assert native("a", Number()) == ("a", 7, "once", False)
    assert native("a") == ("a", 3, "later", False)


BAD_ASSIGNMENTS = [
    ("__defaults__", [1]), ("__defaults__", 1), ("__defaults__", {"b": 1}),
    ("__kwdefaults__", [("site", 1)]), ("__kwdefaults__", 3), ("__kwdefaults__", ()),
    ("__code__", None), ("__code__", 1), ("__closure__", None), ("__closure__", ()),
    ("__globals__", {}), ("__builtins__", {}), ("__name__", 1), ("__qualname__", None),
    ("__annotations__", [1]),
]


@pytest.mark.parametrize("attr, value", BAD_ASSIGNMENTS)
def test_refused_assignments_fail_as_in_python(native, attr, value):
    py = python_copy(typed)
    assert failure(lambda: setattr(native, attr, value)) == failure(lambda: setattr(py, attr, value))
    assert native("a") == ("a", 3, "US", False)


@pytest.mark.parametrize("attr", ["__defaults__", "__kwdefaults__", "__code__", "__closure__", "__globals__",
                                  "__builtins__", "__name__", "__doc__"])
def test_deletions_behave_as_in_python(native, attr):
    py = python_copy(typed)
    py.__kwdefaults__ = dict(typed.__kwdefaults__)
    refused = failure(lambda: delattr(native, attr))
    assert refused == failure(lambda: delattr(py, attr))
    if not refused:
        assert getattr(native, attr) == getattr(py, attr)


def test_code_may_be_replaced_by_one_with_the_same_parameters(native):
    renamed = native.__code__.replace(co_name="renamed", co_filename="elsewhere.py")
    native.__code__ = renamed
    assert native.__code__ is renamed and native("a", 1) == ("a", 1, "US", False)
    # The body stays the native one: a code object with other parameters would
    # describe a function that is not there.
    with pytest.raises(ValueError, match=r"^typed\(\) requires a code object with the parameters of its native"):
        native.__code__ = typed.__code__.replace(co_varnames=("x", "b", "site", "flag"))
    with pytest.raises(ValueError):
        native.__code__ = (lambda a, b=3: 0).__code__
    assert native.__code__ is renamed


def test_globals_builtins_and_closure_of_a_module_function(probe):
    fn = probe.typed
    assert fn.__globals__ is vars(probe)
    assert fn.__builtins__ is vars(builtins) and vars(probe)["__builtins__"] is vars(builtins)
    assert fn.__closure__ is None
    found = inspect.getclosurevars(fn)
    assert found.nonlocals == {} and found.unbound == set()


def test_closure_of_a_nested_function_is_cells(probe):
    value = [2]
    inner = probe.outer(1, value)
    assert inner() == (1, value)
    cells = inner.__closure__
    assert [type(c) for c in cells] == [types.CellType] * 2
    assert cells[0].cell_contents == 1 and cells[1].cell_contents is value
    assert inner.__closure__ is cells
    assert inner.__builtins__ is probe.typed.__builtins__ and inner.__globals__ is vars(probe)
    inspect.getclosurevars(inner)


@pytest.mark.parametrize("field", ["__qualname__", "__name__", "__doc__", "__annotations__", "__defaults__",
                                   "__kwdefaults__", "__module__", "__dict__"])
def test_a_cycle_through_any_field_is_collected(probe, field):
    class Text(str):
        pass

    class Box(dict):
        pass

    class Items(tuple):
        pass

    fn = probe.outer(1, 2)
    holder = {"__qualname__": Text("q"), "__name__": Text("n"), "__doc__": Text("d"),
              "__annotations__": Box(), "__defaults__": Items(), "__kwdefaults__": Box(),
              "__module__": Text("m")}.get(field)
    if field == "__dict__":
        fn.loop = fn
    else:
        if isinstance(holder, dict):
            holder["loop"] = fn
        else:
            holder.loop = fn
        setattr(fn, field, holder)
    ref = weakref.ref(fn)
    del fn, holder
    gc.collect()
    assert ref() is None
