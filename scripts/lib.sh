# Shared by the scripts: package set-up and the configure step.
set -euo pipefail
VARNICK_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

varnick_install_packages() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < "$VARNICK_SRC/scripts/packages"
  ((${#missing[@]} == 0)) && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# varnick_configure BUILD_DIR [cmake options...]
varnick_configure() {
  local dir=$1; shift
  cmake -S "$VARNICK_SRC" -B "$dir" -G Ninja "$@" >/dev/null
}

varnick_jobs() { nproc 2>/dev/null || echo 2; }
