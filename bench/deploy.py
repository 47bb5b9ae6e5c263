#!/usr/bin/python3
"""A deployment, end to end: the time from a "deploy:advise" published at the stand-in broker
to the completed build status at the stand-in cloud, for a small image the engine already
holds and for one it pulls from the local registry, beside the same pull, create and start
done with podman commands on the same engine. Run it isolated, as the e2e suite is (it uses
the e2e build's device paths and fixed loopback ports):

    tests/e2e/run_isolated.sh --run bench/deploy.py BUILD_DIR [ROUNDS]

Each round deploys a new program id, so no old container is removed (no 8-second wait of
the removal); the 3-second wait for the log tailing is part of every deployment and is
printed apart, as is the remainder without it.
"""
import io
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import engine_lab  # noqa: E402
from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

SOCKET = pathlib.Path("/tmp/vornalt-e2e/docker.sock")
PROGRAMS = pathlib.Path("/tmp/vornalt-e2e/programs")
TOPIC = "cc-agent-1"
COMPLETED = "/agent/authenticated/builds/set-status/completed"
TAILING_WAIT = 3.0


def bundle():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("init.py", "print('hello')\n")
    return out.getvalue()


class Lab:
    def __init__(self, work):
        self.state = work / "engine"
        self.state.mkdir()
        engine_lab.start_watcher(self.state, os.getpid())
        engine_lab.start_engine(self.state, SOCKET)
        self.address, _ = engine_lab.start_registry(self.state, 5000)
        self.certs = self.state / "home" / ".config" / "containers" / "certs.d" / self.address
        self.creds = f"{engine_lab.REGISTRY_USER}:{engine_lab.REGISTRY_PASSWORD}"
        # A small image whose program sleeps, pushed to the registry and not held by the engine.
        self.image = f"{self.address}/sleeper:1"
        self.podman("create", "--name", "sleeper-src", engine_lab.IMAGE, "true")
        self.podman("commit", "--change", 'CMD ["sleep","3600"]', "sleeper-src", self.image)
        self.podman("rm", "sleeper-src")
        self.podman("push", "--cert-dir", str(self.certs), "--creds", self.creds, self.image, f"docker://{self.image}")
        self.drop_image()

    def podman(self, *args, check=True):
        return engine_lab.podman(self.state, *args, check=check)

    def drop_image(self):
        self.podman("rm", "-a", "-f", "-t", "0")
        self.podman("rmi", "-f", self.image, check=False)

    def by_hand(self, name):
        """podman pull, create and start, as the agent asks the engine for them; the seconds they took."""
        (PROGRAMS / name).mkdir(parents=True, exist_ok=True)  # the agent's bundle step makes it
        t0 = time.monotonic()
        self.podman("pull", "--cert-dir", str(self.certs), "--creds", self.creds, self.image)
        self.podman("create", "--name", name, "--network", "host", "--privileged", "--restart", "always",
                    "-v", f"{PROGRAMS}/{name}:/usr/src/app:rw", "--label", "kvt.app.isVisible=false", self.image)
        self.podman("start", name)
        return time.monotonic() - t0

    def close(self):
        engine_lab.stop_all(self.state)


def manifest(lab, cloud, program):
    return {"deviceName": "bench", "buildId": f"build-{program}",
            "registry": {"host": lab.address, "username": engine_lab.REGISTRY_USER,
                         "password": engine_lab.REGISTRY_PASSWORD},
            "program": {"id": program, "name": program, "bundleUrl": cloud.bundle_url("app.zip"),
                        "imageName": "sleeper:1"},
            "accessibility": {"isVisibleOnDeviceAppScreen": False}}


def deployment(lab, cloud, broker, conn, program):
    """Publishes one deployment; the seconds until its completed status arrived, and the seconds from
    its bundle request (the start of its pull) to that status."""
    before = len(cloud.received("POST", COMPLETED))
    t0 = time.monotonic()
    broker.publish(TOPIC, json.dumps({"type": "deploy:advise", "data": manifest(lab, cloud, program)}))
    done = cloud.wait_for("POST", COMPLETED, count=before + 1, timeout=120)[before]
    assert done.json() == {"buildId": f"build-{program}"}, done.json()
    broker.wait_for(lambda: len(conn.acks) > before, 60, "the acknowledgement")
    [fetched] = [r for r in cloud.received("GET", "/bundles/app.zip") if r.time >= t0]
    return done.time - t0, done.time - fetched.time


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        lab = Lab(work)
        ca = make_test_ca(work / "ca")
        cloud, broker = CloudStandin(ca), BrokerStandin(ca)
        cloud.bundles["app.zip"] = bundle()
        # No program-log channel is granted: the deployment's channel refresh finds nothing new.
        cloud.handlers[("GET", "/agent/authenticated/web-socket-channels")] = lambda r: (200, "[]")
        cloud.start()
        broker.start()
        (work / "config").mkdir()
        (work / "config" / "default.yml").write_text("agent_id: bench\nagent_secret: bench\nhttp_port: 18599\n")
        PROGRAMS.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"), **ca.agent_env())
        proc = subprocess.Popen([str(build / "vornalt-agent-e2e"), "start"], cwd=work, env=env,
                                stdout=subprocess.DEVNULL,
                                stderr=open(os.environ["BENCH_LOG"], "w") if os.environ.get("BENCH_LOG") else subprocess.DEVNULL)
        results = {}
        try:
            conn = broker.wait_for_connection("consumer", topic=TOPIC, timeout=60)
            n = 0
            for pulled in (False, True):
                agent_times, pull_on, hand_times = [], [], []
                for _ in range(rounds):
                    if not pulled:
                        lab.drop_image()
                    n += 1
                    total, from_pull = deployment(lab, cloud, broker, conn, f"bench-{n}")
                    agent_times.append(total)
                    pull_on.append(from_pull)
                    if not pulled:
                        lab.drop_image()
                    n += 1
                    hand_times.append(lab.by_hand(f"bench-{n}"))
                results[pulled] = [statistics.median(t) for t in (agent_times, pull_on, hand_times)]
        finally:
            proc.kill()
            proc.wait()
            broker.close()
            cloud.close()
            lab.close()
    print(f"rounds: {rounds} of each, medians; every deployment holds the fixed {TAILING_WAIT:.0f} s wait for the log "
          "tailing (a new program id each time, so no old container and no 8 s removal wait)")
    for pulled, label in ((False, "pulled from the local registry"), (True, "already pulled")):
        total, from_pull, hand = results[pulled]
        print(f"{label}:")
        print(f"  deploy:advise to completed     {total * 1000:6.0f} ms, {(total - TAILING_WAIT) * 1000:5.0f} ms "
              "without the wait")
        print(f"  bundle request to completed    {from_pull * 1000:6.0f} ms, {(from_pull - TAILING_WAIT) * 1000:5.0f} ms "
              f"without the wait (the link's pick-up and the common steps left out)")
        print(f"  podman pull, create and start  {hand * 1000:6.0f} ms; ratio without the wait: "
              f"{(total - TAILING_WAIT) / hand:.2f} end to end, {(from_pull - TAILING_WAIT) / hand:.2f} from the bundle "
              "request")


if __name__ == "__main__":
    main()
