#!/usr/bin/env bash
# Checks what an operator installs: the Debian package (built with CPack,
# passed through lintian, installable, its binary serving a request from the
# unpacked package), the systemd unit (systemd-analyze verify and security,
# and a traced run showing that the server needs nothing the unit's sandbox
# takes away), the man page (renders without warnings) and the container
# image (built offline, its root file system serving a read-only tree as the
# image's unprivileged user). Needs root for the network namespaces.
#
#   scripts/package-check.sh
#
# Steps whose tools cannot run here are skipped with a line that says so.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
bash scripts/setup.sh package

work=$(mktemp -d)
chmod 0755 "$work" # the server runs as an unprivileged user below
trap 'rm -rf "$work"' EXIT
step() { echo "== package: $*"; }
skip() { echo "-- package: skipped: $*"; }
fail() {
  echo "!! package: $*" >&2
  exit 1
}

can_unshare=yes
unshare --net --pid --fork --mount-proc true 2>/dev/null || can_unshare=no

# The test tree: a text file (its type comes from /etc/mime.types), a
# directory to list, and one that can be read but not searched, whose listing
# fails and is logged.
www=$work/www
mkdir -p "$www/docs" "$www/locked"
printf 'hello from staticd\n' >"$www/hello.txt"
printf 'inside locked\n' >"$www/locked/entry"
chmod 0755 "$www" "$www/docs"
chmod 0644 "$www/hello.txt" "$www/locked/entry"
chmod 0444 "$www/locked"

# The requests every check makes; the server is already running in the
# current network namespace. Writes what differed to stderr.
probe_server() {
  local out=$1 got
  for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8080/ && break
    sleep 0.05
  done
  got=$(curl -s -D "$out.head" http://127.0.0.1:8080/hello.txt)
  [ "$got" = "hello from staticd" ] || { echo "body of /hello.txt: $got" >&2; return 1; }
  grep -qi '^content-type: text/plain; charset=utf-8' "$out.head" ||
    { echo "/hello.txt head:" >&2; cat "$out.head" >&2; return 1; }
  curl -s http://127.0.0.1:8080/docs/ | grep -qx '<pre>' || { echo "no listing of /docs/" >&2; return 1; }
  got=$(curl -s -o /dev/null -w '%{http_code}' -r 0-1,3-4 http://127.0.0.1:8080/hello.txt)
  [ "$got" = 206 ] || { echo "two ranges: status $got" >&2; return 1; }
  got=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/locked/)
  [ "$got" = 500 ] || { echo "unsearchable directory: status $got" >&2; return 1; }
}

# --- Debian package -------------------------------------------------------
step "build the .deb (package preset)"
cmake --preset package >/dev/null
cmake --build --preset package -j 6 >/dev/null
cpack --preset package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb=build/package/staticd_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb"
[ "$(dpkg-deb -f "$deb" Package)" = staticd ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "package architecture"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
  *libc6*libstdc++6*) ;;
  *) fail "Depends not computed from the binary: $depends" ;;
esac
echo "$deb: Depends: $depends"

step "lintian"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"

step "dpkg would install it"
dpkg --dry-run -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --dry-run -i"; }

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/staticd usr/share/man/man8/staticd.8.gz lib/systemd/system/staticd.service \
  usr/share/doc/staticd/copyright usr/share/doc/staticd/changelog.gz \
  usr/share/doc/staticd/reference.md usr/share/doc/staticd/deployment.md; do
  [ -e "$root/$f" ] || [ -e "$root/usr/$f" ] || fail "the package lacks $f"
done
unit=$(find "$root" -name staticd.service)

step "man page renders"
MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man8/staticd.8.gz" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man -l failed"
if [ -s "$work/man.err" ]; then
  cat "$work/man.err"
  fail "man page warnings"
fi
for section in SYNOPSIS ENVIRONMENT 'LOG LINES' 'EXIT STATUS' FILES SIGNALS EXAMPLES 'SEE ALSO'; do
  grep -q "^$section" "$work/man.txt" || fail "man page lacks $section"
done

# --- systemd unit ---------------------------------------------------------
step "systemd-analyze verify"
grep -qx "ExecStart=/usr/bin/staticd" "$unit" || fail "unit does not start /usr/bin/staticd"
# verify resolves the unit's dependencies and its man: link inside --root.
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit" || fail "systemd-analyze verify"

