"""Robustness helpers shared by every module's tests.

* ``callables_of(module)``: everything in a module that can be called.
* ``assert_only_python_errors(fn)``: hypothesis throws arbitrary arguments at
  ``fn``; any exception is fine except ``SystemError`` (a C-level contract
  broken: NULL returned without an exception, or a result with one set).
* ``assert_no_leak(call, *watched)``: repeated calls keep reference counts
  and allocated blocks flat.
"""

from __future__ import annotations

import contextlib
import gc
import inspect
import math
import os
import pathlib
import sys
import tempfile
import threading
import types

from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

__all__ = ["arbitrary", "arguments", "assert_no_leak", "assert_only_python_errors",
           "callables_of", "io_guard", "leak_iterations", "sanitized"]


def sanitized() -> bool:
    return os.environ.get("MERXLY_SANITIZED") == "1"


# -- what to call ---------------------------------------------------------------

def callables_of(module, *, skip=None, instances=None) -> dict:
    """``{qualified name: callable}`` for every function and class the module
    itself defines (``__module__`` equal to its name, private ones too), and
    every function in those classes' ``__dict__``: methods, static and class
    methods, slot wrappers, property getters/setters, getset descriptors'
    ``__get__``/``__set__``.

    ``instances`` maps a class to a zero-argument factory; the class's methods
    are then also offered bound to a fresh instance (``"Cls().name"``), which
    is where native code past the type check gets exercised.
    ``skip(name, obj)`` drops entries (process, network or browser I/O).
    """
    found = {}
    instances = instances or {}

    def add(name, obj):
        if skip is None or not skip(name, obj):
            found[name] = obj

    def visit_class(prefix, cls, seen):
        if cls in seen:
            return
        seen.add(cls)
        factory = instances.get(cls)
        for attr, raw in sorted(vars(cls).items()):
            name = f"{prefix}.{attr}"
            if isinstance(raw, type) and raw.__module__ == module.__name__:
                add(name, raw)
                visit_class(name, raw, seen)
                continue
            for label, fn in _class_entry(cls, attr, raw):
                add(name + label, fn)
            if factory is None:
                continue
            if _is_callable_member(raw):
                add(f"{prefix}().{attr}", _bound(factory, attr))
            elif isinstance(raw, (property, types.GetSetDescriptorType,
                                  types.MemberDescriptorType)) and not attr.startswith("__"):
                add(f"{prefix}().{attr}=", _setter(factory, attr))

    seen = set()
    for attr, obj in sorted(vars(module).items()):
        if not callable(obj) or getattr(obj, "__module__", None) != module.__name__:
            continue
        add(attr, obj)
        if isinstance(obj, type):
            visit_class(attr, obj, seen)
    return found


def _class_entry(cls, attr, raw):
    if isinstance(raw, staticmethod):
        return [("", raw.__func__)]
    if isinstance(raw, (classmethod, types.ClassMethodDescriptorType)):
        return [("", getattr(cls, attr))]
    if isinstance(raw, property):
        return [(f".{part}", f) for part in ("fget", "fset", "fdel")
                if (f := getattr(raw, part)) is not None]
    if isinstance(raw, (types.GetSetDescriptorType, types.MemberDescriptorType)):
        if attr in ("__dict__", "__weakref__"):
            return []
        return [(".__get__", raw.__get__), (".__set__", raw.__set__)]
    if callable(raw):
        return [("", raw)]
    return []


def _is_callable_member(raw):
    return callable(raw) and not isinstance(raw, type) or isinstance(
        raw, (staticmethod, classmethod))


def _setter(factory, attr):
    def set_(value):
        setattr(factory(), attr, value)
    set_.__qualname__ = f"set {attr}"
    return set_


def _bound(factory, attr):
    def call(*args, **kwargs):
        return getattr(factory(), attr)(*args, **kwargs)
    call.__qualname__ = f"bound {attr}"
    return call


# -- arbitrary arguments ------------------------------------------------------------

class StrSub(str):
    pass


class IntSub(int):
    pass


class BytesSub(bytes):
    pass


class Boom(Exception):
    pass


def _boom(*_):
    raise Boom


class BadBool:
    __bool__ = _boom


class BadNumber:
    __int__ = __index__ = __float__ = __complex__ = _boom


class BadEq:
    __eq__ = __ne__ = __lt__ = __gt__ = _boom
    __hash__ = object.__hash__


class BadHash:
    __hash__ = _boom


