#!/usr/bin/env bash
# Installs what building and testing need, with apt-get, when it is missing.
# Usage: scripts/setup.sh [build|test|bench|package]
set -euo pipefail

need=(g++ cmake ninja-build)
case "${1:-build}" in
  test) need+=(libgtest-dev googletest clang-14 libclang-rt-14-dev clang-format clang-tidy iproute2 util-linux git) ;;
  bench) need+=(nginx-light lighttpd h2o wrk strace gnuplot-nox curl python3 iproute2 util-linux) ;;
  package) need+=(dpkg-dev file lintian systemd man-db groff-base media-types tzdata umoci jq strace curl iproute2 util-linux) ;;
esac

missing=()
for pkg in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
