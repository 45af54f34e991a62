"""Values whose hooks change the containers being walked.

A hypothesis strategy draws a *plan*: plain nested data (tuples) naming, for
every node of an input structure, its kind and, for hostile nodes, which hook
acts and what it does. ``build(plan)`` turns a plan into fresh live objects
with their own ``Registry``, so the same plan can be built twice: once for
the native function, once for a plain-Python reference.

Plans::

    ("lit", value)                           the value itself
    ("list", cls, hook, action, [plans])     cls "list" or "sub" (a list subclass)
    ("dict", cls, hook, action, [(key, plan)])
    ("str", text, hook, action, on_del)      a str subclass with that text; on_del
                                             is an action of its __del__
    ("obj", text, hook, action, on_del)      a plain object; str() gives text
    ("del", action, plan)                    plan's value, kept company in its
                                             container by an object whose
                                             __del__ acts when it is dropped

An action runs at most once per object (later hook calls do nothing), so
hooks that grow a container cannot make a walk endless. Actions:

    none          nothing (the value then behaves as its plain counterpart)
    clear         clear the container the object sits in
    remove        take the object out of its container
    append        add a plain item to its container
    replace       put a plain value in the object's place
    clear_all     clear every container of the call
    outputs       clear lists and dicts made during the call that hold
                  ``Registry.markers`` keys (results under construction),
                  found through the garbage collector
    gc            gc.collect()
"""

from __future__ import annotations

import gc

from hypothesis import strategies as st

__all__ = ["ACTIONS", "Registry", "build", "canon", "dict_plan", "disarmed", "finalizes", "list_plan", "obj_plan",
           "plain", "str_plan", "texts", "with_actions"]

ACTIONS = ("none", "clear", "remove", "append", "replace", "clear_all", "outputs", "gc")
MUTATING = ACTIONS[1:]

STR_HOOKS = ("__str__", "__repr__", "__eq__", "__hash__", "__format__", "strip", "upper", "lower",
             "__len__", "__iter__", "__getitem__", "__contains__", "__bool__")
OBJ_HOOKS = ("__str__", "__repr__", "__eq__", "__hash__", "__format__", "__bool__", "__index__",
             "__float__", "__fspath__", "__len__", "__iter__")
LIST_HOOKS = ("__iter__", "__len__", "__getitem__", "__eq__", "__bool__", "__contains__")
DICT_HOOKS = ("__iter__", "__len__", "__getitem__", "get", "items", "keys", "values", "__contains__",
              "__eq__", "__bool__")


_collecting = [False]


def _track_collection(phase, info):
    _collecting[0] = phase == "start"


gc.callbacks.append(_track_collection)


class Registry:
    """The containers of one call, and the switch that turns every hook off."""

    def __init__(self, markers=()):
        self.containers = []
        self.armed = True
        self.markers = frozenset(markers)
        self.fired = []

    def act(self, owner, action, parent, flag="_h_done"):
        own = object.__getattribute__(owner, "__dict__")
        if not self.armed or action == "none" or own.get(flag):
            return
        own[flag] = True
        self.fired.append(action)
        if action in ("gc", "outputs") and _collecting[0]:
            return  # a finalizer run by the collector: the interpreter's own walk is not for us to disturb
        if action == "gc":
            gc.collect()
        elif action == "clear_all":
            for c in self.containers:
                _raw_clear(c)
        elif action == "outputs":
            self._clear_outputs()
        elif parent is not None:
            _on_parent(parent, owner, action)

    def _clear_outputs(self):
        if not self.markers:
            return
        mine = {id(c) for c in self.containers}

        def row_like(d):  # two marker keys, and not a namespace
            return "__name__" not in d and sum(type(k) is str and k in self.markers for k in list(d)) >= 2

        for o in gc.get_objects():
            if id(o) in mine:
                continue
            if type(o) is dict and row_like(o):
                o.clear()
            elif type(o) is list and o and all(type(x) is dict and row_like(x) for x in list(o)):
                o.clear()


def _raw_clear(c):
    (list.clear if isinstance(c, list) else dict.clear)(c)


def _on_parent(parent, owner, action):
    if isinstance(parent, list):
        at = [i for i in range(list.__len__(parent)) if list.__getitem__(parent, i) is owner]
        if action == "clear":
            list.clear(parent)
        elif action == "remove" and at:
            list.__delitem__(parent, at[0])
        elif action == "append":
            list.append(parent, "APPENDED")
        elif action == "replace" and at:
            list.__setitem__(parent, at[0], "REPLACED")
    elif isinstance(parent, dict):
        keys = [k for k, v in list(dict.items(parent)) if v is owner or k is owner]
        if action == "clear":
            dict.clear(parent)
        elif action == "remove" and keys:
            dict.__delitem__(parent, keys[0])
        elif action == "append":
            dict.__setitem__(parent, "appended", "APPENDED")
        elif action == "replace" and keys:
            dict.__setitem__(parent, keys[0], "REPLACED")


