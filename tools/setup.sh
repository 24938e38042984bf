#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine with Python 3 lacks to build, install
# and run the module: compilers and build tools, the SQLite headers, and
# scikit-build-core, which builds the module for pip. The tests need more:
# tools/setup-tests.sh adds that (tools/test.sh runs it). Idempotent: when
# everything is present it only checks.
set -euo pipefail
source "$(dirname "$0")/setup-lib.sh"

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev tzdata
)
# Debian's own interpreter (installed under /usr, also when reached through
# /bin or a virtual environment) takes its headers and pip from Debian packages.
case "$(python_base)" in
  /usr|"") DEB_PACKAGES+=(python3 python3-dev python3-pip) ;;
esac
install_debian_packages "${DEB_PACKAGES[@]}"

# scikit-build-core builds the module with pip.
install_python_packages scikit_build_core scikit-build-core