step "systemd-analyze security"
systemd-analyze security --offline=true --root="$root" --threshold=20 "$unit" >"$work/security.txt" ||
  { cat "$work/security.txt"; fail "exposure above 2.0"; }
grep 'Overall exposure level' "$work/security.txt"

# The sandbox is only as good as the server's fit into it. Without a running
# systemd, trace the packaged binary, run as an unprivileged user with a small
# descriptor limit, through every path that touches the system (files, a
# listing and a failing one, a multipart range, the zone file, the accept
# back-off), and compare what it did with what the unit allows.
expand_filter() {
  local name
  systemd-analyze syscall-filter "$1" | sed -n '2,$p' | sed 's/^ *//; /^#/d; /^$/d' | while read -r name; do
    case $name in
      @*) expand_filter "$name" ;;
      *) echo "$name" ;;
    esac
  done
}

if [ $can_unshare = no ]; then
  skip "serving from the package and the sandbox trace: no network namespace can be made here"
else
  step "the packaged binary serves a request; its system calls fit the unit's sandbox"
  export -f probe_server
  export root www work
  unshare --net --pid --fork --mount-proc bash -c '
    set -euo pipefail
    ip link set lo up
    TZ=Europe/Berlin prlimit --nofile=24 taskset -c 0 \
      strace -f -qq -o "$work/trace" -e signal=none \
      setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
      env WWWROOT="$www" "$root/usr/bin/staticd" 2>"$work/server.log" &
    probe_server "$work/deb"
    # Hold more connections than descriptors are left, so that accept fails.
    fds=()
    for _ in $(seq 30); do
      exec {fd}<>/dev/tcp/127.0.0.1/8080 && fds+=("$fd")
    done
    for _ in $(seq 50); do
      grep -q "retrying in" "$work/server.log" && break
      sleep 0.05
    done
    for fd in "${fds[@]}"; do exec {fd}>&-; done
    sleep 0.3
    curl -sf -o /dev/null http://127.0.0.1:8080/hello.txt || { echo "no answer after the back-off" >&2; exit 1; }
  ' || { cat "$work/server.log"; fail "the packaged binary did not serve"; }
  grep -q 'http: Accept error: accept tcp \[::\]:8080: accept4: too many open files; retrying in 5ms' \
    "$work/server.log" || { cat "$work/server.log"; fail "no accept back-off line"; }
  grep -q '^[0-9/]* [0-9:]* http: error reading directory: lstat ' "$work/server.log" ||
    { cat "$work/server.log"; fail "no listing failure line"; }

  # Only what the server did after setpriv handed over to it.
  awk '/execve\(".*\/staticd"/ {on = 1} on' "$work/trace" >"$work/server.trace"
  [ -s "$work/server.trace" ] || fail "empty trace"
  : >"$work/allowed"
  : >"$work/denied"
  while read -r rule; do
    list=allowed
    case $rule in "~"*) list=denied rule=${rule#"~"} ;; esac
    for item in $rule; do
      case $item in
        @*) expand_filter "$item" ;;
        *) echo "$item" ;;
      esac
    done >>"$work/$list"
  done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
  sort -u -o "$work/allowed" "$work/allowed"
  sort -u -o "$work/denied" "$work/denied"
  [ -s "$work/allowed" ] || fail "the unit has no SystemCallFilter"
  sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work/server.trace" | sort -u >"$work/used"
  outside=$(comm -23 "$work/used" <(comm -23 "$work/allowed" "$work/denied"))
  [ -z "$outside" ] || fail "system calls outside SystemCallFilter: $outside"
  families=$(grep -oE 'socket\(AF_[A-Z0-9]+' "$work/server.trace" | sed 's/socket(//' | sort -u | tr '\n' ' ')
  for family in $families; do
    grep -qE "^RestrictAddressFamilies=(.* )?$family( |$)" "$unit" ||
      fail "socket family $family outside RestrictAddressFamilies"
  done
  if grep -E '(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|(mmap|mprotect)\(.*PROT_EXEC\|PROT_WRITE' "$work/server.trace"; then
    fail "writable and executable memory (MemoryDenyWriteExecute)"
  fi
  if grep -E 'open(at)?\(.*O_(WRONLY|RDWR|CREAT)' "$work/server.trace"; then
    fail "a file opened for writing (ProtectSystem=strict)"
  fi
  for path in /etc/mime.types /usr/share/zoneinfo/Europe/Berlin /proc/sys/net/core/somaxconn; do
    grep -qE "open(at)?\(.*\"$path\".* = [0-9]+$" "$work/server.trace" || fail "the server did not read $path"
  done
  echo "system calls used: $(wc -l <"$work/used"), all inside the filter; socket families: $families"
