#!/bin/sh
# Boots the built korvu.img under QEMU by each road it has, shows each boot's serial transcript and says
# what happened after the hand-over to the kernel; --help tells how a boot is judged.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<'EOF'
usage: scripts/boot-image.sh [--success-text TEXT | --success-status N] [BUILD_DIR]

Boots the build's korvu.img under QEMU by each road it has and shows each boot's serial transcript: the
BIOS road (SeaBIOS, QEMU as the boot-protocol loader), the direct roads' 32-bit and 64-bit entries
through the multiboot test loader, the PE road (OVMF x64 starting the image as an EFI application) and,
when the EFI test loaders are built, the EFI handover entries on OVMF x64 and ia32.

BUILD_DIR (else $KORVU_BUILD_DIR, else ./build) must hold korvu.img and the multiboot test loader. An
image that does not carry the kernel the directory is configured for (an older build, a failed
configure, a kernel file changed since) is not booted.

A boot of the bundled test kernel passes when it reports "KT: PASS" and ends QEMU with status 33.
A boot of your own kernel (configured with KORVU_KERNEL) passes when the extractor reports "Booting the
kernel." and then
  --success-text TEXT    your kernel writes TEXT on the serial line (QEMU is then stopped), or
  --success-status N     your kernel ends QEMU with status N: a write of the byte v to port 0xf4 ends
                         it with status 2v+1, so N is odd, 1 to 255;
  without either, when your kernel ends QEMU through port 0xf4 with any status or powers the machine off.
A reset (a triple fault, say), a processor halted for good (HLT with interrupts off) without that
success, and a time-out never pass. Each boot ends with what happened in words: the kernel ended QEMU
with status N, the machine reset, the processor halted, or nothing ended QEMU before the time-out.
Each transcript shows at most 32 KiB of what the guest wrote, its first 24 KiB and its last 8 KiB, with
control characters as \xNN.

environment:
  KORVU_DEMO_TIMEOUT     the seconds each boot may run, a whole number above 0 (default 60)
  KORVU_SUCCESS_TEXT     as --success-text
  KORVU_SUCCESS_STATUS   as --success-status (either option replaces both variables)
  KORVU_BUILD_DIR        the build directory when none is given

exit status: 0 every boot passed; 1 a boot failed, or korvu.img is missing or not the configured
kernel's; 2 wrong arguments, or a boot that the harness could not run (its error is shown; that says
nothing of the image).
EOF
}

refuse() {
    echo "boot-image.sh: $1 (scripts/boot-image.sh --help tells more)" >&2
    exit 2
}

success_text=${KORVU_SUCCESS_TEXT:-}
success_status=${KORVU_SUCCESS_STATUS:-}
option_text=
option_status=
build=
while [ $# -gt 0 ]; do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --success-text|--success-status)
            [ $# -ge 2 ] || refuse "$1 needs a value"
            if [ "$1" = --success-text ]; then option_text=$2; else option_status=$2; fi
            [ -n "$2" ] || refuse "$1 needs a value"
            success_text=
            success_status=
            shift 2 ;;
        -*) refuse "unknown option $1" ;;
        *)
            [ -z "$build" ] || refuse "one build directory only, not both $build and $1"
            build=$1
            shift ;;
    esac
done
[ -z "$option_text$option_status" ] || { success_text=$option_text; success_status=$option_status; }
[ -z "$success_text" ] || [ -z "$success_status" ] || refuse "name one success: a text or a status, not both"
if [ -n "$success_status" ]; then
    case $success_status in
        ''|*[!0-9]*|0*) refuse "the success status is a whole number from 1 to 255, not '$success_status'" ;;
    esac
    if [ ${#success_status} -gt 3 ] || [ "$success_status" -gt 255 ]; then
        refuse "the success status is a whole number from 1 to 255, not '$success_status'"
    fi
    [ $((success_status % 2)) -eq 1 ] ||
        refuse "the success status $success_status is even: a write of v to port 0xf4 ends QEMU with status 2v+1"
fi
timeout=${KORVU_DEMO_TIMEOUT:-60}
case $timeout in
    *[!0-9]*) refuse "KORVU_DEMO_TIMEOUT is a whole number of seconds above 0, not '$timeout'" ;;
    *[1-9]*) ;;
    *) refuse "KORVU_DEMO_TIMEOUT is a whole number of seconds above 0, not '$timeout'" ;;
