#!/usr/bin/env bash
# Backup and restore of a world of WORLD_MIB MiB (default 1024): the backup program's create and
# restore beside GNU tar with zstd (`tar --zstd -cf` / `-xf`) over the same folder, in one run,
# each ROUNDS times (default 3) in turns, warm cache. Prints for each the median of MB/s (of the
# world's bytes), CPU seconds per GiB and peak RSS.
#   bench/backup_load.sh            WORLD_MIB=256 ROUNDS=1 bench/backup_load.sh
# The world is like a server's: 80 % region files of incompressible bytes (the game compresses
# its chunks), 20 % text and JSON that compress, in nested folders. Our restore is measured
# into an empty server folder, so its before-restore backup has nothing to archive; it still
# checks the archive's SHA-256 first and swaps the tree in after, which tar does not. Ours also
# puts what it wrote on the disk (fsync of the archive, syncfs after extracting) before it says
# done; the "then sync" rows give tar the same.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

world_mib=${WORLD_MIB:-1024}
rounds=${ROUNDS:-3}
backup=$(build_program hearthpanel-backup)
if why=$(missing "$backup" tar zstd python3 /usr/bin/time); then
  echo "backup_load: skipped, $why"
  exit 0
fi
make_work backup_load

# The job sees the game's unit inactive, so it archives at once.
mkdir "$work/bin"
printf '#!/bin/sh\necho inactive\nexit 3\n' >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"

python3 - "$work/world" "$world_mib" <<'PY'
import os, sys, random
top, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(29)
region = mib * 8 // 10
for i in range(region // 4):                      # 4 MiB region files, incompressible
    d = os.path.join(top, "world", "region" if i % 3 else "DIM-1/region")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"r.{i}.0.mca"), "wb") as f:
        f.write(os.urandom(4 << 20))
words = [("".join(rng.choice("abcdefghij") for _ in range(rng.randint(3, 9)))) for _ in range(500)]
left = (mib - region) << 20
n = 0
while left > 0:                                   # text and JSON of 64 KiB, compressible
    d = os.path.join(top, "world", "data" if n % 2 else "plugins/Some Plugin/data", str(n % 16))
    os.makedirs(d, exist_ok=True)
    text = " ".join(rng.choice(words) for _ in range(12000)).encode()[:65536]
    with open(os.path.join(d, f"file {n}.json"), "wb") as f:
        f.write(text)
    left -= len(text)
    n += 1
PY
bytes=$(du -sb "$work/world" | cut -f1)
mkdir -p "$work/server" "$work/backups" "$work/tar-out"

# run LABEL COMMAND...: elapsed, user+sys seconds and peak RSS (KiB) of the command, children
# included, appended to $work/LABEL.
run() {
  local label=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  echo "$(cat "$work/time")" >>"$work/$label"
}

# The backup program on the server folder FOLDER below the work folder: ours FOLDER ARGS...
ours() { echo env SERVER_DIR="$work/$1" BACKUP_DIR="$work/backups" PATH="$work/bin:$PATH" "$backup" "${@:2}"; }

for round in $(seq "$rounds"); do
  rm -rf "$work/backups"/* "$work/backups"/.[!.]* "$work/tar-out"/*
  # shellcheck disable=SC2046
  run ours-create $(ours world create)
  run tar-create tar --zstd -cf "$work/tar-out/world.tar.zst" -C "$work/world" .
  run tar-create-sync sh -c 'tar --zstd -cf "$1" -C "$2" . && sync "$1"' - "$work/tar-out/synced.tar.zst" "$work/world"
  name=$(basename "$(ls "$work"/backups/*_manual.tar.zst)" .tar.zst)
  rm -rf "$work/server" && mkdir "$work/server"
  # shellcheck disable=SC2046
  run ours-restore $(ours server restore "$name")
  rm -rf "$work/tar-x" && mkdir "$work/tar-x"
  run tar-extract tar --zstd -xf "$work/tar-out/world.tar.zst" -C "$work/tar-x"
  rm -rf "$work/tar-x" && mkdir "$work/tar-x"
  run tar-extract-sync sh -c 'tar --zstd -xf "$1" -C "$2" && sync -f "$2"' - "$work/tar-out/world.tar.zst" "$work/tar-x"
  diff -r "$work/world" "$work/server" >/dev/null || { echo "backup_load: the restored world differs" >&2; exit 1; }
done

archive_ours=$(stat -c %s "$work"/backups/*_manual.tar.zst)
archive_tar=$(stat -c %s "$work/tar-out/world.tar.zst")
echo "world: $((bytes / 1048576)) MiB in $(find "$work/world" -type f | wc -l) files; archive: ours $((archive_ours / 1048576)) MiB, tar $((archive_tar / 1048576)) MiB; $rounds rounds, medians"
printf '%-34s %8s %12s %10s\n' "" "MB/s" "CPU s/GiB" "peak RSS"
for label in ours-create tar-create tar-create-sync ours-restore tar-extract tar-extract-sync; do
  python3 - "$work/$label" "$bytes" "$label" <<'PY'
import sys, statistics
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
size = int(sys.argv[2])
names = {"ours-create": "hearthpanel-backup create", "tar-create": "tar --zstd -cf",
         "tar-create-sync": "tar --zstd -cf, then sync", "ours-restore": "hearthpanel-backup restore",
         "tar-extract": "tar --zstd -xf", "tar-extract-sync": "tar --zstd -xf, then sync -f"}
mbs = statistics.median(size / 1e6 / r[0] for r in rows)
cpu = statistics.median((r[1] + r[2]) / (size / 2**30) for r in rows)
rss = statistics.median(r[3] for r in rows) / 1024
print(f"{names[sys.argv[3]]:<34} {mbs:8.0f} {cpu:12.2f} {rss:8.1f} MiB")
PY
done
