#!/usr/bin/env bash
# What a service keeps after legitimate traffic: starts the service on a private runtime
# directory, has one client store a setting of BYTES bytes, then runs ROUNDS rounds in which PEERS
# clients at once each read it TIMES times and leave, and prints the service's resident memory
# before and 5 s after each round.
#
#   kept-memory.sh SERVICE CLIENT [BYTES [ROUNDS [PEERS [TIMES]]]]
#
# SERVICE: the demo service or the reliability service (anything that says "ready" on its stdout
# and keeps settings); CLIENT: the reliability client (its "read" mode). Defaults: 8000000 bytes,
# 5 rounds of 20 peers reading 10 times. Exits non-zero when a read was wrong or the service ended.
set -u

service=$1
client=$2
bytes=${3:-8000000}
rounds=${4:-5}
peers=${5:-20}
times=${6:-10}

SENDRA_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tincta-memory.XXXXXX") || exit 1
export SENDRA_RUNTIME_DIR
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null
    exec 4>&- 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$SENDRA_RUNTIME_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The reliability service ends when its stdin closes: it is kept open here until the end.
mkfifo "$SENDRA_RUNTIME_DIR/in" "$SENDRA_RUNTIME_DIR/out" || exit 1
"$service" <"$SENDRA_RUNTIME_DIR/in" >"$SENDRA_RUNTIME_DIR/out" 2>"$SENDRA_RUNTIME_DIR/log" &
service_pid=$!
exec 4>"$SENDRA_RUNTIME_DIR/in" 3<"$SENDRA_RUNTIME_DIR/out"
line=
read -r -t 20 line <&3
case "$line" in
  ready*) ;;
  *)
    echo "kept-memory: the service did not get ready:" >&2
    cat "$SENDRA_RUNTIME_DIR/log" >&2
    exit 1
    ;;
esac

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$service_pid/status"; }

status=0
echo "service base: $(rss_mib) MiB"
"$client" read "$bytes" 1 >/dev/null || status=1
echo "after storing $bytes bytes: $(rss_mib) MiB"
for ((round = 1; round <= rounds; ++round)); do
  pids=()
  for ((peer = 0; peer < peers; ++peer)); do
    "$client" read "$bytes" "$times" >/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  sleep 5
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "kept-memory: the service ended" >&2
    exit 1
  fi
  echo "round $round ($peers peers x $times reads of $bytes bytes), 5 s after: $(rss_mib) MiB"
done
[ "$status" -eq 0 ] || echo "kept-memory: some reads were wrong" >&2
exit "$status"
