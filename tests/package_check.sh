#!/bin/sh
# Makes the Debian package of the build folder $1 (project version $2) in a
# scratch folder and checks it: its name, its whole file list with modes and
# owners, its control fields and dependencies, and that it holds the built
# man page, the bash completion and a binary that runs. Exits 77 (a skip) without the tools.
# cpack installs from the build folder, which it expects built (it runs the
# build's up-to-date check first); it writes only install_manifest.txt there.
set -eu
build=$1
version=$2
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps gzip; do
    command -v "$tool" > /dev/null || { echo "$tool is missing (see packages.txt)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch" > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$scratch/stagefit_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$scratch")"

listed=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/stagefit
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/stagefit
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/stagefit.1.gz"
[ "$listed" = "$expected" ] || fail "files in the package:
$listed
expected:
$expected"

for field in Package=stagefit Version=$version Architecture=$arch Section=utils; do
    value=$(dpkg-deb -f "$deb" "${field%%=*}")
    [ "$value" = "${field#*=}" ] || fail "${field%%=*} is '$value', not '${field#*=}'"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libdeflate0 liblzma5 zlib1g; do
    printf '%s\n' "$depends" | grep -Eq "(^|, )$library( |,|$)" || fail "Depends lacks $library: $depends"
done

dpkg-deb -x "$deb" "$scratch/root"
gzip -dc "$scratch/root/usr/share/man/man1/stagefit.1.gz" | cmp -s - "$build/stagefit.1" ||
    fail "the packaged man page is not the built one"
cmp -s "$scratch/root/usr/share/bash-completion/completions/stagefit" "$(dirname "$0")/../completion/stagefit.bash" ||
    fail "the packaged bash completion is not the project's"
answer=$("$scratch/root/usr/bin/stagefit" --version)
[ "$answer" = "stagefit $version" ] || fail "the packaged binary says '$answer'"
