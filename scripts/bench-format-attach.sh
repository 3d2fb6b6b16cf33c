#!/usr/bin/env bash
# Time from a blank card to an attached, serving disk with the utilities
# alone (zmt-format -y, then zmt-attach), beside the driver's own format and
# attach of the same kind of card with the very request zmt-format's default
# plan sends (zmt-sim --prepare-plan, which formats and attaches through the
# control device) as the lower bound; prints both and their ratio. Each run
# uses a fresh full-size card (with its factory LEB map) in a scratch
# directory.
#
#   bash scripts/bench-format-attach.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
SIM=$BUILD/sim/host/zmt-sim
FORMAT=$BUILD/src/utils/zmt-format/zmt-format
ATTACH=$BUILD/src/utils/zmt-attach/zmt-attach
for p in "$SIM" "$FORMAT" "$ATTACH"; do [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 2; }; done
WORK=$(mktemp -d /tmp/zmt-bench-format-XXXXXX)
SIMPID=""
cleanup() { [ -n "$SIMPID" ] && kill "$SIMPID" 2>/dev/null && wait "$SIMPID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

now() { date +%s.%N; }
# Starts a host on a new card in $WORK/$1 (extra words after); waits for its
# control device.
boot() {
    local name=$1; shift
    mkdir -p "$WORK/$name/root"
    # The host runs until its standard input ends (the pipe's writer is killed).
    ( sleep 100000 | "$SIM" --module-dir "$BUILD/modules" --root "$WORK/$name/root" --card "$WORK/$name/card" "$@" \
        > "$WORK/$name/sim.out" 2> "$WORK/$name/sim.err" ) &
    SIMPID=$!
    for _ in $(seq 600); do
        grep -q "loaded " "$WORK/$name/sim.err" 2>/dev/null && [ -e "$WORK/$name/root/dev/zmc0" ] && return 0
        sleep 0.1
    done
    echo "host did not come up: $(cat "$WORK/$name/sim.err")" >&2; exit 1
}
stop() { pkill -P "$SIMPID" 2>/dev/null || true; kill "$SIMPID" 2>/dev/null || true; wait "$SIMPID" 2>/dev/null || true; SIMPID=""; }

# The utilities.
boot tools
export ZMT_SYSROOT=$WORK/tools/root
t0=$(now)
"$FORMAT" -y -q /dev/zmc0 < /dev/null > "$WORK/tools/format.out" 2>&1 || { cat "$WORK/tools/format.out"; exit 1; }
t1=$(now)
"$ATTACH" -q /dev/zmc0 < /dev/null > "$WORK/tools/attach.out" 2>&1 || { cat "$WORK/tools/attach.out"; exit 1; }
t2=$(now)
stop

# The driver's own format and attach: from the format command (prepare's
# "formatting" line) to its word that the card is attached. Prepare first
# tries an attach, which the blank card refuses; that refusal is shown on
# its own line and not counted. The format request is the utilities' default
# plan's (log kind, fast-rescan level, size mode and size), so both runs
# build the same log.
boot driver --prepare-plan
t3=$(now)
wait_line() {
    for _ in $(seq 30000); do
        grep -q "$1" "$WORK/driver/sim.err" && return 0
        sleep 0.02
    done
    cat "$WORK/driver/sim.err"; exit 1
}
wait_line "zmt-sim: zmc0: formatting"
t4=$(now)
wait_line "zmt-sim: zmc0: attached"
t5=$(now)
stop

awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v t4="$t4" -v t5="$t5" 'BEGIN {
    f = t1 - t0; a = t2 - t1; r = t4 - t3; d = t5 - t4;
    printf "zmt-format:            %8.2f s\n", f;
    printf "zmt-attach:            %8.2f s\n", a;
    printf "utilities, together:   %8.2f s\n", f + a;
    printf "driver format+attach:  %8.2f s (zmt-sim --prepare-plan, the lower bound)\n", d;
    printf "driver, blank refused: %8.2f s (not counted)\n", r;
    printf "ratio:                 %8.2f\n", (f + a) / d;
}'
