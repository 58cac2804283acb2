# Sourced by scripts/windows.sh after scripts/windows-cross-reports.sh (whose
# unpack and cmake_build it uses): cross-builds what the live sources need,
# from Debian's source packages into the prefix, each once and statically:
# OpenSSL (for MQTT over TLS), the Eclipse Paho MQTT C client over it, and
# protobuf-c's runtime (Sparkplug B payloads; the schema's C code is made by
# the build machine's protoc-c, which needs nothing of Windows).

# fetch_from <suite> <source package>: as fetch, from another of Debian's
# suites, through lists of its own (fetch's lists stay the machine's suites).
# The mirror keeps the bookworm Paho client's source no longer; trixie's
# serves, at the same protocol and API.
fetch_from() {
  local suite=$1 package=$2
  if ls "$sources/${package}"_*.orig.tar.* >/dev/null 2>&1; then return; fi
  local apt_dir="$cache/apt-$suite"
  local apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
                     -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
  if [ ! -f "$apt_dir/lists/.updated" ]; then
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
    # The machine's first entry (the main archive), as deb-src of that suite.
    awk 'NF == 0 {exit} {print}' /etc/apt/sources.list.d/debian.sources |
      sed -e 's/^Types: deb$/Types: deb-src/' -e "s/^Suites: .*/Suites: $suite/" \
      >"$apt_dir/sources.list.d/debian-src.sources"
    apt-get "${apt_options[@]}" update -qq
    touch "$apt_dir/lists/.updated"
  fi
  mkdir -p "$sources"
  say "fetching the $package source package ($suite)"
  (cd "$sources" && apt-get "${apt_options[@]}" source --download-only -qq "$package/$suite" >/dev/null)
}

# --- OpenSSL, static: libssl and libcrypto only ------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/openssl.pc" ]; then
  say "building OpenSSL"
  src=$(unpack openssl openssl)
  # Only the libraries a TLS client needs (build_libs, install_dev): no engines,
  # tests, documentation or command-line tool.
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      --openssldir="$prefix/ssl" no-shared no-tests no-engine no-module no-legacy \
      CC=gcc-posix CXX=g++-posix >/dev/null &&
    make -s -j"$jobs" build_libs >/dev/null 2>&1 && make -s install_dev >/dev/null)
  rm -rf "$src"
fi

# --- Eclipse Paho MQTT C, static, with TLS ----------------------------------------
if [ ! -f "$prefix/lib/cmake/eclipse-paho-mqtt-c/eclipse-paho-mqtt-cConfig.cmake" ]; then
  say "building the Paho MQTT C client"
  fetch_from trixie paho.mqtt.c
  src=$(unpack paho.mqtt.c paho)
  cmake_build "$src" -DPAHO_BUILD_STATIC=TRUE -DPAHO_BUILD_SHARED=FALSE -DPAHO_WITH_SSL=TRUE \
    -DPAHO_ENABLE_TESTING=FALSE -DPAHO_BUILD_SAMPLES=FALSE -DPAHO_BUILD_DOCUMENTATION=FALSE \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE
  rm -rf "$src"
fi

# --- protobuf-c's runtime, static ---------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/libprotobuf-c.pc" ]; then
  say "building protobuf-c"
  src=$(unpack protobuf-c protobuf-c)
  (cd "$src" && ./configure --host=$host CC=$host-gcc-posix --prefix="$prefix" --disable-shared --enable-static \
      --disable-protoc --disable-dependency-tracking >/dev/null &&
    make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
  rm -rf "$src"
fi
