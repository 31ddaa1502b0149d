#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need, then the page's npm packages.
# Safe to run again: apt-get skips what is already there, npm ci is skipped when the lock is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  g++ cmake pkg-config ninja-build
  libsqlite3-dev libssl-dev libpng-dev libjpeg62-turbo-dev libbrotli-dev
  nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  # page
  nodejs npm
  # run and test
  poppler-utils xvfb xauth xdotool x11-utils imagemagick webkit2gtk-driver chromium
  matchbox-window-manager desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on a developer machine; only ask apt for them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f ui/package-lock.json ]]; then
  stamp=ui/node_modules/.morrowen-lock
  if ! cmp -s ui/package-lock.json "$stamp" 2>/dev/null; then
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json "$stamp"
  fi
fi
