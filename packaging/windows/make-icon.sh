#!/usr/bin/env bash
# Makes projector-console.ico (16, 24, 32, 48, 64 and 256 pixels, each a PNG
# image inside the icon file) from the console's SVG icon. The icon file is
# kept in the repository, so the Windows build needs no SVG renderer; run
# this again when the SVG changes (needs librsvg2-bin and python3).
set -euo pipefail
cd "$(dirname "$0")"
svg=../io.github.projector_test.ProjectorConsole.svg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes=(16 24 32 48 64 256)
for s in "${sizes[@]}"; do rsvg-convert -w "$s" -h "$s" -o "$tmp/$s.png" "$svg"; done
python3 - "$tmp" "${sizes[@]}" >projector-console.ico <<'PY'
import struct, sys
folder, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
images = [open(f"{folder}/{s}.png", "rb").read() for s in sizes]
out = sys.stdout.buffer
out.write(struct.pack("<HHH", 0, 1, len(images)))
offset = 6 + 16 * len(images)
for size, data in zip(sizes, images):
    # Width and height 0 stand for 256.
    out.write(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset))
    offset += len(data)
for data in images:
    out.write(data)
PY
