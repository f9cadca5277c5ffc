#!/usr/bin/env bash
# Installs the Debian packages and npm modules the build and the tests need.
# Safe to re-run: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config git ccache
  libasio-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libqrcodegencpp-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv python3-psycopg2 python3-grpcio python3-grpc-tools python3-protobuf protobuf-compiler
  python3-lxml python3-graphql-core black python3-flake8 mypy python3-zeep python3-xmlschema python3-hypothesis
  python3-uvicorn python3-httptools python3-uvloop python3-rapidjson
  webkit2gtk-driver xvfb xauth x11-utils xdotool imagemagick
  bubblewrap xdg-dbus-proxy
  postgresql postgresql-client locales
  mariadb-server mariadb-client python3-pymysql python3-mysqldb python3-aiomysql
  gnome-keyring dbus dbus-x11 libsecret-tools
  curl ca-certificates
  clang-format
  xdg-utils
  python3-cryptography
  python3-fonttools
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A locale whose money is written otherwise than C's, for the tests of amounts whatever the locale
# ("-1.234,56 €" against "-$1,234.56"). Database servers started before it cannot use it.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

if [ -f web/package.json ]; then
  (cd web && { [ -d node_modules ] && [ node_modules -nt package-lock.json ] || npm ci --no-audit --no-fund; })
fi
# The third-party clients of the conformance stage.
if [ -f tests/conformance/package.json ]; then
  (cd tests/conformance && { [ -d node_modules ] && [ node_modules -nt package-lock.json ] || npm ci --no-audit --no-fund; })
fi
