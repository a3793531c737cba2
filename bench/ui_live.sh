#!/usr/bin/env bash
# The web UI's live list against the real gateway in headless Chromium: a
# steady stream of 50 rows a second and a burst of 2,000 rows, each figure
# printed beside its target (ui/e2e/bench-live.mjs).
#
# Usage: bench/ui_live.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1

cmake --build "$build_dir" -j"${QUILLFEN_BENCH_JOBS:-$(nproc)}" --target quillfen_test_gateway >/dev/null
bash "$root/scripts/ui-build" >/dev/null
echo "== ui live list"
cd "$root/ui"
QUILLFEN_TEST_GATEWAY="$build_dir/tests/quillfen_test_gateway" node e2e/bench-live.mjs
