#!/bin/bash
# Replaces the installed Vornalt agent with the latest release for its architecture and
# build variant, and restarts its service. The agent starts this script as a transient
# system unit, so the update outlives the agent's own restart. Every line goes to the
# system log. A download is installed only once its Ed25519 signature proves that the
# maker released it. The agent fills in the four quoted values below from its built-in settings.

PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
set -o pipefail

UPDATE_CHECK_HOST="{{UPGRADE_CHECK_HOST}}"
UPDATE_PUBLIC_KEY="{{UPDATE_PUBLIC_KEY}}"
AGENT_PATH="{{AGENT_PATH}}"
LOCK_PATH="{{UPDATER_LOCK}}"
AGENT_DIR=$(dirname -- "$AGENT_PATH")
STAGED_AGENT_PATH="$AGENT_DIR/.agent.update.$$"
SIGNATURE_TEXT_PATH="$STAGED_AGENT_PATH.sig"
SIGNATURE_PATH="$STAGED_AGENT_PATH.sig.raw"

# The longest check answer and signature text read; anything longer is refused.
MAX_RESPONSE_BYTES=65536
MAX_SIGNATURE_BYTES=89
# Bounds on running an agent executable for its version, and on the service restart.
VERSION_TIMEOUT=30
RESTART_TIMEOUT=300

log_info() {
  logger -t vornalt-updater -p user.info -- "[Vornalt Updater] $*"
}

log_error() {
  logger -t vornalt-updater -p user.err -- "[Vornalt Updater] $*"
}

remove_staged() {
  rm -f -- "$STAGED_AGENT_PATH" "$SIGNATURE_TEXT_PATH" "$SIGNATURE_PATH"
}

trap remove_staged EXIT
# A signal ends the script through exit, so the staged files go with it.
trap 'exit 1' HUP INT TERM

# One updater at a time; the kernel drops the lock when the script ends.
if ! exec 9>>"$LOCK_PATH"; then
  log_error "Could not open the lock file $LOCK_PATH"
  exit 1
fi
if ! flock -n 9; then
  log_info "Another updater already holds the lock. Nothing to do."
  exit 0
fi

log_info "Updater started. Agent path: $AGENT_PATH"
rm -f -- "$AGENT_DIR"/.agent.update.*

ARCHITECTURE_DETECTED=$(dpkg --print-architecture 2>/dev/null)
case "$ARCHITECTURE_DETECTED" in
  amd64) ARCHITECTURE_VAL=amd64 ;;
  aarch64 | arm64) ARCHITECTURE_VAL=arm64 ;;
  armhf) ARCHITECTURE_VAL=armv7 ;;
  *)
    log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
    exit 1
    ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
  log_error "Agent binary is missing or not executable at $AGENT_PATH"
  exit 1
fi

log_info "Reading current agent version"
VERSION_OUTPUT=$(timeout "$VERSION_TIMEOUT" "$AGENT_PATH" version 2>/dev/null)
if [ -z "$VERSION_OUTPUT" ]; then
  log_error "Could not determine current agent version"
  exit 1
fi
AGENT_VERSION=$(printf '%s\n' "$VERSION_OUTPUT" | head -n 1 | tr -d '[:space:]')
AGENT_VARIANT=$(printf '%s\n' "$VERSION_OUTPUT" | awk '/^variant:/ { print $2; exit }' | tr -d '[:space:]')
log_info "Current agent version: $AGENT_VERSION (variant: ${AGENT_VARIANT:-pre-manifest})"

CHECK_URL="$UPDATE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL"
if [ -n "$AGENT_VARIANT" ]; then
  CHECK_URL="$CHECK_URL&variant=${AGENT_VARIANT//+/%2B}"
fi
log_info "Checking for update using $CHECK_URL"
# A longer answer makes head stop reading, and the request counts as failed.
if ! response=$(curl -sS --connect-timeout 15 --max-time 60 "$CHECK_URL" 2>&1 | head -c "$MAX_RESPONSE_BYTES"); then
  log_error "Upgrade check request failed: $response"
  exit 1
fi
log_info "Upgrade check response: $response"

