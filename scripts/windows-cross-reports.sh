# Sourced by scripts/windows.sh: cross-builds what the PDF and Word reports
# need (Cairo, Pango and libzip with their whole stack) from Debian's source
# packages into the prefix, each once. Meson builds never download anything
# (--wrap-mode=nodownload).
#
# Libraries under the LGPL (GLib, FriBidi, Cairo, Pango) are DLLs that ship
# beside the program, so a user can replace them; so are those that more than
# one of those DLLs shares objects of (FreeType, Fontconfig, HarfBuzz). The
# others are linked statically into the one library that uses them.
# Everything that can be left out (tests, tools, documentation, translations,
# introspection, the X11 and Win32 font back-ends) is, so that a cold cache
# builds quickly.

meson_prefix_file="$work/prefix.ini"
printf "[constants]\nprefix = '%s'\n" "$prefix" >"$meson_prefix_file"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""

# Unpacks a fetched orig tarball into $work/<name> and prints the folder.
unpack() {
  local package=$1 name=$2
  fetch "$package"
  rm -rf "${work:?}/$name" && mkdir -p "$work/$name"
  tar -xf "$(ls "$sources/${package}"_*.orig.tar.* | grep -v -- '-orig-\|orig-[a-z0-9-]*\.tar\|\.asc$' | head -n1)" \
    -C "$work/$name" --strip-components=1
  echo "$work/$name"
}

# meson_build <folder> <option>...: configures, builds and installs.
meson_build() {
  local src=$1
  shift
  meson setup "$src/_build" "$src" --cross-file "$meson_prefix_file" \
    --cross-file "$root/scripts/meson-cross-mingw-w64.txt" --prefix "$prefix" --libdir lib \
    --buildtype release --wrap-mode=nodownload "$@" >"$src/meson.log" 2>&1 || { tail -n 40 "$src/meson.log" >&2; return 1; }
  ninja -C "$src/_build" -j"$jobs" install >"$src/ninja.log" 2>&1 || { tail -n 40 "$src/ninja.log" >&2; return 1; }
}

# cmake_build <folder> <option>...: a static library through the CMake toolchain.
cmake_build() {
  local src=$1
  shift
  cmake -S "$src" -B "$src/_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$src/_build" -j"$jobs" >/dev/null
  cmake --install "$src/_build" >/dev/null
}

# Adds preprocessor flags to an installed pkg-config file's Cflags, for static
# libraries whose headers otherwise declare their functions as DLL imports.
add_cflags() {
  grep -q -- "$2" "$prefix/lib/pkgconfig/$1.pc" || sed -i "s|^Cflags:\(.*\)|Cflags:\1 $2|" "$prefix/lib/pkgconfig/$1.pc"
}

# --- zlib: Debian's MinGW-w64 build (libz-mingw-w64-dev), static --------------
if [ ! -f "$prefix/lib/pkgconfig/zlib.pc" ]; then
  cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
  # Only the static archive: no library here may come to need zlib1.dll.
  cp /usr/$host/lib/libz.a "$prefix/lib/"
  printf '%s\n' "prefix=$prefix" 'Name: zlib' 'Description: zlib compression library' 'Version: 1.2.13' \
    "Libs: -L$prefix/lib -lz" "Cflags: -I$prefix/include" >"$prefix/lib/pkgconfig/zlib.pc"
fi

# --- libintl: GLib needs one (its meson build has no way to do without); the
# program has no translations, so this one returns every message as given. ---
if [ ! -f "$prefix/lib/libintl.a" ]; then
  say "building a libintl without translations"
  mkdir -p "$work/intl"
  cat >"$prefix/include/libintl.h" <<'HEADER'
#ifndef RVLT_LIBINTL_H
#define RVLT_LIBINTL_H
#ifdef __cplusplus
extern "C" {
#endif
char *gettext(const char *msgid);
char *dgettext(const char *domain, const char *msgid);
char *dcgettext(const char *domain, const char *msgid, int category);
char *ngettext(const char *msgid, const char *plural, unsigned long n);
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n);
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
HEADER
  cat >"$work/intl/intl.c" <<'SOURCE'
