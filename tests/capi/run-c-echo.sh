#!/usr/bin/env bash
# For ctest: ynet-c-echo against a ynet-echod of its own, directly and
# through the proxies of scripts/proxies.sh (YNET_MICROSOCKS_PORT, ...;
# missing, the test fails as the other proxy tests do): every proxy kind,
# a server by name and one by IPv6 literal (a second ynet-echod on ::1,
# where the machine has IPv6 loopback).
#
#   run-c-echo.sh YNET-ECHOD YNET-C-ECHO
set -euo pipefail

echod=${1:?usage: run-c-echo.sh YNET-ECHOD YNET-C-ECHO}
program=${2:?usage: run-c-echo.sh YNET-ECHOD YNET-C-ECHO}
if [ -z "${YNET_MICROSOCKS_PORT:-}" ] || [ -z "${YNET_TINYPROXY_AUTH_PORT:-}" ]; then
    echo "run-c-echo.sh: YNET_MICROSOCKS_PORT or YNET_TINYPROXY_AUTH_PORT is not set (run under scripts/proxies.sh)" >&2
    exit 1
fi
coproc ECHOD { exec "$echod" --quiet; }
trap 'kill "$ECHOD_PID" 2>/dev/null || true; wait "$ECHOD_PID" 2>/dev/null || true' EXIT
read -r -t 30 line <&"${ECHOD[0]}"
[[ $line =~ ^port\ ([0-9]+) ]] || { echo "run-c-echo.sh: no port line from $echod" >&2 && exit 1; }
port=${BASH_REMATCH[1]}
"$program" "127.0.0.1:$port"
"$program" "127.0.0.1:$port" "127.0.0.1:$YNET_MICROSOCKS_PORT"
"$program" "localhost:$port" "socks5h://127.0.0.1:$YNET_MICROSOCKS_PORT"
"$program" "localhost:$port" "socks5://$YNET_MICROSOCKS_USER:$YNET_MICROSOCKS_PASSWORD@localhost:$YNET_MICROSOCKS_AUTH_PORT"
"$program" "localhost:$port" "socks4://127.0.0.1:$YNET_DANTE_PORT"
"$program" "localhost:$port" "http://$YNET_TINYPROXY_USER:$YNET_TINYPROXY_PASSWORD@127.0.0.1:$YNET_TINYPROXY_AUTH_PORT"
exec {six}< <(exec "$echod" --quiet --listen ::1)
six_pid=$!
trap 'kill "$ECHOD_PID" "$six_pid" 2>/dev/null || true; wait "$ECHOD_PID" 2>/dev/null || true' EXIT
if read -r -t 30 line <&"$six" && [[ $line =~ ^port\ ([0-9]+) ]]; then
    "$program" "[::1]:${BASH_REMATCH[1]}" "socks5h://127.0.0.1:$YNET_MICROSOCKS_PORT"
    "$program" "[::1]:${BASH_REMATCH[1]}" "http://127.0.0.1:$YNET_TINYPROXY_PORT/"
else
    echo "run-c-echo.sh: no IPv6 loopback here; the [::1] runs are left out"
fi
