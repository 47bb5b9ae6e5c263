#!/usr/bin/python3
"""A program bundle of about 50 MB holding 2,000 deflate files of text, unpacked by the agent's bundle manager
(bundle_bench) and by `bsdtar -xf` in the same run; best of several rounds each.

    bench/bundle.py BUILD_DIR [ROUNDS]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

FILES, TOTAL = 2000, 88 * 1000 * 1000  # text that deflates to about 57 %: a 50 MB archive


def make_archive(path):
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(FILES):
            size = TOTAL // FILES
            parts, n = [], 0
            while n < size:
                w = rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
                parts.append(w)
                n += len(w)
            z.writestr(f"pkg{i % 20}/module{i}.txt", b"".join(parts)[:size])


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as tmp:
        archive = os.path.join(tmp, "bundle.zip")
        make_archive(archive)
        out = subprocess.run([os.path.join(build, "bench", "bundle_bench"), archive, os.path.join(tmp, "programs"),
                              str(rounds)], check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        agent_secs, peak_kib = float(out[0]), int(out[1])
        best = 1e9
        for _ in range(rounds):
            dest = os.path.join(tmp, "bsdtar")
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            t0 = time.monotonic()
            subprocess.run(["bsdtar", "-xf", archive, "-C", dest], check=True)
            best = min(best, time.monotonic() - t0)
        print(f"archive {os.path.getsize(archive) / 1e6:.1f} MB, {FILES} files, {TOTAL / 1e6:.0f} MB unpacked")
        print(f"bundle manager {agent_secs:.3f} s, bsdtar -xf {best:.3f} s, ratio {agent_secs / best:.2f}")
        print(f"resident-memory peak of the bundle manager's process {peak_kib / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
