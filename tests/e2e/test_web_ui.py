"""The embedded web interface in a real browser: headless chromium via playwright-core."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
MODULES = REPO / "node_modules"


@pytest.fixture(scope="session")
def playwright_modules():
    """playwright-core from the repository's node_modules; installed from the npm cache when missing or partial."""
    # The e2e run has no network: only an earlier install (scripts/install-deps.sh) can supply it.
    run = subprocess.run(["bash", "-c", 'source "$1"; ensure_node_modules "$2" --offline',
                          "install", str(REPO / "scripts" / "install-deps.sh"), str(REPO)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"playwright-core is missing: run scripts/install-deps.sh\n{run.stdout}{run.stderr}"
    return MODULES


@pytest.fixture
def app_containers(clean_engine):
    """Three visible apps (one serving a page, one without a name) and one invisible app."""
    page = "<html><body><h1>Camera feed</h1><p>Live view of the loading bay</p></body></html>"
    serve = f"mkdir -p /tmp/www && echo '{page}' > /tmp/www/index.html && exec busybox httpd -f -p 18611 -h /tmp/www"
    specs = [
        ("cam", {"kvt.app.appUrl": "http://127.0.0.1:18611/", "kvt.app.isVisible": "true",
                 "kvt.app.appName": "Camera", "kvt.app.appIcon": "camera"}, ["sh", "-c", serve]),
        ("metrics", {"kvt.app.appUrl": "http://127.0.0.1:18612/", "kvt.app.isVisible": "true",
                     "kvt.app.appName": "Line metrics", "kvt.app.appIcon": "chart"}, ["sleep", "600"]),
        ("unnamed", {"kvt.app.appUrl": "http://127.0.0.1:18613/", "kvt.app.isVisible": "true",
                     "kvt.app.appName": ""}, ["sleep", "600"]),
        ("hidden", {"kvt.app.appUrl": "http://127.0.0.1:18614/", "kvt.app.isVisible": "false",
                    "kvt.app.appName": "Maintenance"}, ["sleep", "600"]),
    ]
    for name, labels, cmd in specs:
        args = ["run", "-d", "--network", "host", "--name", name]
        for k, v in labels.items():
            args += ["--label", f"{k}={v}"]
        clean_engine.podman(*args, clean_engine.image, *cmd)
    return clean_engine


ADDED_APP = ("ledger", {"kvt.app.appUrl": "http://127.0.0.1:18615/", "kvt.app.isVisible": "true",
                        "kvt.app.appName": "Ledger", "kvt.app.appIcon": "database"})


def run_browser(options, engine, home):
    """Runs web_browser.mjs, making the container changes it asks for on the way; returns (status, output)."""
    with tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen(["node", str(pathlib.Path(__file__).with_name("web_browser.mjs")), json.dumps(options)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True,
                                env=dict(os.environ, HOME=str(home)))
        guard = threading.Timer(300, proc.kill)  # hang guard
        guard.start()
        out = []
        try:
            for line in proc.stdout:
                out.append(line)
                if line.strip() == "need: add-app":
                    name, labels = ADDED_APP
                    args = ["run", "-d", "--network", "host", "--name", name]
                    for k, v in labels.items():
                        args += ["--label", f"{k}={v}"]
                    engine.podman(*args, engine.image, "sleep", "600")
                    proc.stdin.write("done\n")
                    proc.stdin.flush()
            proc.stdin.close()
            status = proc.wait()
        finally:
            guard.cancel()
        err.seek(0)
        return status, "".join(out) + err.read()


def test_home_screen_in_a_real_browser(start_web_agent, app_containers, playwright_modules, make_image, tmp_path,
                                      agent_bin):
    chromium = shutil.which("chromium")
    assert chromium, "Debian's chromium is not on PATH"
    agent = start_web_agent(device_name="Loading Bay 3")
    logo = tmp_path / "logo.jpg"
    logo.write_bytes(make_image("jpg", 2600, 700, "navy"))
    # The screenshot is kept in the build directory, beside the agent executable.
    artifacts = agent_bin.parent / "e2e-artifacts"
    artifacts.mkdir(exist_ok=True)
    screenshot = artifacts / "home-screen.png"
    edit_screenshot = artifacts / "home-screen-editing.png"
    for shot in (screenshot, edit_screenshot):
        shot.unlink(missing_ok=True)
    options = {
        "modules": str(playwright_modules), "chromium": chromium, "base": agent.base + "/",
        "visible": ["Camera", "Line metrics"], "hidden": ["Maintenance"], "deviceName": "Loading Bay 3",
        "frameTile": "Camera", "frameText": "Camera feed", "logo": str(logo), "screenshot": str(screenshot),
        "editScreenshot": str(edit_screenshot), "addedTile": ADDED_APP[1]["kvt.app.appName"],
        "otherBase": "http://127.0.0.1:18599",
    }
    status, output = run_browser(options, app_containers, tmp_path)
    print(output)
    print(f"home screen screenshots: {screenshot}, {edit_screenshot}")
    assert status == 0, output
    assert screenshot.stat().st_size > 0 and edit_screenshot.stat().st_size > 0

    log = agent.log()
    # The browser scaled the 2600-pixel image down and sent it re-encoded as WebP.
    assert "INFO: Stored header logo: " in log and ", image/webp, sha256=" in log
    assert "INFO: Removed the stored header logo." in log
    assert json.loads((agent.assets / "assets.json").read_text()) == {}



def test_client_side_dimension_reader_matches_real_images(tmp_path):
    """The page reads the sides of real PNG, JPEG and WebP files from their first octets."""
    cases = [
        ("png", [], 640, 480),
        ("jpg", [], 3000, 20),
        ("jpg", ["-interlace", "JPEG"], 33, 4000),
        ("webp", [], 1500, 900),  # VP8
        ("webp", ["-define", "webp:lossless=true"], 16000, 2),  # VP8L
        ("webp", ["-alpha", "set", "-channel", "A", "-evaluate", "set", "50%"], 7, 9),  # lossy with alpha: VP8X
    ]
    files = []
    for i, (fmt, flags, w, h) in enumerate(cases):
        out = tmp_path / f"{i}.{fmt}"
        subprocess.run(["/usr/bin/convert", "-size", f"{w}x{h}", "xc:teal", *flags, str(out)], check=True, timeout=120)
        files.append({"path": str(out), "width": w, "height": h})
    module = REPO / "src" / "web_server" / "ui" / "assets" / "image-prep.js"
    script = (
        "import { readFileSync } from 'node:fs';"
        f"import {{ readDimensions }} from {json.dumps(module.as_uri())};"
        "const out = JSON.parse(process.argv[1]).map((f) => readDimensions(new Uint8Array(readFileSync(f.path).subarray(0, 65536))));"
        "console.log(JSON.stringify(out));"
    )
    run = subprocess.run(["node", "--input-type=module", "-e", script, json.dumps(files)], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    assert got == [{"width": f["width"], "height": f["height"]} for f in files]
