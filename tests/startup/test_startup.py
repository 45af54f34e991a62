"""Start-up rules shared by every native module, each checked in a fresh interpreter."""
import importlib.machinery
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import merxly


def native_modules():
    root = pathlib.Path(merxly.__file__).parent
    found, seen = [], set()
    for suffix in sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True):
        for path in root.rglob("*" + suffix):
            if path in seen:
                continue
            seen.add(path)
            rel = path.relative_to(root.parent)
            found.append(".".join(rel.parts[:-1] + (path.name[: -len(suffix)],)))
    return sorted(found)


MODULES = native_modules()


def run_python(code, *flags):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120, env=env)


def test_every_deliverable_is_built():
    assert "merxly.shopify.services.form_catalog" in MODULES


@pytest.mark.parametrize("name", MODULES)
def test_second_interpreter_is_refused(name):
    r = run_python(f"""
        import _xxsubinterpreters as interpreters
        import {name}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {name}")
        except interpreters.RunFailedError as e:
            print(e)
        else:
            print("loaded twice")
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter per process.")


@pytest.mark.parametrize("name", MODULES)
def test_second_initialisation_is_refused(name):
    short = name.rsplit(".", 1)[1]
    r = run_python(f"""
        import importlib, sys
        first = importlib.import_module("{name}")
        del sys.modules["{name}"]
        try:
            importlib.import_module("{name}")
        except RuntimeError as e:
            print(e)
        print("{name}" in sys.modules)
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f"Module '{short}' has already been imported. Re-initialisation is not supported.", "False"]


@pytest.mark.parametrize("name", MODULES)
def test_import_is_quiet_and_registers_the_dotted_name(name):
    # -W error turns any warning (the version warning included) into a failure;
    # the audit hook shows the module's own execution opens no file, starts no
    # process and touches no socket (what it imports is loaded beforehand).
    r = run_python(f"""
        import importlib.util, sys
        spec = importlib.util.find_spec("{name}")
        events = []
        def hook(event, args):
            if event in ("open", "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.fork") \\
                    or event.startswith("socket."):
                events.append((event, str(args[0])[:80] if args else ""))
        module = importlib.util.module_from_spec(spec)
        sys.addaudithook(hook)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
        own = [e for e in events if not e[1].endswith((".py", ".pyc", ".so")) and "__pycache__" not in e[1]
               and "site-packages" not in e[1] and "/lib/python3" not in e[1]]
        print(own)
        print(sys.modules["{name}"] is module, module.__name__)
        """, "-W", "error", "-X", "dev")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.splitlines() == ["[]", f"True {name}"]


def test_no_module_exports_more_than_its_init_function():
    root = pathlib.Path(merxly.__file__).parent
    nm = subprocess.run(["nm", "-D", "--defined-only", "--format=posix"] +
                        [str(p) for p in root.rglob("*.so")], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    exported = {}
    current = None
    for line in nm.stdout.splitlines():
        if line.endswith(":") and line.endswith(".so:"):
            current = pathlib.Path(line[:-1]).name.split(".")[0]
            exported[current] = []
        elif line.strip() and current:
            exported[current].append(line.split()[0])
    for short, symbols in exported.items():
        assert [s for s in symbols if not s.startswith("__")] == [f"PyInit_{short}"], short
