"""Fixtures for the real container engine and registry (see engine_lab.py).

docker_engine: podman's Docker-compatible service on /tmp/vornalt-e2e/docker.sock (the
e2e build's Docker socket), state in a temporary folder, with the image
localhost/busybox:latest imported. docker_registry: docker-registry with htpasswd
and TLS on 127.0.0.1:5000 holding busybox:latest, trusted by that engine.
Both live for the whole session and are torn down at its end.
"""
import dataclasses
import os
import pathlib
import shutil

import pytest

import engine_lab

E2E_DOCKER_SOCKET = pathlib.Path("/tmp/vornalt-e2e/docker.sock")


@dataclasses.dataclass
class Engine:
    socket: pathlib.Path
    state: pathlib.Path
    image: str = engine_lab.IMAGE

    def podman(self, *args, check=True, timeout=120):
        """Runs a podman command against this engine's state, e.g. podman("ps", "-a")."""
        return engine_lab.podman(self.state, *args, check=check, timeout=timeout)

    def get(self, path):
        """A raw GET on the engine's socket; returns the whole reply bytes."""
        return engine_lab._unix_get(self.socket, path)


@dataclasses.dataclass
class Registry:
    address: str  # "127.0.0.1:5000"
    user: str
    password: str
    ca: pathlib.Path
    image: str  # "127.0.0.1:5000/busybox:latest"


@pytest.fixture(scope="session")
def docker_engine(tmp_path_factory):
    if not engine_lab.podman_installed() or shutil.which("runc") is None:
        pytest.skip("podman or runc is not installed")
    state = tmp_path_factory.mktemp("engine")
    try:
        # The folder must exist before the watcher starts, or it would end at once.
        state.mkdir(parents=True, exist_ok=True)
        engine_lab.start_watcher(state, os.getpid())
        engine_lab.start_engine(state, E2E_DOCKER_SOCKET)
        yield Engine(socket=E2E_DOCKER_SOCKET, state=state)
    finally:
        engine_lab.stop_all(state)


@pytest.fixture(scope="session")
def docker_registry(docker_engine):
    address, ca = engine_lab.start_registry(docker_engine.state, 5000)
    try:
        yield Registry(address=address, user=engine_lab.REGISTRY_USER, password=engine_lab.REGISTRY_PASSWORD,
                       ca=pathlib.Path(ca), image=f"{address}/busybox:latest")
    finally:
        engine_lab._kill(docker_engine.state, "registry")


@pytest.fixture
def clean_engine(docker_engine):
    """The session's engine with no containers left by an earlier test, before and after."""
    docker_engine.podman("rm", "-a", "-f", "-t", "0", check=False)
    yield docker_engine
    docker_engine.podman("rm", "-a", "-f", "-t", "0", check=False)
