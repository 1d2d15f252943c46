#!/usr/bin/env bash
# Installs what building and testing the kit needs on a fresh Debian machine (run as root,
# or with sudo available). Packages already present are left alone.
set -euo pipefail

packages=(cmake ninja-build make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev python3 python3-venv python3-setuptools clang-format python3-can can-utils
          libcpp-httplib-dev nlohmann-json3-dev chromium libnss3-tools
          mosquitto mosquitto-clients libmosquitto-dev libssl-dev python3-paho-mqtt openssl tmux
          clang libclang-rt-14-dev lintian python3-canmatrix)
# The web console's browser tests run on node with npm; a node installed otherwise will do.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Another apt-get or an unattended upgrade may hold the package lock for a while: wait for it
  # rather than fail at once.
  lock=(-o DPkg::Lock::Timeout=120)
  $sudo apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq "${missing[@]}"
fi

# puppeteer-core for the web console's browser tests, at the version the lock file pins.
web_tests="$(dirname "$0")/../tests/web"
if ! cmp -s "$web_tests/package-lock.json" "$web_tests/node_modules/.installed-lock.json"; then
  (cd "$web_tests" && npm ci --no-audit --no-fund --loglevel=error &&
     cp package-lock.json node_modules/.installed-lock.json)
fi
