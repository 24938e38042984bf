# Sourced by the other scripts: the Python interpreter to use and the flags
# pip needs with it.
PY=${PYTHON:-python3}
PIP_FLAGS=(-q --disable-pip-version-check --root-user-action=ignore)
# An interpreter managed by the distribution refuses pip without this flag.
if "$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' 2>/dev/null; then
  PIP_FLAGS+=(--break-system-packages)
fi
