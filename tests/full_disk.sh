#!/bin/sh
# SPDX-License-Identifier: MIT
# Mounts a 2 MiB tmpfs for the tests under wine to fill, which they reach
# through wine's drive Z:, and marks it mounted beside it; or unmounts it.
# Needs root; without, the tests that need it say so.
# Usage: full_disk.sh mount|unmount DIR
set -u

rm -f "$2.mounted"
umount -l "$2" 2> /dev/null
case $1 in
  mount)
    mkdir -p "$2" &&
      mount -t tmpfs -o size=2m tmpfs "$2" &&
      touch "$2.mounted"
    ;;
esac
exit 0