esac

build=${build:-${KORVU_BUILD_DIR:-$top/build}}
loader=$build/tests/boot/loader/korvu_boot_loader
efi_loader=$build/tests/boot/efi_loader/korvu-efi-loader
image=$build/korvu.img
for f in "$image" "$loader"; do
    if [ ! -f "$f" ]; then
        echo "boot-image.sh: $f is missing: build it first (./boot-demo.sh or scripts/build.sh)" >&2
        exit 1
    fi
done

# The kernel the build directory is configured for, and whether korvu.img carries it as that file is
# now: the gzip trailer of the image's payload (CRC-32 and size of the kernel) against the file.
kernel=$(sed -n 's/^KORVU_KERNEL:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$kernel" ]; then
    kernel_file=$kernel
    named="your kernel $kernel (KORVU_KERNEL of $build)"
else
    kernel_file=$build/testkernel/korvu_testkernel
    named="the bundled test kernel"
fi
not_booted() {  # the words of the reason
    echo "boot-image.sh: $*; korvu.img is not booted." >&2
    exit 1
}
if [ -d "$kernel_file" ]; then
    not_booted "$build is configured for KORVU_KERNEL=$kernel, a directory, not a kernel file" \
        "(the last configure failed); configure it with a kernel file and build"
elif [ ! -f "$kernel_file" ]; then
    not_booted "$build is configured for $named, but $kernel_file does not exist (a failed configure" \
        "or build?); configure and build it again"
fi
carried=0
python3 - "$image" "$kernel_file" "$build/generated/korvu_constants.py" <<'EOF' || carried=$?
import importlib.util, struct, sys, zlib
image, kernel, constants = sys.argv[1:]
try:
    module_spec = importlib.util.spec_from_file_location("korvu_constants", constants)
    k = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(k)
    with open(image, "rb") as f:
        header = f.read(k.KORVU_HEADER_PAYLOAD_BYTES + 4)
        part = (header[k.KORVU_HEADER_SETUP_SECTOR_COUNT] + 1) * k.KORVU_SECTOR_SIZE
        start, = struct.unpack_from("<I", header, k.KORVU_HEADER_PAYLOAD_START)
        length, = struct.unpack_from("<I", header, k.KORVU_HEADER_PAYLOAD_BYTES)
        f.seek(part + start + length - 8)  # the gzip member's trailer: CRC-32, size modulo 2^32
        crc, size = struct.unpack("<II", f.read(8))
    kernel_crc, kernel_size = 0, 0
    with open(kernel, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            kernel_crc, kernel_size = zlib.crc32(chunk, kernel_crc), kernel_size + len(chunk)
except (OSError, ValueError, IndexError, struct.error) as error:
    print(f"boot-image.sh: cannot compare korvu.img with {kernel}: {error}", file=sys.stderr)
    sys.exit(3)
sys.exit(0 if (crc, size) == (kernel_crc, kernel_size & 0xFFFFFFFF) else 1)
EOF
case $carried in
    0) ;;
    1) not_booted "korvu.img does not carry $named as $kernel_file is now (built before a change of the" \
           "kernel or of KORVU_KERNEL, or that build failed); build it first (scripts/build.sh --target korvu_image)" ;;
    *) not_booted "cannot tell which kernel korvu.img carries" ;;
esac

early_console="earlyprintk=serial,ttyS0,115200"
if [ -z "$kernel" ]; then
    echo "korvu.img carries the bundled test kernel; a boot passes when the kernel reports KT: PASS."
    [ -z "$success_text$success_status" ] ||
        echo "(a success named by --success-text, --success-status or KORVU_SUCCESS_* judges your own kernel only)"
    success_text=
    success_status=
    options_bios="$early_console debug"
    options32="$early_console kt.block=0x90000"
    options64="$early_console kt.block=0x90000 kt.output=0x1400000"
    options_pe="$early_console kt.firmware=EL64 kt.part=moved"
    options_efi64="$early_console kt.firmware=EL64 kt.part=moved"
    options_efi32="$early_console kt.firmware=EL32 kt.part=moved"
