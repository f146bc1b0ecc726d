#!/bin/sh
# Boots the built korvu.img under QEMU by each road it has: the BIOS road (QEMU as the boot-protocol
# loader on SeaBIOS), the direct roads through the multiboot test loader, the PE road (OVMF x64 starting
# the image as an EFI application, with QEMU's -append text as its load options) and, on OVMF x64 and
# ia32, through the EFI test loader's handover, and shows each boot's serial transcript. The build
# directory (first argument, else $KORVU_BUILD_DIR, else ./build) must hold korvu.img and the multiboot
# loader; the handover roads are booted when the EFI loaders are there too: boot-demo.sh builds them.
#
# The image carries the bundled test kernel unless the build directory was configured with
# KORVU_KERNEL. A boot of the test kernel passes when it reports "KT: PASS" (it then ends QEMU with
# status 33); a boot of one's own kernel passes when the extractor reports "Booting the kernel." on
# the serial line; what that kernel does afterwards is shown, not judged. Exits 1 when a boot fails.
# KORVU_DEMO_TIMEOUT: the seconds a boot may run before QEMU is stopped (60).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KORVU_BUILD_DIR:-$top/build}}
timeout=${KORVU_DEMO_TIMEOUT:-60}
loader=$build/tests/boot/loader/korvu_boot_loader
efi_loader=$build/tests/boot/efi_loader/korvu-efi-loader
image=$build/korvu.img
for f in "$image" "$loader"; do
    [ -f "$f" ] || { echo "boot-image.sh: $f is missing: build it first (./boot-demo.sh or scripts/build.sh)" >&2; exit 1; }
done

kernel=$(sed -n 's/^KORVU_KERNEL:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
early_console="earlyprintk=serial,ttyS0,115200"
if [ -z "$kernel" ]; then
    echo "korvu.img carries the bundled test kernel; a boot passes when the kernel reports KT: PASS."
    options_bios="$early_console debug"
    options32="$early_console kt.block=0x90000"
    options64="$early_console kt.block=0x90000 kt.output=0x1400000"
    options_pe="$early_console kt.firmware=EL64 kt.part=moved"
    options_efi64="$early_console kt.firmware=EL64 kt.part=moved"
    options_efi32="$early_console kt.firmware=EL32 kt.part=moved"
else
    echo "korvu.img carries your kernel $kernel (KORVU_KERNEL of $build);"
    echo "a boot passes when the extractor reports \"Booting the kernel.\"; what your kernel does then is only shown."
    options_bios="$early_console debug"
    options32=$early_console
    options64=$early_console
    options_pe=$early_console
    options_efi64=$early_console
    options_efi32=$early_console
fi

transcript=$(mktemp)
trap 'rm -f "$transcript"' EXIT
boots=0
failures=0
boot() {
    title=$1
    shift
    boots=$((boots + 1))
    echo
    echo "=== $title"
    echo "QEMU runs until the kernel ends it, at most $timeout s (KORVU_DEMO_TIMEOUT) ..."
    status=0
    python3 "$top/tests/boot/korvu_qemu.py" "$@" --timeout "$timeout" >"$transcript" 2>&1 || status=$?
    cat "$transcript"
    if [ -z "$kernel" ]; then
        if [ "$status" -eq 33 ]; then
            echo "=== passed: the test kernel reported KT: PASS"
            return
        fi
        case $status in
            124) why="no end within $timeout s" ;;
            35) why="the test kernel reported KT: FAIL" ;;
            37) why="the test loader refused the image" ;;
            *) why="QEMU ended with status $status" ;;
        esac
    else
        if grep -q "Booting the kernel\." "$transcript"; then
            [ "$status" -eq 124 ] && echo "(QEMU still ran after $timeout s and was stopped: your kernel did not end it)"
            echo "=== passed: the extractor entered your kernel"
            return
        fi
        why="the extractor did not report \"Booting the kernel.\" (QEMU status $status)"
    fi
    echo "=== FAILED: $why"
    failures=$((failures + 1))
}

boot "BIOS road (SeaBIOS, QEMU as the boot-protocol loader): setup, extractor, kernel" \
    bios --image "$image" --append "$options_bios"
boot "direct road, 32-bit entry (test loader, part at 0x100000)" multiboot --loader "$loader" --module "$image" \
    --append "mode=image32 run=0x100000 screen=80x25 -- $options32"
boot "direct road, 64-bit entry (test loader, part at 0x1234000)" multiboot --loader "$loader" --module "$image" \
    --append "mode=image64 run=0x1234000 -- $options64"
boot "PE road (OVMF x64 starts korvu.img as an EFI application; the stub builds the block and moves the part)" \
    ovmf64 --image "$image" --efi-boot kernel --append "$options_pe"
if [ -f "$efi_loader-x64.efi" ] && [ -f "$efi_loader-ia32.efi" ]; then
    boot "EFI handover, 64-bit entry (EFI test loader on OVMF x64; the stub moves the part)" ovmf64 \
        --efi-loader "$efi_loader-x64.efi" --image "$image" --loader-config "cmdline=$options_efi64"
    boot "EFI handover, 32-bit entry (EFI test loader on OVMF ia32; the stub moves the part)" ovmf32 \
        --efi-loader "$efi_loader-ia32.efi" --image "$image" --loader-config "cmdline=$options_efi32"
else
    echo
    echo "(the EFI test loaders are not built: no EFI handover boots)"
fi

echo
if [ "$failures" -ne 0 ]; then
    echo "$failures of $boots boots failed"
    exit 1
fi
echo "all $boots boots passed"
