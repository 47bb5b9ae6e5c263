#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/seed-*) from the unit tests' cases.

Run again after changing a case; files named otherwise (regression-*) are kept."""
import base64
import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
seeds = {}


def add(target, *items):
    seeds.setdefault(target, []).extend(x.encode() if isinstance(x, str) else x for x in items)


def app_frame(kind, more, sid, payload):
    return bytes([kind, 1 if more else 0, len(sid)]) + sid + payload


def envelope(kind, tag, payload):
    return bytes([2, kind]) + bytes(range(16)) + struct.pack(">I", tag) + payload


add("envelope", envelope(1, 0, b""), envelope(2, 7, b"\x01\x00\x02ab hi"), envelope(3, 0xFFFFFFFF, b"x"),
    bytes([2, 4]) + bytes(20), bytes(21))
add("app_frame", app_frame(1, False, b"s1", b"hello"), app_frame(2, False, b"sess", b"token"),
    app_frame(3, False, b"s1", struct.pack(">HH", 80, 24)), app_frame(4, False, b"", b""),
    app_frame(5, True, b"x" * 32, b"p"), app_frame(6, False, b"s", b"\x00"), bytes([7, 0, 0]), bytes([1, 0, 33]))
add("reassembler",
    bytes([8]) + app_frame(1, True, b"s1", b"ab") + bytes([8]) + app_frame(1, False, b"s1", b"cd"),
    bytes([7]) + app_frame(1, True, b"a", b"xyz") + bytes([7]) + app_frame(2, True, b"a", b"xyz")
    + bytes([80]) + app_frame(1, True, b"a", b"z" * 76),
    bytes([6]) + app_frame(4, False, b"s", b"ok"))
# Noise: even first octet, the two handshake payloads split at a NUL; odd, a mask over a
# valid first message.
add("noise_handshake", b"\x00", b"\x00hello\x00world", b"\x02" + bytes(range(1, 200)), b"\x01",
    b"\x01" + bytes(47) + b"\x01", b"\x03" + b"\x80" + bytes(31), b"\x01" + bytes(60))


# Noise transport: plaintexts, each after a two-byte length; the app frames the manager reads.
def sized(*plains):
    return b"".join(struct.pack(">H", len(p)) + p for p in plains)


add("noise_transport", b"", sized(b"hello"), sized(app_frame(1, False, b"s1", b"ls\n")),
    sized(app_frame(1, True, b"s", b"a"), app_frame(1, False, b"s", b"b"), app_frame(3, False, b"s", b"\x00P\x00\x18")),
    sized(bytes(range(256))), sized(b"", b"") + b"\xff" * 17)


def term_data(b):
    return struct.pack(">I", len(b) + 1) + b"\x00" + b


def term_resize(c, r):
    return struct.pack(">I", 5) + b"\x01" + struct.pack(">HH", c, r)


add("session_frame", term_data(b"ls\n"), term_resize(80, 24) + term_data(b""), term_data(b"x") * 3,
    struct.pack(">I", 0), struct.pack(">I", 16_777_217), struct.pack(">I", 3) + b"\x01ab",
    struct.pack(">I", 2) + b"\x07z", term_data(b"partial")[:-2],
    term_data(b"x") + struct.pack(">I", 16_777_216) + b"\x00" + b"z" * 100)

claims = [
    {"svc": "terminal", "exp": 2000, "sid": "s1", "jti": "j1"},
    {"svc": "terminal", "exp": 500, "sid": "s1", "jti": "j1"},
    {"svc": "other", "exp": 2000, "sid": "s1", "jti": "j1"},
    {"svc": "terminal", "exp": 2000.5, "sid": "s1", "jti": "j1"},
    {"svc": "terminal", "exp": 2000, "sid": "s2", "jti": 1},
]
add("cap_token", *[b"\x00s1\x00" + json.dumps(c).encode() for c in claims],
    b'\x00s1\x00{"svc":"terminal","svc":"terminal","exp":2000,"sid":"s1","jti":"j"}',
    b"\x01s1\x00eyJhbGciOiJIUzI1NiJ9.eyJzdmMiOiJ0ZXJtaW5hbCJ9.AAAA", b"\x01s1\x00a.b", b"\x01s1\x00a.b.c.d")
add("json_reader", '{"a":1,"b":[true,false,null],"id":"x"}', '{"a":1,"a":2}', '{"type":"t"} x', "[1,2,3]",
    '"\\ud800"', "1E400", "0E400", "-1E400", '{"id":null,"b":"\\u0000"}', "{}", "", "  ", "[" * 40)


def b64(text):
    return base64.b64encode(text.encode()).decode()


commands = [
    '{"type":"request:start-program","data":{"programId":"p1"}}',
    '{"type":"request:stop-program","data":{"programId":"p1","programId":"p2"}}',
    '{"type":"request:remove-program","data":{"programId":"p1"}}',
    '{"type":"request:program-overview"}',
    '{"type":"deploy:advise","data":{"deviceName":"dev","buildId":"b1","program":{},"accessibility":{}}}',
    '{"type":"unknown"}',
    '{"type":1}',
]
add("command_envelope", *["\x01" + c for c in commands],
    *['\x00{"messageId":"m%d","payload":"%s"}' % (i, b64(c)) for i, c in enumerate(commands)],
    '\x00{"messageId":"m","payload":"not base64"}', '\x00{"messageId":"m","payload":"/w=="}',
    '\x00{"messageId":"m","messageId":"n","payload":""}')
add("channel_grants",
    '[{"url":"wss://b/ws/v2/producer/persistent/t/n/program-log-channel-p1?token=x","channelName":'
    '"program-log-channel-p1","channelType":{"type":"program-log-channel","programId":"p1"}}'
    ',{"channelType":{"programId":"p2","type":"metrics","extra":1},"channelName":"other","url":"ws://x/","more":[1,2]}]',
    '[{"url":"u","channelName":"n"}]', '[{"url":1,"channelName":"n","channelType":{"type":"t","programId":"p"}}]',
    '[{"url":"u","channelName":"n","channelType":"t"}]', '[]', '{}', '[{"url":"u","url":"v"}]')
authorize = ('{"commandAndControlChannel":{"channel":"cc-1","token":"t1"},'
             '"palisarTunnel":{"consumerToken":"c","producerToken":"p"}')
add("api_answers", "\x00" + authorize + "}", "\x00" + authorize + ',"terminalTunnel":null}',
    "\x00" + authorize + ',"terminalTunnel":{"requestsToken":"r","responsesToken":"s"}}',
    '\x01{"message":"Unknown agent"}', '\x01{"message":1}',
    '\x02{"programs":[{"id":"p1","name":"Pump","hardRealtime":true},{"id":"p2","name":"x"}]}',
    '\x02{"programs":{}}', '\x02{"programs":[{"id":"p","id":"q","name":"n"}]}')
manifest = ('{"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Pump","bundleUrl":"https://h/b.zip",'
            '"imageName":"img","environmentVariables":{"A":"1"}},"accessibility":{"isVisibleOnDeviceAppScreen":true},'
            '"registry":{"host":"r","username":"u","password":"p"}}')
add("manifest", "\x00" + manifest,
    '\x00[null,"dev","b1",null,["p1","Pump",null,"img"],null,[true,null,null]]',
    '\x00[null,"dev","b1",null,["p1","Pump",null,"img"],null,[true,null,null],null]',
    '\x00{"deploymentType":"external-container-image","deviceName":"d","buildId":"b","program":{},'
    '"accessibility":{},"imageSource":{"provider":"ecr","registryHost":"h","repositoryPath":"r","imageTag":"t",'
    '"imageReference":"h/r:t","credentials":{"awsAccountId":"1","region":"eu"}}}',
    '\x01{"id":"p1","name":"Pump","bundleUrl":"https://h/b.zip","imageName":"img"}',
    '\x02{"host":"h","username":"u","password":"p"}', '\x03{"isVisibleOnDeviceAppScreen":true}',
    '\x04["ecr","h","r","t","h/r:t",null]', '\x05{"username":"u","accessToken":"t"}', '\x00"manifest"')
advise = [
    '{"type":"deploy:advise","data":%s}' % manifest,
    '{"type":"deploy:advise","data":[null,"dev","b1",["r/","u","p"],["p1","Pump","https://h/b.zip","img",'
    '{"A":"1","B=C":"d\\ne","":""}],null,[false,"http://localhost:8080","icon"]]}',
    '{"data":{"deploymentType":"external-container-image","deviceName":"d","buildId":"b","program":{"id":"p2",'
    '"name":"n","imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":true,"appIcon":null},'
    '"imageSource":{"provider":"amazon-ecr","registryHost":"h","repositoryPath":"r","imageTag":"t",'
    '"imageReference":"h/r:t","credentials":{"awsAccountId":"1","region":"eu"}}},"type":"deploy:advise"}',
    '{"type":"deploy:advise","data":{"deviceName":"d","buildId":"b","program":{"id":"..","name":"n",'
    '"imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":true},"registry":{"host":"","username":"",'
    '"password":""}}}',
    '{"type":"deploy:advise","data":{"deviceName":"d","buildId":"b","extra":%s,"program":{"id":"p","name":"n",'
    '"imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":true}}}' % ('{"k":' * 40 + "1" + "}" * 40),
]
add("command_dispatch", *["\x01" + c for c in advise + commands], *["\x03" + c for c in advise[:2]],
    *['\x00{"messageId":"m%d","payload":"%s","publishTime":"t"}' % (i, b64(c)) for i, c in enumerate(advise)])
add("log_positions", '{"last_position":{"p1":{"timestamp":"2024-01-01T00:00:00.000001Z"}},"refresh_tailing":true}',
    '{"last_position":{},"refresh_tailing":false}', '{"last_position":[]}', '{"refresh_tailing":1}')


def frame(kind, payload):
    return bytes([kind, 0, 0, 0]) + struct.pack(">I", len(payload)) + payload


add("log_frames", b"\x05" + frame(1, b"out\n") + frame(2, b"err\n") + frame(0, b""),
    b"\x03" + frame(3, b"daemon error\r\n") + frame(1, b"after"), b"\x07" + bytes([4, 0, 0, 0, 0, 0, 0, 1]) + b"x",
    b"\x01" + bytes([1, 0, 0, 0, 1, 0, 0, 1]), b"\x09" + frame(1, b"abc")[:-1])
add("docker_chunks", "5\r\nhello\r\n0\r\n\r\n", "3;ext=1\r\nabc\r\n0\r\n", "ffffffffffffffff\r\nx\r\n", "z\r\n",
    "5\r\nab", "", "\r\n", "0\r\n")
progress = '{"status":"Pulling"}\n{"errorDetail":{"message":"denied"},"error":"denied"}\n'
add("pull_response", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + '{"status":"Done"}\n',
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(progress), progress),
    "HTTP/1.1 404 Not Found\r\n\r\n{\"message\":\"no such image\"}", "HTTP/1.1\r\n\r\n", "garbage",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
png = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", 64, 32) + b"\x08\x06\x00\x00\x00"
jpeg = (b"\xff\xd8\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00" + bytes(9)
        + b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, 48, 96, 1) + b"\x01\x11\x00")
webp = b"RIFF" + struct.pack("<I", 30) + b"WEBPVP8X" + struct.pack("<I", 10) + bytes(4) + b"\x3f\x00\x00\x1f\x00\x00"
add("upload_sniff", png, jpeg, webp, b"\xff\xd8\xff\xdb\x00\x02", b'<?xml version="1.0"?><svg xmlns="x"/>',
    b"  <SVG>", b"GIF89a", b"")
add("assets_manifest",
    '{\n  "header-logo": {\n    "ext": "png",\n    "mime": "image/png",\n    "sha256": "' + "0" * 64
    + '",\n    "bytes": 1234,\n    "uploaded_at": "2024-01-01T00:00:00+00:00"\n  }\n}', "{}",
    '{"header-logo":{"ext":"png"}}', "[]", '{"x":{"bytes":-1}}',
    # Structured: entry count, then per entry a name, a shape and each field's kind and value.
    b"\x01\x01\x0bheader-logo\x00\x01\x03png\x01\x09image/png\x01\x040000\x01\x02at\x01\x02\x04\xd2\x00",
    b"\x01\x02\x01a\x10\x01\x01x\x02\x01\x01\x01\x01\x01\x01\x03\x01\x02b\x01\x01\x0f\x01z\x01",
    b"\x01\x03\x00\x00\x05\x04\x01\x06\x01\x01\x01\x07\x01\x01\x01\x01\x01\x01\x01")
add("config", "agent_id: '12345'\nagent_secret: s3cret\nhttp_port: 8523\ndevice_name: Dev\n",
    "agent_id: 1\n# comment\nnoise_private_key: aa\nlist: [1, 2]\nmap: {a: 1}\n",
    "agent_id: !!str 12\ntagged: !local x\nempty:\nanchor: &a x\nalias: *a\n",
    "- a\n- b\n", "a: 1\n---\nb: 2\n", ",", "", "key: \"line\\nbreak\"\nhttp_port: '80'\n",
    "agent_secret: |\n  multi\n  line\n")

req_tail = '"request_id":"r1","guid":"g1","forward_url":"http://h","method":"GET","path":"/","headers":{}'
relay_messages = [
    '{"request_id":"r1","guid":"g1","forward_url":"http://127.0.0.1:8080","method":"get","path":"/a?b=1",'
    '"headers":{"Accept":"text/html","X-Two":"2"},"body":"aGk=","type":"request"}',
    '{"status":302,"type":"response","request_id":"r9","headers":{"location":"/b"},'
    '"header_pairs":[["location","/b"],["set-cookie","a=1"],["Set-Cookie","\\u0001"]],"body":null}',
    '{"type":"response","request_id":"r","status":65535,"headers":{}}',
    '{"type":"Request",' + req_tail + '}', '{"type":"request","type":"request",' + req_tail + '}',
    '{"type":"request","x":1,"status":[],"status":2,' + req_tail + '}',
    '{"type":"response","request_id":"r","status":70000,"headers":{}}',
    '{"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":[["a","b","c"]]}',
    '{"type":"response","request_id":"r","status":200,"headers":{}} x', '"request"',
]
add("relay", *["\x00" + m for m in relay_messages],
    *['\x01{"publishTime":"t","messageId":"CAAQAw==","properties":{},"payload":"%s"} ' % b64(m)
      for m in relay_messages[:3]],
    '\x01{"messageId":"m"}', '\x01{"messageId":"m","messageId":"n","payload":""}',
    '\x01{"messageId":"m","payload":"a*=="}', '\x01{"messageId":"m","payload":"eyJ0eXBlIjoicmVxdWVzdCJ9"}',
    "\x00" + "\u00e9" * 70)
# Wait status (exit 1, SIGKILL, core dump, nonsense), command output, update script text.
add("self_update", struct.pack("<i", 256) + b"out\x00 err \n\x00curl {{UPGRADE_CHECK_HOST}}/api\n",
    struct.pack("<i", 9) + b"\xff\xfe\x00\xc3\x00{{{AGENT_PATH}}}{{UPDATER_LOCK}{{UPDATE_PUBLIC_KEY}}",
    struct.pack("<i", 0x8b) + b"\x00\x00{{", struct.pack("<i", 0x7f7f) + b"  \t\x00\x00")

# The web server: the stand-in daemon's reply, then client streams, each on a connection of its own.
apps_json = '[{"Names":["/a"],"Labels":{"kvt.app.appUrl":"http://x","kvt.app.isVisible":"true","kvt.app.appName":"A"}}]'
docker_ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(apps_json), apps_json)
docker_chunked = ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                  % (len(apps_json), apps_json))
png_logo = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", 16, 16) + b"\x08\x06\x00\x00\x00CRC!"


def web(reply, *streams):
    return b"\x00".join([reply.encode() if isinstance(reply, str) else reply]
                         + [x.encode() if isinstance(x, str) else x for x in streams])


add("web_server",
    web(docker_ok, "GET /apps HTTP/1.1\r\nHost: x\r\n\r\n", "GET /state HTTP/1.1\r\nHost: x\r\n\r\n"),
    web(docker_chunked, "GET /apps HTTP/1.1\r\nIf-None-Match: *\r\n\r\nGET / HTTP/1.0\r\n\r\n"),
    web("HTTP/1.1 500 Oops\r\nContent-Length: 19\r\n\r\n{\"message\":\"down\"}", "GET /apps HTTP/1.1\r\n\r\n"),
    web("", b"PUT /device-assets/header-logo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(png_logo) + png_logo,
        "GET /device-assets/header-logo HTTP/1.1\r\n\r\n", "DELETE /device-assets/header-logo HTTP/1.1\r\n\r\n"),
    web("", b"POST /device-assets/header-logo HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"%x\r\n" % len(png_logo) + png_logo + b"\r\n0\r\n\r\n",
        "HEAD /device-assets/header-logo HTTP/1.1\r\nIf-None-Match: \"x\"\r\n\r\n"),
    web("", "GET /index.html HTTP/1.1\r\n\r\n", "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET http://h/state?x=1 HTTP/1.1\r\n\r\n", "BREW / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello"),
    web("", "PUT /device-assets/header-logo HTTP/1.1\r\nExpect: 100-continue\r\n\r\nGET /st"),
    # More clients at once than the target's table holds.
    web(docker_chunked, *["GET /apps HTTP/1.1\r\n\r\n"] * 6))

# Program bundles: the bundle tests' archives, each for the unpacking (0) and the readers (1).
bundles = HERE.parent / "tests" / "unit" / "deploy" / "make_bundles.py"
if bundles.exists():
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["python3", str(bundles), tmp], check=True, stdout=subprocess.DEVNULL)
        for archive in sorted(pathlib.Path(tmp).glob("*.zip")):
            add("bundle", b"\x00" + archive.read_bytes(), b"\x01" + archive.read_bytes())
add("bundle", b"\x01a/../../b", b"\x01./a/./b/..", b"\x01/abs", b"\x01a\x00b", b"\x01..")

for target, items in seeds.items():
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("seed-*"):
        old.unlink()
    for i, item in enumerate(items):
        (folder / f"seed-{i:02d}").write_bytes(item)
