#!/usr/bin/env bash
# Installs what the tests need beyond tools/setup.sh (which it runs first):
# GoogleTest, the zlib headers (the security library compresses with zlib),
# the peers the tests check against (mdbtools, OpenSSL, GnuTLS, SQLite's
# shell, OpenSSH, PuTTY, oathtool, argon2, Python's cryptography vectors and
# packages) and the servers they start on 127.0.0.1 (nginx,
# Apache, tinyproxy, dante, microsocks). Idempotent.
set -euo pipefail
bash "$(dirname "$0")/setup.sh"
source "$(dirname "$0")/setup-lib.sh"

install_debian_packages \
  libgtest-dev libgmock-dev zlib1g-dev \
  mdbtools openssl python3-cryptography-vectors sqlite3 argon2 \
  tinyproxy dante-server microsocks python3-paramiko \
  openssh-client putty-tools python3-bson \
  gnutls-bin oathtool \
  nginx-light python3-h11 python3-websockets \
  apache2 apache2-utils

# pytest runs the Python suite; cryptography, bcrypt and numpy are the
# reference the C++ tests check against; numpy and pandas are clients the
# Python tests run over the module; mypy checks programs against its stubs.
install_python_packages "pytest, cryptography, bcrypt, numpy, pandas, mypy" \
  pytest cryptography bcrypt numpy pandas mypy

# The libFuzzer targets (tests/fuzz, a build with -DACCESS_FUZZ=ON) need
# clang and its run-time libraries: only when ACCESS_FUZZ=1 asks for them,
# as the regular build (CI's) only replays the targets' seeds.
if [ "${ACCESS_FUZZ:-0}" = "1" ]; then
  install_debian_packages clang libclang-rt-14-dev
fi
