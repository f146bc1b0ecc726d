#!/bin/sh
# Installs what is missing, builds korvu.img with the bundled test kernel and boots it under QEMU on every
# road the image has, showing each boot transcript.
set -eu
top=$(cd "$(dirname "$0")" && pwd)
build=${KORVU_BUILD_DIR:-$top/build}
"$top/scripts/install-packages.sh"
"$top/scripts/build.sh"

boot() {
    echo
    echo "=== $1"
    shift
    python3 "$top/tests/boot/korvu_qemu.py" "$@" --timeout 60 || true
}

cd "$build"
loader=tests/boot/loader/korvu_boot_loader
kernel_options="earlyprintk=serial,ttyS0,115200 kt.block=0x90000"
boot "direct road, 32-bit entry (test loader, part at 0x100000)" multiboot --loader $loader --module korvu.img \
    --append "mode=image32 run=0x100000 screen=80x25 -- $kernel_options"
boot "direct road, 64-bit entry (test loader, part at 0x1234000)" multiboot --loader $loader --module korvu.img \
    --append "mode=image64 run=0x1234000 -- $kernel_options kt.output=0x1400000"
