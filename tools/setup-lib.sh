# Sourced by the set-up scripts: installing Debian and Python packages that
# are missing.
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then SUDO="sudo"; fi
source "$(dirname "${BASH_SOURCE[0]}")/python-env.sh"

# The prefix of the interpreter's installation (empty when there is none yet).
python_base() {
  if command -v "$PY" >/dev/null; then
    "$PY" -c 'import sys; print(sys.base_prefix)' 2>/dev/null || true
  fi
}

# Installs the Debian packages of the arguments that are not installed.
install_debian_packages() {
  local missing=() p
  for p in "$@"; do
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
}

# install_python_packages "mod1, mod2" pkg1 pkg2: installs the packages with
# pip unless the modules import already.
install_python_packages() {
  local modules=$1
  shift
  if ! "$PY" -c "import $modules" 2>/dev/null; then
    echo "setup: installing Python packages: $*"
    # The interpreter may have come with the Debian packages just installed.
    source "$(dirname "${BASH_SOURCE[0]}")/python-env.sh"
    "$PY" -m pip install "${PIP_FLAGS[@]}" "$@"
  fi
}
