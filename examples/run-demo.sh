#!/usr/bin/env bash
# Runs a service and a client: starts the service in the background on a private runtime
# directory, waits until it says "ready", runs the client against it, stops the service and exits
# with the client's status (1 as well when the service failed).
#
#   run-demo.sh [SERVICE CLIENT]
#
# Without arguments they are the demo's, from build/default/examples; any pair that behaves so
# will do (the minimal examples, a user's own).
set -u

here=$(cd "$(dirname "$0")" && pwd)
service=${1:-$here/../build/default/examples/tincta-demo-service}
client=${2:-$here/../build/default/examples/tincta-demo-client}
ready_timeout=20

for program in "$service" "$client"; do
  if [ ! -x "$program" ]; then
    echo "run-demo: $program not found" >&2
    if [ $# -eq 0 ]; then echo "run-demo: build the demo first: cmake --workflow --preset demo" >&2; fi
    exit 1
  fi
done

SENDRA_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tincta-demo.XXXXXX") || exit 1
export SENDRA_RUNTIME_DIR
service_pid=

cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$SENDRA_RUNTIME_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The service says "ready" on its stdout, a pipe read here with a bound; its log goes to a file
# shown at the end, so that it does not interleave with the client's report.
mkfifo "$SENDRA_RUNTIME_DIR/service.out" || exit 1
"$service" >"$SENDRA_RUNTIME_DIR/service.out" 2>"$SENDRA_RUNTIME_DIR/service.log" &
service_pid=$!
exec 3<"$SENDRA_RUNTIME_DIR/service.out"
# read ends with a status above 128 when the time ran out, and with 1 when the service closed its
# stdout, that is, when it exited without saying "ready".
read_status=0
read -r -t "$ready_timeout" line <&3 || read_status=$?
if [ "$read_status" -eq 1 ]; then
  wait "$service_pid"
  echo "run-demo: the service could not start (exit status $?):" >&2
  service_pid=
  cat "$SENDRA_RUNTIME_DIR/service.log" >&2
  exit 1
fi
if [ "$read_status" -ne 0 ] || [ "$line" != ready ]; then
  echo "run-demo: the service did not get ready within $ready_timeout s:" >&2
  cat "$SENDRA_RUNTIME_DIR/service.log" >&2
  exit 1
fi

echo "== client: $(basename "$client") =="
"$client"
status=$?

kill -TERM "$service_pid"
wait "$service_pid"
service_status=$?
service_pid=

echo
echo "== service log: $(basename "$service") =="
cat "$SENDRA_RUNTIME_DIR/service.log"

if [ "$status" -eq 0 ] && [ "$service_status" -ne 0 ]; then
  echo "run-demo: the service exited with status $service_status" >&2
  status=1
fi
exit "$status"
