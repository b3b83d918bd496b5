#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the README's commands that install the .tar.gz into /usr/local, on a
# scratch directory that stands in for it with directories of mode 2775 and
# owned by root:staff, as on Debian (by the tester's own group for anyone
# but root), and checks that tagwrap's files arrive and that the directories
# already there keep their owner and mode and get no date from the archive.
# Usage: check_tarball_install.sh CPACK CPACK_CONFIG README
set -u

cpack=$1
config=$2
readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
skip() {
  echo "$1"
  echo "<CTestLabel>skipped tarball_install: $1</CTestLabel>"
  exit 77
}

# The .tar.gz as the release makes it, from this build, dated long ago so
# that a date taken from the archive shows.
archive_date=946684800
if ! SOURCE_DATE_EPOCH=$archive_date "$cpack" -G TGZ --config "$config" \
  -B "$work/package" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
tarball=$(echo "$work"/package/*.tar.gz)

# The README's commands: the code block that unpacks a .tar.gz into
# /usr/local, run on the stand-in, without sudo.
commands=$(awk '/^```/ { if (block) { if (text ~ /\/usr\/local/ && text ~ /\.tar\.gz/) print text; block = 0; text = "" } else block = 1; next }
  block { text = text $0 "\n" }' "$readme")
[ -n "$commands" ] || {
  echo "FAIL $readme has no code block that installs a .tar.gz into /usr/local"
  exit 1
}

prefix=$work/usr-local
mkdir -p "$prefix/bin" "$prefix/share/man"
if [ "$(id -u)" = 0 ]; then
  group=$(getent group staff | cut -d: -f3)
  chown -R "0:${group:-50}" "$prefix"
fi
chmod 2775 "$prefix" "$prefix/bin" "$prefix/share" "$prefix/share/man"
touch -d @978307200 "$prefix" "$prefix/bin" "$prefix/share" "$prefix/share/man"
existing=("$prefix" "$prefix/bin" "$prefix/share" "$prefix/share/man")
[ "$(stat -c %a "$prefix/bin")" = 2775 ] ||
  skip "this file system does not keep a directory's set-group-ID bit"
before=$(stat -c '%a %u %g %n' "${existing[@]}")
started=$(date +%s)

mkdir "$work/download"
cp "$tarball" "$work/download/"
echo "Running, in a directory that holds $(basename "$tarball"):"
run=$(printf '%s' "$commands" | sed -e 's/^sudo //' -e "s|/usr/local|$prefix|g")
echo "$run"
if ! (cd "$work/download" && bash -e -c "$run"); then
  fail "the README's commands failed"
fi

after=$(stat -c '%a %u %g %n' "${existing[@]}")
[ "$before" = "$after" ] ||
  fail "the directories there before changed:"$'\n'"$before"$'\n'"became"$'\n'"$after"
for dir in "${existing[@]}"; do
  date=$(stat -c %Y "$dir")
  [ "$date" = 978307200 ] || [ "$date" -ge "$started" ] ||
    fail "$dir took the date $(date -u -d "@$date") from the archive"
done
for file in bin/tagwrap share/man/man1/tagwrap.1.gz \
  share/bash-completion/completions/tagwrap \
  share/zsh/site-functions/_tagwrap \
  share/fish/vendor_completions.d/tagwrap.fish share/doc/tagwrap/copyright; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
  [ "$(stat -c %u "$prefix/$file" 2> /dev/null)" = "$(id -u)" ] ||
    fail "$file is not owned by the user who installed it"
done
"$prefix/bin/tagwrap" --version | grep -q "^ tagwrap v" ||
  fail "the installed tagwrap does not run"
[ "$failures" = 0 ] && echo "ok   the README's commands install into a /usr/local of 2775 directories"
exit $((failures > 0))
