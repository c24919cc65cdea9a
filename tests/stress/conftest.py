import os

import pytest

from stresslib import LINUX_BIN, LOAD_BIN, Load, Service


def pytest_collection_modifyitems(config, items):
    missing = [p for p in (LINUX_BIN, LOAD_BIN) if not os.path.exists(p)]
    if missing:
        skip = pytest.mark.skip(reason=f"not built: {', '.join(missing)}")
        for item in items:
            item.add_marker(skip)


@pytest.fixture
def services():
    """Starts services (Service(...).start()); every one is killed at the end
    if the test left it running."""
    started = []

    def make(config, folder, **kw):
        s = Service(config, folder, **kw)
        started.append(s)
        return s

    yield make
    for s in started:
        s.kill()


@pytest.fixture
def loads():
    """Load drivers, quit at the end of the test."""
    made = []

    def make(**kw):
        l = Load(**kw)
        made.append(l)
        return l

    yield make
    for l in made:
        l.quit()
