#!/bin/bash
# The speed benchmark: one vlkd over a host image disk with a real ext4,
# each goal measured side by side in this one run and printed as a ratio.
#   speed.sh VLKD VLKBACKUP SPEED_TOOL
# VLK_SPEED_SIZE: the image (default 2G; 16G for the full-size figures,
# which needs about twice that free in /tmp: half the ext4 is filled).
# Needs root, as vlkd does. Everything lives in a private temp directory that
# goes on any exit; vlkd is stopped by its pid and waited for.
set -u
VLKD=$1 VLKBACKUP=$2 TOOL=$3
SIZE=${VLK_SPEED_SIZE:-2G}
CORES=$(nproc)

say() { echo "speed: $*" >&2; }
die() { say "$*"; exit 1; }
if [ "$(id -u)" != 0 ]; then
	say "skipped: needs root (vlkd refuses to start otherwise)"
	exit 0
fi

T=$(mktemp -d /tmp/vlk-speed.XXXXXX) || die "no temp directory"
chmod 700 "$T"
B=$T/bridge MNT=$T/mnt ST=$T/state COW=$T/cow
mkdir -m 700 "$ST" "$COW"
VLKD_PIDS=() HPID= TRACKING=0 HOLDERS=() HOLD_FDS=()

stop_vlkd() {
	local pid=$1 dir=$2
	kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	if mountpoint -q "$dir" 2>/dev/null; then
		say "vlkd $pid left $dir behind; cleaning it up"
		"$VLKD" --cleanup "$dir" >&2
	fi
}
cleanup() {
	set +e
	if [ -n "$HPID" ]; then
		end_hold
		wait "$HPID" 2>/dev/null
	fi
	release_holds
	if [ "$TRACKING" = 1 ]; then
		timeout 120 "$VLKBACKUP" --bridge "$B" --state "$ST" track --stop >/dev/null 2>&1
	fi
	local i
	for ((i = ${#VLKD_PIDS[@]} - 1; i >= 0; i--)); do
		stop_vlkd "${VLKD_PIDS[$i]%%:*}" "${VLKD_PIDS[$i]#*:}"
	done
	rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The held session stops when its stdin closes.
end_hold() { [ -n "${HOLD[1]:-}" ] && eval "exec ${HOLD[1]}>&-"; }
# hold_sessions N: N sessions of sda1 held by our own agent processes, each
# fed by a pipe of its own; release_holds ends them (0 when all ended cleanly).
hold_sessions() {
	local i fd
	for ((i = 0; i < $1; i++)); do
		mkdir -m 700 "$COW/h$i" && mkfifo -m 600 "$T/h$i.in" || die "no holder fifo"
		"$TOOL" hold "$B" sda1 "$COW/h$i" <"$T/h$i.in" >"$T/h$i.out" &
		HOLDERS+=("$!")
		exec {fd}>"$T/h$i.in"
		HOLD_FDS+=("$fd")
	done
	for ((i = 0; i < $1; i++)); do
		local n
		for ((n = 0; n < 600; n++)); do
			[ -s "$T/h$i.out" ] && break
			kill -0 "${HOLDERS[$i]}" 2>/dev/null || die "holder $i did not start a session"
			sleep 0.1
		done
		[ -s "$T/h$i.out" ] || die "holder $i started no session within 60 s"
	done
}
release_holds() {
	local fd pid rc=0
	for fd in "${HOLD_FDS[@]}"; do eval "exec $fd>&-"; done
	for pid in "${HOLDERS[@]}"; do wait "$pid" || rc=1; done
	HOLD_FDS=() HOLDERS=()
	rm -rf "$T"/h*.in "$T"/h*.out "$COW"/h*
	return $rc
}
now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

# vlkd DIR LOG ARGS...: started and waited for until it serves; sets VPID.
start_vlkd() {
	local dir=$1 log=$2; shift 2
	"$VLKD" --dir "$dir" --klog "$log.klog" "$@" 2>"$log" &
	VPID=$!
	VLKD_PIDS+=("$VPID:$dir")
	local n
	for ((n = 0; n < 1200; n++)); do
		grep -q "vlkd: serving" "$log" && return 0
		kill -0 "$VPID" 2>/dev/null || { cat "$log" >&2; die "vlkd did not start"; }
		sleep 0.1
	done
	die "vlkd did not serve within 120 s"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# vlkd's RSS once its model's reaper had time to give freed memory back
# (it runs every 2 s, as the kernel's does).
settled_kib() { sleep 5; status_kib "$1" VmRSS; }

# dd_read FILE: seconds for dd bs=1M of FILE to /dev/null, O_DIRECT where
# the file takes it (both reads compared use the same flags).
DD_FLAGS=iflag=direct
dd_read() {
	local t0 t1
	t0=$(now)
	dd if="$1" of=/dev/null bs=1M $DD_FLAGS status=none || die "dd of $1 failed"
	t1=$(now)
	elapsed "$t0" "$t1"
}
# The better of two reads: a burst of the other programs on the machine
# hits one of them more often than both.
best_dd() {
	local a b
	a=$(dd_read "$1") && b=$(dd_read "$1") || exit 1
	[ "$(echo "$a < $b" | bc -l)" = 1 ] && echo "$a" || echo "$b"
}

ROWS=()
# row GOAL FIGURE RATIO LIMIT CMP: CMP is ge or le (ratio against limit).
row() {
	local met op=">="
	[ "$5" = le ] && op="<="
	if [ "$3" = "-" ]; then
		met="not measured"
	elif [ "$(echo "$3 $op $4" | bc -l)" = 1 ]; then
		met=met
	else
		met="NOT met"
	fi
	ROWS+=("$1|$2|$3|$op $4|$met")
}
fmt() { printf "%.${2:-2}f" "$1"; }

# The best of three means, less prone to another program's burst.
best_fstat() {
	local i v best=
	for i in 1 2 3; do
		v=$("$TOOL" fstat "$1" 20000) || die "fstat round trip on $1 failed"
		[ -z "$best" ] || [ "$(echo "$v < $best" | bc -l)" = 1 ] && best=$v
	done
	echo "$best"
}

# 1. Bridge round trip: the default thread count against one thread, each
# bridge idle.
start_vlkd "$T/rt1" "$T/rt1.log" --threads 1 --disk rt:64M
RT1=$(best_fstat "$T/rt1/rt")
stop_vlkd "$VPID" "$T/rt1"
unset 'VLKD_PIDS[-1]'

# The disk: the image, a real ext4 on its only partition.
truncate -s "$SIZE" "$T/disk.img" && chmod 600 "$T/disk.img" || die "no image of $SIZE"
start_vlkd "$B" "$T/vlkd.log" --image "sda:$T/disk.img:+" --ext4 "sda1:$MNT" --mkfs-ext4
MAIN=$VPID
RSS_START=$(status_kib "$MAIN" VmRSS)
RTD=$(best_fstat "$B/sda1")
RT_RATIO=$(echo "$RTD / $RT1" | bc -l)
PART_BYTES=$(stat -c %s "$B/sda1")
PART_MIB=$((PART_BYTES >> 20))
CHUNKS=$((PART_BYTES / 65536))

dd if="$B/sda1" of=/dev/null bs=1M count=1 iflag=direct status=none 2>/dev/null || DD_FLAGS=

# The repository commands, or the chain of the older vlkbackup.
VB=("$VLKBACKUP" --bridge "$B" --state "$ST")
if "$VLKBACKUP" --help 2>&1 | grep -qE '^ +init '; then
	REPO_CLI=1
	"${VB[@]}" --repo "$T/repo" init >/dev/null || die "vlkbackup init failed"
	VB+=(--repo "$T/repo")
else
	REPO_CLI=0
fi
ALL_BLOCKS=()
"$VLKBACKUP" full --help 2>&1 | grep -q -- --all-blocks && ALL_BLOCKS=(--all-blocks)

# backup KIND NAME CHAIN [ARGS]: times one backup of sda1 with its peak RSS; sets
# SECS, FREEZE and HWM (KiB).
backup() {
	local kind=$1 name=$2 chain=$3 t0 t1; shift 3
	local dest=()
	[ "$REPO_CLI" = 1 ] || dest=(--out "$T/chain-$chain")
	t0=$(now)
	/usr/bin/time -v -o "$T/$name.time" "${VB[@]}" --json "$kind" sda1 "${dest[@]}" --cow-dir "$COW" "$@" \
		>"$T/$name.json" 2>"$T/$name.err" || { cat "$T/$name.err" >&2; die "vlkbackup $kind failed"; }
	t1=$(now)
	TRACKING=1
	SECS=$(elapsed "$t0" "$t1")
	FREEZE=$(jq -r '.. | .freeze_seconds? // empty' "$T/$name.json" | head -1)
	FREEZE=${FREEZE:-0}
	HWM=$(awk -F': ' '/Maximum resident/ { print $2 }' "$T/$name.time")
}
restore_to() {
	local t0 t1 src=()
	if [ "$REPO_CLI" = 1 ]; then src=(latest --device sda1); else src=("$T/chain-$1"); fi
	t0=$(now)
	"${VB[@]}" restore "${src[@]}" --to "$2" >/dev/null 2>"$T/restore.err" ||
		{ cat "$T/restore.err" >&2; die "vlkbackup restore failed"; }
	t1=$(now)
	elapsed "$t0" "$t1"
}

# 2. A full backup of the empty ext4, used blocks only and (when the flag is
# there) every block.
backup full empty empty
EMPTY_S=$SECS
if [ ${#ALL_BLOCKS[@]} -gt 0 ]; then
	backup full emptyall emptyall "${ALL_BLOCKS[@]}"
	EMPTY_ALL=$SECS
fi
"${VB[@]}" track --stop >/dev/null 2>&1
TRACKING=0

# The data: half the ext4 in files of random bytes.
FILL_MIB=$((PART_MIB / 2 / 64 * 64))
say "$SIZE image, sda1 $PART_MIB MiB; writing $FILL_MIB MiB of files; $CORES cores"
for ((i = 0; i < FILL_MIB / 64; i++)); do
	head -c 64M /dev/urandom >"$MNT/data$i" || die "cannot fill the ext4"
done
sync

# 3. The origin's bridge file against the snapshot device over untouched
# chunks, a session held by our own agent process.
ORIGIN_S=$(best_dd "$B/sda1") || die "dd of the origin failed"
coproc HOLD { "$TOOL" hold "$B" sda1 "$COW"; }
HPID=$HOLD_PID
read -r -u "${HOLD[0]}" VLK || die "no snapshot session"
SNAP_S=$(best_dd "$B/$VLK") || die "dd of $VLK failed"
end_hold
wait "$HPID" || die "the held session did not end cleanly"
HPID=

# 4. First-touch 4K writes on the ext4 (O_DIRECT, one per chunk of a data
# file, then fdatasync) with 1 session held and with 16.
TOUCHES=$((64 * 1024 * 1024 / 65536))
hold_sessions 1
TOUCH1=$("$TOOL" touch "$MNT/data0" "$TOUCHES") || die "first touches with one session failed"
release_holds || die "a held session did not end cleanly"
hold_sessions 16
TOUCH16=$("$TOOL" touch "$MNT/data0" "$TOUCHES") || die "first touches with 16 sessions failed"
release_holds || die "a held session did not end cleanly"

# 5. Full backup with no writer; vlkd's peak counted from here.
RSS_PRE=$(status_kib "$MAIN" VmRSS)
echo 5 >"/proc/$MAIN/clear_refs" 2>/dev/null
backup full full data
FULL_S=$SECS FULL_HWM=$HWM
VLKD_HWM=$(status_kib "$MAIN" VmHWM)

# 6. An incremental of 1% changed chunks, spread over the files.
CHANGE=$((CHUNKS / 100))
PER_FILE=$((64 * 1024 * 1024 / 65536))
for ((i = 0; i < CHANGE; i++)); do
	f=$((RANDOM % (FILL_MIB / 64))) c=$(((RANDOM * 32768 + RANDOM) % PER_FILE))
	dd if=/dev/urandom of="$MNT/data$f" bs=64K seek=$c count=1 conv=notrunc status=none
done
sync
backup incremental incr data
INCR_S=$SECS INCR_FREEZE=$FREEZE INCR_HWM=$HWM
VLKD_HWM2=$(status_kib "$MAIN" VmHWM)
[ "$VLKD_HWM2" -gt "$VLKD_HWM" ] && VLKD_HWM=$VLKD_HWM2
"${VB[@]}" track --stop >/dev/null 2>&1 || die "the change collector did not stop"
TRACKING=0
RSS_END=$(settled_kib "$MAIN")

# 7. Restore into a new file against dd writing the same image.
# dd writes every block, as the goal has it (the restore leaves holes).
RESTORE_S=$(restore_to data "$T/restored.img")
rm -rf "$T/repo" "$T/chain-"*
t0=$(now)
dd if="$T/restored.img" of="$T/dd.img" bs=1M conv=fsync status=none || die "dd of the image failed"
t1=$(now)
DDW_S=$(elapsed "$t0" "$t1")
rm -f "$T/restored.img" "$T/dd.img"

# 8. vlkd's memory once 16 sessions did 8,192 first touches each and all
# stopped (each touch copies its chunk for every session), against its start.
MANY=8192
dd if=/dev/zero of="$MNT/touch" bs=1M count=$((MANY / 16)) conv=fsync status=none || die "no file to touch"
echo 5 >"/proc/$MAIN/clear_refs" 2>/dev/null
RSS_T0=$(status_kib "$MAIN" VmRSS)
hold_sessions 16
MANY_RATE=$("$TOOL" touch "$MNT/touch" "$MANY") || die "the first touches failed"
MANY_HWM=$(status_kib "$MAIN" VmHWM)
release_holds || die "a held session did not end cleanly"
RSS_16_NOW=$(status_kib "$MAIN" VmRSS)
RSS_16=$(settled_kib "$MAIN")
rm -f "$MNT/touch"

# The table. Figures vary with the load of the machine; the ratios count.
SNAP_GOAL=0.8
[ "$CORES" -le 2 ] && SNAP_GOAL=0.5
row "vlk<N> dd / origin dd (throughput)" "$(fmt "$ORIGIN_S") s / $(fmt "$SNAP_S") s" \
	"$(fmt "$(echo "$ORIGIN_S / $SNAP_S" | bc -l)")" 0.8 ge
row "full backup / dd of vlk<N> (throughput)" "$(fmt "$SNAP_S") s / $(fmt "$FULL_S") s" \
	"$(fmt "$(echo "$SNAP_S / $FULL_S" | bc -l)")" "$SNAP_GOAL" ge
if [ -n "${EMPTY_ALL:-}" ]; then
	row "empty ext4: all-blocks full / used-blocks full" "$(fmt "$EMPTY_ALL") s / $(fmt "$EMPTY_S") s" \
		"$(fmt "$(echo "$EMPTY_ALL / $EMPTY_S" | bc -l)")" 10 ge
else
	row "empty ext4 full (no --all-blocks in vlkbackup)" "$(fmt "$EMPTY_S") s" - 10 ge
fi
row "restore / dd write of the image (throughput)" "$(fmt "$DDW_S") s / $(fmt "$RESTORE_S") s" \
	"$(fmt "$(echo "$DDW_S / $RESTORE_S" | bc -l)")" 0.8 ge
INCR_LIMIT=$(echo "0.05 + $INCR_FREEZE / $FULL_S" | bc -l)
row "1% incremental / full (limit 5% + freeze)" "$(fmt "$INCR_S") s / $(fmt "$FULL_S") s, freeze $(fmt "$INCR_FREEZE" 3) s" \
	"$(fmt "$(echo "$INCR_S / $FULL_S" | bc -l)" 3)" "$(fmt "$INCR_LIMIT" 3)" le
row "vlkd peak RSS in the backups (MiB)" "$((VLKD_HWM / 1024)) MiB" "$((VLKD_HWM / 1024))" 256 le
BK_HWM=$FULL_HWM
[ "$INCR_HWM" -gt "$BK_HWM" ] && BK_HWM=$INCR_HWM
row "vlkbackup peak RSS (MiB)" "$((BK_HWM / 1024)) MiB" "$((BK_HWM / 1024))" 256 le
row "vlkd RSS after the sessions / at start" "$((RSS_END / 1024)) MiB / $((RSS_START / 1024)) MiB ($((RSS_PRE / 1024)) before the backups)" \
	"$(fmt "$(echo "$RSS_END / $RSS_START" | bc -l)")" 2 le
row "16 sessions / 1 (first-touch 4K writes on the ext4)" "$(fmt "$TOUCH16" 0) / $(fmt "$TOUCH1" 0) writes/s" \
	"$(fmt "$(echo "$TOUCH16 / $TOUCH1" | bc -l)")" 0.25 ge
row "vlkd RSS after 16 sessions of $MANY first touches stopped / at start" \
	"$((RSS_16 / 1024)) MiB / $((RSS_START / 1024)) MiB ($((RSS_T0 / 1024)) before, $((RSS_16_NOW / 1024)) at the stop)" \
	"$(fmt "$(echo "$RSS_16 / $RSS_START" | bc -l)")" 2 le
row "fstat round trip: default threads / --threads 1" "$(fmt "$RTD" 1) us / $(fmt "$RT1" 1) us" \
	"$(fmt "$RT_RATIO")" 2 le

echo
echo "speed: $SIZE image, sda1 $PART_MIB MiB ($FILL_MIB MiB of files), $CORES cores, dd ${DD_FLAGS:-without O_DIRECT}"
echo "The machine may be loaded: the seconds vary, the ratios are what counts."
echo "16 sessions, $MANY first touches of 4 KiB at $(fmt "$MANY_RATE" 0) writes/s: vlkd peak $((MANY_HWM / 1024)) MiB," \
	"$(( (MANY_HWM - RSS_T0) * 1024 / (16 * MANY) )) bytes a preserved chunk above its RSS before (copies waiting for the workers)"
{
	echo "goal|figure|ratio|goal|result"
	printf '%s\n' "${ROWS[@]}"
} | column -t -s '|'
