"""The app list of the local web server against labelled containers in the real engine."""
import hashlib
import http.client
import json

import pytest


def get_apps(agent, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=60)
    try:
        conn.request("GET", "/apps", headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def run_container(engine, name, labels, detach=True):
    args = ["run", "-d", "--network", "host", "--name", name]
    for key, value in labels.items():
        args += ["--label", f"{key}={value}"]
    engine.podman(*args, engine.image, "sleep", "600")


@pytest.fixture
def labelled_engine(clean_engine):
    run_container(clean_engine, "cam", {"kvt.app.appUrl": "http://127.0.0.1:18601/", "kvt.app.isVisible": "true",
                                        "kvt.app.appName": "Camera", "kvt.app.appIcon": "camera"})
    run_container(clean_engine, "hidden", {"kvt.app.appUrl": "http://127.0.0.1:18602/", "kvt.app.isVisible": "false"})
    run_container(clean_engine, "half", {"kvt.app.appUrl": "http://127.0.0.1:18603/"})
    run_container(clean_engine, "plain", {})
    run_container(clean_engine, "stopped", {"kvt.app.appUrl": "http://127.0.0.1:18604/", "kvt.app.isVisible": "true"})
    clean_engine.podman("stop", "-t", "0", "stopped")
    return clean_engine


def test_running_labelled_containers_are_listed_with_an_entity_tag(start_web_agent, labelled_engine):
    agent = start_web_agent(device_name="Hall 3")
    status, headers, body = get_apps(agent)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json" and headers["Cache-Control"] == "no-cache"
    doc = json.loads(body)
    assert doc["apps"]["deviceName"] == "Hall 3"
    listed = sorted(doc["apps"]["list"], key=lambda a: a["appUrl"])
    assert listed == [
        {"appIcon": "camera", "appUrl": "http://127.0.0.1:18601/", "isVisible": True, "name": "Camera"},
        {"appIcon": "none", "appUrl": "http://127.0.0.1:18602/", "isVisible": False, "name": "Unnamed"},
    ]
    assert b" " not in body.replace(b"Hall 3", b"")
    etag = '"' + hashlib.sha256(body).hexdigest() + '"'
    assert headers["ETag"] == etag
    assert "Container skipped due to missing required labels: " in agent.log()

    for inm in (etag, "W/" + etag, "*", '"other", ' + etag):
        status, headers, again = get_apps(agent, {"If-None-Match": inm})
        assert (inm, status, again) == (inm, 304, b"")
        assert headers["ETag"] == etag
    status, _, again = get_apps(agent, {"If-None-Match": etag.strip('"')})
    assert status == 200 and again == body

    # A change of the running set changes the tag.
    labelled_engine.podman("stop", "-t", "0", "cam")
    status, headers, changed = get_apps(agent, {"If-None-Match": etag})
    assert status == 200 and headers["ETag"] != etag
    assert [a["name"] for a in json.loads(changed)["apps"]["list"]] == ["Unnamed"]


def test_no_labelled_container_gives_an_empty_list(start_web_agent, clean_engine):
    agent = start_web_agent()
    status, _, body = get_apps(agent)
    assert (status, body) == (200, b'{"apps":{"deviceName":"Vornalt","list":[]}}')


def test_unreachable_daemon_answers_500(start_web_agent, tmp_path):
    agent = start_web_agent(env={"DOCKER_HOST": f"unix://{tmp_path}/absent.sock"})
    status, headers, body = get_apps(agent)
    assert (status, body) == (500, b"Failed to fetch app info")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert agent.wait_for_log("ERROR: Failed to list containers: ")
