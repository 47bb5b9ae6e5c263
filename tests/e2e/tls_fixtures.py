"""A throw-away certificate authority for the TLS stand-ins; the agent trusts it through SSL_CERT_FILE."""
import pathlib
import ssl
import subprocess

import pytest


class TestCa:
    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.cert = directory / "ca.crt"
        self.server_cert = directory / "server.crt"
        self.server_key = directory / "server.key"
        self.cert_dir = directory / "certdir"

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.server_cert, self.server_key)
        return ctx

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.cert))

    def agent_env(self) -> dict:
        return {"SSL_CERT_FILE": str(self.cert), "SSL_CERT_DIR": str(self.cert_dir)}


def make_test_ca(directory: pathlib.Path) -> TestCa:
    directory.mkdir(parents=True, exist_ok=True)
    run = lambda *args: subprocess.run(args, cwd=directory, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=vornalt-e2e-ca", "-days", "30")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (directory / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "30", "-extfile", "server.ext")
    (directory / "certdir").mkdir(exist_ok=True)
    return TestCa(directory)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))
