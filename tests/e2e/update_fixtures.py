"""The self-update under test: the update script rendered with a signing key made for the
test run, stand-ins for the system tools it calls, and a stand-in update server over TLS.

The script sets PATH to the standard system directories, so a run puts the stand-ins
there: it runs in a mount namespace of its own in which a folder of stand-ins is mounted
over /usr/local/bin, which comes before /usr/bin. `dpkg`, `logger`, `service` and
`systemd-run` are stand-ins; `curl`, `flock`, `openssl` and everything else are real.
"""
import base64
import json
import os
import pathlib
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from cloud_standin import CloudStandin

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT_SOURCE = REPO / "src" / "parts" / "cc" / "update_script.sh"
UPDATE_PORT = 18445  # the e2e build's update-check base URL
OTHER_PORT = 18447  # a second host for redirects
CHECK = "/api/agents/upgrade-agent/check"
RUN_TIMEOUT = 120

# One program for every stand-in: it records its name, arguments and, for systemd-run, the
# script it was handed, then behaves as the STANDIN_* variables ask.
STANDIN = """#!/usr/bin/python3
import json, os, sys
name = os.path.basename(sys.argv[0])
call = {"name": name, "args": sys.argv[1:]}
if name == "systemd-run" and sys.argv[1:]:
    script = sys.argv[-1]
    if os.path.isfile(script):
        call["script_mode"] = os.stat(script).st_mode & 0o7777
        call["script_link"] = os.path.islink(script)
        with open(script, errors="replace") as f:
            call["script"] = f.read()
with open(os.environ["STANDIN_CALLS"], "a") as f:
    f.write(json.dumps(call) + "\\n")
if name == "dpkg":
    if sys.argv[1:] != ["--print-architecture"]:
        sys.exit(2)
    print(os.environ.get("STANDIN_ARCH", "amd64"))
elif name in ("service", "systemd-run", "chmod"):
    key = name.upper().replace("-", "_")
    sys.stderr.write(os.environ.get(f"STANDIN_{key}_STDERR", ""))
    sys.exit(int(os.environ.get(f"STANDIN_{key}_STATUS", "0")))
"""


def write_standins(directory: pathlib.Path, names):
    directory.mkdir(parents=True, exist_ok=True)
    program = directory / ".standin"
    program.write_text(STANDIN)
    program.chmod(0o755)
    for name in names:
        (directory / name).symlink_to(program)


def read_calls(path: pathlib.Path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


class SigningKey:
    """An Ed25519 key pair made for the test run; `public_key` is the Base64 DER SubjectPublicKeyInfo."""

    def __init__(self):
        self._key = Ed25519PrivateKey.generate()
        der = self._key.public_key().public_bytes(serialization.Encoding.DER,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo)
        self.public_key = base64.b64encode(der).decode()

    def sign(self, data: bytes) -> str:
        """The detached signature as published: one line of standard Base64."""
        return base64.b64encode(self._key.sign(data)).decode() + "\n"


def render_script(check_url, public_key, agent_path, lock_path):
    text = SCRIPT_SOURCE.read_text()
    for placeholder, value in (("{{UPGRADE_CHECK_HOST}}", check_url), ("{{UPDATE_PUBLIC_KEY}}", public_key),
                               ("{{AGENT_PATH}}", str(agent_path)), ("{{UPDATER_LOCK}}", str(lock_path))):
        text = text.replace(placeholder, value)
    return text


def agent_program(version, variant=None):
    """An executable that answers `version` as the agent does."""
    lines = [version] + ([f"variant: {variant}", "capabilities: terminal"] if variant is not None else [])
    body = "".join(line + "\\n" for line in lines)
    return f"#!/bin/sh\n[ \"$1\" = version ] || exit 2\nprintf '{body}'\n".encode()


def check_answer(has_latest, download_url, latest_version=None):
    answer = {"hasLatest": has_latest, "downloadUrl": download_url}
    if latest_version is not None:
        answer["latestVersion"] = latest_version
    return json.dumps(answer, separators=(",", ":"))


class Run:
    """One finished run of the script: its exit status and what it sent to the system log."""

    def __init__(self, proc, calls):
        self.status = proc.returncode
        self.output = proc.stdout + proc.stderr
        self.calls = calls
        self.log = []  # (priority, message without the prefix)
        for call in calls:
            if call["name"] != "logger":
                continue
            args = call["args"]
            assert args[:2] == ["-t", "vornalt-updater"] and args[2] == "-p" and args[4] == "--", args
            assert args[3] in ("user.info", "user.err") and len(args) == 6, args
            assert args[5].startswith("[Vornalt Updater] "), args
            self.log.append(("info" if args[3] == "user.info" else "err", args[5][len("[Vornalt Updater] "):]))

    def messages(self):
        return [m for _, m in self.log]

    def called(self, name):
        return [c["args"] for c in self.calls if c["name"] == name]


class Updater:
    """A device for the script: an installed agent, a lock, the stand-ins and the rendered script."""

    def __init__(self, root: pathlib.Path, test_ca, key: SigningKey, check_url=f"https://127.0.0.1:{UPDATE_PORT}"):
        self.root = root
        self.agent_dir = root / "opt" / "agent"
        self.agent_dir.mkdir(parents=True)
        self.agent_path = self.agent_dir / "agent"
        self.lock_path = root / "updater.lock"
        self.standins = root / "standins"
        write_standins(self.standins, ["dpkg", "logger", "service", "systemd-run"])
        self.script = root / "auto_update.sh"
        self.script.write_text(render_script(check_url, key.public_key, self.agent_path, self.lock_path))
        self.script.chmod(0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        # curl takes its trust from CURL_CA_BUNDLE before SSL_CERT_DIR and SSL_CERT_FILE.
        self.env["CURL_CA_BUNDLE"] = str(test_ca.cert)
        self._runs = 0

    def install(self, content: bytes, mode=0o755):
        self.agent_path.write_bytes(content)
        self.agent_path.chmod(mode)

    def staged(self):
        return sorted(p.name for p in self.agent_dir.iterdir() if p.name.startswith(".agent.update."))

    def start(self, **standin_env):
        """Starts a run; returns (process, calls file)."""
        self._runs += 1
        calls = self.root / f"calls-{self._runs}.jsonl"
        env = dict(self.env, STANDIN_CALLS=str(calls), **{f"STANDIN_{k.upper()}": str(v) for k, v in standin_env.items()})
        proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /usr/local/bin && exec "$1"', str(self.standins), str(self.script)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return proc, calls

    @staticmethod
    def finish(started, timeout=RUN_TIMEOUT):
        proc, calls = started
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err), read_calls(calls))

    def run(self, timeout=RUN_TIMEOUT, **standin_env):
        return self.finish(self.start(**standin_env), timeout)


@pytest.fixture(scope="session")
def signing_key():
    return SigningKey()


@pytest.fixture
def updater(tmp_path, test_ca, signing_key):
    return Updater(tmp_path, test_ca, signing_key)


def _standin(test_ca, port):
    standin = CloudStandin(test_ca, port)
    standin.handlers = {}
    standin.start()
    return standin


@pytest.fixture
def update_server(test_ca):
    """The update service: set `handlers[("GET", path)]` for the check answer and the files."""
    standin = _standin(test_ca, UPDATE_PORT)
    yield standin
    standin.close()


@pytest.fixture
def other_host(test_ca):
    """A second server, reached as "localhost" rather than 127.0.0.1."""
    standin = _standin(test_ca, OTHER_PORT)
    yield standin
    standin.close()