def _make_hook(name, base):
    """A hook that acts, then does what ``base`` (the plain behaviour) does."""

    def hook(self, *args, **kwargs):
        d = object.__getattribute__(self, "__dict__")
        d["_h_registry"].act(self, d["_h_action"], d.get("_h_parent"))
        return base(self, *args, **kwargs)

    hook.__name__ = name
    return hook


def _hostile_del(self):
    d = _own_dict(self)
    if d.get("_h_del", "none") != "none":
        try:
            d["_h_registry"].act(self, d["_h_del"], None, "_h_del_done")
        except Exception:
            pass


def _text_of(self):
    return object.__getattribute__(self, "__dict__")["_h_text"]


_OBJ_BASE = {
    "__str__": lambda self: _text_of(self),
    "__repr__": lambda self: f"H({_text_of(self)!r})",
    "__eq__": lambda self, other: other is self,
    "__hash__": lambda self: id(self) >> 4,
    "__format__": lambda self, spec: format(_text_of(self), spec),
    "__bool__": lambda self: True,
    "__index__": lambda self: len(_text_of(self)),
    "__float__": lambda self: float(len(_text_of(self))),
    "__fspath__": lambda self: _text_of(self) or "x",
    "__len__": lambda self: len(_text_of(self)),
    "__iter__": lambda self: iter(_text_of(self)),
}


def _hostile_class(base, hook, table):
    """One class per (base, hook): the hook acts, every other slot is plain."""
    key = (base, hook)
    cls = _CLASSES.get(key)
    if cls is None:
        ns = {"__del__": _hostile_del}
        if base is object:
            for name, fn in _OBJ_BASE.items():
                ns[name] = fn
        if hook in ("__eq__",) and "__hash__" not in ns:
            ns["__hash__"] = base.__hash__ if base is not object else _OBJ_BASE["__hash__"]
        plain_hook = table.get(hook) or _PLAIN_BOOL.get((base, hook)) or getattr(base, hook)
        ns[hook] = _make_hook(hook, plain_hook)
        if base is not object and hook == "__hash__":
            ns["__eq__"] = base.__eq__
        cls = type(f"Hostile{base.__name__.capitalize()}_{hook.strip('_')}", (base,), ns)
        _CLASSES[key] = cls
    return cls


_CLASSES: dict = {}
_PLAIN_BOOL = {(str, "__bool__"): lambda self: str.__len__(self) != 0,
               (list, "__bool__"): lambda self: list.__len__(self) != 0,
               (dict, "__bool__"): lambda self: dict.__len__(self) != 0}


class _Dropper:
    """Company of a value in its container; acts from __del__ when dropped."""

    def __init__(self, registry, action, parent):
        self._h_registry, self._h_action, self._h_parent = registry, action, parent

    def __del__(self):
        try:
            self._h_registry.act(self, self._h_action, None if self._h_action == "remove" else self._h_parent)
        except Exception:
            pass

    def __repr__(self):
        return "Dropper()"

    def __str__(self):
        return "DROPPER"


def _arm(obj, registry, action, text=None, on_del="none"):
    d = object.__getattribute__(obj, "__dict__")
    d["_h_registry"], d["_h_action"], d["_h_del"] = registry, action, on_del
    if text is not None:
        d["_h_text"] = text
    return obj


def build(plan, registry=None, markers=()):
    """``(value, registry)`` made from ``plan``."""
    registry = registry if registry is not None else Registry(markers)
    with disarmed(registry):
        value = _build(plan, registry, None)
    return value, registry


def _build(plan, reg, parent):
    kind = plan[0]
    if kind == "lit":
        return plan[1]
    if kind == "str":
        _, text, hook, action, on_del = plan
        obj = _hostile_class(str, hook, {})(text)
        return _adopt(_arm(obj, reg, action, on_del=on_del), parent)
    if kind == "obj":
        _, text, hook, action, on_del = plan
        obj = _hostile_class(object, hook, _OBJ_BASE)()
        return _adopt(_arm(obj, reg, action, text, on_del), parent)
    if kind == "del":
        return _build(plan[2], reg, parent)  # the dropper is added by the container
    if kind == "list":
        _, cls, hook, action, items = plan
        out = list() if cls == "list" else _arm(_hostile_class(list, hook, {})(), reg, action)
        reg.containers.append(out)
        for p in items:
            list.append(out, _build(p, reg, out))
            if p[0] == "del":
                list.append(out, _Dropper(reg, p[1], out))
        return out
    if kind == "dict":
        _, cls, hook, action, pairs = plan
        out = dict() if cls == "dict" else _arm(_hostile_class(dict, hook, {})(), reg, action)
        reg.containers.append(out)
        for key, p in pairs:
            if isinstance(key, tuple):
                key = _build(key, reg, out)
            dict.__setitem__(out, key, _build(p, reg, out))
            if p[0] == "del":
                dict.__setitem__(out, f"{key}\x00dropper", _Dropper(reg, p[1], out))
        return out
    raise ValueError(plan)


