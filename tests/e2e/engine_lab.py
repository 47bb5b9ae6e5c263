"""A real container engine and registry for tests, with all their state in one folder.

The engine is podman's Docker-compatible service on a Unix socket; the registry is
Debian's docker-registry with htpasswd authentication and TLS, holding a tiny
busybox image. Used by the e2e fixtures and, as a command, by the unit tests:

    engine_lab.py up DIR [--socket PATH] [--registry] [--registry-port N] [--owner-pid PID]
    engine_lab.py down DIR

With --owner-pid a watcher tears the lab down once that process has gone, so a
killed test run leaves nothing behind.

`up` prints one "key=value" line per fact (socket, registry, user, password, ca).
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

IMAGE = "localhost/busybox:latest"
REGISTRY_USER = "vornalt"
REGISTRY_PASSWORD = "lab-secret-7"
BUSYBOX_APPLETS = ["sh", "echo", "sleep", "cat", "ls", "true", "false", "printf", "date", "yes", "head", "seq"]

CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
"""


def podman_installed():
    return shutil.which("podman") is not None


def _global_flags(state):
    return ["--root", str(state / "root"), "--runroot", str(state / "runroot"), "--tmpdir", str(state / "tmp"),
            "--network-config-dir", str(state / "netconf")]


def _env(state):
    env = dict(os.environ)
    env["CONTAINERS_CONF"] = str(state / "containers.conf")
    env["HOME"] = str(state / "home")
    return env


def podman(state, *args, check=True, timeout=120):
    """Runs one podman command against the lab's state folder.

    Its output goes through files, not pipes: `podman start` and `run -d` leave conmon
    holding the command's output descriptors for as long as the container runs.
    """
    state = pathlib.Path(state)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(["podman", *_global_flags(state), *args], env=_env(state), timeout=timeout,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out.read().decode(errors="replace"),
                                             err.read().decode(errors="replace"))
    if check:
        result.check_returncode()
    return result


def _unix_get(sock_path, path, timeout=2.0):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(str(sock_path))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


# A loaded machine (a parallel test run starts several engines at once) can take
# well over half a minute to bring the service up; this is only a hang guard.
def _wait_for(check, what, limit=120.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{what} did not come up within {limit} s")


def _spawn(state, name, argv, env):
    log = open(state / f"{name}.log", "wb")
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    (state / f"{name}.pid").write_text(str(proc.pid))
    return proc


def start_watcher(state, owner_pid):
    """Tears the lab down once `owner_pid` has gone, should its owner die without doing so."""
    state = pathlib.Path(state)
    _spawn(state, "watcher", [sys.executable, str(pathlib.Path(__file__).resolve()), "watch", str(state),
                              str(owner_pid)], dict(os.environ))


def start_engine(state, sock_path):
    """Starts the service on `sock_path` and imports the busybox image."""
    state = pathlib.Path(state)
    for d in ("root", "runroot", "tmp", "netconf", "home"):
        (state / d).mkdir(parents=True, exist_ok=True)
    (state / "containers.conf").write_text(CONTAINERS_CONF)
    sock_path = pathlib.Path(sock_path)
    sock_path.parent.mkdir(parents=True, exist_ok=True)
    if sock_path.exists():
        sock_path.unlink()
    _spawn(state, "engine", ["podman", *_global_flags(state), "system", "service", "--time=0", f"unix://{sock_path}"],
           _env(state))
    (state / "socket").write_text(str(sock_path))
    _wait_for(lambda: _unix_get(sock_path, "/_ping").endswith(b"OK"), "the podman service")
    import_busybox(state)


def import_busybox(state):
    """Imports a busybox image as IMAGE into the engine whose storage is in `state`."""
    podman(state, "import", "--change", 'CMD ["/bin/sh"]', str(busybox_tar(state)), IMAGE)


def busybox_tar(state):
    """A tar of a root folder holding busybox and its applets, made in `state`."""
    state = pathlib.Path(state)
    rootfs = state / "busybox-root"
    (rootfs / "bin").mkdir(parents=True, exist_ok=True)
    shutil.copy("/bin/busybox", rootfs / "bin" / "busybox")
    for applet in BUSYBOX_APPLETS:
        link = rootfs / "bin" / applet
        if not link.exists():
            link.symlink_to("busybox")
    tar = state / "busybox.tar"
    subprocess.run(["tar", "-C", str(rootfs), "-cf", str(tar), "."], check=True)
    return tar


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_registry(state, port=5000):
    """Starts docker-registry with htpasswd and TLS on 127.0.0.1:port and pushes the busybox image."""
    state = pathlib.Path(state)
    reg = state / "registry"
    (reg / "data").mkdir(parents=True, exist_ok=True)
    crt, key = reg / "registry.crt", reg / "registry.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key),
                    "-out", str(crt)], check=True, capture_output=True)
    subprocess.run(["htpasswd", "-Bbc", str(reg / "htpasswd"), REGISTRY_USER, REGISTRY_PASSWORD], check=True,
                   capture_output=True)
    config = {
        "version": 0.1,
        "log": {"level": "warn"},
        "storage": {"filesystem": {"rootdirectory": str(reg / "data")}},
        "http": {"addr": f"127.0.0.1:{port}", "tls": {"certificate": str(crt), "key": str(key)}},
        "auth": {"htpasswd": {"realm": "vornalt-lab", "path": str(reg / "htpasswd")}},
    }
    # JSON is YAML: the registry reads it as its configuration file.
    (reg / "config.yml").write_text(json.dumps(config))
    _spawn(state, "registry", ["docker-registry", "serve", str(reg / "config.yml")], dict(os.environ))
    address = f"127.0.0.1:{port}"
    (state / "registry-address").write_text(address)

    ctx = ssl.create_default_context(cafile=str(crt))

    def answers_401():
        try:
            urllib.request.urlopen(f"https://{address}/v2/", context=ctx, timeout=2)
        except urllib.error.HTTPError as e:
            return e.code == 401
        return False

    _wait_for(answers_401, "the registry")
    certs = state / "home" / ".config" / "containers" / "certs.d" / address
    certs.mkdir(parents=True, exist_ok=True)
    shutil.copy(crt, certs / "ca.crt")
    podman(state, "push", "--cert-dir", str(certs), "--creds", f"{REGISTRY_USER}:{REGISTRY_PASSWORD}", IMAGE,
           f"docker://{address}/busybox:latest")
    return address, crt


