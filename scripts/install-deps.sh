#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvane needs.
# Idempotent: packages already present are left alone, so a warm machine pays one dpkg query.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git
  # async runtime, WebSocket, JSON, URLs (1.81, not the 1.74 default)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  # crypto, TLS, Argon2, database
  libssl-dev openssl ca-certificates libargon2-dev libsqlite3-dev sqlite3
  # encoders
  libturbojpeg0-dev libwebp-dev libopenh264-dev
  # logging
  libfmt-dev libspdlog-dev
  # X11 capture, input, clipboard, monitors
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxdamage-dev
  # desktop window
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libbrotli-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # a comma-decimal locale, built by a test with localedef
  locales
  # test peers
  xvfb xauth coturn iproute2 nftables xclip xdotool ffmpeg x11-xserver-utils libjpeg-turbo-progs iputils-ping
  webkit2gtk-driver
  # front end
  nodejs npm chromium chromium-driver
  # the language switcher's flags are emoji; without a colour emoji font they show as boxes
  fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# node and npm may come from outside Debian's packages on some images; keep what works.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
missing=("${filtered[@]}")

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