#include <libintl.h>
char *gettext(const char *msgid) { return (char *)msgid; }
char *dgettext(const char *domain, const char *msgid) { (void)domain; return (char *)msgid; }
char *dcgettext(const char *domain, const char *msgid, int category) { (void)domain; (void)category; return (char *)msgid; }
char *ngettext(const char *msgid, const char *plural, unsigned long n) { return (char *)(n == 1 ? msgid : plural); }
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n) {
  (void)domain; return (char *)(n == 1 ? msgid : plural);
}
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category) {
  (void)domain; (void)category; return (char *)(n == 1 ? msgid : plural);
}
char *textdomain(const char *domain) { return (char *)(domain ? domain : "messages"); }
char *bindtextdomain(const char *domain, const char *dirname) { (void)domain; return (char *)dirname; }
char *bind_textdomain_codeset(const char *domain, const char *codeset) { (void)domain; return (char *)codeset; }
SOURCE
  $host-gcc-posix -O2 -I"$prefix/include" -c "$work/intl/intl.c" -o "$work/intl/intl.o"
  $host-gcc-ar-posix rcs "$prefix/lib/libintl.a" "$work/intl/intl.o"
  rm -rf "$work/intl"
fi

# --- libffi, static (GObject only) ---------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/libffi.pc" ]; then
  say "building libffi"
  src=$(unpack libffi libffi)
  (cd "$src" && ./configure --host=$host CC=$host-gcc-posix --prefix="$prefix" --disable-shared --enable-static \
      --disable-docs --disable-multi-os-directory --disable-dependency-tracking >/dev/null &&
    make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null 2>&1)
  add_cflags libffi -DFFI_STATIC_BUILD
  rm -rf "$src"
fi

# --- PCRE2 (8-bit), static (GLib only) -----------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/libpcre2-8.pc" ]; then
  say "building PCRE2"
  src=$(unpack pcre2 pcre2)
  cmake_build "$src" -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=OFF \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
    -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
  add_cflags libpcre2-8 -DPCRE2_STATIC
  rm -rf "$src"
fi

# --- GLib: GLib, GObject, GModule and GIO, as DLLs -----------------------------
if [ ! -f "$prefix/lib/pkgconfig/gio-2.0.pc" ]; then
  say "building GLib"
  src=$(unpack glib2.0 glib)
  # GLib's own warning flags turn one of its Windows-only messages into an
  # error with this compiler.
  sed -i '1i #pragma GCC diagnostic ignored "-Wformat-nonliteral"' "$src/gio/gunixconnection.c"
  meson_build "$src" -Ddefault_library=shared -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false \
    -Dgtk_doc=false -Dselinux=disabled -Dxattr=false -Dlibmount=disabled -Dlibelf=disabled -Dsysprof=disabled \
    -Ddtrace=false -Dsystemtap=false -Dglib_debug=disabled
  rm -rf "$src"
fi

# --- FriBidi, a DLL -------------------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/fribidi.pc" ]; then
  say "building FriBidi"
  src=$(unpack fribidi fribidi)
  meson_build "$src" -Ddefault_library=shared -Ddocs=false -Ddeprecated=false
  rm -rf "$src"
fi

# --- libpng, static (Cairo only) --------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/libpng.pc" ]; then
  say "building libpng"
  src=$(unpack libpng1.6 libpng)
  cmake_build "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"
  rm -rf "$src"
fi

# --- pixman, static (Cairo only) ------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/pixman-1.pc" ]; then
  say "building pixman"
  src=$(unpack pixman pixman)
  meson_build "$src" -Ddefault_library=static -Dtests=disabled -Dgtk=disabled -Dlibpng=disabled \
    -Dopenmp=disabled -Dtimers=false
  rm -rf "$src"
fi

# --- FreeType, a DLL (Fontconfig, Cairo and Pango share its faces) ----------------
if [ ! -f "$prefix/lib/pkgconfig/freetype2.pc" ]; then
  say "building FreeType"
  src=$(unpack freetype freetype)
  meson_build "$src" -Ddefault_library=shared -Dbrotli=disabled -Dbzip2=disabled -Dharfbuzz=disabled \
    -Dpng=disabled -Dzlib=internal -Dtests=disabled
  rm -rf "$src"
fi

# --- expat, static (Fontconfig only) ------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/expat.pc" ]; then
  say "building expat"
  src=$(unpack expat expat)
  cmake_build "$src/expat" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
  add_cflags expat -DXML_STATIC
  rm -rf "$src"
fi

# --- Fontconfig, a DLL --------------------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/fontconfig.pc" ]; then
  say "building Fontconfig"
  src=$(unpack fontconfig fontconfig)
  meson_build "$src" -Ddefault_library=shared -Ddoc=disabled -Dnls=disabled -Dtests=disabled -Dtools=disabled \
    -Dcache-build=disabled
  rm -rf "$src"
fi

