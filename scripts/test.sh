#!/usr/bin/env bash
# Installs the packages, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
source scripts/env.sh
cd build
qov_with_display ctest --output-on-failure -j"$(nproc)" --timeout 600
