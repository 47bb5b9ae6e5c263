# Built-in settings: cache variables rendered into one translation unit.
set(VORNALT_API_BASE_URL "https://api.vornalt.io" CACHE STRING "Cloud REST API base URL")
set(VORNALT_BROKER_CONSUMER_URL "wss://broker.vornalt.io/ws/v2/consumer/persistent/vornalt/agents" CACHE STRING "Broker consumer web-socket base URL")
set(VORNALT_BROKER_PRODUCER_URL "wss://broker.vornalt.io/ws/v2/producer/persistent/vornalt/agents" CACHE STRING "Broker producer web-socket base URL")
set(VORNALT_UPDATE_CHECK_URL "https://updates.vornalt.io" CACHE STRING "Self-update server base URL")
set(VORNALT_DOCKER_HUB_INDEX "https://index.docker.io/v1/" CACHE STRING "Docker Hub index address")
set(VORNALT_ECR_ENDPOINT "https://api.ecr.{region}.amazonaws.com" CACHE STRING "Amazon ECR endpoint template")
set(VORNALT_DOCKER_SOCKET "/var/run/docker.sock" CACHE STRING "Docker Engine socket")
set(VORNALT_PROGRAMS_DIR "/opt/vornalt/programs" CACHE STRING "Program directories")
set(VORNALT_DEFAULT_ASSETS_DIR "/opt/vornalt/assets" CACHE STRING "Default assets directory")
set(VORNALT_UPDATE_SCRIPT "/tmp/vornalt_auto_update.sh" CACHE STRING "Self-update script path")
set(VORNALT_AGENT_PATH "/opt/vornalt/agent/agent" CACHE STRING "Installed agent binary")
set(VORNALT_UPDATER_LOCK "/run/vornalt-updater.lock" CACHE STRING "Self-update lock file")
# Release executables are signed with the private half of this Ed25519 key; the self-update
# installs only a download whose signature verifies with it.
set(VORNALT_UPDATE_PUBLIC_KEY "MCowBQYDK2VwAyEAZwwfx1jwX2swHluOcYYK/R+Ii3g9EmihlUcOExWp5RQ=" CACHE STRING
    "Self-update signing key: Base64 of the Ed25519 public key's DER SubjectPublicKeyInfo (its PEM body)")
set(VORNALT_FINGERPRINT_KEY "Kvtfpk" CACHE STRING "Machine fingerprint HMAC key (six ASCII letters)")
set(VORNALT_CAP_HKDF_LABEL "vornalt-cap-v1-hkd" CACHE STRING "Capability token HKDF label (18 ASCII characters)")

# Empty in a release: the worker count is always one per CPU available to the process.
set(VORNALT_WORKER_THREADS_ENV "" CACHE STRING "Environment variable that may set the worker count (tests and benchmarks)")

string(LENGTH "${VORNALT_FINGERPRINT_KEY}" _fp_len)
if(NOT _fp_len EQUAL 6 OR NOT VORNALT_FINGERPRINT_KEY MATCHES "^[A-Za-z]+$")
  message(FATAL_ERROR "VORNALT_FINGERPRINT_KEY must be six ASCII letters")
endif()
string(LENGTH "${VORNALT_CAP_HKDF_LABEL}" _cap_len)
if(NOT _cap_len EQUAL 18)
  message(FATAL_ERROR "VORNALT_CAP_HKDF_LABEL must be 18 ASCII characters")
endif()

# The self-update script carries these values inside double quotes: keep them plain.
function(vornalt_check_script_values)
  foreach(name VORNALT_UPDATE_CHECK_URL VORNALT_AGENT_PATH VORNALT_UPDATER_LOCK)
    if("${${name}}" MATCHES "[\"$`\\\n]" OR "${${name}}" STREQUAL "")
      message(FATAL_ERROR "${name} must be non-empty, without quotes, dollar signs, backquotes, backslashes or line breaks")
    endif()
  endforeach()
  if(NOT VORNALT_UPDATE_CHECK_URL MATCHES "^https://")
    message(FATAL_ERROR "VORNALT_UPDATE_CHECK_URL must be an https URL")
  endif()
  # An Ed25519 SubjectPublicKeyInfo is 44 bytes: a fixed 12-byte header and the 32-byte key.
  string(LENGTH "${VORNALT_UPDATE_PUBLIC_KEY}" key_len)
  if(NOT key_len EQUAL 60 OR NOT VORNALT_UPDATE_PUBLIC_KEY MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "VORNALT_UPDATE_PUBLIC_KEY must be the Base64 DER SubjectPublicKeyInfo of an Ed25519 key")
  endif()
endfunction()
vornalt_check_script_values()

configure_file(settings/settings.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/settings.cpp @ONLY)
add_library(vornalt_settings STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/settings.cpp)
target_include_directories(vornalt_settings PUBLIC settings)

# Loopback endpoints of the e2e stand-ins, and device paths under one scratch folder.
# A function scope keeps the cache values untouched.
function(vornalt_render_loopback_settings)
  set(VORNALT_API_BASE_URL "https://127.0.0.1:18443")
  set(VORNALT_BROKER_CONSUMER_URL "wss://127.0.0.1:18444/ws/v2/consumer/persistent/vornalt/agents")
  set(VORNALT_BROKER_PRODUCER_URL "wss://127.0.0.1:18444/ws/v2/producer/persistent/vornalt/agents")
  set(VORNALT_UPDATE_CHECK_URL "https://127.0.0.1:18445")
  set(VORNALT_DOCKER_HUB_INDEX "127.0.0.1:5000")
  set(VORNALT_ECR_ENDPOINT "https://127.0.0.1:18446/{region}")
  set(VORNALT_DOCKER_SOCKET "/tmp/vornalt-e2e/docker.sock")
  set(VORNALT_PROGRAMS_DIR "/tmp/vornalt-e2e/programs")
  set(VORNALT_DEFAULT_ASSETS_DIR "/tmp/vornalt-e2e/assets")
  set(VORNALT_UPDATE_SCRIPT "/tmp/vornalt-e2e/auto_update.sh")
  set(VORNALT_AGENT_PATH "/tmp/vornalt-e2e/agent/agent")
  set(VORNALT_UPDATER_LOCK "/tmp/vornalt-e2e/updater.lock")
  # The benchmarks compare the same binary with all workers and with one.
  set(VORNALT_WORKER_THREADS_ENV "VORNALT_TEST_WORKER_THREADS")
  vornalt_check_script_values()
  configure_file(${PROJECT_SOURCE_DIR}/settings/settings.cpp.in ${PROJECT_BINARY_DIR}/generated/settings_loopback.cpp @ONLY)
endfunction()
vornalt_render_loopback_settings()
add_library(vornalt_settings_loopback STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/settings_loopback.cpp)
target_include_directories(vornalt_settings_loopback PUBLIC settings)
