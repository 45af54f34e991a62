"""Shared test harness: loopback HTTP server, headless Chromium, robustness checks."""

from .chromium import Chromium, cdp_call, clean_env, read_wrapper_calls, write_chromium_wrapper
from .httpserver import HTTPServer, Request, Response, free_port
from .robust import (arbitrary, arguments, assert_no_leak, assert_only_python_errors,
                     callables_of, io_guard, leak_iterations, only_python_errors, sanitized)
from .secrets import assert_not_shown, shown_by

__all__ = ["Chromium", "HTTPServer", "Request", "Response", "arbitrary", "arguments",
           "assert_no_leak", "assert_not_shown", "assert_only_python_errors", "callables_of", "cdp_call",
           "clean_env", "free_port", "io_guard", "leak_iterations", "only_python_errors", "read_wrapper_calls",
           "sanitized", "shown_by", "write_chromium_wrapper"]
