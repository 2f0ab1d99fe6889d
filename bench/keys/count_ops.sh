#!/bin/sh
# Instructions of one operation of count_ops: callgrind's totals for 110 and
# for 10 runs, the difference divided by 100 (start-up cancels out).
#   bench/keys/count_ops.sh build/bench/bench/keys/count_ops read-store
set -eu
binary=$1
what=$2
total() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$binary" "$what" "$1" 2>&1 |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
few=$(total 10)
many=$(total 110)
echo "$what: $(((many - few) / 100)) instructions"
