#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine with Python 3 lacks to build and test
# the project. Idempotent: when everything is present it only checks.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then SUDO="sudo"; fi

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libsqlite3-dev
  mdbtools openssl python3-cryptography-vectors
)
PY=${PYTHON:-python3}
# Debian's own interpreter takes its headers and pip from Debian packages.
case "$(command -v "$PY" || true)" in
  /usr/bin/python3*|"") DEB_PACKAGES+=(python3 python3-dev python3-pip) ;;
esac

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! "$PY" -c 'import pytest, scikit_build_core, cryptography' 2>/dev/null; then
  echo "setup: installing Python packages"
  source "$(dirname "$0")/python-env.sh"
  "$PY" -m pip install "${PIP_FLAGS[@]}" pytest scikit-build-core cryptography
fi
