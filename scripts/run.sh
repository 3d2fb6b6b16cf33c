#!/usr/bin/env bash
# The main job. Installs what is missing, builds, boots the simulated host
# with one card (kept in build/cards/card0, so a second run is a power
# cycle), loads the driver module with its default parameters, formats the
# card when it is blank, attaches it and serves its disk over iSCSI and NBD
# on ports the system chooses, printing the disk's URIs. Outside tools then
# prove the disk: nbdinfo and iscsi-inq see it, and nbdcopy writes a
# megabyte near its end and reads it back byte for byte (the bytes that were
# there are put back afterwards). The disk stays served until Ctrl-C.
#
#   bash scripts/run.sh [--oneshot] [zmt-sim arguments...]
#
# --oneshot ends after the proof. Further arguments go to zmt-sim (module
# parameters NAME=VALUE, --module, --card DIR for more cards...).
# ZMT_PRESET=debug runs the debug build instead of the release one.
set -euo pipefail
cd "$(dirname "$0")/.."

oneshot=0
args=()
for a in "$@"; do
  if [ "$a" = "--oneshot" ]; then oneshot=1; else args+=("$a"); fi
done

bash scripts/setup-deps.sh
preset=${ZMT_PRESET:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
mkdir -p build/cards

work=$(mktemp -d /tmp/zmt-run-XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "run.sh: interrupted, unloading"; exit 0' INT TERM

# The host's log and messages go to the terminal and to a file the script
# reads the URIs from.
mkfifo "$work/stdin"
"build/$preset/sim/host/zmt-sim" --card build/cards/card0 --prepare --iscsi-port 0 --nbd-port 0 \
  ${args[@]+"${args[@]}"} <"$work/stdin" > >(tee "$work/out") 2> >(tee "$work/err" >&2) &
sim_pid=$!
exec 3>"$work/stdin"   # held open: the host runs until told or signalled

nbd=""
iscsi=""
for _ in $(seq 1 1800); do
  nbd=$(grep -m1 '^disk nbd://' "$work/out" 2>/dev/null | cut -d' ' -f2 || true)
  iscsi=$(grep -m1 '^disk iscsi://' "$work/out" 2>/dev/null | cut -d' ' -f2 || true)
  [ -n "$nbd" ] && [ -n "$iscsi" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    wait "$sim_pid" && status=0 || status=$?
    sim_pid=""
    echo "run.sh: zmt-sim ended (status $status) before serving a disk" >&2
    exit 1
  fi
  sleep 0.2
done
if [ -z "$nbd" ] || [ -z "$iscsi" ]; then
  echo "run.sh: no disk was served" >&2
  exit 1
fi

echo "run.sh: proving $nbd and $iscsi with outside tools"
nbdinfo "$nbd"
iscsi-inq "$iscsi" | head -n 8
size=$(nbdinfo --size "$nbd")
mib=$((1024 * 1024))
offset=$(( (size / mib - 2) * mib ))
window() {   # the megabyte at $offset of the export, served by nbdkit
  echo "[ nbdkit --exit-with-parent --filter=offset nbd uri=$nbd offset=$offset range=$mib ]"
}
nbdcopy -- $(window) "$work/kept"
head -c $mib /dev/urandom >"$work/pattern"
nbdcopy "$work/pattern" -- $(window)
nbdcopy -- $(window) "$work/back"
proof=0
if cmp -s "$work/pattern" "$work/back"; then
  echo "run.sh: wrote and read back 1 MiB at byte $offset: identical"
else
  echo "run.sh: the megabyte read back at byte $offset differs from what was written" >&2
  proof=1
fi
nbdcopy "$work/kept" -- $(window)

if [ "$oneshot" = 1 ] || [ "$proof" != 0 ]; then
  echo unload >&3
  exec 3>&-
  wait "$sim_pid" && status=0 || status=$?
  sim_pid=""
  [ "$proof" = 0 ] || exit 1
  exit "$status"
fi

echo "run.sh: serving $nbd and $iscsi until Ctrl-C"
wait "$sim_pid" && status=0 || status=$?
sim_pid=""
exit "$status"
