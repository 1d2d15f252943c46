#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack into a scratch directory and checks
# what it holds, its control fields, and that the unpacked tree works where it lands.
#
# Settings come from the environment, filled in by packaging/CMakeLists.txt:
#   BUILD_DIR CONFIG WORK_DIR PACKAGE_NAME VERSION SOVERSION
#   LIBDIR INCLUDEDIR BINDIR WITH_TOOLS SHLIBDEPS
# shellcheck disable=SC2153 # the upper-case settings come from the environment
set -euo pipefail

fail() {
    echo "deb test: $*" >&2
    exit 1
}
step() { echo "--- $*"; }

for tool in cpack dpkg-deb readelf pkg-config; do
    command -v "$tool" >/dev/null || {
        echo "deb test: $tool not found, skipping"
        exit 77
    }
done

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
CONFIG_ARGS=()
[ -z "$CONFIG" ] || CONFIG_ARGS=(-C "$CONFIG")

step "cpack -G DEB"
# -B keeps the package and cpack's staging out of the build tree.
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB "${CONFIG_ARGS[@]}" -B "$WORK_DIR" \
    >"$WORK_DIR/cpack.log" 2>&1 || { cat "$WORK_DIR/cpack.log"; fail "cpack failed"; }
mapfile -t debs < <(find "$WORK_DIR" -maxdepth 1 -name '*.deb')
[ "${#debs[@]}" -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
DEB=${debs[0]}
echo "$DEB"

step "control fields"
[ "$(dpkg-deb -f "$DEB" Package)" = "$PACKAGE_NAME" ] || fail "wrong package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "wrong package version"
[ -n "$(dpkg-deb -f "$DEB" Maintainer)" ] || fail "no maintainer"
depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
for dep in libc6 libstdc++6; do
    [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep"
done
if [ "$SHLIBDEPS" = ON ]; then
    # The tool's link to the class library is satisfied inside the package itself.
    [[ $depends != *"$PACKAGE_NAME"* ]] || fail "the package depends on itself"
fi

step "contents"
dpkg-deb -c "$DEB" >"$WORK_DIR/contents.txt"
# Entries read "./usr/lib/x.so.1 -> x.so.1.0.0" for links; compare the path part only.
awk '{ for (i = 6; i <= NF; ++i) if ($i == "->") break; else printf "%s%s", (i > 6 ? " " : ""), $i; print "" }' \
    "$WORK_DIR/contents.txt" | sed 's|^\./|/|; s|/$||' >"$WORK_DIR/paths.txt"
expect() { grep -qx "$1" "$WORK_DIR/paths.txt" || fail "package lacks $1"; }
U=/usr
for lib in KorvelMivoSDK MivoSDK_New; do
    for so in "lib$lib.so" "lib$lib.so.$SOVERSION" "lib$lib.so.$VERSION"; do
        expect "$U/$LIBDIR/$so"
    done
    for f in Config ConfigVersion Targets; do
        expect "$U/$LIBDIR/cmake/$lib/$lib$f.cmake"
    done
    expect "$U/$LIBDIR/pkgconfig/$lib.pc"
done
expect "$U/$INCLUDEDIR/KorvelMivoSDK/MivoSDK.h"
expect "$U/$INCLUDEDIR/MivoSDK_New/MivoSDK_New.h"
if [ "$WITH_TOOLS" = ON ]; then
    expect "$U/$BINDIR/mivo"
    expect "$U/$BINDIR/mivo-simbox"
fi
# Nothing of the build or test trees belongs in the package.
if grep -Eq '(_test|gtest|gmock|\.o$|\.a$)' "$WORK_DIR/paths.txt"; then
    fail "package holds build or test files: $(grep -E '(_test|gtest|gmock|\.o$|\.a$)' "$WORK_DIR/paths.txt" | head -n 5)"
fi

step "unpacked tree"
ROOT="$WORK_DIR/root"
dpkg-deb -x "$DEB" "$ROOT"
# The .pc files must resolve inside wherever the tree lands, here under ROOT.
export PKG_CONFIG_PATH="$ROOT$U/$LIBDIR/pkgconfig"
for lib in KorvelMivoSDK MivoSDK_New; do
    libdir=$(pkg-config --variable=libdir $lib)
    [ -f "$libdir/lib$lib.so.$VERSION" ] || fail "packaged $lib.pc libdir '$libdir' has no library"
done
if [ "$WITH_TOOLS" = ON ]; then
    runpath=$(readelf -d "$ROOT$U/$BINDIR/mivo" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    [[ $runpath != *"$BUILD_DIR"* ]] || fail "packaged mivo carries the build tree in its run path"
    env -u LD_LIBRARY_PATH timeout 60 "$ROOT$U/$BINDIR/mivo" --help >/dev/null 2>&1 ||
        fail "packaged mivo does not run from the unpacked tree"
fi

echo "deb test: passed"
