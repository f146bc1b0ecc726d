#!/bin/sh
# Installs what is missing, builds korvu.img and the test loaders, and boots the image on every road it
# has (scripts/boot-image.sh); --help tells more.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
case ${1-} in
    -h|--help)
        cat <<'USAGE'
usage: ./boot-demo.sh

Installs the Debian packages that are missing (scripts/install-packages.sh: apt-get, through sudo unless
run as root), builds korvu.img with the multiboot and EFI test loaders (scripts/build.sh) and boots the
image under QEMU on every road it has, showing each boot's serial transcript and verdict
(scripts/boot-image.sh --help: which kernel the image carries, and when a boot passes).

environment:
  KORVU_BUILD_DIR        the build directory (default ./build)
  KORVU_DEMO_TIMEOUT     the seconds each boot may run (default 60)
  KORVU_SUCCESS_TEXT, KORVU_SUCCESS_STATUS   your own kernel's success (scripts/boot-image.sh --help)

exit status: 0 every boot passed; otherwise that of the step that failed (scripts/boot-image.sh: 1 a boot
failed, 2 a setting it refuses or a boot the harness could not run).
USAGE
        exit 0 ;;
esac
if [ $# -ne 0 ]; then
    echo "boot-demo.sh: no arguments but --help, not '$1' (./boot-demo.sh --help tells more)" >&2
    exit 2
fi
"$top/scripts/install-packages.sh"
"$top/scripts/build.sh" --target korvu_image --target korvu_boot_loader --target korvu_efi_loader
exec "$top/scripts/boot-image.sh" "${KORVU_BUILD_DIR:-$top/build}"
