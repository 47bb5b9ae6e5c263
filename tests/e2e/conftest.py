"""Fixtures shared by the end-to-end tests."""
import pathlib
import sys

import pytest

# Fixture modules and stand-ins live beside this file.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

pytest_plugins = ["tls_fixtures", "agent_fixtures", "broker_fixtures", "engine_fixtures", "web_fixtures",
                  "update_fixtures"]


def pytest_addoption(parser):
    parser.addoption("--agent-bin", action="store", required=True, help="path of the e2e agent executable")


@pytest.fixture(scope="session")
def agent_bin(request):
    return pathlib.Path(request.config.getoption("--agent-bin")).resolve()


@pytest.fixture
def workdir(tmp_path):
    """A working directory with an empty config/ folder for one agent run."""
    (tmp_path / "config").mkdir()
    return tmp_path