# The answer is read as compact one-line JSON text, without a JSON parser on the device.
field_after_key() {
  printf '%s\n' "$response" | awk -F '[,:}]' -v key="\"$1\"" '
    { for (i = 1; i < NF; i++) if (index($i, key)) { print $(i + 1); exit } }' | tr -d '" '
}
HAS_LATEST=$(field_after_key hasLatest)
LATEST_VERSION=$(field_after_key latestVersion)
DOWNLOAD_URL=""
case "$response" in
  *'"downloadUrl":'*)
    url_rest=${response#*\"downloadUrl\":}
    DOWNLOAD_URL=${url_rest%%,\"*}
    # The last key of the object ends at the closing brace.
    if [ "$DOWNLOAD_URL" = "$url_rest" ]; then DOWNLOAD_URL=${url_rest%\}*}; fi
    DOWNLOAD_URL=$(printf '%s' "$DOWNLOAD_URL" | tr -d '"\\')
    ;;
esac
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$DOWNLOAD_URL'"

if [ "$HAS_LATEST" = "true" ]; then
  log_info "Agent is already on the latest version. No update required."
  exit 0
fi

case "$DOWNLOAD_URL" in
  http*) ;;
  *)
    log_error "An update is required, but the update service returned no usable download URL: '$DOWNLOAD_URL'"
    exit 1
    ;;
esac

log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
log_info "Downloading replacement agent binary to $STAGED_AGENT_PATH"
if ! download_output=$(curl -fsSL --connect-timeout 15 --max-time 600 -o "$STAGED_AGENT_PATH" "$DOWNLOAD_URL" 2>&1); then
  log_error "Agent binary download failed: $download_output"
  exit 1
fi

if [ ! -s "$STAGED_AGENT_PATH" ]; then
  log_error "Downloaded agent binary is missing or empty at $STAGED_AGENT_PATH"
  exit 1
fi
log_info "Downloaded replacement agent binary. Size: $(wc -c <"$STAGED_AGENT_PATH") bytes"

# The maker signs every release executable with Ed25519; the signature is published beside
# it with ".sig" appended, as one line of standard Base64.
SIGNATURE_URL="$DOWNLOAD_URL.sig"
log_info "Downloading the release signature from $SIGNATURE_URL"
if ! signature_output=$(curl -fsSL --connect-timeout 15 --max-time 60 -o "$SIGNATURE_TEXT_PATH" "$SIGNATURE_URL" 2>&1) ||
  [ ! -s "$SIGNATURE_TEXT_PATH" ]; then
  remove_staged
  log_error "The signature of the downloaded agent binary is missing: ${signature_output:-empty answer}"
  exit 1
fi
SIGNATURE_TEXT=""
if [ "$(wc -c <"$SIGNATURE_TEXT_PATH")" -le "$MAX_SIGNATURE_BYTES" ]; then
  SIGNATURE_TEXT=$(cat -- "$SIGNATURE_TEXT_PATH")
fi
# 64 bytes are 86 symbols and "==", the last symbol with its four low bits zero.
if ! [[ $SIGNATURE_TEXT =~ ^[A-Za-z0-9+/]{85}[AQgw]==$ ]] ||
  ! printf '%s' "$SIGNATURE_TEXT" | base64 -d >"$SIGNATURE_PATH" 2>/dev/null; then
  remove_staged
  log_error "The signature of the downloaded agent binary is malformed: expected one line of standard Base64 holding 64 bytes"
  exit 1
fi
PUBLIC_KEY_PEM=$(printf -- '-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----' "$UPDATE_PUBLIC_KEY")
if ! verify_output=$(openssl pkeyutl -verify -rawin -pubin -inkey /dev/stdin -in "$STAGED_AGENT_PATH" \
  -sigfile "$SIGNATURE_PATH" 2>&1 <<<"$PUBLIC_KEY_PEM"); then
  remove_staged
  log_error "The signature of the downloaded agent binary is wrong: it does not verify with the built-in public key: $verify_output"
  exit 1
fi
log_info "Signature of the downloaded agent binary verified"

if ! chmod +x -- "$STAGED_AGENT_PATH"; then
  log_error "Failed to make the downloaded agent executable"
  exit 1
fi

DOWNLOADED_VERSION=$(timeout "$VERSION_TIMEOUT" "$STAGED_AGENT_PATH" version 2>/dev/null | head -n 1 | tr -d '[:space:]')
if [ -z "$DOWNLOADED_VERSION" ]; then
  log_error "Downloaded agent binary failed version check"
  exit 1
fi
if [ -n "$LATEST_VERSION" ] && [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
  log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
  exit 1
fi
log_info "Downloaded agent binary verified as version $DOWNLOADED_VERSION"

# Same directory: a rename, so the running agent keeps its old file.
if ! mv -f -- "$STAGED_AGENT_PATH" "$AGENT_PATH"; then
  log_error "Failed to replace agent binary. The running agent is untouched."
  exit 1
fi
log_info "Agent binary replaced successfully"

log_info "Restarting vornalt service"
if ! timeout "$RESTART_TIMEOUT" service vornalt restart >/dev/null 2>&1; then
  log_error "Failed to restart vornalt service after replacement"
  exit 1
fi

log_info "Update to $DOWNLOADED_VERSION completed successfully. Vornalt service restarted."
exit 0
