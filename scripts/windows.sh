#!/usr/bin/env bash
# Builds the program for 64-bit Windows from Debian, with Debian's MinGW-w64
# cross compiler, with its PDF and Word reports.
#
#   scripts/windows.sh            the program, build-windows/ravolith-welvantis.exe,
#                                 with its DLLs and fonts beside it
#   scripts/windows.sh --package  and dist/ravolith-welvantis-windows-x64.zip
#   scripts/windows.sh --test     and the package, then runs the tests of every
#                                 layer and the smoke test under wine64,
#                                 compares the reports with the Debian program's
#                                 ($RVLT_DEBIAN_BINARY, by default
#                                 build/ravolith-welvantis) and tries the
#                                 package as a user would
#
# The dependencies that Windows lacks are cross-built once from Debian's own
# source packages into a cache folder (RVLT_WINDOWS_CACHE, by default
# ~/.cache/rvlt-windows) and skipped on later runs. The program is
# build-windows/ravolith-welvantis.exe. Progress goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${RVLT_WINDOWS_CACHE:-${HOME:-/root}/.cache/rvlt-windows}
prefix="$cache/prefix"
jobs=$(nproc)
host=x86_64-w64-mingw32
export WINEPREFIX="$cache/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Debian's wine64 package keeps its launchers out of PATH.
wine=/usr/lib/wine/wine64
started=$SECONDS
mode=${1:-}
case "$mode" in
  "" | --test | --package) ;;
  *) echo "usage: scripts/windows.sh [--test | --package]" >&2; exit 2 ;;
esac

say() { echo "== windows: $*" >&2; }

# --- the cross compiler and wine (as root, like scripts/setup.sh) ------------
packages=(g++-mingw-w64-x86-64-posix wine64 cmake pkg-config tcl xz-utils make autoconf automake libtool
          meson ninja-build gperf libz-mingw-w64-dev fonts-inter fonts-dejavu-core zip unzip
          python3-pil qpdf poppler-utils python3-docx protobuf-c-compiler mosquitto openssl
          libssl3 libprotobuf-c1)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Debian's source packages, through a private apt configuration -----------
# The machine's own sources stay as they are: the deb-src entries and the lists
# they bring live in the cache folder only.
sources="$cache/src"
# fetch <source package> [<version>]
fetch() {
  local package=$1 wanted=$1${2:+=$2}
  if ls "$sources/${package}"_*.orig.tar.* >/dev/null 2>&1; then return; fi
  local apt_dir="$cache/apt"
  local apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
                     -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
  if [ ! -f "$apt_dir/lists/.updated" ]; then
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
    # The same mirrors and suites as the machine's binary packages, as deb-src.
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt_dir/sources.list.d/debian-src.sources"
    apt-get "${apt_options[@]}" update -qq
    touch "$apt_dir/lists/.updated"
  fi
  mkdir -p "$sources"
  say "fetching the $package source package"
  local get=(apt-get "${apt_options[@]}" source --download-only -qq)
  if (cd "$sources" && "${get[@]}" "$wanted" >/dev/null 2>&1); then return; fi
  # Lists kept from an earlier run may name a version the mirror has since
  # replaced: they are read again once. A mirror may also lack the security
  # suite's newest version; then the release's own version serves.
  apt-get "${apt_options[@]}" update -qq
  if [ -n "${2:-}" ]; then
    (cd "$sources" && "${get[@]}" "$wanted" >/dev/null)
    return
  fi
  if (cd "$sources" && "${get[@]}" "$wanted" >/dev/null 2>&1); then return; fi
  (cd "$sources" && "${get[@]}" "$package/$(. /etc/os-release && echo "$VERSION_CODENAME")" >/dev/null)
}

mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"
work="$cache/work"
mkdir -p "$work"
toolchain="$root/scripts/mingw-w64-posix.cmake"
export RVLT_WINDOWS_PREFIX="$prefix"

# A package version file for find_package: this version, or any older one
# asked for, is accepted.
config_version() {
  printf '%s\n' "set(PACKAGE_VERSION $1)" \
    'if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)' \
    '  set(PACKAGE_VERSION_COMPATIBLE FALSE)' \
    'else()' \
    '  set(PACKAGE_VERSION_COMPATIBLE TRUE)' \
    'endif()' >"$2"
}

# Header-only libraries, Boost's headers among them: the build machine's
# (Debian's packages of the same versions) serve as they are.
for header in rapidjson date eigen3 boost; do
  [ -e "$prefix/include/$header" ] || ln -s "/usr/include/$header" "$prefix/include/$header"
