#!/bin/sh
# Builds the threaded parts (the whisper engine's lanes and segmenter, the
# viewer connection, the hub supervisor) and their tests once more with
# ThreadSanitizer in a tree of their own, and runs those tests.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
DIR="${TSAN_BUILD_DIR:-${BUILD_DIR:-build}/tsan}"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLORA_SANITIZE=thread >/dev/null
cmake --build "$DIR" -j "$JOBS" --target \
  whisper_unit_tests tolvan-whisper test_models \
  app_hub_connection app_hub_connection_bad_input services_hubprocess_tests
cd "$DIR"
# Qt and GLib are not instrumented: their own memory accesses are left out.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 ignore_noninstrumented_modules=1 suppressions=$ROOT/scripts/tsan.supp ${TSAN_OPTIONS:-}"
TESTS='^(whisper_[A-Z].*|whisper_process_(Speech|Silero|TwoModels|Drain)|services_hubprocess)$'
ctest --output-on-failure -j "$JOBS" --timeout 900 -R "$TESTS"
# Qt's own event dispatcher: its wake-ups are file descriptor writes, which
# the sanitizer sees as the hand-over of queued calls to the network thread.
QT_NO_GLIB=1 ctest --output-on-failure -j "$JOBS" --timeout 900 -R '^app_hub_connection.*$'
