#!/bin/sh
# Installs every dependency, builds, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
# The real-speech tests need the trained models.
./scripts/fetch-models.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# The threaded parts once more under ThreadSanitizer.
./scripts/test-tsan.sh
