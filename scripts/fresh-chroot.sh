#!/usr/bin/env bash
# Runs a command in a fresh, minimal Debian 12 made by debootstrap, on a clone
# of this repository's HEAD: the closest this machine gets to a new CI
# machine. It finds what the build, the tests or the README's commands need
# but do not install (a package that only this machine has).
#
# Usage (as root): scripts/fresh-chroot.sh [COMMAND]
#   COMMAND  run in the clone, in the chroot (default: CI=true bash .ci/run)
# Environment: FRESH_DIR (the chroot, default /tmp/patchclass-fresh; made
#   anew each run), FRESH_MIRROR (default http://deb.debian.org/debian).
# The command runs with an empty environment but PATH, HOME=/root and TERM,
# as a new machine would start it. The exit status is the command's.
set -euo pipefail

# The whole script is one function, read before any of it runs: a run takes
# minutes, and bash would otherwise read an edited file from the old offset.
main() {
  local root mirror command status  # dir and mounts stay global: the EXIT trap uses them
  root="$(cd "$(dirname "$0")/.." && pwd)"
  dir="${FRESH_DIR:-/tmp/patchclass-fresh}"
  mirror="${FRESH_MIRROR:-http://deb.debian.org/debian}"
  command="${1:-CI=true bash .ci/run}"

  if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-chroot: debootstrap and chroot need root; run as root" >&2
    exit 1
  fi
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "fresh-chroot: installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi

  mounts=(proc sys dev dev/pts)
  unmount() {
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
      mountpoint -q "$dir/${mounts[i]}" && umount "$dir/${mounts[i]}"
    done
    return 0
  }
  trap unmount EXIT

  unmount
  # Never remove through a mount left by an earlier run (/dev, /sys, ...).
  if grep -q " $dir/" /proc/mounts; then
    echo "fresh-chroot: $dir still has mounts (see /proc/mounts); unmount them first" >&2
    exit 1
  fi
  rm -rf --one-file-system "$dir"
  echo "fresh-chroot: debootstrap bookworm into $dir"
  debootstrap --variant=minbase --include=git,make,ca-certificates bookworm "$dir" "$mirror" \
    > "$dir.debootstrap.log" 2>&1 || {
    echo "fresh-chroot: debootstrap failed; see $dir.debootstrap.log" >&2
    exit 1
  }
  for m in "${mounts[@]}"; do mount --bind "/$m" "$dir/$m"; done
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  git clone -q "$root" "$dir/root/main"
  echo "fresh-chroot: $(git -C "$dir/root/main" log --oneline -1)"
  echo "fresh-chroot: running '$command'"
  status=0
  chroot "$dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM="${TERM:-dumb}" /bin/bash -c "cd /root/main && $command" || status=$?
  echo "fresh-chroot: exit status $status"
  exit "$status"
}

main "$@"
