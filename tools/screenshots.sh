#!/usr/bin/env bash
# Renders every state of the desktop app's setup window, light and dark, to
# PNG files under build/screenshots/ (offscreen; no display needed).
# ./dev screenshots builds the debug preset first and then runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${TAVRIN_SCREENSHOT_BIN:-build/debug/bin/tavrin-app-screenshots}
out=${1:-build/screenshots}
if [ ! -x "$bin" ]; then
  echo "screenshots: $bin is not built (the app is built with TAVRIN_BUILD_APP=ON)" >&2
  exit 1
fi
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$bin" "$out"
# The lock screen: empty, partly typed, refused, with a long message.
lockbin=$(dirname "$bin")/tavrin-lock-screenshots
if [ -x "$lockbin" ]; then QT_QPA_PLATFORM=offscreen "$lockbin" "$out"; fi
supportbin=$(dirname "$bin")/tavrin-support-screenshots; if [ -x "$supportbin" ]; then QT_QPA_PLATFORM=offscreen "$supportbin" "$out"; fi  # the consent panel's faces, the restart notice
echo "screenshots written to $out"
