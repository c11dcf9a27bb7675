#!/usr/bin/env bash
# The shipped scrape job and dashboard with Debian's own Prometheus: the job file passes
# promtool, both programs' scrapes pass promtool's linter, the dashboard's queries pass it as
# rule expressions, and a real Prometheus running the shipped jobs (only the targets, the
# password file and the interval changed) scrapes both programs, with the panel's credentials,
# and answers every query of the dashboard and the README; those of the players give 0, not
# nothing, for the test's game, which does not answer.
#   prometheus_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: prometheus_test.sh <build-dir>}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for tool in prometheus promtool curl python3; do
  command -v "$tool" >/dev/null || { echo "prometheus_test: skipped, $tool missing"; exit 77; }
done

# The load scripts' plumbing: a work folder removed at the end, servers stopped, free ports.
# shellcheck source=bench/lib.sh
. "$source_dir/bench/lib.sh"
make_work prometheus_test
failures=0
fail() { echo "prometheus_test: $*"; failures=$((failures + 1)); }

promtool check config "$source_dir/deploy/prometheus.yml" >"$work/check.txt" 2>&1 || { cat "$work/check.txt"; fail "the shipped job does not pass promtool"; }

# The dashboard's queries, with its variables as Grafana fills them in for every host, one a line.
python3 - "$source_dir/deploy/grafana-dashboard.json" >"$work/dashboard.queries" <<'PY'
import json, sys
for panel in json.load(open(sys.argv[1]))["panels"]:
    for target in panel["targets"]:
        print(target["expr"].replace("$instance", ".*").replace("$__rate_interval", "1m"))
PY
[ -s "$work/dashboard.queries" ] || fail "the dashboard has no query"
python3 - "$work/dashboard.queries" >"$work/dashboard.rules.yml" <<'PY'
import json, sys
print("groups:\n  - name: dashboard\n    rules:")
for i, q in enumerate(open(sys.argv[1]).read().splitlines()):
    print(f"      - record: dashboard:query{i}\n        expr: {json.dumps(q)}")
PY
promtool check rules "$work/dashboard.rules.yml" >"$work/rules.txt" 2>&1 || { cat "$work/rules.txt"; fail "the dashboard's queries do not pass promtool"; }

# The panel with credentials and a systemctl that says the unit is active, and the stub without.
mkdir -p "$work/etc/static"
echo '<!doctype html><title>panel</title>' >"$work/etc/static/index.html"
try_test_panel "$build/hearthpanel-test" / env BASIC_AUTH_USER=admin BASIC_AUTH_PASS='s3cr et' ||
  fail "the panel did not come up"
panel_port=$port
stub_port=$(free_port)
start_server "$work" "$work/stub.log" env PORT="$stub_port" LOG_LEVEL=error "$build/tidewatch"
wait_http "http://127.0.0.1:$stub_port/" || fail "the stub did not come up"

for path in /minecraft-status /ui/ /nothing; do curl -s -o /dev/null -u 'admin:s3cr et' "http://127.0.0.1:$panel_port$path"; done
curl -s -o /dev/null "http://127.0.0.1:$stub_port/"
curl -s -u 'admin:s3cr et' "http://127.0.0.1:$panel_port/metrics" >"$work/panel.metrics"
curl -s "http://127.0.0.1:$stub_port/metrics" >"$work/stub.metrics"
for program in panel stub; do
  promtool check metrics <"$work/$program.metrics" >"$work/lint.txt" 2>&1 || { cat "$work/lint.txt"; fail "the $program's scrape does not pass promtool's linter"; }
done

# The shipped jobs as an operator fills them in, scraped every second.
printf %s 's3cr et' >"$work/hearthpanel.pass"
python3 - "$source_dir/deploy/prometheus.yml" "$work/prometheus.yml" "$panel_port" "$stub_port" "$work/hearthpanel.pass" <<'PY'
import re, sys
src, dst, panel, stub, password = sys.argv[1:]
text = open(src).read()
text = re.sub(r"'game1\.example:8080'", f"'127.0.0.1:{panel}'", text)
text = re.sub(r"\n *- 'game2\.example:8080'", "", text)
text = re.sub(r"'game1\.example:5003'", f"'127.0.0.1:{stub}'", text)
text = text.replace("/etc/prometheus/hearthpanel.pass", password)
text = text.replace("scrape_interval: 15s", "scrape_interval: 1s")
open(dst, "w").write(text)
PY
prom_port=$(free_port)
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
track $!
wait_http "http://127.0.0.1:$prom_port/-/ready" || { cat "$work/prometheus.log"; fail "Prometheus did not come up"; }

# Runs a query through Prometheus's API; prints the number of series in its result, or fails.
query() {
  curl -s --max-time 5 "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(len(d["data"]["result"])) if d["status"] == "success" else sys.exit(d.get("error", "failed"))'
}
# The values of a query's result, one a line.
values() {
  curl -s --max-time 5 "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys; [print(r["value"][1]) for r in json.load(sys.stdin)["data"]["result"]]'
}
up=0
for _ in $(seq 100); do
  up=$(query 'up{job=~"hearthpanel|tidewatch"} == 1' || echo 0)
  [ "$up" = 2 ] && break
  sleep 0.2
done
[ "$up" = 2 ] || { curl -s "http://127.0.0.1:$prom_port/api/v1/targets"; echo; fail "Prometheus does not scrape both programs"; }
n=$(query 'hearthpanel_http_requests_total{route="/minecraft-status", code="2xx"}') || n=0
[ "$n" = 1 ] || fail "Prometheus has no count of the panel's status requests"

# Every query the README and the dashboard show parses and runs; the players' read 0 for the
# panel, whose game does not answer, once Prometheus has seen the game down.
awk '/^```promql$/ {on = 1; next} /^```$/ {on = 0} on && !/^#/' "$source_dir/README.md" >"$work/queries"
[ -s "$work/queries" ] || fail "the README shows no query"
for _ in $(seq 100); do
  [ "$(values 'hearthpanel_game_up')" = 0 ] && break
  sleep 0.2
done
cat "$work/dashboard.queries" >>"$work/queries"
while IFS= read -r q; do
  query "$q" >/dev/null || { fail "the query does not run: $q"; continue; }
  case "$q" in
    *players*) [ "$(values "$q")" = 0 ] || fail "the players' query gives '$(values "$q")', not 0: $q" ;;
  esac
done <"$work/queries"

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "prometheus_test: the shipped jobs scrape both programs in Prometheus, and the README's and the dashboard's queries run"
