#!/usr/bin/env bash
# Assembles the root file system of the container image in DIR: the server,
# linked statically so that no shared library has to come along, and the
# files it reads besides the tree it serves (/etc/mime.types, the zone data),
# an empty /srv/www to mount the content on, and a passwd entry for the
# unprivileged user it runs as. The Dockerfile's build stage and the offline
# image build (scripts/image-build.sh) both call this, so both images hold the
# same files.
#
#   scripts/image-rootfs.sh DIR
#
# IMAGE_BUILD_DIR overrides the build directory (default build/image-static);
# JOBS the build's parallelism (default 6).
set -euo pipefail

out=${1:?usage: $0 DIR}
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${IMAGE_BUILD_DIR:-$repo/build/image-static}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
  -DSTATICD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target staticd >/dev/null

for f in /etc/mime.types /usr/share/zoneinfo/UTC; do
  [ -e "$f" ] || { echo "$f is missing (install media-types and tzdata)" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/usr/bin" "$out/etc" "$out/usr/share" "$out/srv/www"
install -m 0755 -s "$build/staticd" "$out/usr/bin/staticd"
install -m 0644 /etc/mime.types "$out/etc/mime.types"
cp -a /usr/share/zoneinfo "$out/usr/share/zoneinfo"
# No /etc/localtime: log time stamps are in UTC unless TZ names a zone.
printf 'staticd:x:65532:65532:staticd:/nonexistent:/usr/sbin/nologin\n' >"$out/etc/passwd"
printf 'staticd:x:65532:\n' >"$out/etc/group"
chmod 0644 "$out/etc/passwd" "$out/etc/group"
chmod 0755 "$out/srv/www"
