#!/bin/sh
# qvftool build with a body larger than the memory it may have: a 3 GiB body (a sparse
# file) under a 2 GiB address-space limit ends with status 1 and a message, and leaves
# no package behind. Usage: qvftool_memory_test.sh QVFTOOL WORK
set -u
tool=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
truncate -s 3G "$work/body.bin" || exit 1
ulimit -v 2097152 || exit 1
"$tool" build -o "$work/out.qvf" --product 1 --rev A --variant 0 --version 1.0 --region 2 \
  --section Upgrade.Big 0x10000 "$work/body.bin" >"$work/out" 2>"$work/err"
status=$?
ulimit -v unlimited 2>/dev/null
cat "$work/err"
if [ "$status" -ne 1 ]; then
  echo "status $status, expected 1"
  exit 1
fi
grep -q "^qvftool: build: body file '.*body.bin' (3221225472 bytes) does not fit in memory$" \
  "$work/err" || { echo "no message that the body does not fit"; exit 1; }
if [ -e "$work/out.qvf" ]; then
  echo "a package was left behind"
  exit 1
fi
rm -rf "$work"
