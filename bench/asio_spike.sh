#!/usr/bin/env bash
# Builds the keep-alive path on Boost.Asio as it was tried beside this engine: an io_context a
# share and a stackful coroutine a connection (asio::spawn on Boost.Context), in place of the
# engine's own runtime at the commit the spike was made on. It serves tidewatch's keep-alive
# path (no header budget, handler slots or lingering close), enough to measure. The build lands
# in DIR/build; give it to the load scripts as OTHER_BUILDS="asio=DIR/build".
#   bench/asio_spike.sh [DIR]       (default /tmp/asio_spike)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/asio_spike}
base=4cb79b3  # the engine the spike replaced
rm -rf "$dir"
git clone -q "$root" "$dir"
git -C "$dir" checkout -q "$base"
git -C "$dir" rm -q internal/http/{burial,pool,waiting,timers,fiber,slots}.{cpp,hpp} internal/http/state.cpp \
  internal/http/{burial,timers,fiber,slots,state}_test.cpp internal/http/connection.cpp
git -C "$dir" apply "$root/bench/asio_spike.patch"
cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir/build" --target tidewatch -j "${JOBS:-4}" >/dev/null
echo "$dir/build/tidewatch"
