#!/bin/sh
# CTest runs each test of the suite through this: the test process starts in a fresh temporary
# HOME (and XDG_CONFIG_HOME) of its own, which its main() then finds already set. Without it the
# test binary makes the folder itself and starts itself again, paying LibTorch's and JUCE's static
# initialisation twice per test (seconds under the sanitizers). The binary removes the folder
# when it ends.
home="$(mktemp -d /tmp/aurivox-test-XXXXXX)" || exit 2
HOME="$home" XDG_CONFIG_HOME="$home/.config" AURIVOX_TEST_SANDBOX="$home" exec "$@"
