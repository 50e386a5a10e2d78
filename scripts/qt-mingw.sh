#!/usr/bin/env bash
# Qt for Windows, cross-built from Debian's own qt6-base source package (the version of the
# host's Qt, whose moc and rcc the cross build uses), for x86_64-w64-mingw32 with the posix
# threading flavour of mingw-w64 (Qt 6 needs std::thread and std::mutex).
#
#   scripts/qt-mingw.sh     prints the install prefix on stdout (its only line); logs on stderr
#
# The result is cached outside the tree, keyed by the source version, the compiler and this
# recipe, and reused when present; another key builds anew beside it. Nothing prebuilt is
# downloaded: only the source package, which apt checks against the archive's signed index
# and dpkg-source against the .dsc's checksums.
#
# Environment:
#   KIVRA_QT_MINGW_CACHE  cache folder (default /var/cache/kivra-qt-mingw)
#   KIVRA_JOBS            build jobs (default: number of cores)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${KIVRA_QT_MINGW_CACHE:-/var/cache/kivra-qt-mingw}
JOBS=${KIVRA_JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32
CC=/usr/bin/$TRIPLE-gcc-posix
CXX=/usr/bin/$TRIPLE-g++-posix
log() { echo "qt-mingw: $*" >&2; }

for tool in "$CXX" cmake ninja dpkg-source apt-get python3 flock; do
  command -v "$tool" >/dev/null || { log "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done
version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null) || { log "the host Qt (qt6-base-dev) is missing"; exit 1; }
gcc_version=$("$CXX" -dumpfullversion)
# The configure options are part of this file between the recipe marks; their hash is in the key.
recipe_hash=$(sed -n '/^# recipe begins/,/^# recipe ends/p' "$0" | sha256sum | cut -c1-12)
key="qt6-base-${version//[^A-Za-z0-9.+-]/_}-$TRIPLE-posix-gcc$gcc_version-$recipe_hash"
prefix=$CACHE/$key
stamp=$prefix/kivra-qt-mingw.stamp

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
# Two runs at once (two checkouts, a test and a demo) build it once: the second one waits.
flock -w 3600 9 || { log "another build has held $CACHE/.lock for an hour"; exit 1; }
if [[ -f $stamp ]]; then
  log "cached: $prefix ($(cat "$stamp"))"
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
work=$CACHE/work-$key
# A prefix without its stamp is an interrupted build: start over.
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/src" "$prefix"

# deb-src entries for the Debian archive that the machine's own sources name, in a private apt
# configuration, so that the system's apt (its sources, lists and cache) stays untouched.
sources=$work/apt/sources.list
python3 "$HERE/debsrc-entries.py" /etc/apt/sources.list /etc/apt/sources.list.d/*.sources >"$sources"
[[ -s $sources ]] || { log "no Debian archive in the machine's apt sources"; exit 1; }
log "source entries: $(paste -sd ';' "$sources")"
apt_opts=(-o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=$work/apt/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "qt6-base=$version" >&2)
dsc=$(ls "$work"/src/qt6-base_*.dsc)
# dpkg-source checks every file against the .dsc and applies debian/patches. The uploader's
# own signature needs Debian's developer keyring (not installed): its warning is expected.
(cd "$work/src" && dpkg-source -x "$dsc" qt6-base >&2)
unpacked=$(date +%s)
log "source $version fetched, verified and patched in $((unpacked - started)) s"

# recipe begins
# The prefix keeps the toolchain file: Qt's lib/cmake/Qt6/qt.toolchain.cmake names it by path.
cat >"$prefix/mingw-toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER   $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER  /usr/bin/$TRIPLE-windres)
set(CMAKE_AR     /usr/bin/$TRIPLE-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/$TRIPLE-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/$TRIPLE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
# Only what the program and its tests use: Core, Network (UDP, HTTP for UPnP) and Test.
qt_options=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_QMAKE_TARGET_MKSPEC=win32-g++
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_opengl=OFF -DFEATURE_openssl=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_xml=OFF -DFEATURE_system_zlib=OFF -DFEATURE_pkg_config=OFF -DFEATURE_androiddeployqt=OFF
  -DFEATURE_network=ON -DFEATURE_testlib=ON
)
# recipe ends
log "configuring (Qt $version, $("$CXX" --version | head -n 1))"
cmake -S "$work/src/qt6-base" -B "$work/build" "${qt_options[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
  >"$work/configure.log" 2>&1 ||
  { tail -n 40 "$work/configure.log" >&2; log "configure FAILED (log: $work/configure.log)"; exit 1; }
configured=$(date +%s)
log "configured in $((configured - unpacked)) s; building with $JOBS jobs"
nice -n 10 cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; log "build FAILED (log: $work/build.log)"; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { tail -n 20 "$work/install.log" >&2; log "install FAILED (log: $work/install.log)"; exit 1; }
# The licences of what a Windows package ships come with the source package.
mkdir -p "$prefix/licenses"
cp "$work/src/qt6-base/debian/copyright" "$prefix/licenses/qt6-base.copyright"
cp "$work/src/qt6-base/LICENSES/"*.txt "$prefix/licenses/" 2>/dev/null || true
finished=$(date +%s)
# The stamp comes last: it is what marks the prefix complete.
echo "Qt $version for $TRIPLE (posix, gcc $gcc_version), built $(date -u +%F) in $((finished - started)) s" \
     "(fetch $((unpacked - started)) s, configure $((configured - unpacked)) s, build and install" \
     "$((finished - configured)) s), $(du -sm "$prefix" | cut -f1) MB" >"$stamp.new"
mv "$stamp.new" "$stamp"
rm -rf "$work"
log "built: $prefix ($(cat "$stamp"))"
echo "$prefix"
