"""The local web server of the running agent: routes, the header logo store and hostile uploads."""
import hashlib
import http.client
import json
import socket
import struct
import time

import pytest

from web_fixtures import WEB_PORT, wait_for_port

LIMIT = 10 * 1024 * 1024


def request(agent, method, path, body=None, headers=None, encode_chunked=False, port=None):
    conn = http.client.HTTPConnection("127.0.0.1", port or agent.port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {}, encode_chunked=encode_chunked)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def raw_exchange(port, data, timeout=60):
    """Sends raw octets and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and stop reading before the end
        out = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            out += piece
        return out


def upload_files(agent):
    return sorted(p.name for p in agent.assets.iterdir() if p.name.startswith(".upload."))


def padded_png(png, size):
    """A real PNG followed by filler up to `size` octets (decoders stop at IEND)."""
    return png + b"\0" * (size - len(png))


def test_routes_and_embedded_page(web_agent):
    status, headers, index = request(web_agent, "GET", "/")
    assert status == 200 and "Content-Type" not in headers
    status, headers, same = request(web_agent, "GET", "/index.html?x=1")
    assert status == 200 and headers["Content-Type"] == "text/html" and same == index
    assert request(web_agent, "GET", "//index.html")[0] == 404
    assert request(web_agent, "GET", "/Index.html")[2] == b"Not Found"
    for method in ("GET", "POST"):
        status, headers, body = request(web_agent, method, "/state")
        assert (status, body) == (200, b'{"state":"offline"}')
    status, headers, body = request(web_agent, "PATCH", "/device-assets/header-logo")
    assert (status, headers["Content-Type"], body) == (405, "text/plain; charset=utf-8", b"Method not allowed")
    assert "ERROR: File not found: //index.html" in web_agent.log()


def test_logo_upload_serve_replace_and_remove(web_agent, make_image):
    png = make_image("png", 120, 40)
    status, headers, body = request(web_agent, "POST", "/device-assets/header-logo", png)
    assert status == 200, body
    answer = json.loads(body)
    assert list(answer) == ["bytes", "mime", "ok", "sha256", "uploadedAt"]
    assert answer["bytes"] == len(png) and answer["sha256"] == hashlib.sha256(png).hexdigest()
    etag = f'"{answer["sha256"]}"'

    status, headers, body = request(web_agent, "GET", "/device-assets/header-logo")
    assert status == 200 and body == png
    assert headers["Content-Type"] == "image/png" and headers["ETag"] == etag
    assert headers["X-Content-Type-Options"] == "nosniff" and headers["Cache-Control"] == "no-cache"
    for inm, expected in ((etag, 304), ("W/" + etag, 200), ("*", 200), (answer["sha256"], 200)):
        status, headers, body = request(web_agent, "GET", "/device-assets/header-logo", headers={"If-None-Match": inm})
        assert (inm, status) == (inm, expected)
        if expected == 304:
            assert body == b"" and headers["ETag"] == etag
    status, headers, body = request(web_agent, "HEAD", "/device-assets/header-logo")
    assert status == 200 and body == b"" and headers["Content-Length"] == str(len(png))

    # PNG again replaces in place; a JPEG replaces the PNG file; then a WebP.
    png2 = make_image("png", 60, 60, "orange")
    assert request(web_agent, "PUT", "/device-assets/header-logo", png2)[0] == 200
    assert (web_agent.assets / "header-logo.png").read_bytes() == png2
    jpg = make_image("jpg", 200, 100)
    assert request(web_agent, "POST", "/device-assets/header-logo", jpg)[0] == 200
    assert not (web_agent.assets / "header-logo.png").exists()
    assert (web_agent.assets / "header-logo.jpg").read_bytes() == jpg
    manifest = json.loads((web_agent.assets / "assets.json").read_text())
    assert manifest["header-logo"]["ext"] == "jpg" and manifest["header-logo"]["mime"] == "image/jpeg"
    webp = make_image("webp", 300, 150)
    assert request(web_agent, "POST", "/device-assets/header-logo", webp)[0] == 200
    status, headers, body = request(web_agent, "GET", "/device-assets/header-logo")
    assert headers["Content-Type"] == "image/webp" and body == webp
    assert not (web_agent.assets / "header-logo.jpg").exists()

    assert request(web_agent, "DELETE", "/device-assets/header-logo")[2] == b'{"ok":true,"removed":true}'
    assert request(web_agent, "DELETE", "/device-assets/header-logo")[2] == b'{"ok":true,"removed":false}'
    assert request(web_agent, "GET", "/device-assets/header-logo")[2] == b"No header logo set"
    assert upload_files(web_agent) == []


def test_size_limit_with_and_without_content_length(web_agent, make_image):
    png = make_image("png", 32, 32)
    exact = padded_png(png, LIMIT)
    status, _, body = request(web_agent, "POST", "/device-assets/header-logo", exact)
    assert status == 200 and json.loads(body)["bytes"] == LIMIT

    # Announced oversize: refused from the head alone, before any body octet is sent.
    reply = raw_exchange(web_agent.port, b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n"
                                          b"Content-Length: 10485761\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 413 ") and reply.endswith(b"Image exceeds the maximum upload size")
    assert "Header logo upload rejected" not in web_agent.log()

    # No length announced: the running total allows the limit itself and refuses one octet more.
    step = 1 << 20
    chunked_exact = b"".join(b"%x\r\n%s\r\n" % (len(exact[i:i + step]), exact[i:i + step])
                             for i in range(0, len(exact), step))
    reply = raw_exchange(web_agent.port, b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n"
                                          b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                          + chunked_exact + b"0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200 ") and b'"bytes":%d' % LIMIT in reply
    over = padded_png(png, LIMIT + 1)
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(over[i:i + step]), over[i:i + step]) for i in range(0, len(over), step))
    reply = raw_exchange(web_agent.port, b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n"
                                          b"Transfer-Encoding: chunked\r\n\r\n" + chunked + b"0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 413 ") and reply.endswith(b"Image exceeds the maximum upload size")
    assert web_agent.wait_for_log("WARN: Header logo upload rejected: TooLarge")
    assert (web_agent.assets / "header-logo.png").read_bytes() == exact
    assert upload_files(web_agent) == []


def test_hostile_uploads_leave_the_stored_logo(web_agent, make_image):
    png = make_image("png", 50, 50)
    assert request(web_agent, "POST", "/device-assets/header-logo", png)[0] == 200
    svg = b'<?xml version="1.0"?>\n<SVG xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></SVG>'
    huge = bytearray(png[:33])
    struct.pack_into(">II", huge, 16, 8193, 1)
    cases = [
        ("svg", svg, 415, b"Unsupported image type. Use PNG, JPEG or WebP"),
        ("text", b"just some text, not an image", 415, b"Unsupported image type. Use PNG, JPEG or WebP"),
        ("empty", b"", 400, b"Empty request body"),
        ("two octets", b"\x89P", 415, b"Unsupported image type. Use PNG, JPEG or WebP"),
        ("too wide", bytes(huge), 422, b"Image dimensions are too large"),
    ]
    for name, body, status, text in cases:
        got = request(web_agent, "POST", "/device-assets/header-logo", body)
        assert (name, got[0], got[2]) == (name, status, text)
        assert (web_agent.assets / "header-logo.png").read_bytes() == png
    log = web_agent.log()
    assert "WARN: Rejected an SVG upload: SVG executes inline script when served same-origin." in log
    assert "WARN: Header logo upload rejected: DimensionsTooLarge(8193, 1)" in log
    assert upload_files(web_agent) == []


def test_stalled_and_broken_uploads_leave_no_temporary_file(web_agent, make_image):
    png = make_image("png", 400, 300)
    big = padded_png(png, 400000)
    head = (b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % len(big))

    # Broken connection after the temporary file was begun.
    with socket.create_connection(("127.0.0.1", web_agent.port), timeout=60) as s:
        s.sendall(head + big[:300000])
        deadline = time.monotonic() + 20
        while not upload_files(web_agent) and time.monotonic() < deadline:
            time.sleep(0.02)
    assert web_agent.wait_for_log('WARN: Header logo upload rejected: Stream("')
    assert upload_files(web_agent) == []

    # A sender that stops: the server gives up after its chunk wait and answers 408.
    with socket.create_connection(("127.0.0.1", web_agent.port), timeout=90) as s:
        s.sendall(head + big[:300000])
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            reply += piece
    assert reply.startswith(b"HTTP/1.1 408 ") and reply.endswith(b"Upload timed out")
    assert "WARN: Header logo upload rejected: Stalled" in web_agent.log()
    assert upload_files(web_agent) == []
    assert not (web_agent.assets / "header-logo.png").exists()


def test_malformed_http_ends_only_its_connection(web_agent):
    for junk in (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", b"GET / HTTP/9.9\r\n\r\n",
                 b"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n"):
        raw_exchange(web_agent.port, junk)
    assert request(web_agent, "GET", "/state")[0] == 200


def test_startup_sweeps_stale_upload_files(start_web_agent, workdir):
    assets = workdir / "assets"
    assets.mkdir()
    for name in (".upload.1234.0", ".upload.x", "upload.1"):
        (assets / name).write_bytes(b"x")
    agent = start_web_agent()
    assert sorted(p.name for p in assets.iterdir()) == ["upload.1"]
    assert f'INFO: Cleared 2 stale upload temp file(s) from "{assets}".' in agent.log()


def test_second_agent_on_the_same_port_keeps_running(start_web_agent, tmp_path, agent_bin):
    first = start_web_agent()
    other = tmp_path / "second"
    (other / "config").mkdir(parents=True)
    from web_fixtures import WebAgent
    second = WebAgent(agent_bin, other, port=first.port, name="second")
    try:
        assert second.wait_for_log(f"error binding to 0.0.0.0:{first.port}: "), second.log()
        time.sleep(0.5)
        assert second.proc.poll() is None
        assert request(first, "GET", "/state")[0] == 200
    finally:
        second.stop()


def test_http_port_zero_means_the_default_port(agent_bin, workdir):
    (workdir / "config" / "default.yml").write_text("agent_id: a\nagent_secret: b\nhttp_port: 0\n")
    from web_fixtures import WebAgent
    agent = WebAgent(agent_bin, workdir, port=8523)
    try:
        assert wait_for_port(8523, proc=agent.proc), agent.log()
        assert request(agent, "GET", "/state")[2] == b'{"state":"offline"}'
    finally:
        agent.stop()


def test_lying_length_and_slow_drip(web_agent, make_image):
    png = make_image("png", 80, 80)
    body = padded_png(png, 5000)
    # The announced length is the body: what follows is a new request, here junk that ends the connection.
    reply = raw_exchange(web_agent.port, b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n"
                                          b"Content-Length: 5000\r\n\r\n" + body + b"\x00" * 3000)
    assert reply.startswith(b"HTTP/1.1 200 ") and b'"bytes":5000' in reply
    assert (web_agent.assets / "header-logo.png").read_bytes() == body

    # A sender slower than any buffer fill but within the wait for each chunk.
    other = padded_png(make_image("png", 90, 90, "orange"), 3000)
    with socket.create_connection(("127.0.0.1", web_agent.port), timeout=60) as s:
        s.sendall(b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(other))
        for i in range(0, len(other), 300):
            s.sendall(other[i:i + 300])
            time.sleep(0.1)
        reply = b""
        while piece := s.recv(65536):
            reply += piece
    assert reply.startswith(b"HTTP/1.1 200 ")
    assert (web_agent.assets / "header-logo.png").read_bytes() == other
    assert upload_files(web_agent) == []


def chunked_upload_head():
    return b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n"


def test_a_long_trailer_ends_only_its_connection(web_agent, make_image):
    png = make_image("png", 40, 40)
    body = b"%x\r\n%s\r\n0\r\nX-Trailer: %s\r\n\r\n" % (len(png), png, b"a" * 70000)
    reply = raw_exchange(web_agent.port, chunked_upload_head() + body)
    assert reply.startswith(b"HTTP/1.1 400 ") and reply.endswith(b"Upload stream failed")
    assert web_agent.wait_for_log('WARN: Header logo upload rejected: Stream("')
    assert web_agent.proc.poll() is None
    assert request(web_agent, "GET", "/state")[0] == 200
    assert upload_files(web_agent) == []


def test_an_endless_chunk_size_line_is_cut_off(web_agent):
    before = web_agent.rss_kib()
    piece = b"x" * (1 << 20)
    sent = 0
    with socket.create_connection(("127.0.0.1", web_agent.port), timeout=60) as s:
        s.sendall(chunked_upload_head() + b"10;ext=")
        try:
            for _ in range(64):
                s.sendall(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        grown = web_agent.rss_kib() - before
    # The server stops reading long before 64 MiB of one chunk-size line, and holds none of it.
    assert sent < 64 * len(piece)
    assert grown < 16 * 1024, grown
    assert web_agent.wait_for_log('WARN: Header logo upload rejected: Stream("a chunk-size line or trailer is too long")')
    assert request(web_agent, "GET", "/state")[0] == 200


def test_clients_that_stop_reading_are_dropped(web_agent, make_image):
    big = padded_png(make_image("png", 32, 32), LIMIT)
    assert request(web_agent, "POST", "/device-assets/header-logo", big)[0] == 200
    time.sleep(1)  # the upload's connection ends on the agent's side too
    baseline = web_agent.sockets()
    clients = []
    try:
        for _ in range(20):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", web_agent.port))
            s.sendall(b"GET /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n\r\n")
            clients.append(s)
        deadline = time.monotonic() + 20
        while web_agent.sockets() < baseline + 20 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert web_agent.sockets() >= baseline + 20
        # None of them reads: each is dropped once its answer makes no progress for a while.
        deadline = time.monotonic() + 120
        while web_agent.sockets() > baseline and time.monotonic() < deadline:
            time.sleep(0.5)
        assert web_agent.sockets() <= baseline
    finally:
        for s in clients:
            s.close()
    assert request(web_agent, "GET", "/state")[0] == 200


def test_a_flood_of_idle_connections_leaves_descriptors_for_the_agent(start_web_agent, clean_engine):
    agent = start_web_agent(nofile=256)
    idle = []
    try:
        for _ in range(400):
            idle.append(socket.create_connection(("127.0.0.1", agent.port), timeout=10))
        conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=30)
        conn.request("GET", "/state")
        assert conn.getresponse().read() == b'{"state":"offline"}'
        conn.close()
        # /apps reads the configuration file again, which needs a descriptor of its own.
        status, _, body = request(agent, "GET", "/apps")
        assert status == 200, body
        assert agent.proc.poll() is None
        assert agent.sockets() < 128
    finally:
        for s in idle:
            s.close()
    assert "KVT-E10007" not in agent.log()


def test_content_length_values_as_the_upload_reads_them(web_agent):
    cases = [
        ("a plus sign over the limit", b"+20000000", b"", 413, b"Image exceeds the maximum upload size"),
        ("a length that does not parse is ignored", b"abc", b"hello", 400, b"Empty request body"),
    ]
    for name, length, body, status, text in cases:
        reply = raw_exchange(web_agent.port, b"POST /device-assets/header-logo HTTP/1.1\r\nHost: d\r\n"
                                              b"Content-Length: %s\r\n\r\n%s" % (length, body))
        assert (name, reply[:13], reply.endswith(text)) == (name, b"HTTP/1.1 %d " % status, True)


def test_an_authority_form_target_is_the_empty_path(web_agent):
    reply = raw_exchange(web_agent.port, b"GET host:80 HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 404 ") and reply.endswith(b"Not Found")
    assert web_agent.wait_for_log("ERROR: File not found: \n")
    assert "File not found: 80" not in web_agent.log()
