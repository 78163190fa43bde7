#!/usr/bin/env bash
# Builds the release binary and starts it on the current working directory
# (or on $WWWROOT when that is set).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$repo/scripts/setup.sh" build
(cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
exec "$repo/build/release/staticd"
