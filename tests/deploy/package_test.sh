#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it holds: the programs, the page,
# the units, the polkit rule and the example settings, nothing else in bin/, the dependencies the
# units need, and maintainer scripts that are executable and parse.
#   package_test.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: package_test.sh <build-dir>}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
failures=0
fail() { echo "package_test: $*"; failures=$((failures + 1)); }

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
expected=(
  ./usr/bin/hearthpanel
  ./usr/bin/tidewatch
  ./usr/lib/systemd/system/hearthpanel.service
  ./usr/lib/systemd/system/tidewatch.service
  ./usr/share/polkit-1/rules.d/50-hearthpanel.rules
  ./usr/share/hearthpanel/examples/hearthpanel.env
  ./usr/share/hearthpanel/examples/tidewatch.env
  ./usr/share/doc/hearthpanel/README.md
)
for page in "$source_dir"/etc/static/*; do
  expected+=("./usr/share/hearthpanel/etc/static/$(basename "$page")")
done
for path in "${expected[@]}"; do
  grep -qxF "$path" <<<"$contents" || fail "missing $path"
done
programs=$(grep -c '^\./usr/bin/.' <<<"$contents" || true)
[ "$programs" -eq 2 ] || fail "bin/ holds $programs files, not the two programs"
outside=$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

# What the package ships is what the repository holds.
dpkg-deb -x "$deb" "$work/root"
for file in hearthpanel.service tidewatch.service 50-hearthpanel.rules hearthpanel.env tidewatch.env; do
  shipped=$(grep -m1 "/$file\$" <<<"$contents")
  cmp -s "$source_dir/deploy/$file" "$work/root/$shipped" || fail "$shipped differs from deploy/$file"
done

depends=$(dpkg-deb --field "$deb" Depends)
for package in adduser systemd polkitd; do
  grep -qE "(^|, )$package(,| |$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$work/control/$script" || fail "$script does not parse"
done

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "package_test: $(basename "$deb") holds what it must"
