#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and its benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  nlohmann-json3-dev libyaml-dev libssl-dev openssl ca-certificates
  libboost1.81-dev libcurl4-openssl-dev libqrcodegencpp-dev libpng-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libvterm-dev colorized-logs zbar-tools bsdutils procps coreutils
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth webkit2gtk-driver python3-selenium trayer xdotool imagemagick iproute2 util-linux
  fonts-noto-cjk fonts-dejavu-core
  fonts-noto-color-emoji
)

# The page is bundled with Node and npm; Debian's nodejs serves when the machine has no Node.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
