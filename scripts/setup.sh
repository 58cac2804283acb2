#!/usr/bin/env bash
# Installs what the build needs on Debian 12, as root: the program's own
# libraries, and with --tests (or --with-browser-tests, which adds the browser
# tests' npm packages) what the tests need too. Idempotent: apt-get runs only
# when a package is missing, npm ci only when the browser test dependencies
# are not installed yet.
set -euo pipefail

# What the program itself needs to build and run.
packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-program-options-dev rapidjson-dev libeigen3-dev
  libsqlitecpp-dev libsqlite3-dev libsodium-dev
  libcairo2-dev libpango1.0-dev fonts-inter fonts-dejavu-core libzip-dev
  libhowardhinnant-date-dev
  libssl-dev libprotobuf-c-dev protobuf-c-compiler
)
# What only the tests need: GoogleTest and the benchmarks, the fuzzers
# (clang), the browser, the tools that open the reports, and the MQTT tests'
# broker and other clients (Paho C publishes in the source's tests).
test_packages=(
  sqlite3 libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  chromium qpdf poppler-utils python3 python3-docx unzip
  mosquitto mosquitto-clients openssl libpaho-mqtt-dev
)

mode=${1:-}
case "$mode" in
  "") ;;
  --tests|--with-browser-tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [--tests|--with-browser-tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done
if [ "$mode" = "--with-browser-tests" ]; then
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/setup.sh: these Debian packages are missing and installing them needs root:" >&2
    echo "  ${missing[*]}" >&2
    echo "Run the command again as root (or with sudo)." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$mode" = "--with-browser-tests" ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
    (cd "$root/tests/browser" && npm ci --no-audit --no-fund --silent)
  fi
fi
