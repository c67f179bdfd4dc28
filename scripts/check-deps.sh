#!/usr/bin/env bash
# Makes sure the Debian packages that `make demo` or `make test` needs are installed.
# Usage: scripts/check-deps.sh demo|test
#   demo: what building the library, its tests and the tool takes;
#   test: everything .ci/run installs (its apt-get line is the one list), peers included, so that
#         no test skips for a missing peer.
# Missing packages are installed when this runs as root or sudo works without a password
# (apt-get update first); otherwise the exact apt-get line is printed and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

demo_packages=(cmake ninja-build g++ pkg-config make libssl-dev libgtest-dev libgmock-dev)

# The package names of .ci/run's apt-get install command (continued lines included).
ci_packages() {
  sed -n '/apt-get install/,/[^\\]$/p' .ci/run | tr -d '\\' | tr -s ' \t' '\n' |
    grep -v -e '^$' -e '^-' -e '^apt-get$' -e '^install$' -e '^>'
}

case "${1:-test}" in
  demo) wanted=("${demo_packages[@]}") ;;
  test) mapfile -t wanted < <(ci_packages) ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "No dpkg here: install the equivalents of these Debian packages yourself: ${wanted[*]}" >&2
  exit 1
fi
missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "Missing Debian packages. Install them (as root) with:" >&2
  echo "  apt-get update && $install_line" >&2
  exit 1
fi
echo "Installing the missing Debian packages: ${missing[*]}" >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive $install_line -qq >/dev/null
