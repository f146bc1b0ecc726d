#!/bin/sh
# Installs what is missing, builds, and runs every test; --help tells more.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
case ${1-} in
    -h|--help)
        cat <<'USAGE'
usage: ./run-tests.sh

Installs the Debian packages that are missing (scripts/install-packages.sh: apt-get, through sudo unless
run as root), configures and builds everything (scripts/build.sh) and runs every test with ctest, a test
per processor at a time, each for at most 600 s: the host unit tests, the builder's and the scripts'
tests, the image checks, the QEMU boot tests and the fuzz regression runs. A failing test shows its
output. One test again: ctest --test-dir build -R NAME --output-on-failure.

environment:
  KORVU_BUILD_DIR        the build directory (default ./build)

exit status: 0 every test passed (or was skipped); otherwise that of the step that failed (ctest's when
a test failed).
USAGE
        exit 0 ;;
esac
if [ $# -ne 0 ]; then
    echo "run-tests.sh: no arguments but --help, not '$1' (./run-tests.sh --help tells more)" >&2
    exit 2
fi
"$top/scripts/install-packages.sh"
"$top/scripts/build.sh"
ctest --test-dir "${KORVU_BUILD_DIR:-$top/build}" -j"$(nproc)" --output-on-failure --timeout 600
