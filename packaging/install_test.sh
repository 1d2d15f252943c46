#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, moves the prefix (so only relocatable paths
# survive), checks its contents and builds and runs out-of-tree consumers of both libraries,
# once with find_package and once with pkg-config.
#
# Settings come from the environment, filled in by packaging/CMakeLists.txt:
#   BUILD_DIR CONFIG SOURCE_DIR WORK_DIR GENERATOR CC CXX SANITIZE_FLAGS
#   LIBDIR INCLUDEDIR BINDIR VERSION SOVERSION WITH_TOOLS DEV_DOCDIR
# shellcheck disable=SC2153 # the upper-case settings come from the environment
set -euo pipefail

fail() {
    echo "install test: $*" >&2
    exit 1
}
step() { echo "--- $*"; }

for tool in readelf nm c++filt pkg-config; do
    command -v "$tool" >/dev/null || {
        echo "install test: $tool not found, skipping"
        exit 77
    }
done

# Warnings in an installed header are the consumer's warnings too.
WARN="-Wall -Wextra -Wpedantic -Werror"
# Runs never wait on a box; the bound only turns a fault into a failure instead of a hang.
run() { timeout 60 "$@"; }

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
# An empty configuration (single-config generator, no build type) is passed as nothing.
CONFIG_ARGS=()
[ -z "$CONFIG" ] || CONFIG_ARGS=(--config "$CONFIG")
STAGE="$WORK_DIR/stage"
P="$WORK_DIR/prefix"
L="$P/$LIBDIR"

step "install into $STAGE, then move it to $P"
cmake --install "$BUILD_DIR" "${CONFIG_ARGS[@]}" --prefix "$STAGE" >"$WORK_DIR/install.log" ||
    { cat "$WORK_DIR/install.log"; fail "cmake --install failed"; }
mv "$STAGE" "$P"