class BadEverything:
    """Every protocol a C function may probe raises (``repr`` excepted, so
    failures can still be reported)."""
    __bool__ = __int__ = __index__ = __float__ = __eq__ = __hash__ = _boom
    __len__ = __iter__ = __getitem__ = __contains__ = __str__ = __bytes__ = _boom
    __fspath__ = __call__ = _boom

    def __getattr__(self, name):
        if name.startswith("_"):  # leave the reporters' probes (_repr_pretty_ ...) alone
            raise AttributeError(name)
        raise Boom(name)

    def __repr__(self):
        return "BadEverything()"


class Bare:
    __slots__ = ()


class BadStr(str):
    """A str subclass whose comparisons and hash raise."""
    __eq__ = __hash__ = _boom


ODDBALLS = (BadBool(), BadNumber(), BadEq(), BadHash(), BadEverything(), Bare(), object(),
            BadStr("x"), IntSub(7), BytesSub(b"x"), pathlib.PurePosixPath("x/y"),
            Ellipsis, NotImplemented, int, object, type, Boom("arg"), _boom)

SPECIAL_INTS = (0, 1, -1, 255, 256, 2**31 - 1, 2**31, -2**31 - 1, 2**32, 2**53 + 1,
                2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 2**64 - 1, 10**100, -10**100)
SPECIAL_FLOATS = (math.nan, -math.nan, math.inf, -math.inf, -0.0, 5e-324, 1.7976931348623157e308,
                  2.0**63, 1e20)
SPECIAL_STRS = ("", "\x00", "a\x00b", "\ud800", "x\udfff", "\U0001f600", "é", "%s%n%d", " " * 300,
                "../../etc", "\r\n", "null", "{}", "[]", "0", "-1", "1e309", "NaN", "true")

_hashable = st.one_of(
    st.none(), st.booleans(), st.integers(), st.sampled_from(SPECIAL_INTS),
    st.floats(allow_nan=False), st.text(max_size=20), st.sampled_from(SPECIAL_STRS),
    st.binary(max_size=20),
)

_scalars = st.one_of(
    _hashable,
    st.floats(), st.sampled_from(SPECIAL_FLOATS),
    st.text(st.characters(codec=None, exclude_categories=()), max_size=20),
    st.text(max_size=10).map(StrSub),
    st.binary(max_size=20).map(bytearray),
    # By index: sampled_from hashes its elements, and some of these refuse.
    st.integers(0, len(ODDBALLS) - 1).map(ODDBALLS.__getitem__),
)

arbitrary = st.recursive(
    _scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.text(max_size=8), st.sampled_from(SPECIAL_STRS), _hashable),
                        inner, max_size=4),
        st.sets(_hashable, max_size=4),
        st.frozensets(_hashable, max_size=3),
    ),
    max_leaves=10,
)
"""Broad strategy of Python objects, nested containers included."""


