#!/usr/bin/env bash
# Frames built on the previous one against whole frames, x11vnc and
# x0vncserver on the same animated screens: see compare.py.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for p in x11vnc X0tigervnc Xvfb; do
  command -v "$p" >/dev/null || { echo "missing $p (scripts/setup installs it)"; exit 1; }
done
exec python3 "$here/compare.py" "$@"
