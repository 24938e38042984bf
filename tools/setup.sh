#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine with Python 3 lacks to build and test
# the project. Idempotent: when everything is present it only checks.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then SUDO="sudo"; fi

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libsqlite3-dev zlib1g-dev
  mdbtools openssl python3-cryptography-vectors tzdata sqlite3 argon2
  tinyproxy dante-server microsocks python3-paramiko
  openssh-client putty-tools python3-bson
  gnutls-bin oathtool
  nginx-light python3-h11 python3-websockets
  apache2 apache2-utils
)
PY=${PYTHON:-python3}
# Debian's own interpreter (installed under /usr, also when reached through
# /bin or a virtual environment) takes its headers and pip from Debian packages.
PY_BASE=""
if command -v "$PY" >/dev/null; then
  PY_BASE=$("$PY" -c 'import sys; print(sys.base_prefix)' 2>/dev/null || true)
fi
case "$PY_BASE" in
  /usr|"") DEB_PACKAGES+=(python3 python3-dev python3-pip) ;;
esac

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" in
    *" ok installed") ;;
    *) missing+=("$p") ;;
  esac
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# pytest runs the Python suite, scikit-build-core builds the module with pip;
# cryptography, bcrypt and numpy are the reference the C++ tests check against;
# pandas is a client the Python tests run over the module.
if ! "$PY" -c 'import pytest, scikit_build_core, cryptography, bcrypt, numpy, pandas' 2>/dev/null; then
  echo "setup: installing Python packages"
  source "$(dirname "$0")/python-env.sh"
  "$PY" -m pip install "${PIP_FLAGS[@]}" pytest scikit-build-core cryptography bcrypt numpy pandas
fi
