#!/usr/bin/env bash
# End to end: `cp a.toml copy.toml` to make a second node, started in a's
# namespace while b pings a every 100 ms. Run, it would bind a's UDP port beside
# a's sockets (port reuse) and the kernel would hand it part of a's datagrams.
# It is refused at once, saying so and why, and a keeps at least 95 % of its
# replies. Exits 77 (skipped) without root or /dev/net/tun.
set -uo pipefail
source "$(dirname "$0")/lib.bash"

e2e_begin identity_copy 120 ping

e2e_setup_or_die "topology" vx_topology_up
e2e_setup_or_die "super peer" vx_super_peer_start
e2e_setup_or_die "identities and network" vx_identities
e2e_setup_or_die "agents up, networks applied" e2e_agents_up a b
e2e_setup_or_die "b reaches a" e2e_ping_within b "$VX_OVER_A" 20

pings=$VX_WORK/pings.out
vx_in b ping -q -c 100 -i 0.1 -W 1 "$VX_OVER_A" >"$pings" 2>&1 &
pinger=$!

copy=$VX_WORK/copy
mkdir -p "$copy"
cp "$VX_WORK/a/agent.toml" "$copy/agent.toml"
second() {
  local out=$copy/host.out err=$copy/host.err rc
  # shellcheck disable=SC2046
  vx_in a env $(vx_agent_env "$VX_UNDER_A") "$VX_BUILD/velarix_host" --log-level error \
    --config "$copy/agent.toml" --seconds 8 >"$out" 2>"$err"
  rc=$?
  sed 's/^/   /' "$err"
  [ "$rc" -eq 1 ] && ! grep -q '^agent started' "$out" &&
    grep -q 'start: Identity in use: another agent on this machine (process' "$err" &&
    grep -q '^velarix_host: was the file copied' "$err"
}
check "a second agent on a copy of a's file is refused, naming the likely cause" second

wait "$pinger"
answered() {
  local received
  received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$pings")
  echo "   100 pings from b to a meanwhile, ${received:-?} answered"
  [ -n "$received" ] && [ "$received" -ge 95 ]
}
check "a keeps at least 95 % of its replies" answered

e2e_end
