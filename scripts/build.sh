#!/bin/sh
# Configures and builds ./build (or $KORVU_BUILD_DIR): everything, or only the targets named with
# --target NAME (given first); the other arguments go to cmake's configure step.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVU_BUILD_DIR:-$top/build}
targets=
while [ $# -ge 2 ] && [ "$1" = --target ]; do
    targets="$targets --target $2"
    shift 2
done
# The configure step's own report is left out; its progress on a first run (the zlib source fetch),
# warnings and errors still show.
cmake -S "$top" -B "$build" "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" $targets
