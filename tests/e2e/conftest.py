"""Fixtures shared by the end-to-end tests."""

import pytest


@pytest.fixture
def closing():
    """Collects started programs and closes their tmux servers after the test."""
    started = []
    yield started
    for program in started:
        program.close()
