# Shared by scripts/build-windows and scripts/test-windows (sourced, not run): the packages the
# cross build needs, and the static MinGW-w64 build of Qt, libcurl and OpenSSL it links.

WINDOWS_DEPS_NAME=mingw-w64-qt6.4.2-curl-openssl-static
PELORA_CACHE=${PELORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelora}

# install_packages <tag> <package...>: apt-get installs the missing ones (as root).
install_packages() {
  local tag=$1 p
  shift
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$tag: missing packages (${missing[*]}); run as root to install them" >&2
    return 1
  fi
  echo "$tag: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

CROSS_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest libboost1.81-dev
  nlohmann-json3-dev qt6-base-dev qt6-base-dev-tools nsis xz-utils)

# The archive: PELORA_WINDOWS_DEPS (a path), the shared toolchains folder beside the checkout
# (or beside the folder holding a worktree), or one made by scripts/build-windows-deps.
find_windows_deps_archive() {
  local root=$1 candidate
  for candidate in "${PELORA_WINDOWS_DEPS:-}" \
    "$root/../shared/toolchains/$WINDOWS_DEPS_NAME.tar.xz" \
    "$root/../../shared/toolchains/$WINDOWS_DEPS_NAME.tar.xz" \
    "$PELORA_CACHE/built/$WINDOWS_DEPS_NAME.tar.xz"; do
    if [[ -n "$candidate" && -f "$candidate" ]]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# unpack_windows_deps <archive>: prints the unpacked prefix. Unpacked once per content, into
# the cache under the archive's SHA-256, which must match the .sha256 file beside it.
unpack_windows_deps() {
  local archive=$1 sum expected
  sum=$(sha256sum "$archive" | cut -d' ' -f1)
  if [[ -f "$archive.sha256" ]]; then
    expected=$(cut -d' ' -f1 "$archive.sha256")
    if [[ "$sum" != "$expected" ]]; then
      echo "windows deps: $archive has SHA-256 $sum, its .sha256 file says $expected" >&2
      return 1
    fi
  fi
  local dest=$PELORA_CACHE/mingw-deps/$sum
  if [[ ! -f "$dest/$WINDOWS_DEPS_NAME/lib/cmake/Qt6/Qt6Config.cmake" ]]; then
    mkdir -p "$PELORA_CACHE/mingw-deps"
    local tmp
    tmp=$(mktemp -d "$PELORA_CACHE/mingw-deps/.unpack.XXXXXX")
    tar -xJf "$archive" -C "$tmp"
    rm -rf "$dest"
    # A rename, so a second run never sees half a prefix.
    mv "$tmp" "$dest" 2>/dev/null || rm -rf "$tmp"
  fi
  echo "$dest/$WINDOWS_DEPS_NAME"
}

windows_deps_missing_help() {
  cat >&2 <<HELP
$1: no static MinGW-w64 build of Qt 6.4.2, libcurl and OpenSSL was found
  (looked for PELORA_WINDOWS_DEPS, ../shared/toolchains/ beside the checkout and
  $PELORA_CACHE/built/). Make one from Debian's source packages (about 15 minutes;
  needs a deb-src entry for bookworm main) with:
      scripts/build-windows-deps
HELP
}

# pin_wine_fonts <folder>: Wine sees only the Chinese UI face and a plain Latin face, whatever
# else the machine has installed, so a run does not depend on the host's fonts.
pin_wine_fonts() {
  mkdir -p "$1"
  cat >"$1/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/wqy</dir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$1/fontconfig-cache</cachedir>
</fontconfig>
CONF
  export FONTCONFIG_FILE=$1/fonts.conf
}