def _adopt(obj, parent):
    object.__getattribute__(obj, "__dict__")["_h_parent"] = parent
    return obj


class disarmed:
    """``with disarmed(registry):`` no hook acts (comparisons, reporting)."""

    def __init__(self, registry):
        self.registry = registry

    def __enter__(self):
        self.registry.armed = False
        return self.registry

    def __exit__(self, *exc):
        self.registry.armed = True


def plain(plan):
    """The plan with every hook's action set to "none" and no droppers."""
    kind = plan[0]
    if kind in ("str", "obj"):
        return plan[:3] + ("none", "none")
    if kind == "del":
        return plain(plan[2])
    if kind == "list":
        return plan[:3] + ("none", [plain(p) for p in plan[4]])
    if kind == "dict":
        return plan[:3] + ("none", [(k, plain(p)) for k, p in plan[4]])
    return plan


def finalizes(plan):
    """Whether any object of the plan acts from __del__, whose moment (when the
    last reference goes) no function's contract fixes."""
    kind = plan[0]
    if kind in ("str", "obj"):
        return plan[4] != "none"
    if kind == "del":
        return True
    if kind == "list":
        return any(finalizes(p) for p in plan[4])
    if kind == "dict":
        return any(finalizes(p) or (isinstance(k, tuple) and finalizes(k)) for k, p in plan[4])
    return False


def canon(value, _depth=0):
    """A comparable form of a result, reached without running any hook:
    hostile texts become ``("str", text)``, hostile objects ``("obj", text)``,
    subclassed containers their plain counterparts."""
    if _depth > 50:
        return "..."
    t = type(value)
    if t is float and value != value:
        return "NaN"
    if t in (str, int, float, bool, bytes, type(None)):
        return value
    if isinstance(value, str):
        return ("str", str.__str__(value))
    if isinstance(value, dict):
        return ("dict", [(canon(k, _depth + 1), canon(v, _depth + 1)) for k, v in list(dict.items(value))])
    if isinstance(value, list):
        return ("list", [canon(x, _depth + 1) for x in list(list.__iter__(value))])
    if isinstance(value, tuple):
        return ("tuple", [canon(x, _depth + 1) for x in tuple.__iter__(value)])
    own = _own_dict(value)
    if "_h_text" in own:
        return ("obj", own["_h_text"])
    if isinstance(value, _Dropper):
        return "DROPPER"
    if hasattr(type(value), "__dataclass_fields__"):
        return (type(value).__name__, [(f, canon(object.__getattribute__(value, f), _depth + 1))
                                       for f in type(value).__dataclass_fields__])
    return ("other", type(value).__name__)


def _own_dict(value):
    try:
        return object.__getattribute__(value, "__dict__")
    except AttributeError:
        return {}


# -- strategies -------------------------------------------------------------------------------------

texts = st.sampled_from(["", "B0A", "b01x", " B02 ", "US", "uk", "1", "42", "6000000", "-3", "nan",
                         "https://files.test/a.xlsx", "  ", "é字", "x.y", "0"])

actions = st.sampled_from(ACTIONS)


def with_actions(weights_none=1):
    """Action strategy; ``none`` weighted so plain behaviour is also seen."""
    return st.one_of(st.just("none"), actions) if weights_none else actions


on_del = st.sampled_from(["none", "none", "outputs", "clear_all", "gc"])


def str_plan(text=texts, hooks=STR_HOOKS, action=actions, dels=on_del):
    return st.tuples(st.just("str"), text, st.sampled_from(hooks), action, dels)


def obj_plan(text=texts, hooks=OBJ_HOOKS, action=actions, dels=on_del):
    return st.tuples(st.just("obj"), text, st.sampled_from(hooks), action, dels)


def dropping(inner, action=actions):
    return st.tuples(st.just("del"), action, inner)


def list_plan(items, max_size=5, action=actions):
    return st.tuples(st.just("list"), st.sampled_from(["list", "list", "sub"]), st.sampled_from(LIST_HOOKS),
                     action, st.lists(items, max_size=max_size))


def dict_plan(pairs, action=actions):
    """``pairs``: a strategy of lists of ``(key, plan)``."""
    return st.tuples(st.just("dict"), st.sampled_from(["dict", "dict", "sub"]), st.sampled_from(DICT_HOOKS),
                     action, pairs.map(_unique_keys))


def _unique_keys(pairs):
    seen, out = set(), []
    for k, p in pairs:
        if k not in seen:
            seen.add(k)
            out.append((k, p))
    return out
