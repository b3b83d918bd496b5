#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what users install: `cmake --install`, the .deb (lintian-clean,
# installed with dpkg and run from PATH, then removed), the .tar.gz (a
# static program that runs in an empty chroot), and where they were built
# those for arm64, armhf, armv7 and riscv64 (run under qemu), the Windows
# .zip and the web page's .zip; the completions in bash, zsh and fish, that the man page
# renders without warnings, and, in a release folder, that SHA256SUMS names
# every download and `sha256sum -c` accepts it.
# Usage: check_packages.sh BUILD_DIR PACKAGE_DIR
set -euo pipefail

build=$(realpath "$1")
packages=$(realpath "$2")
top=$(cd "$(dirname "$0")/.." && pwd)
sample=$top/examples/generic.trx
work=$(mktemp -d)
installed=
cleanup() {
  [ -n "$installed" ] && dpkg -r tagwrap > /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
# expect_listing LISTING NAME...: every NAME is a line of LISTING.
expect_listing() {
  local listing=$1
  shift
  for name in "$@"; do
    grep -qxF -- "$name" <<< "$listing" || fail "missing $name in:"$'\n'"$listing"
  done
}
# tag PROGRAM [EMULATOR...]: tags the sample in a fresh directory, through
# EMULATOR if given, and checks the output.
tag() {
  local dir program=$1
  shift
  dir=$(mktemp -d -p "$work")
  (cd "$dir" && "$@" "$program" "$sample" wzr-rs-g54 > out) || fail "$program failed"
  cmp <({ printf 'WZR-RS-G54 2.32 1.01\nfilelen=%s' "$(stat -c %s "$sample")";
          head -c 4 /dev/zero; printf '\n'; cat "$sample"; }) \
      "$dir/lk-buffalo-wzr-rs-g54.bin" || fail "$program wrote a wrong image"
}

# 120 columns as lintian renders it, whose groff warns of tables that a
# page break would split.
for width in 80 120; do
  warnings=$(MANWIDTH=$width man --warnings -E UTF-8 -Tutf8 -l "$top/doc/tagwrap.1" 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "the man page renders with warnings at $width columns: $warnings"
done
echo "ok   man page renders cleanly"

# completes SHELL PROGRAM COMPLETION: the completion completes in SHELL.
completes() {
  "$top/tests/completion_test.sh" "$@" > "$work/completion.log" ||
    fail "the $1 completion $3 does not complete:"$'\n'"$(cat "$work/completion.log")"
}

# What every install from source or package holds, below its prefix; zsh
# looks in vendor-completions below /usr and in site-functions elsewhere.
files=(bin/tagwrap share/man/man1/tagwrap.1.gz share/doc/tagwrap/copyright
  share/doc/tagwrap/changelog.gz share/bash-completion/completions/tagwrap
  share/fish/vendor_completions.d/tagwrap.fish)
usr_files=("${files[@]}" share/zsh/vendor-completions/_tagwrap)
local_files=("${files[@]}" share/zsh/site-functions/_tagwrap)

cmake --install "$build" --prefix "$work/prefix" > /dev/null
for file in "${local_files[@]}"; do
  [ -f "$work/prefix/$file" ] || fail "cmake --install: no $file"
done
tag "$work/prefix/bin/tagwrap"
echo "ok   cmake --install"

deb=$(ls "$packages"/tagwrap_*_amd64.deb)
expect_listing "$(dpkg-deb -c "$deb" | awk '{ print $NF }')" \
  "${usr_files[@]/#/./usr/}"
# lintian warns about being run as root on stderr; its findings go to stdout.
findings=$(lintian --fail-on error,warning "$deb" 2> /dev/null) ||
  fail "lintian:"$'\n'"$findings"
[ -z "$findings" ] || fail "lintian:"$'\n'"$findings"
echo "ok   lintian has nothing to say about $(basename "$deb")"
dpkg -i "$deb" > /dev/null
installed=yes
[ "$(command -v tagwrap)" = /usr/bin/tagwrap ] || fail "tagwrap is not on PATH"
status=0
tagwrap > "$work/usage" || status=$?
[ "$status" = 2 ] || fail "tagwrap without arguments exited $status, not 2"
grep -q '^  wzr-rs-g54$' "$work/usage" || fail "the usage lists no models"
tag tagwrap
[ "$(man -w tagwrap)" = /usr/share/man/man1/tagwrap.1.gz ] ||
  fail "man does not find the installed page"
completes bash /usr/bin/tagwrap /usr/share/bash-completion/completions/tagwrap
completes zsh /usr/bin/tagwrap /usr/share/zsh/vendor-completions/_tagwrap
completes fish /usr/bin/tagwrap /usr/share/fish/vendor_completions.d/tagwrap.fish
# Each shell finds the installed completion with no setup.
zsh -fc 'autoload -Uz compinit && compinit -u -D && [ "$_comps[tagwrap]" = _tagwrap ]' ||
  fail "zsh does not find the installed completion"
HOME=$work XDG_CONFIG_HOME=$work fish -c 'complete --do-complete "tagwrap generic.trx wzr"' |
  grep -qx 'wzr-rs-g54.*' || fail "fish does not find the installed completion"
echo "ok   $(basename "$deb") installs, runs from PATH, has its man page and completes in bash, zsh and fish"

# check_tarball TGZ MACHINE KIND [EMULATOR]: the static .tar.gz holds a
# static program for MACHINE (as readelf names it), a static PIE where KIND
# is pie, that tags the sample in an empty chroot, run there through
# EMULATOR, a static program, if given.
check_tarball() {
  local tgz=$1 machine=$2 kind=$3 emulator=${4:-}
  local stem static root run=()
  stem=$(basename "$tgz" .tar.gz)
  expect_listing "$(tar tzf "$tgz")" "${local_files[@]/#/$stem/}"
  tar xzf "$tgz" -C "$work"
  static=$work/$stem/bin/tagwrap
  readelf -h "$static" | grep -q "Machine: *$machine" ||
    fail "the tagwrap of $stem is not for $machine"
  # No program interpreter, no shared library, no symbol version to ask for.
  ! readelf -l "$static" | grep -q 'program interpreter' ||
    fail "the tagwrap of $stem needs a program interpreter"
  ! readelf --dyn-syms -W "$static" | grep -q 'GLIBC_' ||
    fail "the tagwrap of $stem asks for glibc symbol versions"
  if [ "$kind" = pie ]; then
    readelf -h "$static" | grep -q 'DYN (Position-Independent' ||
      fail "the tagwrap of $stem is not a static PIE"
  else
    # Where the static C library cannot make a PIE: no dynamic section.
    [ -z "$(readelf -d "$static" | grep -v 'no dynamic section')" ] ||
      fail "the tagwrap of $stem is not a static program"
  fi
  # It runs in an empty root that holds nothing but itself and the sample.
  root=$work/chroot-$stem
  mkdir "$root"
  cp "$static" "$root/tagwrap"
  cp "$sample" "$root/generic.trx"
  if [ -n "$emulator" ]; then
    cp "$emulator" "$root/emulator"
    run=(/emulator)
  fi
  status=0
  chroot "$root" "${run[@]}" /tagwrap > "$work/usage" || status=$?
  [ "$status" = 2 ] || fail "tagwrap in an empty chroot exited $status, not 2"
  grep -q '^  wzr-rs-g54$' "$work/usage" || fail "the usage in the chroot lists no models"
  (cd "$root" && chroot "$root" "${run[@]}" /tagwrap /generic.trx wzr-rs-g54 > "$work/out") ||
    fail "tagwrap in an empty chroot failed: $(cat "$work/out")"
  cmp <({ printf 'WZR-RS-G54 2.32 1.01\nfilelen=%s' "$(stat -c %s "$sample")";
          head -c 4 /dev/zero; printf '\n'; cat "$sample"; }) \
      "$root/lk-buffalo-wzr-rs-g54.bin" || fail "tagwrap in an empty chroot wrote a wrong image"
  rm -f "$root/emulator"
  [ "$(ls "$root" | sort | tr '\n' ' ')" = "generic.trx lk-buffalo-wzr-rs-g54.bin tagwrap " ] ||
    fail "tagwrap in an empty chroot left: $(ls "$root")"
  echo "ok   $(basename "$tgz"): a static program that tags the sample in an empty chroot"
}
check_tarball "$packages"/tagwrap-*-Linux.tar.gz "Advanced Micro Devices X86-64" pie

# The packages for other architectures, where they were built, run under
# qemu; each: Debian's architecture, readelf's machine and qemu's program.
for cross in "arm64 AArch64 qemu-aarch64-static" "armhf ARM qemu-arm-static"; do
  read -r arch machine qemu <<< "$cross"
  for deb in "$packages"/tagwrap_*_"$arch".deb; do
    [ -e "$deb" ] || continue
    expect_listing "$(dpkg-deb -c "$deb" | awk '{ print $NF }')" \
      "${usr_files[@]/#/./usr/}"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
      fail "$(basename "$deb") is not for $arch"
    dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' ||
      fail "$(basename "$deb") depends on no C library"
    findings=$(lintian --fail-on error,warning "$deb" 2> /dev/null) ||
      fail "lintian:"$'\n'"$findings"
    [ -z "$findings" ] || fail "lintian:"$'\n'"$findings"
    dpkg-deb -x "$deb" "$work/$arch"
    readelf -h "$work/$arch/usr/bin/tagwrap" | grep -q "Machine: *$machine" ||
      fail "the tagwrap of $(basename "$deb") is not for $machine"
    # Through the C library that multiarch installs beside the host's.
    tag "$work/$arch/usr/bin/tagwrap" "$qemu" -L /
    echo "ok   $(basename "$deb"): lintian has nothing to say, and it tags the sample under qemu"
  done
done
# Each: the name's end, readelf's machine, whether a PIE, and qemu's program.
for cross in "aarch64 AArch64 pie qemu-aarch64-static" \
    "armv7 ARM static qemu-arm-static" \
    "riscv64 RISC-V static qemu-riscv64-static"; do
  read -r name machine kind qemu <<< "$cross"
  for tgz in "$packages"/tagwrap-*-Linux-"$name".tar.gz; do
    [ -e "$tgz" ] && check_tarball "$tgz" "$machine" "$kind" "$(command -v "$qemu")"
  done
done

for zip in "$packages"/tagwrap-*-win64.zip; do
  [ -e "$zip" ] || continue
  stem=$(basename "$zip" .zip)
  expect_listing "$(cmake -E tar tf "$zip")" \
    "$stem/tagwrap.exe" "$stem/README.md" "$stem/LICENSE.txt"
  echo "ok   $(basename "$zip")"
done

for zip in "$packages"/tagwrap-*-web.zip; do
  [ -e "$zip" ] || continue
  stem=$(basename "$zip" .zip)
  expect_listing "$(cmake -E tar tf "$zip")" \
    "$stem/tagwrap.html" "$stem/README.md" "$stem/LICENSE.txt"
  (cd "$work" && cmake -E tar xf "$zip")
  size=$(stat -c %s "$work/$stem/tagwrap.html")
  [ "$size" -le 300000 ] || fail "tagwrap.html is $size bytes, more than 300 KB"
  echo "ok   $(basename "$zip"): one page of $size bytes"
done

sums=$packages/SHA256SUMS
if [ -e "$sums" ]; then
  (cd "$packages" && sha256sum --quiet --strict -c SHA256SUMS) ||
    fail "sha256sum -c rejects $sums"
  [ "$(awk '{ print $2 }' "$sums" | sort)" = "$(ls "$packages" | grep -vx SHA256SUMS | sort)" ] ||
    fail "SHA256SUMS does not name exactly the files beside it"
  echo "ok   SHA256SUMS names every download, and sha256sum -c accepts it"
fi
