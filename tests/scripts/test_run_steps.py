"""The steps of ./scripts/run.sh that need no build (the configuration file, the container engine, the page's
announcement) and what the run and test commands install."""
import hashlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
STEPS = REPO / "scripts" / "run-steps.sh"
EXAMPLE = REPO / "config" / "default.example.yml"

sys.path.insert(0, str(REPO / "tests" / "e2e"))
import engine_lab  # noqa: E402


def run_steps(script, *args, env=None, timeout=90):
    """Runs bash lines with the steps sourced, under the run script's shell options."""
    full_env = {k: v for k, v in os.environ.items() if k != "DOCKER_HOST"}
    full_env.update(env or {})
    return subprocess.run(["bash", "-c", f'set -euo pipefail; source "{STEPS}"; {script}', "steps", *args],
                          env=full_env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def checkout(tmp_path):
    """A copy of what the config step sees: config/ with the example only."""
    (tmp_path / "config").mkdir()
    shutil.copy(EXAMPLE, tmp_path / "config" / EXAMPLE.name)
    return tmp_path


def test_example_configuration_has_placeholders_and_the_default_port():
    lines = EXAMPLE.read_text().splitlines()
    assert 'agent_id: "your-agent-id"' in lines
    assert 'agent_secret: "your-agent-secret"' in lines
    assert "http_port: 8523" in lines
    assert "http://127.0.0.1:8523/" in EXAMPLE.read_text()


def test_config_step_creates_the_file_from_the_example(checkout):
    run = run_steps('ensure_config "$1"', checkout)
    assert run.returncode == 0, run.stderr
    config = checkout / "config" / "default.yml"
    assert config.read_bytes() == EXAMPLE.read_bytes()
    assert config.stat().st_mode & 0o777 == 0o600  # it holds the secret
    assert "created config/default.yml from config/default.example.yml" in run.stderr
    assert "edit agent_id and agent_secret" in run.stderr
    # The agent's first rewrite drops the comments: the operator is told where they stay.
    assert "the explanations of every key stay in config/default.example.yml" in run.stderr


@pytest.mark.parametrize("kind", ["edited file", "dangling link"])
def test_config_step_leaves_an_existing_file_alone(checkout, kind):
    config = checkout / "config" / "default.yml"
    if kind == "edited file":
        config.write_text("agent_id: mine\nagent_secret: s\n")
    else:
        config.symlink_to(checkout / "elsewhere.yml")
    run = run_steps('ensure_config "$1"', checkout)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    if kind == "edited file":
        assert config.read_text() == "agent_id: mine\nagent_secret: s\n"
    else:
        assert config.is_symlink() and not (checkout / "elsewhere.yml").exists()


def test_config_step_fails_when_the_example_is_missing(checkout):
    (checkout / "config" / EXAMPLE.name).unlink()
    run = run_steps('ensure_config "$1"', checkout)
    assert run.returncode != 0
    assert not (checkout / "config" / "default.yml").exists()


# Packages that only the tests use, and some that building and running the agent needs.
TEST_ONLY = {"chromium", "clang-19", "libclang-rt-19-dev", "nginx-light", "imagemagick", "nodejs", "npm",
             "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "python3-pytest", "docker-registry", "busybox-static"}
RUN_NEEDS = {"build-essential", "cmake", "ninja-build", "libssl-dev", "libyaml-cpp-dev", "curl", "podman", "runc"}

# Stand-ins for the commands the install step calls, recording each call in $CALLS: nothing
# is installed, the user is not root, sudo runs nothing, the build (cmake) is where the
# commands stop, and npm works when $HAVE_NPM is set (npm ci fails when $NPM_FAILS is).
STANDINS = r"""
record() { printf '%s\n' "$*" >>"$CALLS"; }
dpkg-query() { return 1; }
id() { if [ "$1" = -u ]; then echo 1000; else command id "$@"; fi; }
sudo() { record "sudo $*"; if [ "$1" = tee ]; then cat >/dev/null; fi; }
cmake() { record "cmake $*"; return 3; }
npm() {
  record "npm $*"
  case $1 in
  --version) [ -n "${HAVE_NPM:-}" ] ;;
  ci)
    [ -z "${NPM_FAILS:-}" ] || return 1
    rm -rf node_modules && mkdir -p node_modules/playwright-core && echo '{}' >node_modules/playwright-core/package.json
    ;;
  esac
}
export -f record dpkg-query id sudo cmake npm
"""


@pytest.fixture
def scripts_copy(tmp_path):
    """The scripts and the npm files in a folder of their own, so that nothing here touches the checkout."""
    repo = tmp_path / "repo"
    shutil.copytree(REPO / "scripts", repo / "scripts")
    for name in ("package.json", "package-lock.json"):
        shutil.copy(REPO / name, repo / name)
    return repo


def run_with_standins(repo, command, env=None):
    """Runs a command line in `repo` with the stand-ins; returns (run, the recorded calls)."""
    calls = repo.parent / "calls"
    calls.write_text("")
    full_env = {k: v for k, v in os.environ.items() if k not in ("HAVE_NPM", "NPM_FAILS")}
    full_env.update({"CALLS": str(calls), **(env or {})})
    run = subprocess.run(["bash", "-c", STANDINS + command], cwd=repo, env=full_env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=120)
    return run, calls.read_text().splitlines()


def installed_packages(calls):
    lines = [c for c in calls if c.startswith("sudo apt-get install ")]
    assert len(lines) == 1, calls
    return set(lines[0].split("--no-install-recommends", 1)[1].split())


def test_run_command_installs_only_what_building_and_running_needs(scripts_copy):
    run, calls = run_with_standins(scripts_copy, "./scripts/run.sh", env={"HAVE_NPM": ""})
    assert run.returncode == 3, run.stderr  # it went on to the build
    packages = installed_packages(calls)
    assert packages & TEST_ONLY == set()
    assert RUN_NEEDS <= packages
    assert not [c for c in calls if c.startswith("npm ")], calls
    # Its build is configured without the tests, whose libraries it did not install.
    assert "-DBUILD_TESTING=OFF" in [c for c in calls if c.startswith("cmake ")][0].split()


@pytest.mark.parametrize("have_npm", [False, True], ids=["nodejs without npm", "nodejs that carries npm"])
def test_test_command_installs_the_rest_and_what_it_calls(scripts_copy, have_npm):
    run, calls = run_with_standins(scripts_copy, "./scripts/test.sh", env={"HAVE_NPM": "1" if have_npm else ""})
    assert run.returncode == 3, run.stderr
    packages = installed_packages(calls)
    assert RUN_NEEDS | TEST_ONLY - {"npm"} <= packages
    # Debian packages npm apart; a nodejs that brings its own conflicts with Debian's npm package.
    assert ("npm" in packages) == (not have_npm)
    assert [c for c in calls if c.startswith("npm ci")], calls
    assert (scripts_copy / "node_modules" / "playwright-core").is_dir()


NODE_MODULES_CASES = [
    # (name, what is there before, npm ci is called)
    ("none", None, True),
    ("a partial install", "partial", True),
    ("installed from another lock file", "other lock", True),
    ("installed from this lock file", "complete", False),
]


@pytest.mark.parametrize("name,before,installs", NODE_MODULES_CASES, ids=[c[0] for c in NODE_MODULES_CASES])
def test_node_modules_are_installed_unless_an_install_of_this_lock_file_finished(scripts_copy, name, before,
                                                                                installs):
    modules = scripts_copy / "node_modules"
    marker = modules / ".installed-lock"
    digest = hashlib.sha256((scripts_copy / "package-lock.json").read_bytes()).hexdigest()
    if before is not None:
        # What an interrupted npm ci leaves: a package folder with part of its files.
        (modules / "playwright-core" / "lib").mkdir(parents=True)
        (modules / "playwright-core" / "package.json").write_text("{}")
    if before == "other lock":
        marker.write_text("0" * 64 + "\n")
    if before == "complete":
        marker.write_text(digest + "\n")
    ensure = 'source scripts/install-deps.sh; ensure_node_modules "$PWD"'
    run, calls = run_with_standins(scripts_copy, ensure)
    assert run.returncode == 0, run.stderr
    assert bool([c for c in calls if c.startswith("npm ci")]) == installs, calls
    assert marker.read_text().strip() == digest
    assert (modules / "playwright-core").is_dir()


def test_a_failed_node_modules_install_is_done_again(scripts_copy):
    ensure = 'source scripts/install-deps.sh; ensure_node_modules "$PWD"'
    run, _ = run_with_standins(scripts_copy, ensure, env={"NPM_FAILS": "1"})
    assert run.returncode != 0
    assert not (scripts_copy / "node_modules" / ".installed-lock").exists()
    run, calls = run_with_standins(scripts_copy, ensure)
    assert run.returncode == 0, run.stderr
    assert [c for c in calls if c.startswith("npm ci")], calls
    assert (scripts_copy / "node_modules" / ".installed-lock").is_file()


LISTENER = """
import socket, sys, time
time.sleep(float(sys.argv[1]))
s = socket.socket(socket.AF_INET6 if sys.argv[2] == "6" else socket.AF_INET)
s.bind(("::1" if sys.argv[2] == "6" else "127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
# An open connection of its own is not a port it serves.
out = socket.create_connection(("::1" if sys.argv[2] == "6" else "127.0.0.1", s.getsockname()[1]))
time.sleep(60)
"""


@pytest.mark.parametrize("family", ["4", "6"], ids=["IPv4", "IPv6"])
def test_page_is_announced_at_the_port_the_process_listens_on(family):
    proc = subprocess.Popen([sys.executable, "-c", LISTENER, "1", family], stdout=subprocess.PIPE, text=True)
    try:
        run = run_steps('announce_page "$1" 30', str(proc.pid))
        port = int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == [
        f"run.sh: the agent's local page: http://127.0.0.1:{port}/ (it listens on every address of this machine)"]


def test_page_is_not_announced_for_a_process_that_ends_without_listening():
    proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1)"])
    try:
        run = run_steps('announce_page "$1" 30', str(proc.pid))
    finally:
        proc.kill()
        proc.wait()
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""


@pytest.mark.parametrize("given", ["DOCKER_HOST", "system socket"])
def test_engine_step_keeps_a_docker_engine_that_is_there(tmp_path, given):
    system = tmp_path / "docker.sock"
    env = {}
    with socket.socket(socket.AF_UNIX) as listener:
        if given == "DOCKER_HOST":
            env["DOCKER_HOST"] = "unix:///somewhere/docker.sock"
        else:
            listener.bind(str(system))
        run = run_steps('choose_docker_engine "$1" "$2"; echo "host=${DOCKER_HOST:-} pid=$ENGINE_PID"',
                        tmp_path / "engine", system, env=env)
    assert run.returncode == 0, run.stderr
    expected = env.get("DOCKER_HOST", "")
    assert run.stdout.strip() == f"host={expected} pid="
    assert not (tmp_path / "engine").exists()


class UnixHttp(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("docker", timeout=30)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def engine_call(sock, method, path, body=None):
    conn = UnixHttp(sock)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def run_in_engine(sock, command):
    """Creates, starts and waits for a busybox container on the host's network; returns its output."""
    status, body = engine_call(sock, "POST", "/v1.53/containers/create",
                               {"Image": engine_lab.IMAGE, "Cmd": ["sh", "-c", command],
                                "HostConfig": {"NetworkMode": "host"}})
    assert status == 201, body
    cid = json.loads(body)["Id"]
    assert engine_call(sock, "POST", f"/v1.53/containers/{cid}/start")[0] == 204
    assert engine_call(sock, "POST", f"/v1.53/containers/{cid}/wait")[0] == 200
    status, logs = engine_call(sock, "GET", f"/v1.53/containers/{cid}/logs?stdout=true")
    assert status == 200
    out = b""
    while len(logs) >= 8:  # 8-byte frame headers
        size = int.from_bytes(logs[4:8], "big")
        out += logs[8:8 + size]
        logs = logs[8 + size:]
    return out.decode()


def engine_podman(state, *args):
    """podman on the storage of the engine step, with the step's own flags."""
    run = run_steps('engine_podman "$@"', state, *args, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.fixture
def engine_state(tmp_path):
    if not engine_lab.podman_installed() or shutil.which("runc") is None:
        pytest.skip("podman or runc is not installed")
    state = tmp_path / "engine"
    runroot = pathlib.Path(run_steps('engine_runroot "$1"', state).stdout.strip())
    yield state
    # Whatever a failed test left: containers, the service, mounts, the run-time folder.
    if (state / "containers.conf").exists():
        run_steps('engine_podman "$@"', state, "rm", "-a", "-f", "-t", "0", timeout=120)
    engine_lab._kill(state, "engine")
    for folder in (state, runroot):
        engine_lab._unmount_under(folder)
        shutil.rmtree(folder, ignore_errors=True)


def start_engine_step(state, missing_socket):
    """The engine step in a bash that waits for a line on stdin, then stops the engine."""
    proc = subprocess.Popen(["bash", "-c", f'set -euo pipefail; source "{STEPS}"; trap stop_local_engine EXIT; '
                             'choose_docker_engine "$1" "$2"; echo "host=$DOCKER_HOST pid=$ENGINE_PID"; read -r _',
                             "steps", str(state), str(missing_socket)],
                            env={k: v for k, v in os.environ.items() if k != "DOCKER_HOST"},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2:
        proc.kill()
        raise AssertionError(f"the engine step did not start: {proc.communicate(timeout=30)}")
    host, pid = line[0].removeprefix("host="), int(line[1].removeprefix("pid="))
    return proc, host, pid


def mounts_under(folder):
    with open("/proc/self/mounts") as f:
        return [line.split()[1] for line in f if line.split()[1].startswith(f"{folder}/")]


def gone(pid, limit=15.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def test_engine_step_starts_podman_runs_a_container_and_stops_it(engine_state, tmp_path):
    proc, host, pid = start_engine_step(engine_state, tmp_path / "no-docker.sock")
    try:
        sock = pathlib.Path(host.removeprefix("unix://"))
        assert sock.parent == pathlib.Path(run_steps('engine_runroot "$1"', engine_state).stdout.strip())
        assert engine_call(str(sock), "GET", "/_ping") == (200, b"OK")
        engine_podman(engine_state, "import", "--change", 'CMD ["/bin/sh"]', engine_lab.busybox_tar(engine_state),
                      engine_lab.IMAGE)
        # The ulimits that container starts need here, and the host's network.
        out = run_in_engine(str(sock), "ulimit -n; ls -l /proc/self/ns/net").splitlines()
        assert out[0] == "20000"
        assert out[1].endswith("-> " + os.readlink("/proc/self/ns/net")), out[1]
    finally:
        _, err = proc.communicate("\n", timeout=60)
    assert proc.returncode == 0, err
    assert "stopped podman's Docker-compatible service" in err
    assert gone(pid)
    assert not sock.exists()
    assert mounts_under(engine_state) == []  # no container runs, so the storage is released


def test_engine_step_stops_a_service_that_an_earlier_run_left(engine_state, tmp_path):
    first, _, left = start_engine_step(engine_state, tmp_path / "no-docker.sock")
    first.kill()  # killed before it could stop its engine
    first.communicate(timeout=30)
    assert not gone(left, limit=0.5)
    second, host, pid = start_engine_step(engine_state, tmp_path / "no-docker.sock")
    try:
        assert gone(left)
        assert pid != left
        assert engine_call(host.removeprefix("unix://"), "GET", "/_ping") == (200, b"OK")
    finally:
        _, err = second.communicate("\n", timeout=60)
    assert f"stopping the podman service that an earlier run left (pid {left})" in err
    assert gone(pid)


def test_a_start_after_a_clean_stop_finds_nothing_left(engine_state, tmp_path):
    runroot = pathlib.Path(run_steps('engine_runroot "$1"', engine_state).stdout.strip())
    for attempt in ("first", "second"):
        proc, _, pid = start_engine_step(engine_state, tmp_path / "no-docker.sock")
        _, err = proc.communicate("\n", timeout=60)
        assert proc.returncode == 0, err
        # Every line is one of the script's own: no shell error about what the last stop left.
        assert [line for line in err.splitlines() if not line.startswith("run.sh: ")] == [], (attempt, err)
        assert "stopping the podman service that an earlier run left" not in err
        assert gone(pid)
        assert not (engine_state / "engine.pid").exists(), attempt
        assert not runroot.exists(), attempt


LEFTOVER_CASES = ["a process that has ended", "not a number", "another running program"]


@pytest.mark.parametrize("pid_file", LEFTOVER_CASES)
def test_a_pid_file_that_names_no_engine_is_dropped_quietly(tmp_path, pid_file):
    state = tmp_path / "engine"
    state.mkdir()
    other = subprocess.Popen(["sleep", "60"])
    try:
        if pid_file == "a process that has ended":
            ended = subprocess.Popen(["true"])
            ended.wait()
            (state / "engine.pid").write_text(f"{ended.pid}\n")
        elif pid_file == "not a number":
            (state / "engine.pid").write_text("12ab\n")
        else:
            (state / "engine.pid").write_text(f"{other.pid}\n")
        run = run_steps('stop_leftover_engine "$1"; echo "pid=$ENGINE_PID"', state)
        assert run.returncode == 0, run.stderr
        assert run.stderr == ""
        assert run.stdout == "pid=\n"
        assert not (state / "engine.pid").exists()
        assert other.poll() is None  # not ours to stop
    finally:
        other.kill()
        other.wait()
