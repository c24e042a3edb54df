#!/bin/sh
# The full noisy-line table: every pair, both noise profiles, many seeds.
# Takes long (lrzsz waits 10 s per retry): run by hand.
# Usage: tests/faults/noisy_table.sh [build dir] [seeds per row]
build=${1:-build-test}
FAULTS_SEEDS=${2:-10} exec "$build/bin/faults_test" --gtest_filter='FaultsNoisy.*' 2>&1 | grep -v '^/dev/'
