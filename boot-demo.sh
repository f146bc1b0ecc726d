#!/bin/sh
# Installs what is missing, builds korvu.img and the multiboot and EFI test loaders, and boots the image
# under QEMU on every road the image has, showing each boot transcript (scripts/boot-image.sh: which
# kernel the image carries, and when a boot passes). Exits non-zero when the build or a boot fails.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-packages.sh"
"$top/scripts/build.sh" --target korvu_image --target korvu_boot_loader --target korvu_efi_loader
exec "$top/scripts/boot-image.sh" "${KORVU_BUILD_DIR:-$top/build}"
