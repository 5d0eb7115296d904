#!/usr/bin/env bash
# Installs what the build and the tests need and is missing on this machine.
# Usage: scripts/setup.sh [--browser]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ python3-pytest python3-hypothesis)
if [[ "${1:-}" == "--browser" ]]; then
  packages+=(chromium nodejs npm)
fi
missing=()
for pkg in "${packages[@]}"; do
  if [[ "$pkg" == npm ]] && command -v npm >/dev/null 2>&1; then
    continue  # npm may come with a Node.js package of its own
  fi
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