done
if [ ! -f "$prefix/lib/cmake/Eigen3/Eigen3Config.cmake" ]; then
  mkdir -p "$prefix/lib/cmake/Eigen3"
  cat >"$prefix/lib/cmake/Eigen3/Eigen3Config.cmake" <<CONFIG
set(Eigen3_VERSION 3.4.0)
if(NOT TARGET Eigen3::Eigen)
  add_library(Eigen3::Eigen INTERFACE IMPORTED)
  set_target_properties(Eigen3::Eigen PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$prefix/include/eigen3")
endif()
CONFIG
  config_version 3.4.0 "$prefix/lib/cmake/Eigen3/Eigen3ConfigVersion.cmake"
fi

# --- exp, log, pow, sin and cos: Debian's C library's, a DLL (LGPL) ------------
# See scripts/windows-glibc-math/dispatch.c for why.
if [ ! -f "$prefix/lib/libglibc-math.dll.a" ]; then
  # The very version of the C library the Debian program runs with. (Of
  # Debian's patches to it, only a field order in math_config.h touches
  # these files.)
  fetch glibc "$(dpkg-query -W -f='${source:Version}' libc6)"
  say "building the C library's exp, log, pow, sin and cos"
  rm -rf "$work/glibc" && mkdir -p "$work/glibc"
  tar -xJf "$sources"/glibc_*.orig.tar.xz -C "$work/glibc" --strip-components=1 \
    --wildcards '*/sysdeps/ieee754/dbl-64/*' '*/sysdeps/x86/fpu/math-barriers.h'
  shim="$root/scripts/windows-glibc-math"
  dbl="$work/glibc/sysdeps/ieee754/dbl-64"
  cp "$work/glibc/sysdeps/x86/fpu/math-barriers.h" "$work/glibc/"
  # The flags the C library builds its mathematics with; its FMA build adds
  # -mfma -mavx2, under which GNU C contracts products and sums into FMAs.
  glibc_cc=("$host-gcc-posix" -std=gnu11 -O2 -frounding-math -include "$shim/include/math_private.h"
            -I"$shim/include" -I"$work/glibc" -I"$dbl")
  objects=()
  for build in sse2 fma; do
    flags=()
    [ "$build" = fma ] && flags=(-mfma -mavx2)
    for f in e_exp e_log e_pow s_sin; do
      "${glibc_cc[@]}" "${flags[@]}" -D__exp=glibc_exp_$build -D__log=glibc_log_$build -D__pow=glibc_pow_$build \
        -D__sin=glibc_sin_$build -D__cos=glibc_cos_$build -c "$dbl/$f.c" -o "$work/glibc/$f-$build.o"
      objects+=("$work/glibc/$f-$build.o")
    done
  done
  for f in e_exp_data e_log_data e_pow_log_data branred sincostab math_err; do
    "${glibc_cc[@]}" -c "$dbl/$f.c" -o "$work/glibc/$f.o"
    objects+=("$work/glibc/$f.o")
  done
  "$host-gcc-posix" -O2 -c "$shim/dispatch.c" -o "$work/glibc/dispatch.o"
  "$host-gcc-posix" -shared -static-libgcc -o "$prefix/bin/libglibc-math.dll" "$work/glibc/dispatch.o" "${objects[@]}" \
    -Wl,--out-implib,"$prefix/lib/libglibc-math.dll.a"
  rm -rf "$work/glibc"
fi

# --- SQLite: the amalgamation made from Debian's sqlite3 source --------------
if [ ! -f "$prefix/lib/libsqlite3.a" ]; then
  fetch sqlite3
  say "building SQLite"
  rm -rf "$work/sqlite3" && mkdir -p "$work/sqlite3"
  tar -xJf "$sources"/sqlite3_*.orig.tar.xz -C "$work/sqlite3" --strip-components=1
  # The amalgamation is generated by native tools (lemon, tclsh) first.
  (cd "$work/sqlite3" && ./configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null 2>&1)
  # The options Debian's own library is built with that the program may meet.
  (cd "$work/sqlite3" &&
    $host-gcc-posix -O2 -c sqlite3.c -o sqlite3.o -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 \
      -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE -DSQLITE_SECURE_DELETE \
      -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB &&
    $host-gcc-ar-posix rcs libsqlite3.a sqlite3.o)
  cp "$work/sqlite3/sqlite3.h" "$work/sqlite3/sqlite3ext.h" "$prefix/include/"
  cp "$work/sqlite3/libsqlite3.a" "$prefix/lib/"
  rm -rf "$work/sqlite3"
fi

# --- SQLiteCpp over that SQLite ----------------------------------------------
if [ ! -f "$prefix/lib/cmake/SQLiteCpp/SQLiteCppConfig.cmake" ]; then
  fetch sqlitecpp
  say "building SQLiteCpp"
  rm -rf "$work/sqlitecpp" && mkdir -p "$work/sqlitecpp"
  tar -xzf "$sources"/sqlitecpp_*.orig.tar.gz -C "$work/sqlitecpp" --strip-components=1
  cmake -S "$work/sqlitecpp" -B "$work/sqlitecpp/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DSQLITECPP_INTERNAL_SQLITE=OFF \
    -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF \
    -DSQLITECPP_BUILD_EXAMPLES=OFF -DSQLITECPP_USE_STACK_PROTECTION=OFF \
    -DSQLite3_INCLUDE_DIR="$prefix/include" -DSQLite3_LIBRARY="$prefix/lib/libsqlite3.a" >/dev/null
  cmake --build "$work/sqlitecpp/build" -j"$jobs" >/dev/null
  cmake --install "$work/sqlitecpp/build" >/dev/null
  rm -rf "$work/sqlitecpp"
fi

# --- libsodium ---------------------------------------------------------------
if [ ! -f "$prefix/lib/libsodium.a" ]; then
  fetch libsodium
  say "building libsodium"
  rm -rf "$work/libsodium" && mkdir -p "$work/libsodium"
  tar -xzf "$sources"/libsodium_*.orig.tar.gz -C "$work/libsodium" --strip-components=1
  # Debian's source is the release's git tree: the configure script is made here.
  (cd "$work/libsodium" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure --host=$host CC=$host-gcc-posix --prefix="$prefix" --disable-shared --enable-static \
      --disable-dependency-tracking >/dev/null &&
    make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
  rm -rf "$work/libsodium"
fi

# --- Boost.Program_options from Debian's boost1.74 source ----------------------
if [ ! -f "$prefix/lib/libboost_program_options.a" ]; then
  fetch boost1.74
  say "building Boost.Program_options"
  rm -rf "$work/boost" && mkdir -p "$work/boost"
  tar -xJf "$sources"/boost1.74_*.orig.tar.xz -C "$work/boost" --strip-components=1 \
    --wildcards 'boost/libs/program_options/src/*'
  mkdir -p "$work/boost/objects"
  for source in "$work"/boost/libs/program_options/src/*.cpp; do
    echo "$source"
  done | xargs -P "$jobs" -I{} sh -c \
    'x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -w -DBOOST_ALL_NO_LIB -DBOOST_BIND_GLOBAL_PLACEHOLDERS -I"$1/include" -c "$2" -o "$3/$(basename "$2" .cpp).o"' \
    _ "$prefix" {} "$work/boost/objects"
  $host-gcc-ar-posix rcs "$prefix/lib/libboost_program_options.a" "$work"/boost/objects/*.o
  rm -rf "$work/boost"
fi
if [ ! -f "$prefix/lib/cmake/Boost-1.74.0/BoostConfig.cmake" ]; then
  mkdir -p "$prefix/lib/cmake/Boost-1.74.0"
  cat >"$prefix/lib/cmake/Boost-1.74.0/BoostConfig.cmake" <<CONFIG
set(Boost_VERSION 1.74.0)
set(Boost_FOUND TRUE)
set(Boost_program_options_FOUND TRUE)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$prefix/include"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  add_library(Boost::program_options STATIC IMPORTED)
  set_target_properties(Boost::program_options PROPERTIES
    IMPORTED_LOCATION "$prefix/lib/libboost_program_options.a"
    INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
CONFIG
  config_version 1.74.0 "$prefix/lib/cmake/Boost-1.74.0/BoostConfigVersion.cmake"
fi

# --- GoogleTest, from the source Debian ships with libgtest-dev ---------------
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  say "building GoogleTest"
  cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work/googletest" -j"$jobs" >/dev/null
  cmake --install "$work/googletest" >/dev/null
  rm -rf "$work/googletest"
fi
source "$root/scripts/windows-cross-reports.sh"
source "$root/scripts/windows-cross-live.sh"
say "dependencies ready after $((SECONDS - started)) s"

# --- the program and the tests -----------------------------------------------
build="$root/build-windows"
layers="core;reports;storage;live;web_app;fleet;app"
# Test files that need what Windows lacks: resource limits on the child
# (setrlimit, prlimit) and /proc in the fault and concurrency tests, inotify and
# POSIX signals in the export-over-socket test, SIGKILL and SIGTERM sent to
# the watching program in the watch command's test, and in the MQTT watch's
# test, which also starts a mosquitto, mosquitto_pub and mosquitto_sub of its
# own (Debian programs).
left_out="test_faults;test_concurrency;test_export_socket;test_watch_command;test_mqtt_watch"
say "building the program"
launcher=()
# Relative paths let a fresh clone elsewhere (as CI makes) reuse the cache.
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); export CCACHE_BASEDIR="$root"; fi
cmake -S "$root" -B "$build" "${launcher[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRVLT_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DRVLT_REPORTS=ON -DRVLT_BENCH=OFF "-DRVLT_TEST_LAYERS=$layers" \
  "-DRVLT_TESTS_LEFT_OUT=$left_out" >/dev/null
if [ "$mode" = "--test" ]; then
  cmake --build "$build" -j"$jobs" >/dev/null
else
  cmake --build "$build" -j"$jobs" --target ravolith-welvantis >/dev/null
fi

# --- what the program needs beside it ------------------------------------------
# The prefix's DLLs that a binary loads, directly or through another of them.
runtime_dlls() {
  local -A seen=()
  local queue=("$@") file dll
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $($host-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r'); do
      case "$dll" in
        libgcc_s_*|libstdc++*|libwinpthread*|libssp*|zlib1.dll)
          echo "windows: $file needs $dll, which must not be needed" >&2
          return 1 ;;
      esac
      if [ -f "$prefix/bin/$dll" ] && [ -z "${seen[$dll]:-}" ]; then
        seen[$dll]=1
        queue+=("$prefix/bin/$dll")
      fi
    done
  done
  printf '%s\n' "${!seen[@]}" | sort
}
dlls=$(runtime_dlls "$build/ravolith-welvantis.exe")
# The fonts the reports use on Debian, from the same Debian packages.
fonts=$(dpkg -L fonts-inter fonts-dejavu-core | grep -E '\.(otf|ttf)$' | sort)

# Puts the DLLs, the fonts and their Fontconfig configuration into a folder
# that holds the program.
stage_runtime() {
  local dest=$1 dll
  for dll in $dlls; do cp -p "$prefix/bin/$dll" "$dest/"; done
  rm -rf "$dest/fonts" && mkdir -p "$dest/fonts"
  # shellcheck disable=SC2086
  cp -p $fonts "$dest/fonts/"
  cp "$root/scripts/windows-fonts.conf" "$dest/fonts/fonts.conf"
}
# The test programs and the program run in place, beside the same files.
stage_runtime "$build"
say "built $build/ravolith-welvantis.exe after $((SECONDS - started)) s; it loads $(echo $dlls | wc -w) DLLs"

# --- the package: what a Windows user unzips ---------------------------------------
# The license text of each library and font in the package: the copyright file
# of its Debian source package, as Debian installs it with the package's
# library (the build machine has each of them).
licenses=(
  "cairo libcairo2" "pango libpango-1.0-0" "glib libglib2.0-0" "fribidi libfribidi0" "harfbuzz libharfbuzz0b"
  "freetype libfreetype6" "fontconfig libfontconfig1" "pixman libpixman-1-0" "libpng libpng16-16"
  "expat libexpat1" "libffi libffi8" "pcre2 libpcre2-8-0" "zlib libz-mingw-w64-dev" "libzip libzip4"
  "sqlite libsqlite3-0" "sqlitecpp libsqlitecpp-dev" "libsodium libsodium23" "boost libboost-program-options1.74.0"
  "openssl libssl3" "protobuf-c libprotobuf-c1"
  "glibc libc6" "gcc-runtime gcc-mingw-w64-base" "mingw-w64-runtime mingw-w64-common" "fonts-inter fonts-inter"
  "fonts-dejavu fonts-dejavu-core"
)
package_name=ravolith-welvantis-windows-x64
package_zip="$root/dist/$package_name.zip"
make_package() {
  local dir="$build/package" entry
  rm -rf "$dir" && mkdir -p "$dir/licenses" "$root/dist"
  $host-strip -o "$dir/ravolith-welvantis.exe" "$build/ravolith-welvantis.exe"
  stage_runtime "$dir"
  for entry in "${licenses[@]}"; do
    set -- $entry
    cp "/usr/share/doc/$2/copyright" "$dir/licenses/$1.txt"
  done
  # Debian's copyright files name the common licenses by their path on a
  # Debian system, which a Windows user does not have: their texts go along.
  mkdir -p "$dir/licenses/common-licenses"
  for name in $(grep -oh '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]' "$dir"/licenses/*.txt | sort -u); do
    if [ -f "$name" ]; then cp -L "$name" "$dir/licenses/common-licenses/$(basename "$name").txt"; fi
  done
  # Windows editors expect CR LF.
  sed 's/$/\r/' "$root/scripts/README-Windows.txt" >"$dir/README-Windows.txt"
  rm -f "$package_zip"
  (cd "$dir" && zip -qr -X "$package_zip" .)
  say "packaged $package_zip ($(du -k "$package_zip" | cut -f1) KiB)"
}
if [ "$mode" = "--package" ] || [ "$mode" = "--test" ]; then make_package; fi
[ "$mode" = "--test" ] || exit 0

# --- the tests under wine64 --------------------------------------------------
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the wine prefix"
  "$wine" wineboot --init >/dev/null 2>&1 || true
fi
# One wine server for the whole stage, instead of one per test binary.
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1 || true
broker_pid=
broker_dir=
end_stage() {
  /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; fi
  if [ -n "$broker_dir" ]; then rm -rf "$broker_dir"; fi
}
trap end_stage EXIT

# The MQTT broker of the live tests. A Windows test cannot start Debian's
# mosquitto as the Debian tests do: the stage runs one on loopback, which wine
# programs reach, with a listener for anyone and a TLS one that takes only the
# user "reader" with the password "right-horse", its certificate signed by a CA
# made here (another CA's certificate beside it, which vouches for nothing).
# The tests find them through RVLT_TEST_MQTT_BROKER, RVLT_TEST_MQTT_TLS_BROKER
# and RVLT_TEST_MQTT_TLS_FILES (the folder of ca.pem and other.pem).
broker_dir=$(mktemp -d "${TMPDIR:-/tmp}/rvlt-windows-broker-XXXXXX")
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
plain_port=$(free_port)
tls_port=$(free_port)
while [ "$tls_port" = "$plain_port" ]; do tls_port=$(free_port); done
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
(cd "$broker_dir" &&
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=rvlt test CA" &&
  openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1" &&
  echo "subjectAltName=IP:127.0.0.1" >server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext &&
  openssl req -x509 "${ec[@]}" -keyout other.key -out other.pem -days 2 -subj "/CN=another CA" &&
  mosquitto_passwd -b -c passwords reader right-horse) >/dev/null 2>&1
{
  echo "per_listener_settings true"
  echo "log_dest none"
  [ "$(id -u)" != 0 ] || echo "user root"
  echo "listener $plain_port 127.0.0.1"
  echo "allow_anonymous true"
  echo "listener $tls_port 127.0.0.1"
  echo "allow_anonymous false"
  echo "password_file $broker_dir/passwords"
  echo "cafile $broker_dir/ca.pem"
  echo "certfile $broker_dir/server.pem"
  echo "keyfile $broker_dir/server.key"
} >"$broker_dir/mosquitto.conf"
/usr/sbin/mosquitto -c "$broker_dir/mosquitto.conf" >/dev/null 2>&1 &
broker_pid=$!
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null; then break; fi
  sleep 0.05
done
if ! (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null; then
  echo "windows: the MQTT broker of the live tests did not start" >&2
  exit 1
fi
export RVLT_TEST_MQTT_BROKER="tcp://127.0.0.1:$plain_port" RVLT_TEST_MQTT_TLS_BROKER="ssl://127.0.0.1:$tls_port"
RVLT_TEST_MQTT_TLS_FILES="Z:$(tr / '\\' <<<"$broker_dir")"
export RVLT_TEST_MQTT_TLS_FILES

# Tests that cannot run under Windows, each with its reason (see the README):
# one program cannot send Ctrl+C or SIGTERM to another's console; the report
# tests read their PDF and Word files back with Debian's qpdf, pdfinfo,
# pdftotext and python-docx, which a Windows program cannot start (the
# reports check below reads the Windows program's reports with them instead);
# the stage's MQTT broker, which a Windows test cannot stop and start again.
declare -A skipped=(
  [test_server]="ServerTest.AnInterruptEndsQuietlyAndClosesThePort:Program.TerminateAlsoEndsWithStatusZero"
  [test_pdf_report]="PdfReport.DemoReportIsValidAndCarriesEverySection:PdfReport.ShowsTextsLiterallyAndKpisGroupedWithTiesToEven:PdfReport.LongContentFlowsOntoFurtherPagesWithoutSplittingRows"
  [test_report_coverage]="ReportCoverage.WordListsTheWarningsAfterTheLimitationsOnlyWhenThereAreAny:ReportCoverage.PdfListsTheWarningsBeforeTheModelBasisOnlyWhenThereAreAny"
  [test_word_report]="WordReport.DemoReportOpensWithTheNamedStylesAndTheSameFacts:WordReport.TextsAreLiteralAndNumbersFollowTheReportForms"
  [test_mqtt_source]="MqttSourceTest.ReconnectsAfterTheBrokerRestartsAndReceivesWhatWasQueued"
)

# A skip list that names a test file or a test that no longer exists stops the
# stage: a renamed test must neither start nor stop running unnoticed.
stale=()
for name in ${left_out//;/ }; do
  [ -n "$(find "$root"/tests -name "$name.cpp")" ] || stale+=("test file $name")
done
for name in "${!skipped[@]}"; do
  if [ ! -f "$build/$name.exe" ]; then stale+=("test binary $name"); continue; fi
  listed=$(cd "$build" && "$wine" "./$name.exe" --gtest_list_tests | tr -d '\r' |
    awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
  for test in ${skipped[$name]//:/ }; do
    grep -qxF "$test" <<<"$listed" || stale+=("test $name $test")
  done
done
if [ ${#stale[@]} -gt 0 ]; then
  printf 'windows: the skip list names what does not exist: %s\n' "${stale[@]}" >&2
  exit 1
fi

passed=0
failed=0
failed_binaries=()

test_dirs=()
for layer in ${layers//;/ }; do test_dirs+=("$root/tests/$layer"); done
for source in $(find "${test_dirs[@]}" -name 'test_*.cpp' | sort); do
  name=$(basename "$source" .cpp)
  [[ ";$left_out;" == *";$name;"* ]] && continue
  filter="-${skipped[$name]:-}"
  log="$build/$name.wine.log"
  # A binary that crashed under wine can still end with status 0: only one
  # that reached the summary line has run its tests. Wine may write a line of
  # its own ("wine client error:…: ") into the same output just before it.
  if (cd "$build" && timeout 900 "$wine" "./$name.exe" --gtest_brief=1 "--gtest_filter=$filter" >"$log" 2>&1) &&
    grep -qE '(^|: )\[==========\] [0-9]+ tests? from .* ran\.' "$log"; then
    status=ok
  else
    status=FAILED
    failed_binaries+=("$name")
  fi
  ran=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  lost=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?, listed' "$log" | grep -oE '[0-9]+' || echo 0)
  [ "$status" = ok ] || [ "$lost" != 0 ] || lost=1
  passed=$((passed + ran))
  failed=$((failed + lost))
  echo "== windows: $name: $ran passed, $lost failed" >&2
  if [ "$status" != ok ]; then tail -n 40 "$log" >&2; fi
done

say "smoke test of the program"
smoke_data=$(mktemp -d "${TMPDIR:-/tmp}/rvlt-windows-smoke-XXXXXX")
smoke=$(cd "$build" && RVLT_ESP_DATA_DIR="$smoke_data" "$wine" ./ravolith-welvantis.exe --smoke-test | tr -d '\r' || true)
rm -rf "$smoke_data"
echo "$smoke" >&2
if [[ "$smoke" == '{"modes": '*'"title": "Ravolith Welvantis"}' ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

# The same reports as the Debian program's, and the package as a user meets it.
debian_binary=${RVLT_DEBIAN_BINARY:-$root/build/ravolith-welvantis}
for check in reports package; do
  say "checking the $check"
  if /usr/bin/python3 "$root/scripts/windows-check.py" "$check" --wine "$wine" --windows "$build/ravolith-welvantis.exe" \
      --debian "$debian_binary" --package "$package_zip" --work "$build/check-$check"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_binaries+=("the $check check")
  fi
done

say "the Windows stage took $((SECONDS - started)) s"
if [ ${#failed_binaries[@]} -gt 0 ]; then say "failed under wine64: ${failed_binaries[*]} (logs: $build/*.wine.log)"; fi
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
