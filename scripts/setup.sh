#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root. Idempotent:
# apt-get runs only when a package is missing, npm ci only when the browser
# test dependencies are not installed yet.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-program-options-dev rapidjson-dev libeigen3-dev
  libsqlitecpp-dev libsqlite3-dev sqlite3 libsodium-dev
  libcairo2-dev libpango1.0-dev fonts-inter fonts-dejavu-core libzip-dev
  libhowardhinnant-date-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  chromium qpdf poppler-utils python3 python3-docx unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-}" = "--with-browser-tests" ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
    (cd "$root/tests/browser" && npm ci --no-audit --no-fund --silent)
  fi
fi
