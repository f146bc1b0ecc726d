#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing; --help tells which.
set -eu
packages="cmake make g++ binutils zlib1g-dev libgtest-dev libbenchmark-dev dpkg-dev ca-certificates
          qemu-system-x86 ovmf ovmf-ia32 mtools python3 clang lld libclang-rt-dev valgrind"

refuse() {
    echo "install-packages.sh: $1 (scripts/install-packages.sh --help tells more)" >&2
    exit 2
}
case ${1-} in
    -h|--help)
        [ $# -eq 1 ] || refuse "no arguments but --help"
        # shellcheck disable=SC2086 # the list, split at blanks, folded anew
        cat <<USAGE
usage: scripts/install-packages.sh

Installs the Debian packages that the build, the boots and the tests need and that are not installed yet,
through apt-get (with sudo unless run as root); does nothing when all are there.

packages:
$(echo $packages | fold -s -w 100 | sed 's/^/  /; s/ *$//')
(valgrind for the cost benchmark tests/bench/boot_cost.py; clang, lld and libclang-rt-dev for the EFI test
loaders and the fuzz targets)

exit status: 0 all installed; 2 wrong arguments; otherwise apt-get's.
USAGE
        exit 0 ;;
esac
[ $# -eq 0 ] || refuse "no arguments but --help, not '$1'"

missing=
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
