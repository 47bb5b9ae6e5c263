"""Deployments end to end: "deploy:advise" commands published at the stand-in broker turn into
containers on the real engine, pulled from the real registry, with the bundle from the stand-in
cloud, every step reported to the cloud as build log lines and a final build status; several
deployments one after another on one running agent."""
import base64
import http.client
import io
import json
import pathlib
import time
import zipfile

import pytest

from ecr_standin import EcrStandin
from test_program_logs import channel, grant_channels, messages

TOPIC = "cc-agent-1"
PROGRAMS_DIR = pathlib.Path("/tmp/vornalt-e2e/programs")
COMPLETED = "/agent/authenticated/builds/set-status/completed"
FAILED = "/agent/authenticated/builds/set-status/failed"
AGENT_VERSION = "1.0.26"
ECR_SECRET = "ecr-secret-Qw7Zk"
WEB_PORT = 18523

RECEIVED = ("info", f"Received deployment request. Agent version is {AGENT_VERSION}.")
PULLING = ("info", "Pulling down image from Vornalt's servers. This may take some time depending on their size.")
STOPPING = ("info", "Stopping existing program, if required.")
DONE = ("info", "Done.")

# The image prints its bundle's greeting file, then numbered lines carrying $GREETING.
TICKER_SCRIPT = ('cat /usr/src/app/hello.txt 2>/dev/null; i=1; '
                 'while true; do echo "$GREETING tick $i"; i=$((i+1)); sleep 0.5; done')


@pytest.fixture(scope="session")
def ticker(docker_engine, docker_registry):
    """Tags ticker:user, ticker:ext and ticker:ecr of one small image in the registry, none of them
    held by the engine, so that each deployment pulls its image."""
    engine, address = docker_engine, docker_registry.address
    certs = engine.state / "home" / ".config" / "containers" / "certs.d" / address
    engine.podman("create", "--name", "ticker-src", engine.image, "true")
    tags = {name: f"{address}/ticker:{name}" for name in ("user", "ext", "ecr")}
    try:
        engine.podman("commit", "--change", "CMD " + json.dumps(["sh", "-c", TICKER_SCRIPT]), "ticker-src",
                      tags["user"])
        for name, tag in tags.items():
            if name != "user":
                engine.podman("tag", tags["user"], tag)
            engine.podman("push", "--cert-dir", str(certs), "--creds",
                          f"{docker_registry.user}:{docker_registry.password}", tag, f"docker://{tag}")
    finally:
        engine.podman("rm", "-f", "ticker-src", check=False)
        engine.podman("rmi", "-f", *tags.values(), check=False)
    return tags


@pytest.fixture
def ecr(test_ca, docker_registry):
    standin = EcrStandin(test_ca, docker_registry.user, docker_registry.password)
    standin.start()
    yield standin
    standin.close()