step "installed files"
expect_file() { [ -f "$P/$1" ] || fail "missing $1"; }
expect_link() {
    [ -L "$P/$1" ] || fail "$1 is not a symlink"
    [ "$(readlink "$P/$1")" = "$2" ] || fail "$1 points to $(readlink "$P/$1"), not $2"
}
for lib in KorvelMivoSDK MivoSDK_New; do
    expect_file "$LIBDIR/lib$lib.so.$VERSION"
    expect_link "$LIBDIR/lib$lib.so.$SOVERSION" "lib$lib.so.$VERSION"
    expect_link "$LIBDIR/lib$lib.so" "lib$lib.so.$SOVERSION"
    soname=$(readelf -d "$L/lib$lib.so.$VERSION" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.$SOVERSION" ] || fail "lib$lib SONAME is '$soname'"
    for f in Config ConfigVersion Targets; do
        expect_file "$LIBDIR/cmake/$lib/$lib$f.cmake"
    done
    ls "$L/cmake/$lib/$lib"Targets-*.cmake >/dev/null 2>&1 ||
        fail "no per-configuration targets file for $lib"
    expect_file "$LIBDIR/pkgconfig/$lib.pc"
done
expect_file "$INCLUDEDIR/KorvelMivoSDK/MivoSDK.h"
expect_file "$INCLUDEDIR/MivoSDK_New/MivoSDK_New.h"
# The DBC library: static, with its header and package files.
expect_file "$INCLUDEDIR/MivoDbc/Dbc.h"
expect_file "$LIBDIR/libmivo_dbc.a"
for f in Config ConfigVersion Targets; do
    expect_file "$LIBDIR/cmake/mivo_dbc/mivo_dbc$f.cmake"
done
expect_file "$LIBDIR/pkgconfig/mivo_dbc.pc"
# Every header the class library ships must be installed, or a consumer's include breaks.
for h in "$SOURCE_DIR"/include/KorvelMivoSDK/*.h; do
    expect_file "$INCLUDEDIR/KorvelMivoSDK/$(basename "$h")"
done
expect_file "$DEV_DOCDIR/README.md"
expect_file "$DEV_DOCDIR/threading-and-lifetime.md"
for example in "$SOURCE_DIR"/examples/*.c "$SOURCE_DIR"/examples/*.cpp "$SOURCE_DIR"/examples/*.py; do
    expect_file "$DEV_DOCDIR/examples/$(basename "$example")"
done
if [ "$WITH_TOOLS" = ON ]; then
    for t in mivo mivo-simbox; do
        [ -x "$P/$BINDIR/$t" ] || fail "missing executable $BINDIR/$t"
    done
fi

step "neither library links the other"
needed() { readelf -d "$L/lib$1.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
case "$(needed MivoSDK_New)" in *libKorvelMivoSDK*) fail "libMivoSDK_New links libKorvelMivoSDK" ;; esac
case "$(needed KorvelMivoSDK)" in *libMivoSDK_New*) fail "libKorvelMivoSDK links libMivoSDK_New" ;; esac

step "exported symbols"
exported() { nm -D --defined-only "$1" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt; }
# A name inside namespace mivo (directly or as a template argument) is an internal that got
# out. Parameter lists are cut off: a public member may take a pointer to an opaque internal.
for lib in KorvelMivoSDK MivoSDK_New; do
    leaked=$(exported "$L/lib$lib.so" | sed 's/(.*//' | grep -E '(^|[ <,])mivo::' || true)
    [ -z "$leaked" ] || fail "lib$lib exports internals:"$'\n'"$leaked"
done
# The C library's export list is closed: the C functions and the handle class only.
stray=$(exported "$L/libMivoSDK_New.so" |
    grep -Ev '^(CreateKVSDKClass|DisposeKVSDKClass|KV_VC_[A-Za-z0-9_]+|MivoSDK_B::.*|(vtable|typeinfo|typeinfo name) for MivoSDK_B)$' ||
    true)
[ -z "$stray" ] || fail "libMivoSDK_New exports more than its C interface:"$'\n'"$stray"

if [ "$WITH_TOOLS" = ON ]; then
    step "installed tool runs from the prefix alone"
    run env -u LD_LIBRARY_PATH "$P/$BINDIR/mivo" --help >"$WORK_DIR/mivo-help.log" 2>&1 ||
        { cat "$WORK_DIR/mivo-help.log"; fail "installed mivo does not run"; }
    run env -u LD_LIBRARY_PATH "$P/$BINDIR/mivo-simbox" --help >/dev/null 2>&1 ||
        fail "installed mivo-simbox does not run"
fi

step "consumers through find_package"
build_with_cmake() { # name, language flags variable
    local name=$1 dir="$WORK_DIR/fp-$1"
    cmake -S "$SOURCE_DIR/packaging/consumer-$name" -B "$dir" -G "$GENERATOR" \
        -DCMAKE_BUILD_TYPE="$CONFIG" \
        -DCMAKE_PREFIX_PATH="$P" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
        -DCMAKE_C_FLAGS="$WARN $SANITIZE_FLAGS" -DCMAKE_CXX_FLAGS="$WARN $SANITIZE_FLAGS" \
        -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE_FLAGS" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "configuring consumer-$name failed"; }
    cmake --build "$dir" "${CONFIG_ARGS[@]}" >>"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "building consumer-$name failed"; }
}
build_with_cmake cxx
build_with_cmake c
# The configs must come from the moved prefix, not from some copy elsewhere on the machine.
grep -qx "KorvelMivoSDK_DIR:PATH=$L/cmake/KorvelMivoSDK" "$WORK_DIR/fp-cxx/CMakeCache.txt" ||
    fail "find_package(KorvelMivoSDK) did not take the installed copy"
grep -qx "MivoSDK_New_DIR:PATH=$L/cmake/MivoSDK_New" "$WORK_DIR/fp-c/CMakeCache.txt" ||
    fail "find_package(MivoSDK_New) did not take the installed copy"
find_exe() { find "$WORK_DIR/fp-$1" -name "consumer_$1" -type f -perm -u+x | head -n 1; }
for name in cxx c; do
    exe=$(find_exe $name)
    [ -n "$exe" ] || fail "consumer_$name was not built"
    LD_LIBRARY_PATH="$L" run "$exe" || fail "consumer_$name (find_package) failed"
done

step "consumers through pkg-config"
export PKG_CONFIG_PATH="$L/pkgconfig"
for lib in KorvelMivoSDK MivoSDK_New; do
    [ "$(pkg-config --modversion $lib)" = "$VERSION" ] || fail "$lib.pc has the wrong version"
    libdir=$(pkg-config --variable=libdir $lib)
    includedir=$(pkg-config --variable=includedir $lib)
    [ -f "$libdir/lib$lib.so.$VERSION" ] || fail "$lib.pc libdir '$libdir' has no library"
    [ -d "$includedir/$lib" ] || fail "$lib.pc includedir '$includedir' has no headers"
done
# Flags after the sources, as an application's makefile would write them.
# shellcheck disable=SC2046,SC2086
$CXX $WARN $SANITIZE_FLAGS -o "$WORK_DIR/pc-cxx" "$SOURCE_DIR/packaging/consumer-cxx/main.cpp" \
    $(pkg-config --cflags --libs KorvelMivoSDK) || fail "building consumer-cxx with pkg-config failed"
# shellcheck disable=SC2046,SC2086
$CC -std=c11 $WARN $SANITIZE_FLAGS -o "$WORK_DIR/pc-c" "$SOURCE_DIR/packaging/consumer-c/main.c" \
    $(pkg-config --cflags --libs MivoSDK_New) || fail "building consumer-c with pkg-config failed"
# The installed examples build from the installed tree alone, as their reader would build them.
for example in "$P/$DEV_DOCDIR"/examples/*.cpp; do
    # shellcheck disable=SC2046,SC2086
    $CXX -std=c++17 $WARN $SANITIZE_FLAGS -o "$WORK_DIR/example-$(basename "$example" .cpp)" "$example" \
        $(pkg-config --cflags --libs KorvelMivoSDK) || fail "installed example $(basename "$example") does not build"
done
# shellcheck disable=SC2046,SC2086
$CC -std=c11 $WARN $SANITIZE_FLAGS -o "$WORK_DIR/example-native_demo" "$P/$DEV_DOCDIR/examples/native_demo.c" \
    $(pkg-config --cflags --libs MivoSDK_New) || fail "installed example native_demo.c does not build"
LD_LIBRARY_PATH="$L" run "$WORK_DIR/pc-cxx" || fail "consumer_cxx (pkg-config) failed"
LD_LIBRARY_PATH="$L" run "$WORK_DIR/pc-c" || fail "consumer_c (pkg-config) failed"

echo "install test: passed"
