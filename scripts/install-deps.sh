#!/usr/bin/env bash
# Installs the Debian packages that are missing, then the page's npm packages.
#   install-deps.sh app   what building and running the app needs
#   install-deps.sh       that and what the tests need (GoogleTest, Xvfb, Chromium, WebKit's driver, ...)
# Safe to run again: apt-get skips what is already there, npm ci is skipped when the lock is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

app_packages=(
  # build
  g++ cmake pkg-config ninja-build
  libsqlite3-dev libssl-dev libpng-dev libjpeg62-turbo-dev libbrotli-dev
  nlohmann-json3-dev libasio-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  # page
  nodejs npm
  # run: PDF thumbnails
  poppler-utils
)
test_packages=(
  libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-utils imagemagick webkit2gtk-driver chromium
  matchbox-window-manager desktop-file-utils
)

case "${1:-all}" in
  app) packages=("${app_packages[@]}") ;;
  all) packages=("${app_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [app]" >&2
    exit 2
    ;;
esac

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