def zip_of(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, text in files.items():
            z.writestr(name, text)
    return out.getvalue()


def user_manifest(cloud, registry, program, build, bundle, greeting, image="ticker:user", password=None,
                  **changes):
    manifest = {
        "deviceName": "Hall 7",
        "buildId": build,
        "registry": {"host": registry.address, "username": registry.user,
                     "password": registry.password if password is None else password},
        "program": {"id": program, "name": "Ticker", "bundleUrl": cloud.bundle_url(bundle), "imageName": image,
                    "environmentVariables": {"GREETING": greeting, "EXTRA": "a b=c"}},
        "accessibility": {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://127.0.0.1:18611/",
                          "appIcon": "ticker"},
    }
    manifest.update(changes)
    return manifest


def external_manifest(program, build, provider, reference, credentials):
    return {
        "deploymentType": "external-container-image",
        "deviceName": "Hall 7",
        "buildId": build,
        "program": {"id": program, "name": program.upper(), "imageName": "unused"},
        "imageSource": {"provider": provider, "registryHost": reference.split("/")[0], "repositoryPath": "ticker",
                        "imageTag": reference.rsplit(":", 1)[1], "imageReference": reference,
                        "credentials": credentials},
        "accessibility": {"isVisibleOnDeviceAppScreen": False},
    }


def online(start_agent, broker):
    # The device's programs directory exists before any deployment (the bundle never creates it).
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    agent = start_agent()
    return agent, broker.wait_for_connection("consumer", topic=TOPIC, timeout=40)


def deploy(broker, conn, manifest):
    """Publishes a "deploy:advise" and waits for its acknowledgement, sent once the deployment has ended."""
    # The deployment's own waits are the removal's 8 s and the 3 s after the start; the rest is work
    # (pull, unpack, the engine's calls), slow on a loaded machine: 120 s is a wide guard.
    message_id = broker.publish(TOPIC, json.dumps({"type": "deploy:advise", "data": manifest}))
    broker.wait_for(lambda: message_id in conn.acks, 120, f"the end of deployment {manifest.get('buildId')}")


def build_log(cloud, build=None):
    """The build log lines of a build (every build without one) as (type, text), each text without the
    "[Agent] " that the agent puts before it."""
    out = []
    for kind, message in cloud.build_log(build):
        assert message.startswith("[Agent] "), message
        out.append((kind, message[len("[Agent] "):]))
    return out


def statuses(cloud, build):
    """The build statuses posted for a build, in arrival order."""
    return [r.path.rsplit("/", 1)[1] for r in cloud.received("POST")
            if r.path in (COMPLETED, FAILED) and r.json() == {"buildId": build}]


def inspect(engine, name):
    run = engine.podman("inspect", name, check=False)
    return json.loads(run.stdout)[0] if run.returncode == 0 else None


def bodies(broker, program):
    return [inner["body"] for _, inner in messages(broker, program)]


def banner(build):
    return f"########### Deployment ID {build} Deployed #############"


def assert_no_secret_logged(agent, secrets):
    log = "\n".join(agent.log())
    for secret in secrets:
        assert secret not in log, f"the agent logged a secret: {secret[:3]}..."


def assert_failed_with(cloud, build, line, before=(RECEIVED,)):
    assert build_log(cloud, build) == [*before, ("error", line)]
    assert statuses(cloud, build) == ["failed"]


def get_apps():
    conn = http.client.HTTPConnection("127.0.0.1", WEB_PORT, timeout=30)
    try:
        conn.request("GET", "/apps")
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def test_user_defined_program_is_deployed_then_replaced(start_agent, cloud, broker, clean_engine, docker_registry,
                                                        ticker):
    grant_channels(cloud, broker, ["dp-user"])
    cloud.bundles["one.zip"] = zip_of({"hello.txt": "bundle one\n", "lib/data.txt": "x"})
    agent, conn = online(start_agent, broker)

    deploy(broker, conn, user_manifest(cloud, docker_registry, "dp-user", "build-u1", "one.zip", "first"))
    first = inspect(clean_engine, "dp-user")
    if first is None:
        raise AssertionError(f"{build_log(cloud, 'build-u1')}\n" + "\n".join(agent.log()[-40:]))
    assert build_log(cloud, "build-u1") == [RECEIVED, PULLING, STOPPING,
                                           ("info", f"Starting container {first['Id']} on device."), DONE]
    assert statuses(cloud, "build-u1") == ["completed"]
    assert first["State"]["Status"] == "running"
    assert first["Name"].lstrip("/") == "dp-user"
    assert first["ImageName"] == ticker["user"]
    assert {"GREETING=first", "EXTRA=a b=c"} <= set(first["Config"]["Env"])
    assert {k: v for k, v in first["Config"]["Labels"].items() if k.startswith("kvt.")} == {
        "kvt.app.isVisible": "true", "kvt.app.appUrl": "http://127.0.0.1:18611/", "kvt.app.appIcon": "ticker",
        "kvt.app.appName": "Ticker"}
    host = first["HostConfig"]
    # The engine adds its own propagation options after the ones sent.
    assert [b.split(",")[0] for b in host["Binds"]] == [f"{PROGRAMS_DIR}/dp-user:/usr/src/app:rw"]
    assert [(m["Source"], m["Destination"], m["RW"]) for m in first["Mounts"]] == [
        (f"{PROGRAMS_DIR}/dp-user", "/usr/src/app", True)]
    assert host["NetworkMode"] == "host" and host["Privileged"] is True
    assert host["RestartPolicy"]["Name"] == "always" and host["RestartPolicy"]["MaximumRetryCount"] == 0
    assert (PROGRAMS_DIR / "dp-user" / "hello.txt").read_text() == "bundle one\n"
    assert (PROGRAMS_DIR / "dp-user" / "lib" / "data.txt").read_text() == "x"

    # The banner comes first on the program's channel, then the container's own lines.
    broker.wait_for(lambda: "first tick 3\n" in bodies(broker, "dp-user"), 60, "the container's lines")
    got = bodies(broker, "dp-user")
    assert got[0] == banner("build-u1"), got[:3]
    assert "bundle one\n" in got and got.index("first tick 1\n") > 0

    status, apps = get_apps()
    assert status == 200 and apps["apps"]["deviceName"] == "Hall 7"
    assert apps["apps"]["list"] == [{"appIcon": "ticker", "appUrl": "http://127.0.0.1:18611/", "isVisible": True,
                                     "name": "Ticker"}]

    # A second build of the same program replaces the container, its files and its log stream.
    cloud.bundles["two.zip"] = zip_of({"hello.txt": "bundle two\n"})
    deploy(broker, conn, user_manifest(cloud, docker_registry, "dp-user", "build-u2", "two.zip", "second"))
    second = inspect(clean_engine, "dp-user")
    assert second["Id"] != first["Id"] and inspect(clean_engine, first["Id"]) is None
    assert build_log(cloud, "build-u2") == [RECEIVED, PULLING, STOPPING,
                                           ("info", f"Starting container {second['Id']} on device."), DONE]
    assert statuses(cloud, "build-u2") == ["completed"]
    assert "GREETING=second" in second["Config"]["Env"]
    assert sorted(p.name for p in (PROGRAMS_DIR / "dp-user").iterdir()) == ["hello.txt"]
    assert (PROGRAMS_DIR / "dp-user" / "hello.txt").read_text() == "bundle two\n"
    broker.wait_for(lambda: "second tick 3\n" in bodies(broker, "dp-user"), 60, "the new container's lines")
    got = bodies(broker, "dp-user")
    # The old stream's last batch may still follow the new banner, but nothing of it follows the new lines.
    assert got.index(banner("build-u2")) < got.index("second tick 1\n")
    after = got[got.index("second tick 1\n"):]
    assert not any(b.startswith("first tick") for b in after), after

    assert_no_secret_logged(agent, [docker_registry.password])


def test_external_images_from_a_custom_registry_and_from_ecr(start_agent, cloud, broker, clean_engine,
                                                             docker_registry, ticker, ecr):
    grant_channels(cloud, broker, ["dp-ext", "dp-ecr"])
    agent, conn = online(start_agent, broker)
    custom = {"username": docker_registry.user, "accessToken": docker_registry.password}
    aws = {"awsAccountId": "123456789012", "region": "eu-west-1", "awsAccessKeyId": "AKIDEXAMPLE",
           "awsSecretAccessKey": ECR_SECRET}

    for program, build, provider, tag, credentials in [("dp-ext", "build-x1", "custom", "ext", custom),
                                                        ("dp-ecr", "build-x2", "amazon-ecr", "ecr", aws)]:
        deploy(broker, conn, external_manifest(program, build, provider, ticker[tag], credentials))
        info = inspect(clean_engine, program)
        assert info is not None, build_log(cloud, build)
        assert build_log(cloud, build) == [
            RECEIVED,
            ("info", f"Pulling external container image {ticker[tag]}. This may take some time depending on its size."),
            STOPPING, ("info", f"Starting container {info['Id']} on device."), DONE]
        assert statuses(cloud, build) == ["completed"]
        assert info["State"]["Status"] == "running" and info["ImageName"] == ticker[tag]
        assert not info["HostConfig"].get("Binds")
        assert info["HostConfig"]["NetworkMode"] == "host" and info["HostConfig"]["Privileged"] is True
        assert {k: v for k, v in info["Config"]["Labels"].items() if k.startswith("kvt.")} == {
            "kvt.app.isVisible": "false", "kvt.app.appUrl": "none", "kvt.app.appIcon": "none",
            "kvt.app.appName": program.upper()}
        broker.wait_for(lambda: bodies(broker, program)[:1] == [banner(build)], 30, f"the banner of {build}")

    # The token came from the stand-in ECR, asked once with a signed request for the account's registry.
    [(path, headers, body)] = ecr.received()
    assert path == "/eu-west-1" and json.loads(body) == {"registryIds": ["123456789012"]}
    assert headers["X-Amz-Target"] == "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"
    assert headers["Authorization"].startswith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")

    # Failures of the flow: each ends with its line and the failed status; the running containers stay.
    running = {p: inspect(clean_engine, p)["Id"] for p in ("dp-ext", "dp-ecr")}
    no_source = external_manifest("dp-ext", "build-x3", "custom", ticker["ext"], custom)
    del no_source["imageSource"]
    pulling = ("info", f"Pulling external container image {ticker['ext']}. This may take some time depending on "
                       "its size.")
    missing = f"{docker_registry.address}/ticker:missing"
    rows = [
        ("no image source", no_source,
         "Deployment failed. External container image manifest did not include image source details.", [RECEIVED]),
        ("no user name", external_manifest("dp-ext", "build-x4", "custom", ticker["ext"], {"accessToken": "t"}),
         "Deployment failed. imageSource.credentials.username is required.", [RECEIVED]),
        ("unsupported provider", external_manifest("dp-ext", "build-x5", "quay", ticker["ext"], custom),
         "Deployment failed. Unsupported external container image provider 'quay'.", [RECEIVED]),
        ("bad credentials",
         external_manifest("dp-ext", "build-x6", "custom", ticker["ext"], {**custom, "accessToken": "wrong-token"}),
         "Deployment failed. Could not perform external image pull step successfully.", [RECEIVED, pulling]),
        ("missing image", external_manifest("dp-ext", "build-x7", "custom", missing, custom),
         "Deployment failed. Could not perform external image pull step successfully.",
         [RECEIVED, ("info", f"Pulling external container image {missing}. This may take some time depending on "
                             "its size.")]),
    ]
    for name, manifest, line, before in rows:
        deploy(broker, conn, manifest)
        assert_failed_with(cloud, manifest["buildId"], line, before)
    ecr.status, ecr.body = 400, '{"__type":"InvalidSignatureException","message":"bad signature"}'
    deploy(broker, conn, external_manifest("dp-ecr", "build-x8", "amazon-ecr", ticker["ecr"], aws))
    [(kind, line)] = build_log(cloud, "build-x8")[1:]
    assert kind == "error" and line.startswith("Deployment failed. Could not authenticate with Amazon ECR: ")
    assert statuses(cloud, "build-x8") == ["failed"]
    assert {p: inspect(clean_engine, p)["Id"] for p in ("dp-ext", "dp-ecr")} == running

    assert_no_secret_logged(agent, [docker_registry.password, ECR_SECRET, ecr.token, "wrong-token",
                                    base64.b64encode(f"{docker_registry.user}:{docker_registry.password}".encode())
                                    .decode()])


def test_failed_deployments_end_with_their_line_and_leave_the_old_program(start_agent, cloud, broker, clean_engine,
                                                                          docker_registry, ticker):
    grant_channels(cloud, broker, ["dp-keep", "dp-rt", "dp-conflict"])
    cloud.programs.append({"id": "dp-rt", "name": "RT", "hardRealtime": True})
    cloud.bundles["one.zip"] = zip_of({"hello.txt": "bundle one\n"})
    cloud.bundles["bad.zip"] = b"this is not a ZIP archive"
    agent, conn = online(start_agent, broker)
    manifest = lambda build, **kw: user_manifest(cloud, docker_registry, "dp-keep", build, "one.zip", "kept", **kw)

    deploy(broker, conn, manifest("build-f0"))
    assert statuses(cloud, "build-f0") == ["completed"]
    kept = inspect(clean_engine, "dp-keep")["Id"]
    (PROGRAMS_DIR / "dp-keep" / "marker").write_text("still here")

    no_registry = manifest("build-f1")
    del no_registry["registry"]
    no_bundle = manifest("build-f2")
    del no_bundle["program"]["bundleUrl"]
    rows = [
        ("no registry", no_registry, "Deployment failed. Legacy deployment manifest did not include registry details.",
         [RECEIVED]),
        ("no bundle URL", no_bundle, "Deployment failed. Legacy deployment manifest did not include a bundle URL.",
         [RECEIVED]),
        ("bad bundle", user_manifest(cloud, docker_registry, "dp-keep", "build-f3", "bad.zip", "kept"),
         "Deployment failed. Could not perform un-bundle step successfully.", [RECEIVED, PULLING]),
        ("bundle and pull both fail",
         user_manifest(cloud, docker_registry, "dp-keep", "build-f4", "bad.zip", "kept", password="wrong"),
         "Deployment failed. Could not perform un-bundle step successfully.", [RECEIVED, PULLING]),
    ]
    for name, m, line, before in rows:
        deploy(broker, conn, m)
        assert_failed_with(cloud, m["buildId"], line, before)
        # A failure before the pull has succeeded touches neither the container nor the program directory.
        assert inspect(clean_engine, "dp-keep")["Id"] == kept, name
        assert (PROGRAMS_DIR / "dp-keep" / "marker").read_text() == "still here", name

    # A good bundle is unpacked even when the pull then fails; the old container stays.
    for build, kw in [("build-f5", {"password": "wrong"}), ("build-f6", {"image": "ticker:missing"})]:
        deploy(broker, conn, manifest(build, **kw))
        assert_failed_with(cloud, build, "Deployment failed. Could not perform image pull step successfully.",
                           [RECEIVED, PULLING])
        assert inspect(clean_engine, "dp-keep")["Id"] == kept
    assert not (PROGRAMS_DIR / "dp-keep" / "marker").exists()

    # An unsafe program id: one error line and nothing else done.
    mark = len(agent.log())
    unsafe = user_manifest(cloud, docker_registry, "..", "build-f7", "one.zip", "kept")
    deploy(broker, conn, unsafe)
    assert_failed_with(cloud, "build-f7", "Deployment failed. The program id is not valid: it must be a single path "
                                          "component.", before=())
    assert not any("Attempting to pull" in line or "bundle" in line for line in agent.log()[mark:])

    # A container the engine cannot start (the hard-real-time command is not in the image).
    deploy(broker, conn, user_manifest(cloud, docker_registry, "dp-rt", "build-f8", "one.zip", "rt"))
    rt = inspect(clean_engine, "dp-rt")
    assert rt["Config"]["Cmd"] == ["chrt", "-r", "99", "python", "-u", "./init.py"]
    log = build_log(cloud, "build-f8")
    assert log[:4] == [RECEIVED, PULLING, STOPPING, ("info", f"Starting container {rt['Id']} on device.")]
    assert log[4][0] == "error" and log[4][1].startswith("Deployment failed. Could not start the program's container: ")
    assert len(log) == 5 and statuses(cloud, "build-f8") == ["failed"]

    # A name the engine refuses: the old container has a dependent, so it cannot be removed.
    clean_engine.podman("create", "--name", "dp-conflict", "--network", "host", clean_engine.image, "sleep", "600")
    clean_engine.podman("create", "--name", "dp-dependent", "--network", "container:dp-conflict", clean_engine.image,
                        "sleep", "600")
    mark = len(agent.log())
    deploy(broker, conn, user_manifest(cloud, docker_registry, "dp-conflict", "build-f9", "one.zip", "c"))
    log = build_log(cloud, "build-f9")
    assert log[:3] == [RECEIVED, PULLING, STOPPING]
    assert log[3][0] == "error" and log[3][1].startswith("Deployment failed. Could not create the program's container: ")
    assert "already in use" in log[3][1]
    assert len(log) == 4 and statuses(cloud, "build-f9") == ["failed"]
    agent.wait_for_log(r"ERROR: Failed to remove container dp-conflict: ", timeout=5, start=mark)
    agent.wait_for_log(r"ERROR: Failed to create container: ", timeout=5, start=mark)

    # A manifest that does not read is acknowledged and logged, with nothing sent to the cloud.
    mark, logged = len(agent.log()), len(build_log(cloud))
    deploy(broker, conn, {"deviceName": "Hall 7", "buildId": 7})
    agent.wait_for_log(r"ERROR: Got an advisory to start deployment but could not deserialize the request\.$",
                       timeout=5, start=mark)
    assert len(build_log(cloud)) == logged

    assert inspect(clean_engine, "dp-keep")["Id"] == kept
    assert agent.proc.poll() is None
    assert_no_secret_logged(agent, [docker_registry.password])
