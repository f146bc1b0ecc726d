#!/bin/sh
# Fetches Debian's zlib source package into DIR without touching the system's apt configuration:
# a private deb-src list (the machine's own main suite) and private state directories under DIR.
# Reports each step on standard error, keeps what apt-get and dpkg-source print in DIR/fetch.log and
# prints the path of the unpacked source tree.
set -eu
dir=$1
mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/download"
log=$dir/fetch.log
: >"$log"

step() { echo "-- zlib source: $*" >&2; }
fail() {
    echo "zlib source: $*" >&2
    if [ -s "$log" ]; then
        echo "zlib source: the last lines of $log:" >&2
        tail -n 15 "$log" >&2
    fi
    exit 1
}

if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    # deb822 format: the first stanza, its first suite only (the main suite), as deb-src.
    awk 'BEGIN { RS = "" } NR == 1 { print; exit }' /etc/apt/sources.list.d/debian.sources |
        sed -e 's/^Types:.*/Types: deb-src/' -e 's/^Suites:[[:space:]]*\([^[:space:]]*\).*/Suites: \1/' \
        > "$dir/sources.list.d/main.sources"
    mirror=$(awk '$1 == "URIs:" { print $2; exit }' "$dir/sources.list.d/main.sources")
elif [ -r /etc/apt/sources.list ]; then
    awk '$1 == "deb" { $1 = "deb-src"; print; exit }' /etc/apt/sources.list > "$dir/sources.list.d/main.list"
    mirror=$(awk '{ for (i = 2; i <= NF; ++i) if ($i !~ /^\[/) { print $i; exit } }' "$dir/sources.list.d/main.list")
else
    fail "no Debian package sources found on this machine (/etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list)"
fi
command -v dpkg-source >/dev/null 2>&1 || fail "dpkg-source is missing: install the package dpkg-dev"

apt_private() {
    apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Debug::NoLocking=1 "$@"
}

step "reading the source package list of ${mirror:-the package mirror} (a private list in $dir)"
apt_private update >>"$log" 2>&1 || fail "apt-get update failed: is ${mirror:-the package mirror} reachable?"
# Pin the version that the main suite serves.
version=$(apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" showsrc zlib 2>>"$log" |
    awk '$1 == "Package:" { p = $2 } p == "zlib" && $1 == "Version:" { print $2; exit }')
[ -n "$version" ] || fail "the mirror lists no zlib source package"
step "downloading zlib $version"
cd "$dir/download"
apt_private source --download-only "zlib=$version" >>"$log" 2>&1 || fail "downloading zlib $version failed"
dsc=$(ls ./*.dsc | head -n 1)
rm -rf "$dir/zlib"
step "unpacking it with dpkg-source"
dpkg-source --no-check -x "$dsc" "$dir/zlib" >>"$log" 2>&1 || fail "dpkg-source could not unpack $dsc"
echo "$dir/zlib"
