"""MCP servers added to and removed from a live session, and the tools the session offers."""

import pytest

from kelvra_code import Agent
from scripted import provider  # noqa: F401  (the fixture)


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


def test_tool_names_lists_the_session_tools(session):
    names = session.tool_names()
    assert isinstance(names, list) and all(isinstance(n, str) for n in names)
    assert {"read", "write", "bash", "grep", "glob"} <= set(names)
    assert len(set(names)) == len(names)
