#!/bin/bash
# A stand-in adb for the collector bridge tests, where phone paths are host
# paths. Records every invocation in $FAKE_ADB_LOG (one line, words joined by
# spaces). "push" copies; "shell" joins its words into one command line for
# sh, as adb does; a command line that starts with the pushed collector runs
# it under $FAKE_ADB_QEMU. $FAKE_ADB_FAIL names one sub-command ("push",
# "chmod", "rm") to fail with status 1.
set -u
printf '%s\n' "$*" >>"${FAKE_ADB_LOG:-/dev/null}"
if [ "${1:-}" = -s ]; then shift 2; fi
fail=${FAKE_ADB_FAIL:-}
case "${1:-}" in
  push)
    [ "$fail" = push ] && { echo "adb: error: failed to copy" >&2; exit 1; }
    cp -- "$2" "$3" && echo "$2: 1 file pushed."
    ;;
  shell)
    shift
    line="$*"
    case "$line" in
      chmod\ *) [ "$fail" = chmod ] && exit 1 ;;
      rm\ *) [ "$fail" = rm ] && exit 1 ;;
      "'${FAKE_ADB_COLLECTOR:-/nonexistent}' "*) line="${FAKE_ADB_QEMU:-} $line" ;;
    esac
    exec /bin/sh -c "$line"
    ;;
  *)
    exit 1
    ;;
esac
