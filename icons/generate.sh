#!/usr/bin/env bash
# Draws the icons from the two SVG sources. Run by hand after changing a source; the results are
# committed, so the build needs neither tool. Needs gdk-pixbuf-thumbnailer (SVG through librsvg),
# ImageMagick's convert and python3.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() {  # render <svg> <size> <out.png>
  gdk-pixbuf-thumbnailer -s "$2" "$1" "$tmp/r.png"
  convert "$tmp/r.png" -strip -define png:color-type=6 "PNG32:$3"
}

render morrowen.svg 32 32x32.png
render morrowen.svg 128 128x128.png
render morrowen.svg 256 128x128@2x.png
render morrowen.svg 512 "$tmp/512.png"
render morrowen.svg 1024 "$tmp/1024.png"

# The window icon: raw RGBA, rows top to bottom.
convert 32x32.png -depth 8 "RGBA:window-icon.rgba"

# The tray image: black, its shape in the alpha channel alone.
gdk-pixbuf-thumbnailer -s 44 tray.svg "$tmp/tray.png"
convert "$tmp/tray.png" -strip -fill black -colorize 100 -define png:color-type=6 "PNG32:tray.png"

# Windows icon with the usual sizes.
for s in 16 24 48 64; do render morrowen.svg "$s" "$tmp/$s.png"; done
convert "$tmp/16.png" "$tmp/24.png" 32x32.png "$tmp/48.png" "$tmp/64.png" 128x128.png 128x128@2x.png icon.ico

# macOS icon container: "icns", total length, then (type, length, PNG) entries.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b'icp5', '32x32.png'), (b'ic07', '128x128.png'), (b'ic08', '128x128@2x.png'),
           (b'ic09', tmp + '/512.png'), (b'ic10', tmp + '/1024.png')]
body = b''
for kind, path in entries:
    data = open(path, 'rb').read()
    body += kind + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
