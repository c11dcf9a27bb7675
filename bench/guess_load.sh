#!/usr/bin/env bash
# Wrong guesses of the panel's password, against the build in BUILD and, when REF_BUILD names
# another build folder (of main before a change, say), against that one too, one after the
# other. Each part prints figures; nothing here fails on a figure.
#   one      from one address, each a password not tried before, as fast as wrk sends them: how
#            many a second the panel checks (401) and turns away unchecked (429)
#   collide  68 loopback addresses chosen to share one set of the throttle's former table (an
#            unkeyed hash), guessing in turn as fast as they can for COLLIDE_SECONDS
#   spread   1000 loopback addresses guessing in turn for SPREAD_SECONDS: what all of them
#            together get checked
#   front    through nginx in front, naming no clients, so every browser shares its address: a
#            guesser at about 40 a second, and 60 tries of the right password each by a browser
#            that logged in before and by one new to the panel, over FRONT_SECONDS
#   BUILD=build REF_BUILD=/tmp/ref/build THREADS=2 CONNS=16 DURATION=10s PARTS="one collide" \
#     bench/guess_load.sh
# The panel runs as packaged (LOG_LEVEL=info, so each refusal is a sampled log line) with a
# password set.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
threads=${THREADS:-2}
conns=${CONNS:-16}
duration=${DURATION:-10s}
parts=${PARTS:-one collide spread front}

test_builds guess_load wrk curl python3 nginx
make_work guess_load
: >"$work/latest.log"
fake_systemctl "$work/fake"

# Each request a new wrong password for admin; the replies counted by status in each thread and
# summed at the end.
cat >"$work/guess.lua" <<'LUA'
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function base64(s)
  return ((s:gsub(".", function(c)
    local bits, b = "", c:byte()
    for i = 8, 1, -1 do bits = bits .. (b % 2 ^ i - b % 2 ^ (i - 1) > 0 and "1" or "0") end
    return bits
  end) .. "0000"):gsub("%d%d%d?%d?%d?%d?", function(x)
    if #x < 6 then return "" end
    local c = 0
    for i = 1, 6 do c = c + (x:sub(i, i) == "1" and 2 ^ (6 - i) or 0) end
    return alphabet:sub(c + 1, c + 1)
  end) .. ({ "", "==", "=" })[#s % 3 + 1])
end

local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

n, c401, c429, other = 0, 0, 0, 0
function request()
  n = n + 1
  local auth = "Basic " .. base64("admin:guess-" .. id .. "-" .. n)
  return wrk.format("GET", "/minecraft-status", { Authorization = auth })
end
function response(status)
  if status == 401 then c401 = c401 + 1 elseif status == 429 then c429 = c429 + 1 else other = other + 1 end
end
function done(summary)
  local s = { c401 = 0, c429 = 0, other = 0 }
  for _, t in ipairs(threads) do
    for k in pairs(s) do s[k] = s[k] + t:get(k) end
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("guesses checked (401): %d, %.1f/s; turned away unchecked (429): %d, %.0f/s; other: %d\n",
    s.c401, s.c401 / seconds, s.c429, s.c429 / seconds, s.other))
end
LUA

nginx_port=$(free_port)
for bin in "${builds[@]}"; do
  port=$(free_port)
  base="http://127.0.0.1:$port"
  start_server "$work" "$work/stderr.log" env PATH="$work/fake:$PATH" PORT="$port" LOG_LEVEL=info \
    BASIC_AUTH_USER=admin BASIC_AUTH_PASS='a long passphrase' HEARTHPANEL_TEST_LOG_PATH="$work/latest.log" "$bin"
  if ! wait_http "$base/minecraft-status"; then
    echo "guess_load: $bin did not come up"
    cat "$work/stderr.log"
    continue
  fi
  echo "== $bin"
  right() { curl -s -o /dev/null -w '%{http_code}' "$@" -u 'admin:a long passphrase' "$base/minecraft-status"; }
  # Each part starts on a panel that has seen no guess: the one before is waited out by a restart.
  restart() {
    stop_server "$server_pid"
    start_server "$work" "$work/stderr.log" env PATH="$work/fake:$PATH" PORT="$port" LOG_LEVEL=info \
      BASIC_AUTH_USER=admin BASIC_AUTH_PASS='a long passphrase' HEARTHPANEL_TEST_LOG_PATH="$work/latest.log" "$bin"
    wait_http "$base/minecraft-status"
  }
  for part in $parts; do
    case $part in
      one)
        echo "-- one address: wrk -t$threads -c$conns -d$duration, one new wrong password a request"
        wrk -t"$threads" -c"$conns" -d"$duration" -s "$work/guess.lua" "$base" | tee "$work/wrk.txt"
        echo "   the right password right after, from the guesser's address: $(right), from 127.0.0.2: $(right --interface 127.0.0.2)"
        echo "   log lines written: $(grep -c 'Refused credentials' "$work/stderr.log" || true)"
        ;;
      collide)
        echo "-- addresses chosen to collide in the former table"
        python3 "$bench_root/bench/guess_clients.py" collide "$port" "${COLLIDE_SECONDS:-15.6}"
        echo "   the right password right after, from 127.0.0.2: $(right --interface 127.0.0.2)"
        ;;
      spread)
        echo "-- many addresses"
        python3 "$bench_root/bench/guess_clients.py" spread "$port" "${SPREAD_SECONDS:-10}"
        ;;
      front)
        echo "-- behind nginx, which names no clients"
        start_nginx "$nginx_port" 1 "    location / { proxy_pass http://127.0.0.1:$port; proxy_set_header Host \$host; }"
        wait_http "http://127.0.0.1:$nginx_port/minecraft-status" >/dev/null
        python3 "$bench_root/bench/guess_clients.py" front "$nginx_port" "${FRONT_SECONDS:-20}"
        stop_server "$nginx_pid"
        ;;
      *) echo "guess_load: no part $part" ;;
    esac
    restart
  done
  stop_server "$server_pid"
done
