"""A bounded series of service starts as root, each checked for dropped
capabilities in every thread; `make soak` runs the longer series through
startup_stress.py."""

import os

import pytest

import startup_stress

COUNT = int(os.environ.get("GAVO_STARTUP_STRESS_COUNT", "20"))


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping capabilities needs root")
def test_every_start_drops_every_thread_capabilities():
    failures = startup_stress.run(COUNT)
    assert failures == [], f"{len(failures)} failures in {COUNT} starts"
