#!/usr/bin/env bash
# Builds ZORVA NSZ Converter (Release) after installing what is missing, then starts it:
# the desktop window when a display and the desktop program are available, otherwise the
# command-line converter on the files given.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scripts/setup-deps.sh"
ensure_packages build
ensure_packages desktop

build="$here/build/release"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

desktop="$build/desktop/zorva-nsz-converter"
terminal="$build/cli/zorva-nsz-convert"

if [ -n "${WAYLAND_DISPLAY:-}${DISPLAY:-}" ] && [ -x "$desktop" ]; then
  exec "$desktop" "$@"
fi
if [ $# -gt 0 ]; then
  exec "$terminal" "$@"
fi
cat <<USAGE
No files given and no desktop available.
  ./run.sh FILE.nsz...        convert in the terminal (or open the window on a desktop)
  $terminal --help
USAGE
[ -x "$desktop" ] && echo "  $desktop [FILE.nsz...]      the desktop converter (needs Wayland or X11)"
exit 2
