#!/usr/bin/env bash
# Builds the container image without a registry or a container engine: the
# root file system comes from scripts/image-rootfs.sh (as in the Dockerfile's
# build stage), the configuration from the Dockerfile's final stage (USER,
# WORKDIR, ENV, EXPOSE, STOPSIGNAL, ENTRYPOINT), and umoci writes them as an
# OCI image layout plus a tar of it.
#
#   scripts/image-build.sh [OUT]       default build/image
#
# Leaves OUT/oci (layout, tag "latest") and OUT/staticd-oci.tar, which
# `skopeo copy oci-archive:OUT/staticd-oci.tar docker-daemon:staticd:latest`
# or `podman load -i OUT/staticd-oci.tar` import where an engine runs.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out=$(realpath -m "${1:-$repo/build/image}")
dockerfile=$repo/Dockerfile
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The final stage: the lines after the last FROM.
final=$(awk '/^FROM /{buf=""} {buf=buf $0 "\n"} END{printf "%s", buf}' "$dockerfile")
directive() { printf '%s\n' "$final" | sed -n "s/^$1 //p"; }

config=()
user=$(directive USER)
[ -n "$user" ] && config+=(--config.user "$user")
workdir=$(directive WORKDIR)
[ -n "$workdir" ] && config+=(--config.workingdir "$workdir")
while read -r env; do
  [ -n "$env" ] && config+=(--config.env "$env")
done < <(directive ENV)
while read -r port; do
  [ -n "$port" ] && config+=(--config.exposedports "$port")
done < <(directive EXPOSE)
stop=$(directive STOPSIGNAL)
[ -n "$stop" ] && config+=(--config.stopsignal "$stop")
entry=$(directive ENTRYPOINT)
case $entry in
  '["'*'"]') ;;
  *) echo "ENTRYPOINT must be in exec form: $entry" >&2; exit 1 ;;
esac
while read -r arg; do
  config+=(--config.entrypoint "$arg")
done < <(printf '%s\n' "$entry" | sed 's/^\["//; s/"\]$//; s/", *"/\n/g')

echo "image: root file system"
bash "$repo/scripts/image-rootfs.sh" "$work/rootfs"

echo "image: OCI layout in $out/oci"
rm -rf "$out/oci" "$out/staticd-oci.tar"
mkdir -p "$out"
umoci init --layout "$out/oci"
umoci new --image "$out/oci:latest"
umoci unpack --image "$out/oci:latest" "$work/bundle" >/dev/null
cp -a "$work/rootfs/." "$work/bundle/rootfs/"
umoci repack --image "$out/oci:latest" "$work/bundle"
umoci config --image "$out/oci:latest" --os linux --architecture "$(dpkg --print-architecture)" \
  --author "staticd developers" --clear=config.cmd "${config[@]}"
umoci gc --layout "$out/oci"
tar -C "$out/oci" -cf "$out/staticd-oci.tar" .
umoci stat --image "$out/oci:latest" | sed -n '1,3p'
