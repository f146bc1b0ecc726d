#!/bin/sh
# Configures and builds ./build (or $KORVU_BUILD_DIR); --help tells how.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<'USAGE'
usage: scripts/build.sh [--target NAME]... [CMAKE_OPTION]...

Configures the build directory ($KORVU_BUILD_DIR, else ./build) with cmake and builds it with a job per
processor: everything, or only the targets named by --target (korvu_image, korvu_boot_loader,
korvu_efi_loader, say). Each CMAKE_OPTION goes to cmake's configure step, for example
-DKORVU_KERNEL=/path/to/kernel.elf, "-DKORVU_VERSION_TEXT=my kernel 1.0", -DBUILD_TESTING=OFF or -G Ninja
(-D, -U, -C, -G, -T, -A, -W..., --toolchain, --install-prefix, --fresh, --preset=, --log-level=, --trace
and the like). The configure step's own report is left out; its progress on a first run (the zlib source
fetch), its warnings and its errors show.

exit status: 0 configured and built; 2 wrong arguments; otherwise cmake's.
USAGE
}

refuse() {
    echo "build.sh: $1 (scripts/build.sh --help tells more)" >&2
    exit 2
}

build=${KORVU_BUILD_DIR:-$top/build}
targets=
# The configure options go round to the end of "$@" (each kept whole); the targets are collected apart.
count=$#
while [ "$count" -gt 0 ]; do
    argument=$1
    shift
    count=$((count - 1))
    case $argument in
        -h|--help) usage; exit 0 ;;
        --target)
            [ "$count" -gt 0 ] || refuse "--target needs a target name"
            case $1 in ''|-*) refuse "--target needs a target name, not '$1'" ;; esac
            targets="$targets --target $1"
            shift
            count=$((count - 1)) ;;
        --target=*)
            [ -n "${argument#--target=}" ] || refuse "--target needs a target name"
            targets="$targets --target ${argument#--target=}" ;;
        -D|-U|-C|-G|-T|-A|--toolchain|--install-prefix)  # cmake options whose value may follow apart
            [ "$count" -gt 0 ] || refuse "$argument needs a value"
            set -- "$@" "$argument" "$1"
            shift
            count=$((count - 1)) ;;
        -D?*|-U?*|-C?*|-G?*|-T?*|-A?*|-W?*|--toolchain=*|--install-prefix=*|--fresh|--log-level=*|--log-context|\
        --debug-find|--debug-output|--trace|--trace-expand|--warn-uninitialized|--no-warn-unused-cli|--preset=*)
            set -- "$@" "$argument" ;;
        -*) refuse "unknown option $argument: build.sh takes --target NAME and cmake's configure options" ;;
        *) refuse "not an option: '$argument' (a cmake option starts with -, as in -DNAME=VALUE)" ;;
    esac
done
cmake -S "$top" -B "$build" "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" $targets