def _kill(state, name):
    pid_file = state / f"{name}.pid"
    if not pid_file.exists():
        return
    pid = int(pid_file.read_text())
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        pid_file.unlink()
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
            # Reap it if it is our child.
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    pid_file.unlink()


def _unmount_under(state):
    mounts = []
    with open("/proc/self/mounts") as f:
        for line in f:
            target = line.split()[1].replace("\\040", " ")
            if target == str(state) or target.startswith(str(state) + "/"):
                mounts.append(target)
    for target in sorted(mounts, key=len, reverse=True):
        subprocess.run(["umount", "-l", target], capture_output=True)


def watch(state, owner_pid):
    """Waits until the owner has gone (or the lab was torn down), then tears it down."""
    state = pathlib.Path(state)
    while state.exists():
        try:
            os.kill(owner_pid, 0)
        except ProcessLookupError:
            stop_all(state, from_watcher=True)
            return
        time.sleep(1)


def stop_all(state, from_watcher=False):
    """Removes every container, stops the service and the registry, and deletes the folder."""
    state = pathlib.Path(state)
    if not state.exists():
        return
    if not from_watcher:
        _kill(state, "watcher")
    if (state / "engine.pid").exists():
        try:
            podman(state, "rm", "-a", "-f", "-t", "0", check=False, timeout=60)
        except subprocess.TimeoutExpired:
            pass
    _kill(state, "registry")
    _kill(state, "engine")
    sock = state / "socket"
    if sock.exists():
        pathlib.Path(sock.read_text()).unlink(missing_ok=True)
    _unmount_under(state)
    shutil.rmtree(state, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up")
    up.add_argument("dir")
    up.add_argument("--socket")
    up.add_argument("--registry", action="store_true")
    up.add_argument("--registry-port", type=int, default=0)
    up.add_argument("--owner-pid", type=int, default=0)
    down = sub.add_parser("down")
    down.add_argument("dir")
    watcher = sub.add_parser("watch")
    watcher.add_argument("dir")
    watcher.add_argument("pid", type=int)
    args = parser.parse_args()
    state = pathlib.Path(args.dir).resolve()
    if args.cmd == "down":
        stop_all(state)
        return 0
    if args.cmd == "watch":
        watch(state, args.pid)
        return 0
    state.mkdir(parents=True, exist_ok=True)
    sock = pathlib.Path(args.socket) if args.socket else state / "docker.sock"
    try:
        start_engine(state, sock)
        print(f"socket={sock}")
        if args.registry:
            address, crt = start_registry(state, args.registry_port or free_port())
            print(f"registry={address}")
            print(f"user={REGISTRY_USER}")
            print(f"password={REGISTRY_PASSWORD}")
            print(f"ca={crt}")
        if args.owner_pid:
            start_watcher(state, args.owner_pid)
    except Exception as e:  # noqa: BLE001 - report any set-up failure and clean up
        print(f"error={e}", file=sys.stderr)
        stop_all(state)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