# --- HarfBuzz, a DLL, compiled as its one-file form ----------------------------------
if [ ! -f "$prefix/lib/pkgconfig/harfbuzz.pc" ]; then
  say "building HarfBuzz"
  src=$(unpack harfbuzz harfbuzz)
  # One translation unit instead of a hundred: the same code, far less time.
  sed -i "s/^libharfbuzz = library('harfbuzz', hb_sources,/libharfbuzz = library('harfbuzz', 'harfbuzz.cc',/" \
    "$src/src/meson.build"
  meson_build "$src" -Ddefault_library=shared -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dchafa=disabled \
    -Dicu=disabled -Dgraphite2=disabled -Dfreetype=enabled -Dgdi=disabled -Ddirectwrite=disabled \
    -Dtests=disabled -Dintrospection=disabled -Ddocs=disabled -Dbenchmark=disabled
  rm -rf "$src"
fi

# --- Cairo with its image, PNG and PDF surfaces and FreeType fonts, a DLL -------------
# Without the Win32 font back-end, Pango draws with Fontconfig and FreeType as
# on Debian, so both systems lay out and render text alike.
if [ ! -f "$prefix/lib/pkgconfig/cairo.pc" ]; then
  say "building Cairo"
  src=$(unpack cairo cairo)
  # Its warning flags turn on _FORTIFY_SOURCE, whose checked copies MinGW-w64
  # keeps in libssp, a DLL that the program would then need as well.
  sed -i 's/MAYBE_WARN="$MAYBE_WARN -Wp,-D_FORTIFY_SOURCE=2"//' "$src/configure"
  # libtool drops -static-libgcc from LDFLAGS; given with the compiler it stays,
  # and the DLL needs no libgcc DLL. pixman's thread-local data goes through
  # libgcc's emulated TLS, which calls pthread_*; the driver resolves those with
  # its own -lpthread after everything else, so a folder searched first offers
  # the static winpthread under that name and the DLL needs no winpthread DLL.
  static_pthread="$work/static-pthread"
  mkdir -p "$static_pthread"
  ln -sf "/usr/$host/lib/libwinpthread.a" "$static_pthread/libpthread.dll.a"
  ln -sf "/usr/$host/lib/libwinpthread.a" "$static_pthread/libpthread.a"
  (cd "$src" && ./configure --host=$host CC="$host-gcc-posix -static-libgcc -L$static_pthread" --prefix="$prefix" --enable-shared --disable-static \
      --disable-dependency-tracking --disable-gtk-doc --disable-valgrind --disable-xlib --disable-xcb \
      --disable-win32 --disable-win32-font --disable-quartz --disable-gl --disable-script --disable-ps \
      --disable-svg --disable-interpreter --disable-trace --disable-symbol-lookup --disable-gobject --disable-pthread \
      --enable-ft --enable-fc --enable-png --enable-pdf \
      CFLAGS="-O2 -I$prefix/include" LDFLAGS="-L$prefix/lib -static-libgcc" \
      lt_cv_deplibs_check_method=pass_all >"$src/configure.log" 2>&1 ||
    { tail -n 30 "$src/configure.log" >&2; exit 1; })
  # Only the library: the test suite and tools are of no use here. Without
  # -no-undefined (and with libtool's check of the static pixman and libpng,
  # which pass_all above turns off) libtool quietly builds no DLL at all.
  (cd "$src" && make -s -C src -j"$jobs" LDFLAGS="-L$prefix/lib -static-libgcc -no-undefined" >"$src/make.log" 2>&1 &&
    make -s -C src install LDFLAGS="-L$prefix/lib -static-libgcc -no-undefined" >/dev/null 2>&1) ||
    { tail -n 30 "$src/make.log" >&2; exit 1; }
  [ -f "$prefix/bin/libcairo-2.dll" ] || { echo "windows: Cairo was built without its DLL" >&2; exit 1; }
  rm -rf "$src"
fi

# --- Pango with pangocairo, DLLs ------------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/pangocairo.pc" ]; then
  say "building Pango"
  src=$(unpack pango1.0 pango)
  # Only the libraries: its utilities, examples and tests are not needed.
  sed -i -e "/^subdir('utils')/d" -e "/^subdir('examples')/d" -e "/^subdir('tests')/d" -e "/^subdir('tools')/d" \
    "$src/meson.build"
  meson_build "$src" -Ddefault_library=shared -Dintrospection=disabled -Dgtk_doc=false -Dinstall-tests=false \
    -Dfontconfig=enabled -Dfreetype=enabled -Dcairo=enabled -Dlibthai=disabled -Dxft=disabled -Dsysprof=disabled
  rm -rf "$src"
fi

# --- libzip, static -------------------------------------------------------------------
if [ ! -f "$prefix/lib/pkgconfig/libzip.pc" ]; then
  say "building libzip"
  src=$(unpack libzip libzip)
  cmake_build "$src" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF \
    -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"
  add_cflags libzip -DZIP_STATIC
  rm -rf "$src"
fi
