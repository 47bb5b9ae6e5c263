"""A clone of the repository alone, in a folder with nothing beside it: its tests read their data from inside it."""
import json
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def git(*args, cwd=REPO):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True, timeout=120).stdout


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """The committed HEAD, cloned and configured (not built) in a temporary folder."""
    dest = tmp_path_factory.mktemp("fresh") / "repo"
    git("clone", "-q", "--no-checkout", str(REPO), str(dest))
    git("checkout", "-q", git("rev-parse", "HEAD").strip(), cwd=dest)
    subprocess.run(["cmake", "-S", str(dest), "-B", str(dest / "build"), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, capture_output=True, timeout=300)
    return dest


def path_definitions(clone):
    """Every compile definition of the build tree whose value is an absolute path: {name: path}."""
    found = {}
    for entry in json.loads((clone / "build" / "compile_commands.json").read_text()):
        for name, value in re.findall(r'-D(\w+)=\\"(/[^\\"]*)\\"', entry["command"]):
            found[name] = pathlib.Path(value).resolve()
    return found


def test_build_tree_reads_test_data_from_inside_the_clone(clone):
    definitions = path_definitions(clone)
    assert "VORNALT_TESTVECTORS_DIR" in definitions, sorted(definitions)
    for name, path in definitions.items():
        assert path.is_relative_to(clone.resolve()), f"{name}={path} lies outside the clone {clone}"
    vectors = definitions["VORNALT_TESTVECTORS_DIR"]
    assert (vectors / "noise-nk-25519-chachapoly-blake2s.json").is_file()
    assert (vectors / "SOURCE.md").is_file()
    assert (vectors / "sigv4" / "SOURCE.md").is_file()


def test_no_tracked_file_refers_beside_the_repository(clone):
    """The shared folder beside a checkout is not part of a clone: nothing may name it."""
    # The sibling folder by its absolute path too; not the parent itself, which may be a
    # common folder such as /tmp that the tests name for their own scratch files.
    needles = [".." + "/shared", str(REPO.parent / "shared")]
    offenders = []
    for name in git("ls-files", cwd=clone).splitlines():
        path = clone / name
        if not path.is_file():
            continue
        text = path.read_bytes().decode("utf-8", errors="replace")
        offenders += [f"{name}: {needle}" for needle in needles if needle in text]
    assert not offenders
