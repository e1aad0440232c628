#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local services need, if missing.
set -euo pipefail
pkgs=(build-essential cmake ccache pkg-config libboost1.81-dev libssl-dev libmariadb-dev
      libcurl4-openssl-dev libfmt-dev libgtest-dev libgmock-dev
      mariadb-server mariadb-client redis-server redis-tools curl procps
      nginx)  # nginx: the round-robin proxy in front of two instances in the e2e suite
# The browser tests: Debian's Chromium with fonts for Chinese and emoji (for the screenshots),
# node and npm (a node installed another way, with its own npm, is kept).
if [ "${WITH_BROWSER:-0}" = 1 ]; then
  pkgs+=(chromium fonts-wqy-zenhei fonts-noto-color-emoji)
  command -v npm >/dev/null || pkgs+=(nodejs npm)
fi
if [ "${WITH_BENCH:-0}" = 1 ]; then pkgs+=(wrk nginx-light); fi
# make instructions: the server under callgrind.
if [ "${WITH_PROFILE:-0}" = 1 ]; then pkgs+=(valgrind wrk); fi
# make fuzz: clang with its libFuzzer and sanitizer runtimes; openssl makes the PEM seeds.
if [ "${WITH_FUZZ:-0}" = 1 ]; then pkgs+=(clang openssl); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "deps: installing ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
