#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are installed. As root it installs what is missing with
# apt-get (refreshing the package lists first); otherwise it names the apt-get line to run and fails.
set -euo pipefail

packages=(cmake g++ libeigen3-dev libgtest-dev libgmock-dev libssl-dev libgmp-dev libbenchmark-dev)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
