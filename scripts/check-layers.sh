#!/usr/bin/env bash
# Fails when an #include points the wrong way between the source layers:
#   main.cpp → fileserver → http → net → common
# A layer may include itself and anything below it, never above.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

declare -A allowed=(
  [common]="common"
  [net]="common net"
  [http]="common net http"
  [fileserver]="common http fileserver"
)

bad=0
for layer in "${!allowed[@]}"; do
  while IFS= read -r hit; do
    file="${hit%%:*}"
    target="$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")"
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "layer violation: $file includes $target/ (src/$layer may include: ${allowed[$layer]})" >&2
      bad=1
    fi
  done < <(grep -rnE '^#include "[a-z_]+/' "src/$layer" || true)
done
exit "$bad"
