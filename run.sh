#!/usr/bin/env bash
# Sets up and builds the programs: for now the libraries and the vault server.
set -eu
cd "$(dirname "$0")"
source scripts/deps.sh
osm_ensure_packages "${OSM_BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSMUNDEL_TESTS=OFF -DOSMUNDEL_BENCH=OFF
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
echo "Built the libraries and the vault server (build/src/osmundel-server) in build/."
echo "The client and the wizard are not built yet; README.md says how to run the server."
