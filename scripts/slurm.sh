#!/usr/bin/env bash
# Runs the batch commands as a real Slurm job array and checks that the
# shards, merged, give what one process gives, byte for byte.
#
#   scripts/slurm.sh [PROGRAM]     (default: build/ravolith-welvantis)
#
# Installs Debian's slurm-wlm and munge when missing, then brings up a
# one-node cluster on this machine with everything of its own in a scratch
# folder (configuration, munge key and socket, state, logs, ports 16817 and
# 16818; no cgroups: proctrack/linuxproc, task/none), generates a small fleet,
# submits a 4-task array running `screen --shard auto` and
# `backtest --shard auto`, waits for it, merges the shards and compares them
# with a single-process run. The daemons it started are stopped and the
# scratch folder removed on every way out, failures included. As root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/ravolith-welvantis}")
tasks=4
[ -x "$program" ] || { echo "slurm.sh: no program at $program (build it first)" >&2; exit 1; }

packages=(slurm-wlm munge)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The package starts its own daemons where systemd runs; this cluster uses
# none of them, and its own ports, so they cannot meet.

work=$(mktemp -d /tmp/rvlt-slurm.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  local status=$?
  if [ ${#pids[@]} -gt 0 ]; then
    # scancel first, so that no task of ours outlives the cluster.
    SLURM_CONF="$work/etc/slurm.conf" scancel --quiet --name=rvlt-fleet 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    done
  fi
  if [ $status -ne 0 ]; then
    echo "slurm.sh: failed; the daemons' logs:" >&2
    tail -n 20 "$work"/log/*.log >&2 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work"/{etc,munge,state,spool,log,fleet,shards,out}
node=rvlt-node

echo "== munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
socket="$work/munge/munge.socket"
# --force: munged refuses root and any world-writable folder above the
# socket (/tmp) without it; the folder of our own is 0700.
munged --force --foreground --key-file="$work/munge/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munge.seed" \
  --log-file="$work/log/munged.log" >>"$work/log/munged.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "slurm.sh: munged did not start" >&2; exit 1; }

echo "== slurmctld and slurmd"
cpus=$(nproc)
cat >"$work/etc/slurm.conf" <<EOF
ClusterName=rvlt
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/state/slurmctld.pid
SlurmdPidFile=$work/spool/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
MaxArraySize=1000
NodeName=$node NodeHostname=$(hostname) NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=rvlt Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES
EOF
export SLURM_CONF="$work/etc/slurm.conf"
slurmctld -D -i -f "$SLURM_CONF" >>"$work/log/slurmctld.log" 2>&1 &
pids+=($!)
slurmd -D -N "$node" -f "$SLURM_CONF" >>"$work/log/slurmd.log" 2>&1 &
pids+=($!)
ready=false
for _ in $(seq 120); do
  if sinfo -h -N -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then ready=true; break; fi
  sleep 0.5
done
$ready || { echo "slurm.sh: the node did not come up" >&2; sinfo -N >&2 || true; exit 1; }

echo "== a fleet of 12 wells"
python3 - "$work/fleet" "$work/events.csv" <<'EOF'
import datetime, math, random, sys
fleet, events = sys.argv[1], sys.argv[2]
start = datetime.datetime(2026, 1, 1)
channels = [("motor_current_a", 82, 1.2, 30), ("motor_voltage_v", 2180, 6, 0), ("motor_temp_c", 91, 0.8, 60),
            ("intake_temp_c", 71, 0.4, 6), ("intake_pressure_psi", 560, 5, -330),
            ("discharge_pressure_psi", 2280, 10, -400), ("vibration_g", 0.08, 0.006, 0.5),
            ("frequency_hz", 56, 0.05, 0), ("liquid_rate_bpd", 4100, 30, -2200)]
with open(events, "w") as out:
    out.write("asset,failure_at,kind\n")
    for w in range(12):
        name = "Насос-%d" % w if w == 7 else "well-%02d" % w
        rows = 480 + 48 * w
        worn_from = rows // 2 if w % 3 == 0 else None
        rng = random.Random(w + 1)
        with open("%s/%s.csv" % (fleet, name), "w") as f:
            f.write("timestamp," + ",".join(c[0] for c in channels) + "\n")
            for i in range(rows):
                wear = 0.0 if worn_from is None or i < worn_from else (i - worn_from) / (rows - 1 - worn_from)
                t = start + datetime.timedelta(hours=i)
                f.write(t.strftime("%Y-%m-%dT%H:%M:%SZ") + "," +
                        ",".join("%.4f" % (b + s * rng.gauss(0, 1) + k * wear) for _, b, s, k in channels) + "\n")
        if worn_from is not None:
            out.write("%s,%s,wear\n" % (name, (start + datetime.timedelta(hours=rows - 1)).strftime("%Y-%m-%dT%H:%M:%SZ")))
EOF

echo "== the array job: $tasks tasks"
cat >"$work/job.sh" <<EOF
#!/bin/bash
set -eu
"$program" screen --quiet --jobs 1 --shard auto --out "$work/shards/screen-\$SLURM_ARRAY_TASK_ID.csv" "$work/fleet"
"$program" backtest --quiet --jobs 1 --shard auto --events "$work/events.csv" \\
  --out "$work/shards/backtest-\$SLURM_ARRAY_TASK_ID.csv" "$work/fleet"
EOF
chmod +x "$work/job.sh"
# Numbered from 1, so that the tasks find their shard from the array's bounds.
timeout 900 sbatch --wait --quiet --job-name=rvlt-fleet --array=1-$tasks --ntasks=1 --cpus-per-task=1 \
  --chdir="$work" --output="$work/out/%a.out" --error="$work/out/%a.err" "$work/job.sh" || {
  echo "slurm.sh: the array job failed" >&2
  tail -n 20 "$work"/out/* >&2 || true
  exit 1
}

echo "== merge and compare with one process"
screen_shards=() backtest_shards=()
for i in $(seq 1 $tasks); do
  screen_shards+=("$work/shards/screen-$i.csv")
  backtest_shards+=("$work/shards/backtest-$i.csv")
done
"$program" screen --merge "$work/screen-merged.csv" "${screen_shards[@]}" >"$work/screen-merged.txt"
"$program" screen --quiet --out "$work/screen-whole.csv" "$work/fleet" >"$work/screen-whole.txt"
"$program" backtest --merge "$work/backtest-merged.csv" "${backtest_shards[@]}" >"$work/backtest-merged.txt"
"$program" backtest --quiet --events "$work/events.csv" --out "$work/backtest-whole.csv" "$work/fleet" \
  >"$work/backtest-whole.txt"
for part in screen-merged.csv:screen-whole.csv screen-merged.txt:screen-whole.txt \
  backtest-merged.csv:backtest-whole.csv backtest-merged.txt:backtest-whole.txt; do
  cmp "$work/${part%%:*}" "$work/${part##*:}" || { echo "slurm.sh: ${part%%:*} differs from ${part##*:}" >&2; exit 1; }
done
wells=$(($(wc -l <"$work/backtest-whole.csv") - 1))
[ "$wells" -eq 12 ] || { echo "slurm.sh: $wells wells in the backtest, not 12" >&2; exit 1; }
echo "== the Slurm array's merged screen and backtest equal one process, byte for byte"
