#!/bin/sh
# The performance targets, two builds side by side (see targets.py):
#   bench/http/targets.sh BEFORE_BINARY AFTER_BINARY [--rounds N] [--seconds S]
exec python3 "$(dirname "$0")/targets.py" "$@"
