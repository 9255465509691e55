#!/usr/bin/env bash
# Make sure the Debian packages the build and the tests need are installed.
# As root, missing packages are installed with apt-get; otherwise the missing
# ones are named and the script fails.
#
#   scripts/deps.sh build   what building the library, the editor and the simulator needs
#   scripts/deps.sh [test]  that, and the tools of the test command
set -euo pipefail

build_packages=(
  g++ make cmake pkg-config
  libusb-dev libssl-dev libp11-kit-dev
)
test_packages=(
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  valgrind util-linux
  openssl openssh-client jq mandoc groff-base bash-completion
  # the clients the PKCS#11 module's tests run
  p11-kit opensc gnutls-bin libengine-pkcs11-openssl libnss3-tools
  # what the recipes of qktoken-recipes(7) use: an sshd to log in to, git,
  # curl, PyKCS11, and a loopback interface of their own (ip)
  openssh-server git curl python3 python3-pykcs11 iproute2
  # the Debian package test
  debhelper dpkg-dev lintian
)

case ${1:-test} in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/deps.sh [build|test]" >&2; exit 2 ;;
esac
if [ "${QK_WITH_BENCH:-0}" = 1 ]; then packages+=(libbenchmark-dev jq); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