fi

# --- container image ------------------------------------------------------
step "container image, built offline"
bash scripts/image-build.sh "$work/image" >"$work/image.log" 2>&1 || { cat "$work/image.log"; fail "image build"; }
bundle=$work/bundle
umoci unpack --image "$work/image/oci:latest" "$bundle" >/dev/null
rootfs=$bundle/rootfs
cfg=$bundle/config.json
[ "$(jq -r '.process.user.uid' "$cfg")" = 65532 ] || fail "image user is not 65532"
[ "$(jq -r '.process.args | join(" ")' "$cfg")" = /usr/bin/staticd ] || fail "image entrypoint"
jq -r '.process.env[]' "$cfg" | grep -qx 'WWWROOT=/srv/www' || fail "image env lacks WWWROOT=/srv/www"
manifest=$(jq -r '.manifests[0].digest' "$work/image/oci/index.json" | cut -d: -f2)
config=$(jq -r '.config.digest' "$work/image/oci/blobs/sha256/$manifest" | cut -d: -f2)
jq -e '.config.ExposedPorts["8080/tcp"] and .config.StopSignal == "SIGTERM"' \
  "$work/image/oci/blobs/sha256/$config" >/dev/null || fail "image config lacks EXPOSE 8080 or STOPSIGNAL"
contents=$(cd "$rootfs" && find . -mindepth 1 -not -path './usr/share/zoneinfo/*' | sort | tr '\n' ' ')
[ "$contents" = "./etc ./etc/group ./etc/mime.types ./etc/passwd ./srv ./srv/www ./usr ./usr/bin ./usr/bin/staticd ./usr/share ./usr/share/zoneinfo " ] ||
  fail "the image holds more or less than the server and its data: $contents"

if [ $can_unshare = no ]; then
  skip "serving from the image: no network namespace can be made here"
else
  step "the image's root file system serves a read-only tree as its user"
  # As a container runtime would: the image read-only, the content mounted
  # read-only on /srv/www, /proc of its own, the image's user and environment
  # (plus TZ, as `docker run -e TZ=Asia/Tokyo` would add), no capabilities.
  mapfile -t image_env < <(jq -r '.process.env[]' "$cfg")
  export rootfs www work
  export image_env_text="${image_env[*]}"
  unshare --net --mount --pid --fork --mount-proc bash -c '
    set -euo pipefail
    ip link set lo up
    mount --make-rprivate /
    mount --bind "$rootfs" "$rootfs"
    mkdir -p "$rootfs/proc"
    mount -t proc proc "$rootfs/proc"
    mount --bind "$www" "$rootfs/srv/www"
    mount -o remount,bind,ro "$rootfs/srv/www"
    mount -o remount,bind,ro "$rootfs"
    hour_before=$(TZ=Asia/Tokyo date +%Y/%m/%d\ %H)
    # shellcheck disable=SC2086
    env -i $image_env_text TZ=Asia/Tokyo chroot --userspec=65532:65532 "$rootfs" \
      /usr/bin/staticd 2>"$work/image-server.log" &
    server=$!
    probe_server "$work/img"
    hour_after=$(TZ=Asia/Tokyo date +%Y/%m/%d\ %H)
    [ "$(stat -c %u /proc/$server)" = 65532 ] || { echo "server not running as 65532" >&2; exit 1; }
    [ "$(awk "/^CapEff/ {print \$2}" /proc/$server/status)" = 0000000000000000 ] ||
      { echo "server holds capabilities" >&2; exit 1; }
    grep -qE "^($hour_before|$hour_after):[0-9]{2}:[0-9]{2} http: error reading directory" "$work/image-server.log" ||
      { echo "log line not in the zone named by TZ" >&2; cat "$work/image-server.log" >&2; exit 1; }
  ' || fail "the image did not serve"
  echo "image served /hello.txt, a listing and two ranges; log stamped in Asia/Tokyo"
fi

echo "package checks passed"
