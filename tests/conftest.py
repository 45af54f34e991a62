import os

from hypothesis import HealthCheck, settings

from tests.support.fixtures import (  # noqa: F401  (fixtures)
    _chromium_session, chromium, chromium_wrapper, http_server, new_chromium, playwright)

# Reproducible by default; HYPOTHESIS_PROFILE=thorough for a longer random search.
settings.register_profile(
    "default", derandomize=True, database=None, deadline=None,
    max_examples=50 if os.environ.get("MERXLY_SANITIZED") == "1" else 100,
    suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", deadline=None, max_examples=2000)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


def pytest_collection_modifyitems(items):
    # Whatever needs a real browser carries the marker, so `-m "not browser"` works.
    import pytest
    for item in items:
        if {"chromium", "new_chromium", "chromium_wrapper"} & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.browser)
