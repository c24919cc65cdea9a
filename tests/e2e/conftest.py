import pytest

from helpers import RecordingHop


@pytest.fixture
def hop():
    """A recording next hop on loopback, closed after the test."""
    h = RecordingHop()
    yield h
    h.close()
