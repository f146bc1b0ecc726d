#!/bin/sh
# Installs what is missing, builds, and runs every test: unit, image checks and boot tests.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-packages.sh"
"$top/scripts/build.sh"
ctest --test-dir "${KORVU_BUILD_DIR:-$top/build}" -j"$(nproc)" --output-on-failure --timeout 600
