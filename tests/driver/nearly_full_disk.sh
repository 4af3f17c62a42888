#!/bin/sh
# Runs "$@" with the folder $DISK on a tmpfs of its own that has only $LEAVE
# bytes free, inside the user and mount namespace this script was started in
# (unshare -Urm). What $DISK held before is copied onto the tmpfs first; what
# it holds afterwards (without the filler and the executable) is copied to
# $RESULT, since the tmpfs goes away with the namespace. Exits with the
# status of "$@".
set -e
# Both must be set: an empty $DISK would copy the root file system.
: "${DISK:?DISK must name the folder to fill}" "${RESULT:?RESULT must name where its files go}"
stage=$(mktemp -d)
cp -a "$DISK/." "$stage/"
mount -t tmpfs -o size=160m tmpfs "$DISK"
cp -a "$stage/." "$DISK/"
rm -rf "$stage"
avail=$(df -B1 --output=avail "$DISK" | tail -n 1)
head -c $((avail - LEAVE)) /dev/zero >"$DISK/.filler"
set +e
"$@"
status=$?
rm -f "$DISK/.filler" "$DISK/tarnwick"
mkdir -p "$RESULT"
cp -a "$DISK/." "$RESULT/"
exit $status
