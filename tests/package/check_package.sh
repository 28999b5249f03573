#!/usr/bin/env bash
# Packages an existing build with cpack and installs it with cmake --install, each into
# its own temporary directory, and runs what was installed as a user would find it.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_package.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tidelark-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# The installed program is run as a user would run it: SoapySDR searches only its own
# places, not a build's module directory the calling shell may name.
unset SOAPY_SDR_ROOT SOAPY_SDR_PLUGIN_PATH

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch=$(dpkg --print-architecture)
# Where SoapySDR (Debian's build) looks under a root: the multiarch library directory.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
moduledir=lib/$multiarch/SoapySDR/modules0.8

# --- the Debian package -------------------------------------------------------------
# -B keeps the staging tree and the package out of the build directory, which other
# tests read at the same time.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$work/out/tidelark_${version}_$arch.deb
[ -f "$deb" ] || { ls "$work/out" >&2; fail "no $deb"; }

dpkg-deb -c "$deb" | awk '{print $NF}' > "$work/contents"
for path in ./usr/bin/tidelark "./usr/$moduledir/libtidelarkSupport.so" \
    ./usr/share/man/man1/tidelark.1.gz ./usr/share/bash-completion/completions/tidelark \
    ./usr/share/doc/tidelark/README.md; do
  grep -qxF "$path" "$work/contents" || { cat "$work/contents" >&2; fail "package lacks $path"; }
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tidelark ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = hamradio ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# The libraries the program and the module link, as dpkg-shlibdeps names their packages.
for lib in libsoapysdr0.8 libfftw3-single3 libtermkey1 libasound2 libc6 libstdc++6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
    fail "Depends lacks $lib: $depends"
done

root=$work/root
dpkg -x "$deb" "$root"
[[ "$(file -L "$root/usr/bin/tidelark")" == *", stripped"* ]] || fail "the packaged program is not stripped"
out=$("$root/usr/bin/tidelark" --version)
[ "$out" = "tidelark $version" ] || fail "--version printed: $out"
# SOAPY_SDR_ROOT replaces /usr as the root SoapySDR searches, so the synthetic device
# can only come from the packaged module, and only if it lies where SoapySDR looks.
out=$(SOAPY_SDR_ROOT="$root/usr" "$root/usr/bin/tidelark" --list-devices 2>&1) ||
  fail "--list-devices: $out"
grep -q 'driver=synth' <<< "$out" || fail "--list-devices did not list the synthetic device: $out"

# man finds the compressed page under the package's manual directory and renders it.
page=$(man -M "$root/usr/share/man" -w tidelark) || fail "man does not find the page"
[ "$page" = "$root/usr/share/man/man1/tidelark.1.gz" ] || fail "man found $page"
[[ "$(MANPAGER=cat MANWIDTH=80 man -M "$root/usr/share/man" tidelark 2>/dev/null)" == *NAME* ]] ||
  fail "man does not render the page"

# bash-completion loads the completion on demand from the package's share directory.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  XDG_DATA_DIRS="$root/usr/share" bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion tidelark && complete -p tidelark' > /dev/null 2>&1 ||
    fail "bash-completion does not load the packaged completion"
else
  fail "bash-completion is not installed (scripts/install-deps.sh --tests)"
fi

# --- cmake --install with another prefix and DESTDIR ------------------------------------
dest=$work/destdir
DESTDIR=$dest cmake --install "$build" --prefix /usr/local > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
for path in bin/tidelark "$moduledir/libtidelarkSupport.so" share/man/man1/tidelark.1.gz \
    share/bash-completion/completions/tidelark share/doc/tidelark/README.md; do
  [ -f "$dest/usr/local/$path" ] || fail "cmake --install did not make /usr/local/$path"
done
stray=$(cd "$dest" && find . -type f ! -path './usr/local/*')
[ -z "$stray" ] || fail "cmake --install wrote outside the prefix: $stray"
# With its root /usr, SoapySDR searches /usr/local too; the module must be in one of those.
search=$(SoapySDRUtil --info 2>/dev/null)
grep -qE "^Search path: +/usr/local/$moduledir( |\$)" <<< "$search" ||
  fail "SoapySDR does not search /usr/local/$moduledir"
echo "package and install check passed: $(basename "$deb")"
