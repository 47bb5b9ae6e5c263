#!/usr/bin/env bash
# Runs the e2e suite in private network and mount namespaces: a loopback of its own
# (the stand-ins listen on fixed ports) and a private /tmp/vornalt-e2e (the device
# paths of the e2e build), so that several runs on one machine never meet. /dev/shm is private
# too: podman keeps its container locks there, and an engine starting afresh frees them all.
# `run_isolated.sh --run COMMAND ARGS...` runs another command (a benchmark) in the same way.
set -euo pipefail
if [ "${VORNALT_E2E_ISOLATED:-}" != 1 ]; then
  exec unshare --net --mount --propagation private env VORNALT_E2E_ISOLATED=1 "$0" "$@"
fi
ip link set lo up
scratch=$(mktemp -d /tmp/vornalt-e2e-run.XXXXXX)
# pytest's temporary folders too, which it would otherwise keep for the next runs to see.
pytest_tmp=$(mktemp -d /tmp/vornalt-e2e-pytest.XXXXXX)
trap 'umount -l /tmp/vornalt-e2e 2>/dev/null || true; rm -rf "$scratch" "$pytest_tmp"' EXIT
mkdir -p /tmp/vornalt-e2e
mount --bind "$scratch" /tmp/vornalt-e2e
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
# The agent's shells run with HOME=/root. The machine's login scripts there are no part of
# the tests and can stall a shell (pyenv's rehash waits 60 s on a lock that a shell killed
# during it leaves behind), so in here they read as empty.
for f in /root/.profile /root/.bash_profile /root/.bash_login /root/.bashrc; do
  if [ -f "$f" ]; then mount --bind /dev/null "$f"; fi
done
set +e
if [ "${1:-}" = --run ]; then
  shift
  "$@"
else
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp "$pytest_tmp/run" "$@"
fi
status=$?
set -e
# No collected test is not a failure of the suite.
[ "$status" -eq 5 ] && status=0
exit "$status"
