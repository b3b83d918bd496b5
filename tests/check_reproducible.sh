#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release twice, from two fresh clones of the same commit in
# directories of different names, with SOURCE_DATE_EPOCH set to the commit's
# time, and fails unless both download folders hold the same files, byte for
# byte: the .deb and the static .tar.gz for amd64, arm64 and armhf (armv7),
# the static .tar.gz for riscv64, the Windows
# .zip, the web page's .zip and the SHA256SUMS that `sha256sum -c` accepts.
# Usage: check_reproducible.sh [REPO] [COMMIT]
set -euo pipefail

repo=$(realpath "${1:-$(dirname "$0")/..}")
commit=${2:-HEAD}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH

build() {
  local dir=$1
  git clone --quiet --no-checkout "$repo" "$dir"
  git -C "$dir" checkout --quiet "$commit"
  (cd "$dir" && cmake --workflow --preset release > "$dir.log" 2>&1) ||
    { cat "$dir.log"; exit 1; }
}
build "$work/a"
build "$work/second-clone-elsewhere"
a=$work/a/build/release/downloads
b=$work/second-clone-elsewhere/build/release/downloads

status=0
for package in tagwrap_*_amd64.deb tagwrap-*-Linux.tar.gz tagwrap_*_arm64.deb \
    tagwrap-*-Linux-aarch64.tar.gz tagwrap_*_armhf.deb \
    tagwrap-*-Linux-armv7.tar.gz tagwrap-*-Linux-riscv64.tar.gz \
    tagwrap-*-win64.zip tagwrap-*-web.zip SHA256SUMS; do
  compgen -G "$a/$package" > /dev/null ||
    { echo "FAIL the release holds no $package"; status=1; }
done
if [ "$(ls "$a")" != "$(ls "$b")" ]; then
  echo "FAIL the clones' releases hold different files:"
  diff <(ls "$a") <(ls "$b") || true
  status=1
fi
for file in "$a"/*; do
  name=$(basename "$file")
  if cmp "$file" "$b/$name"; then
    echo "ok   $name is the same from both clones"
  else
    echo "FAIL $name differs between the clones"
    status=1
  fi
done
(cd "$a" && sha256sum --quiet --strict -c SHA256SUMS) ||
  { echo "FAIL sha256sum -c rejects the release's SHA256SUMS"; status=1; }
[ $status = 0 ] && echo "ok   sha256sum -c accepts SHA256SUMS"
exit $status
