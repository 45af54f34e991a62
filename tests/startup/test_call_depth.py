"""A level of native recursion costs no more C stack than a level of the same
recursion in Python: nesting that Python survives in a thread with a small
stack, the native functions survive too."""
import ctypes
import inspect
import platform
import sys

import pytest

from tests.startup.test_startup import run_python
from tests.support import robust, twins

pytestmark = pytest.mark.skipif(robust.sanitized(), reason="sanitizer builds have other frames")


def test_nested_records_in_a_thread_with_a_small_stack():
    # 600 levels, within the default recursion limit, in a 256 KiB thread: the
    # Python rendering gets through, so must the native function.
    r = run_python(f"""
        import inspect, threading
        from merxly.asin_data.services import sheet_links
        exec({inspect.getsource(twins._extract_report_url)!r})
        record = {{"url": "found"}}
        for _ in range(600):
            record = {{"file": record}}
        threading.stack_size(256 * 1024)
        for fn in (_extract_report_url, sheet_links._extract_report_url):
            out = []
            t = threading.Thread(target=lambda: out.append(fn(record)))
            t.start()
            t.join()
            print(fn.__module__, out)
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["__main__ ['found']", "merxly.asin_data.services.sheet_links ['found']"]


# -- the stack cost of one level, measured --------------------------------------

def stack_pointer_reader():
    """The C stack pointer where it is called (glibc's getcontext on x86-64)."""
    if sys.platform != "linux" or platform.machine() != "x86_64":
        pytest.skip("reads the stack pointer of x86-64 Linux")
    libc = ctypes.CDLL(None)
    context = ctypes.create_string_buffer(1024)
    rsp = 40 + 15 * 8  # ucontext_t.uc_mcontext.gregs[REG_RSP]

    def read():
        libc.getcontext(context)
        return int.from_bytes(context.raw[rsp:rsp + 8], "little")
    return read


def per_level(run, depth=200):
    """C stack bytes per level of `run(n)`, which calls the hook at the bottom."""
    marks = []
    run(0, marks)
    run(depth, marks)
    return (marks[0] - marks[1]) / depth


def py_nest(n):
    return hook() if not n else py_nest(n - 1)


def py_nest_kw(n, *, step=1):
    return hook() if not n else py_nest_kw(n - step, step=step)


hook = None


def with_hook(fn, namespace, marks, read):
    namespace["hook"] = lambda: marks.append(read())
    return fn


def test_a_native_level_costs_no_more_stack_than_a_python_one(probe, monkeypatch):
    read = stack_pointer_reader()
    from merxly.asin_data.services import sheet_links

    class Probe(dict):
        """The bottom record: its .get("file") marks the stack."""
        def get(self, key, default=None):
            if key == "file":
                self.marks.append(read())

    def records(fn):
        def run(n, marks):
            record = Probe()
            record.marks = marks
            for _ in range(n):
                record = {"file": record}
            fn(record)
        return run

    def hooked(fn, namespace):
        def run(n, marks):
            namespace["hook"] = lambda: marks.append(read())
            fn(n)
        return run

    cases = {
        "module function, one positional argument": (records(sheet_links._extract_report_url),
                                                     records(twins._extract_report_url)),
        "positional call": (hooked(probe.nest, vars(probe)), hooked(py_nest, globals())),
        "keyword call, keyword-only default": (hooked(probe.nest_kw, vars(probe)), hooked(py_nest_kw, globals())),
    }
    costs = {label: (per_level(native), per_level(py)) for label, (native, py) in cases.items()}
    for label, (native, py) in costs.items():
        assert native <= py, f"{label}: {native:.0f} bytes per native level, {py:.0f} per Python level"