else
    echo "korvu.img carries $named;"
    echo "a boot passes when the extractor reports \"Booting the kernel.\" and your kernel then"
    if [ -n "$success_text" ]; then
        echo "writes \"$success_text\"."
    elif [ -n "$success_status" ]; then
        echo "ends QEMU with status $success_status."
    else
        echo "ends QEMU through port 0xf4 or powers the machine off (name its success: scripts/boot-image.sh --help)."
    fi
    options_bios="$early_console debug"
    options32=$early_console
    options64=$early_console
    options_pe=$early_console
    options_efi64=$early_console
    options_efi32=$early_console
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
transcript_limit=32768  # 24 KiB from the start, 8 KiB from the end
boots=0
failures=0
not_run=0
boot() {
    title=$1
    shift
    boots=$((boots + 1))
    echo
    echo "=== $title"
    echo "QEMU runs until the kernel ends it, at most $timeout s (KORVU_DEMO_TIMEOUT) ..."
    # The harness also ends the run once the processor has halted for good, or at the success text.
    [ -z "$success_text" ] || set -- "$@" --stop-at "$success_text"
    status=0
    python3 "$top/tests/boot/korvu_qemu.py" "$@" --timeout "$timeout" --halt --transcript-limit "$transcript_limit" \
        >"$out" 2>&1 || status=$?
    cat "$out"
    # The harness's last line but one says how the run ended: "--- end: KIND: words".
    end=$(sed -n 's/^--- end: //p' "$out" | tail -n 1)
    if [ -z "$end" ]; then
        echo "=== NOT RUN: the harness could not run this boot (its status $status; its error above):" \
            "no verdict on the image"
        not_run=$((not_run + 1))
        return
    fi
    case ${end%%:*} in
        time-out) happened="nothing ended QEMU within $timeout s" ;;
        reset) happened="the machine reset (a triple fault or a reset request)" ;;
        halt) happened="the processor halted for good (HLT with interrupts off)" ;;
        power-off) happened="the machine was powered off" ;;
        port)
            byte=$(printf '%#x' $(((status - 1) / 2)))
            happened="the kernel ended QEMU with status $status (it wrote $byte to port 0xf4)" ;;
        stop-at) happened="\"$success_text\" appeared on the serial line" ;;
        *) happened="QEMU ended with status $status" ;;
    esac
    if [ -z "$kernel" ]; then
        if [ "$status" -eq 33 ]; then
            echo "=== passed: the test kernel reported KT: PASS"
            return
        fi
        case $status in
            35) why="the test kernel reported KT: FAIL" ;;
            37) why="the test loader refused the image" ;;
            *) why=$happened ;;
        esac
    elif ! grep -q "Booting the kernel\." "$out"; then
        why="the extractor did not report \"Booting the kernel.\"; $happened"
    elif [ -n "$success_text" ]; then
        if [ "${end%%:*}" = stop-at ]; then
            echo "=== passed: after the hand-over, your kernel wrote \"$success_text\""
            return
        fi
        why="your kernel did not write \"$success_text\"; after the hand-over, $happened"
    elif [ -n "$success_status" ]; then
        if [ "${end%%:*}" = port ] && [ "$status" -eq "$success_status" ]; then
            echo "=== passed: after the hand-over, $happened"
            return
        fi
        why="your kernel did not end QEMU with status $success_status; after the hand-over, $happened"
    else
        case ${end%%:*} in
            port|power-off)
                echo "=== passed: after the hand-over, $happened"
                return ;;
        esac
        why="after the hand-over, $happened"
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
    [ "$not_run" -eq 0 ] || echo "$not_run of $boots boots could not be run by the harness"
    exit 1
fi
if [ "$not_run" -ne 0 ]; then
    echo "$not_run of $boots boots could not be run by the harness (see its errors above); the others passed"
    exit 2
fi
echo "all $boots boots passed"
