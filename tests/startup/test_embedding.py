"""An application that embeds the interpreter, finalizes it and starts it
again: the modules keep interned texts and global reads between calls, and
none of them may outlive the first runtime."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from .test_startup import MODULES

CXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(CXX is None or not sysconfig.get_config_var("Py_ENABLE_SHARED"),
                                reason="needs g++ and a shared libpython")

# Two runtimes in one process, each importing the module and calling into it.
EMBED = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>

static int run(const char* path, const char* module, int cycle) {
  Py_Initialize();
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* ns = PyModule_GetDict(main);
  PyDict_SetItemString(ns, "PATH", PyUnicode_FromString(path));
  PyDict_SetItemString(ns, "MODULE", PyUnicode_FromString(module));
  PyDict_SetItemString(ns, "CYCLE", PyLong_FromLong(cycle));
  int failed = PyRun_SimpleString(
      "import importlib, sys\n"
      "sys.path[:0] = PATH.split('\\n')\n"
      "try:\n"
      "    m = importlib.import_module(MODULE)\n"
      "except RuntimeError as e:\n"
      "    print(CYCLE, 'refused:', e)\n"
      "else:\n"
      "    names = sorted(n for n in dir(m) if callable(getattr(m, n)))\n"
      "    print(CYCLE, 'imported', len(names) > 0)\n");
  fflush(stdout);
  if (Py_FinalizeEx() < 0) return 1;
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (run(argv[1], argv[2], 1)) return 1;
  return run(argv[1], argv[2], 2);
}
"""


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("embed")
    source, program = folder / "embed.c", folder / "embed"
    source.write_text(EMBED)
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run([CXX, "-x", "c++", str(source), "-o", str(program), f"-I{sysconfig.get_paths()['include']}",
                    f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{sysconfig.get_config_var('LDVERSION')}"],
                   check=True, capture_output=True, timeout=120)
    return program


@pytest.mark.parametrize("name", MODULES)
def test_a_second_runtime_is_refused_cleanly(embedder, name):
    path = "\n".join(p for p in sys.path if p and pathlib.Path(p).is_dir())
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONDEVMODE")}
    r = subprocess.run([str(embedder), path, name], capture_output=True, text=True, timeout=120, env=env)
    short = name.rsplit(".", 1)[1]
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "1 imported True",
        f"2 refused: Module '{short}' has already been imported. Re-initialisation is not supported."]
