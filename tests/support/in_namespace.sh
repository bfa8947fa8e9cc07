#!/bin/sh
# Runs a command in a private mount and network namespace, with loopback up and
# the daemon's fixed system paths (/var/tmp, /var/lib/Vantorhaus,
# /etc/Vantorhaus) and /tmp on fresh tmpfs mounts, so nothing of the machine is touched.
# KOVREL_SCRATCH names the test's own folder.
set -eu

if [ "${KOVREL_IN_NAMESPACE:-}" != 1 ]; then
    : "${KOVREL_SCRATCH:?KOVREL_SCRATCH must name the test's own folder}"
    rm -rf "$KOVREL_SCRATCH"
    mkdir -p "$KOVREL_SCRATCH"
    KOVREL_IN_NAMESPACE=1 exec unshare --mount --net --propagation private "$0" "$@"
fi

ip link set lo up

# Work space for overlays, itself on tmpfs so that it vanishes with the namespace.
overlays="$KOVREL_SCRATCH/.overlays"
mkdir -p "$overlays"
mount -t tmpfs kovrel-overlays "$overlays"

# Mounts an empty tmpfs at $1. A missing directory is made inside an overlay of
# its nearest existing ancestor, so the real file system stays as it was.
private_dir() {
    target=$1
    if [ ! -d "$target" ]; then
        ancestor=$(dirname "$target")
        while [ ! -d "$ancestor" ]; do ancestor=$(dirname "$ancestor"); done
        key=$(echo "$ancestor" | tr / _)
        mkdir -p "$overlays/$key.up" "$overlays/$key.work"
        mount -t overlay overlay \
            -o "lowerdir=$ancestor,upperdir=$overlays/$key.up,workdir=$overlays/$key.work" "$ancestor"
        mkdir -p "$target"
    fi
    mount -t tmpfs kovrel-private "$target"
}

# Daemonised tests log to syslog: keep their lines away from the machine's logger.
if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi

private_dir /var/tmp
private_dir /var/lib/Vantorhaus
private_dir /etc/Vantorhaus

# /tmp comes last, since this source tree and the scratch folder may live below
# it: each is bound into the new /tmp from the old one, which stays reachable
# through the working directory (hence relative sources, not canonicalised).
source_root=$(cd "$(dirname "$0")/../.." && pwd -P)
here=$(pwd)
cd /tmp
mount -t tmpfs kovrel-private /tmp
for keep in "$source_root" "$KOVREL_SCRATCH"; do
    case "$keep" in
        /tmp/*)
            inside=${keep#/tmp/}
            if [ ! -d "/tmp/$inside" ]; then
                mkdir -p "/tmp/$inside"
                mount --no-canonicalize --bind "./$inside" "/tmp/$inside"
            fi
            ;;
    esac
done
cd "$here"

exec "$@"
