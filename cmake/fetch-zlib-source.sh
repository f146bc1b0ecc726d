#!/bin/sh
# Fetches Debian's zlib source package into DIR without touching the system's apt configuration:
# a private deb-src list (the machine's own main suite) and private state directories under DIR.
# Prints the path of the unpacked source tree.
set -eu
dir=$1
mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/download"

if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    # deb822 format: the first stanza, its first suite only (the main suite), as deb-src.
    awk 'BEGIN { RS = "" } NR == 1 { print; exit }' /etc/apt/sources.list.d/debian.sources |
        sed -e 's/^Types:.*/Types: deb-src/' -e 's/^Suites:[[:space:]]*\([^[:space:]]*\).*/Suites: \1/' \
        > "$dir/sources.list.d/main.sources"
elif [ -r /etc/apt/sources.list ]; then
    awk '$1 == "deb" { $1 = "deb-src"; print; exit }' /etc/apt/sources.list > "$dir/sources.list.d/main.list"
else
    echo "no Debian package sources found on this machine" >&2
    exit 1
fi

apt_private() {
    apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Debug::NoLocking=1 "$@"
}

apt_private update >&2
# Pin the version that the main suite serves.
version=$(apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" showsrc zlib 2>/dev/null | awk '$1 == "Package:" { p = $2 } p == "zlib" && $1 == "Version:" { print $2; exit }')
[ -n "$version" ] || { echo "zlib source package not found" >&2; exit 1; }
cd "$dir/download"
apt_private source --download-only "zlib=$version" >&2
dsc=$(ls ./*.dsc | head -n 1)
rm -rf "$dir/zlib"
dpkg-source --no-check -x "$dsc" "$dir/zlib" >&2
echo "$dir/zlib"
