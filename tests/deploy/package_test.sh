#!/usr/bin/env bash
# Builds the Debian package as `make package` does, in its own folder below the build folder,
# and checks it as a Debian developer would: what it holds and nothing else, shipped files that
# are the repository's, the dependencies the units need, maintainer scripts that parse, a
# changelog of the package's version, hardened and stripped programs whose debug information is
# in the -dbgsym package under their build IDs, and no lintian error or warning in either.
#   package_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: package_test.sh <build-dir>}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# At the lowest priority, so the build slows no test that runs beside it.
nice -n 19 "$source_dir/scripts/package" "$build/package" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
deb=$(tail -n 1 "$work/package.log")
dbgsym=$(tail -n 2 "$work/package.log" | head -n 1)
failures=0
fail() { echo "package_test: $*"; failures=$((failures + 1)); }

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
expected=(
  ./usr/bin/hearthpanel
  ./usr/bin/tidewatch
  ./usr/bin/hearthpanel-backup
  ./usr/lib/systemd/system/hearthpanel.service
  ./usr/lib/systemd/system/tidewatch.service
  ./usr/lib/systemd/system/hearthpanel-backup.service
  ./usr/lib/systemd/system/hearthpanel-backup.timer
  ./usr/lib/systemd/system/hearthpanel-restore@.service
  ./usr/lib/systemd/system/hearthpanel-delete@.service
  ./usr/lib/systemd/system/minecraft.service.d/hearthpanel-restore.conf
  ./usr/share/hearthpanel/examples/backup.env
  ./usr/share/polkit-1/rules.d/50-hearthpanel.rules
  ./usr/share/hearthpanel/examples/hearthpanel.env
  ./usr/share/hearthpanel/examples/tidewatch.env
  ./usr/share/hearthpanel/examples/prometheus.yml
  ./usr/share/hearthpanel/examples/grafana-dashboard.json
  ./usr/share/hearthpanel/examples/nginx/hearthpanel.conf
  ./usr/share/hearthpanel/examples/nginx/hearthpanel-http.conf
  ./usr/share/hearthpanel/examples/logrotate/hearthpanel
  ./usr/share/doc/hearthpanel/README.md
  ./usr/share/doc/hearthpanel/copyright
  ./usr/share/doc/hearthpanel/changelog.gz
  ./usr/share/man/man8/hearthpanel.8.gz
  ./usr/share/man/man8/tidewatch.8.gz
  ./usr/share/man/man8/hearthpanel-backup.8.gz
  ./usr/share/lintian/overrides/hearthpanel
)
for page in "$source_dir"/etc/static/*; do
  expected+=("./usr/share/hearthpanel/etc/static/$(basename "$page")")
done
for path in "${expected[@]}"; do
  grep -qxF "$path" <<<"$contents" || fail "missing $path"
done
programs=$(grep -c '^\./usr/bin/.' <<<"$contents" || true)
[ "$programs" -eq 3 ] || fail "bin/ holds $programs files, not the two programs and the backup program"
outside=$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

# What the package ships is what the repository holds.
dpkg-deb -x "$deb" "$work/root"
shipped() { grep -m1 "/$1\$" <<<"$contents"; }
for file in hearthpanel.service tidewatch.service 50-hearthpanel.rules hearthpanel.env tidewatch.env \
            prometheus.yml grafana-dashboard.json nginx/hearthpanel.conf nginx/hearthpanel-http.conf \
            debian/copyright hearthpanel-backup.service hearthpanel-backup.timer hearthpanel-restore@.service \
            hearthpanel-delete@.service backup.env minecraft.service.d/hearthpanel-restore.conf; do
  path=$(shipped "$(basename "$file")")
  cmp -s "$source_dir/deploy/$file" "$work/root/$path" || fail "$path differs from deploy/$file"
done
cmp -s "$source_dir/deploy/logrotate/hearthpanel" "$work/root/usr/share/hearthpanel/examples/logrotate/hearthpanel" ||
  fail "the logrotate rule differs from deploy/logrotate/hearthpanel"
for file in man/hearthpanel.8 man/tidewatch.8 man/hearthpanel-backup.8 debian/changelog; do
  path=$(shipped "$(basename "$file").gz")
  gzip -dc "$work/root/$path" | cmp -s "$source_dir/deploy/$file" - || fail "$path is not deploy/$file"
done

depends=$(dpkg-deb --field "$deb" Depends)
for package in adduser procps systemd polkitd libarchive13; do
  grep -qE "(^|, )$package(,| |$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$work/control/$script" || fail "$script does not parse"
done

version=$(dpkg-deb --field "$deb" Version)
changelog=$(dpkg-parsechangelog -l "$source_dir/deploy/debian/changelog" -S Version)
[ "$changelog" = "$version" ] || fail "the changelog's latest entry is $changelog, the package is $version"

# The hardening of Debian's own packages: position-independent, stack protector, fortified libc
# calls, read-only relocations, immediate binding. Debian 12's flags leave out control-flow
# protection, so that is not asked for.
programs="hearthpanel tidewatch hearthpanel-backup"
for program in $programs; do
  hardening-check --nocfprotection "$work/root/usr/bin/$program" >"$work/hardening.txt" 2>&1 || { cat "$work/hardening.txt"; fail "$program lacks hardening"; }
done

# Stripped as debhelper strips, each program links to its debug file, which the -dbgsym package
# holds under the program's build ID, as debuggers and the log's stack traces look for it.
[ "$(dpkg-deb --field "$dbgsym" Package)" = hearthpanel-dbgsym ] || fail "no hearthpanel-dbgsym package: $dbgsym"
[ "$(dpkg-deb --field "$dbgsym" Depends)" = "hearthpanel (= $version)" ] || fail "the debug symbols do not depend on this version"
[ "$(dpkg-deb --field "$dbgsym" Auto-Built-Package)" = debug-symbols ] || fail "the debug symbols are not marked as such"
dpkg-deb -x "$dbgsym" "$work/debug"
ids=()
for program in $programs; do
  binary=$work/root/usr/bin/$program
  file "$binary" | grep -q ', stripped' || fail "$program is not stripped"
  readelf -S "$binary" | grep -q '\.gnu_debuglink' || fail "$program does not link to its debug file"
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: //p')
  ids+=("$id")
  debug=$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || { fail "no debug file for $program at $debug"; continue; }
  # (readelf complains that a debug file has no interpreter, which only the program has)
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "the debug file of $program holds no debug information"
done
built=$(printf '%s\n' "${ids[@]}" | sort | paste -sd ' ')
[ "$(dpkg-deb --field "$dbgsym" Build-Ids)" = "$built" ] || fail "Build-Ids is not $built"
debug_files=$(dpkg-deb --contents "$dbgsym" | awk '$1 !~ /^d/ {print $6}' | sort | paste -sd ' ')
want_files=$(for id in "${ids[@]}"; do echo "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"; done | sort | paste -sd ' ')
[ "$debug_files" = "$want_files ./usr/share/doc/hearthpanel-dbgsym" ] || fail "the debug symbols hold $debug_files"

# The shipped override carries its reason; any other error or warning fails.
if ! lintian --fail-on error,warning -EvIL +pedantic "$deb" "$dbgsym" >"$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt"
  fail "lintian reports errors or warnings"
fi

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "package_test: $(basename "$deb") and $(basename "$dbgsym") hold what they must, hardened and lintian-clean"
