#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build, test and run libkorvanrt.
# Idempotent: when every package is present it changes nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config git ccache
  zlib1g-dev rapidjson-dev nlohmann-json3-dev
  libflatbuffers-dev flatbuffers-compiler
  libxtensor-dev xtl-dev libxsimd-dev
  python3-dev python3-numpy python3-venv python3-pytest
  pybind11-dev python3-setuptools python3-wheel
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libfmt-dev libeigen3-dev
  clang libclang-rt-14-dev
  libcpp-httplib-dev libssl-dev curl
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  python3-grpcio python3-protobuf openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
