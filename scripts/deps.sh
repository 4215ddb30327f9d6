#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are installed. As root it installs what is missing with
# apt-get (refreshing the package lists first); otherwise it names the apt-get line to run and fails.
set -euo pipefail

packages=(
  cmake g++ pkg-config libeigen3-dev libgtest-dev libgmock-dev libssl-dev libgmp-dev libbenchmark-dev
  # fuzz harnesses: clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # problem and plan files, the qel command
  nlohmann-json3-dev libcli11-dev
  # the Python module, its tests and the report summary (Debian's own interpreter, /usr/bin/python3)
  python3-dev pybind11-dev python3-numpy python3-scipy python3-pytest python3-matplotlib python3-jsonschema
  # the LP method of qel/solvers: GLPK's simplex (GMP's C++ interface comes with libgmp-dev)
  libglpk-dev
  # the exact basis solve of the LP method: FLINT's integer matrices
  libflint-dev
  # MPFR's exact sum, a peer in the row sign benchmark
  libmpfr-dev
  # the installed headers and the examples compiled against clang's own standard library
  libc++-14-dev libc++abi-14-dev
  # the Python tests' second QP solver, and the Dask path of the batch verification
  python3-cvxopt python3-dask python3-distributed
  # Dask dataframes of plans
  python3-pandas
)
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
