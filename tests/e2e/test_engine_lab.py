"""The engine and registry fixtures stand up as the other e2e tests expect them."""
import base64
import json
import socket
import urllib.parse


def _request(sock_path, head):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(str(sock_path))
        s.sendall(head.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def _pull(engine, registry, password):
    auth = json.dumps({"password": password, "serveraddress": registry.address, "username": registry.user},
                      separators=(",", ":"), sort_keys=True)
    header = base64.urlsafe_b64encode(auth.encode()).decode()
    ref = urllib.parse.quote_plus(registry.image)
    return _request(engine.socket, f"POST /v1.53/images/create?fromImage={ref} HTTP/1.1\r\nHost: docker\r\n"
                                   f"X-Registry-Auth: {header}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def test_engine_serves_the_e2e_socket_with_busybox(clean_engine):
    assert clean_engine.get("/_ping").endswith(b"OK")
    images = clean_engine.podman("images", "--format", "{{.Repository}}:{{.Tag}}").stdout.split()
    assert "localhost/busybox:latest" in images
    run = clean_engine.podman("run", "--rm", "--network", "host", "localhost/busybox:latest", "echo", "hello")
    assert run.stdout.strip() == "hello"


def test_registry_needs_the_credentials(docker_engine, docker_registry):
    assert docker_registry.address == "127.0.0.1:5000"
    good = _pull(docker_engine, docker_registry, docker_registry.password)
    assert b" 200 " in good.split(b"\r\n", 1)[0]
    assert b"errorDetail" not in good
    bad = _pull(docker_engine, docker_registry, "wrong")
    assert b"unauthorized" in bad