def _param_names(fn) -> list:
    try:
        return [p.name for p in inspect.signature(fn).parameters.values()
                if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    except (TypeError, ValueError):
        return []


def arguments(fn=None, values=arbitrary):
    """Strategy of ``(args, kwargs)``; keyword names favour ``fn``'s own."""
    names = st.sampled_from(SPECIAL_STRS[1:4] + ("self", "timeout", "x"))
    if known := _param_names(fn):
        names = st.one_of(st.sampled_from(known), names)
    return st.tuples(st.lists(values, max_size=5).map(tuple),
                     st.dictionaries(names, values, max_size=3))


# -- keeping fuzzed code away from the outside world ----------------------------------

_guard_depth = 0
_guard_lock = threading.Lock()
_hook_installed = False

_LOOPBACK = ("localhost", "::1", "0:0:0:0:0:0:0:1")
_BLOCKED_EVENTS = frozenset({"subprocess.Popen", "os.system", "os.exec", "os.posix_spawn",
                             "os.spawn", "os.fork", "os.forkpty", "os.kill", "os.killpg",
                             "pty.spawn", "webbrowser.open"})


def _loopback(host) -> bool:
    if host is None or isinstance(host, (bytes, bytearray)):
        host = host.decode(errors="replace") if host else "localhost"
    return isinstance(host, str) and (host in _LOOPBACK or host.startswith("127."))


def _audit(event, args):
    if not _guard_depth:
        return
    if event in _BLOCKED_EVENTS:
        raise PermissionError(f"{event} blocked while fuzzing")
    if event in ("socket.connect", "socket.sendto", "socket.bind"):
        addr = args[1]
        if isinstance(addr, tuple) and not _loopback(addr[0]):
            raise PermissionError(f"{event} to {addr!r} blocked while fuzzing")
    elif event in ("socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyname_ex",
                   "socket.gethostbyaddr", "socket.getnameinfo"):
        host = args[0][0] if event == "socket.getnameinfo" else args[0]
        if not _loopback(host):
            raise PermissionError(f"{event} of {host!r} blocked while fuzzing")


@contextlib.contextmanager
def io_guard():
    """While active (any thread): Python-level process starts, signals and
    non-loopback sockets or name look-ups raise PermissionError. It cannot see
    what native code does through raw system calls; skip those callables."""
    global _guard_depth, _hook_installed
    with _guard_lock:
        if not _hook_installed:
            sys.addaudithook(_audit)
            _hook_installed = True
        _guard_depth += 1
    try:
        yield
    finally:
        with _guard_lock:
            _guard_depth -= 1


@contextlib.contextmanager
def _scratch_cwd():
    """Relative paths among the arbitrary strings land in a throwaway dir."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="merxly-fuzz-") as d:
        os.chdir(d)
        try:
            yield
        finally:
            os.chdir(old)


@contextlib.contextmanager
def only_python_errors():
    """Swallow any ``Exception`` the block raises, but not ``SystemError``:
    native code may refuse its input, never break the C-level contract."""
    try:
        yield
    except SystemError:
        raise
    except Exception:
        pass


def assert_only_python_errors(fn, *, max_examples=None, values=arbitrary):
    """Call ``fn`` with arbitrary positional and keyword arguments; any
    ``Exception`` but ``SystemError`` passes. Runs inside ``io_guard`` and a
    scratch working directory."""
    # No shrinking: hypothesis 6.168's shrinker replays a mapped value (a str
    # subclass) as a raw choice and then reports flaky generation instead of
    # the failure; the unshrunk example names the fault well enough.
    overrides = {"deadline": None, "phases": [Phase.explicit, Phase.reuse, Phase.generate],
                 "suppress_health_check": [HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much]}
    if max_examples is not None:
        overrides["max_examples"] = max_examples

    @settings(settings.default, **overrides)
    @given(arguments(fn, values))
    def check(call):
        args, kwargs = call
        with only_python_errors():
            fn(*args, **kwargs)

    with _scratch_cwd(), io_guard():
        check()


# -- leaks ------------------------------------------------------------------------------

def leak_iterations(n: int) -> int:
    """Sanitized builds run an order of magnitude slower: scale ``n`` down."""
    return max(1000, n // 20) if sanitized() else n


def assert_no_leak(call, *watched, n: int = 100_000, warmup: int = 1000,
                   max_block_growth: int = None) -> dict:
    """Call ``call()`` (exceptions swallowed) ``n`` times after ``warmup``
    calls: the reference counts of ``watched`` objects must not change, and
    ``sys.getallocatedblocks()`` may grow by at most ``max_block_growth``
    (default ``n // 1000 + 50``, so one lost block per call fails). With
    PYTHONMALLOC=malloc (sanitizer run) the block count is always 0 and only
    reference counts are checked. Returns the measured deltas."""
    n = leak_iterations(n)
    if max_block_growth is None:
        max_block_growth = n // 1000 + 50

    def run(k):
        for _ in range(k):
            try:
                call()
            except Exception:
                pass

    def refcounts():
        return [sys.getrefcount(o) for o in watched]

    run(warmup)
    gc.collect()
    refs0, blocks0 = refcounts(), sys.getallocatedblocks()
    run(n)
    gc.collect()
    refs1, blocks1 = refcounts(), sys.getallocatedblocks()

    ref_deltas = [b - a for a, b in zip(refs0, refs1)]
    assert not any(ref_deltas), (
        f"reference counts changed over {n} calls: "
        + ", ".join(f"{type(o).__name__} {d:+d}" for o, d in zip(watched, ref_deltas) if d))
    growth = blocks1 - blocks0
    # Other threads of the suite (servers, the browser driver) allocate too: a
    # window over the bound is measured again, and a real leak, which grows
    # with every call, exceeds it every time.
    for _ in range(2):
        if not blocks0 or growth <= max_block_growth:
            break
        blocks0 = sys.getallocatedblocks()
        run(n)
        gc.collect()
        growth = sys.getallocatedblocks() - blocks0
    if blocks0:
        assert growth <= max_block_growth, (
            f"{growth} more allocated blocks after {n} calls (allowed {max_block_growth})")
    return {"n": n, "ref_deltas": ref_deltas, "block_growth": growth if blocks0 else None}
