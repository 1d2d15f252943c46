#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack into a scratch directory and checks
# how the kit is split (runtime library packages, a -dev package, a tools package), what each
# holds, their control fields, and that the unpacked packages work together where they land.
#
# Settings come from the environment, filled in by packaging/CMakeLists.txt:
#   BUILD_DIR CONFIG WORK_DIR RUNTIME_PACKAGES (comma-separated) DEV_PACKAGE TOOLS_PACKAGE
#   VERSION SOVERSION LIBDIR INCLUDEDIR BINDIR DATADIR WITH_TOOLS SHLIBDEPS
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
IFS=, read -r -a runtime <<<"$RUNTIME_PACKAGES"
packages=("${runtime[@]}" "$DEV_PACKAGE")
[ "$WITH_TOOLS" = ON ] && packages+=("$TOOLS_PACKAGE")
mapfile -t debs < <(find "$WORK_DIR" -maxdepth 1 -name '*.deb' | sort)
[ "${#debs[@]}" -eq "${#packages[@]}" ] ||
    fail "expected ${#packages[@]} packages (${packages[*]}), found ${#debs[@]}: ${debs[*]}"
deb_of() { find "$WORK_DIR" -maxdepth 1 -name "$1_${VERSION}_*.deb" | head -n 1; }
U=/usr

# paths PACKAGE: the paths the package holds, one per line, links without their targets.
paths() {
    dpkg-deb -c "$(deb_of "$1")" |
        awk '{ for (i = 6; i <= NF; ++i) if ($i == "->") break; else printf "%s%s", (i > 6 ? " " : ""), $i; print "" }' |
        sed 's|^\./|/|; s|/$||'
}
# expect PACKAGE PATH...: the package holds each path.
expect() {
    local pkg=$1
    shift
    paths "$pkg" >"$WORK_DIR/$pkg.paths"
    for path in "$@"; do
        grep -qx "$path" "$WORK_DIR/$pkg.paths" || fail "$pkg lacks $path"
    done
}
# only PACKAGE REGEX: every file or link of the package matches REGEX (directories aside).
only() {
    local stray
    stray=$(dpkg-deb -c "$(deb_of "$1")" | grep -v '^d' |
        awk '{ print $6 }' | sed 's|^\./|/|' | grep -Ev "$2" || true)
    [ -z "$stray" ] || fail "$1 holds what belongs elsewhere: $(echo "$stray" | head -n 5)"
}

step "control fields"
for pkg in "${packages[@]}"; do
    deb=$(deb_of "$pkg")
    [ -n "$deb" ] || fail "no package $pkg"
    echo "$deb: $(dpkg-deb -f "$deb" Section), Depends: $(dpkg-deb -f "$deb" Depends)"
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$deb is not named $pkg"
    [ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "$pkg has the wrong version"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$pkg has no maintainer"
    # A synopsis of its own, then an extended description.
    [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] || fail "$pkg has no long description"
    expect "$pkg" "$U/$DATADIR/doc/$pkg/copyright"
done
section() { [ "$(dpkg-deb -f "$(deb_of "$1")" Section)" = "$2" ] || fail "$1 is not in section $2"; }
depends() { dpkg-deb -f "$(deb_of "$1")" Depends; }
for pkg in "${runtime[@]}"; do
    section "$pkg" libs
    for dep in libc6 libstdc++6; do
        [[ $(depends "$pkg") == *"$dep"* ]] || fail "$pkg: Depends lacks $dep"
    done
    # Packages built against the library get their dependency from its shlibs file.
    dpkg-deb --ctrl-tarfile "$(deb_of "$pkg")" | tar -xO ./shlibs | grep -q " $pkg (>= " ||
        fail "$pkg has no shlibs entry naming itself"
done
section "$DEV_PACKAGE" libdevel
for pkg in "${runtime[@]}"; do
    [[ $(depends "$DEV_PACKAGE") == *"$pkg (= $VERSION)"* ]] ||
        fail "$DEV_PACKAGE does not depend on $pkg (= $VERSION)"
done
if [ "$WITH_TOOLS" = ON ]; then
    section "$TOOLS_PACKAGE" utils
    [[ $(depends "$TOOLS_PACKAGE") == *"${runtime[0]} (= $VERSION)"* ]] ||
        fail "$TOOLS_PACKAGE does not depend on ${runtime[0]} (= $VERSION)"
    if [ "$SHLIBDEPS" = ON ]; then
        [[ $(depends "$TOOLS_PACKAGE") == *libstdc++6* ]] || fail "$TOOLS_PACKAGE lacks libstdc++6"
    fi
fi

step "copyright files"
# Each package names its licence in the machine-readable format: the kit under MIT with its
# copyright line and the licence text, and every other licence named has its text too.
for pkg in "${packages[@]}"; do
    copyright="$WORK_DIR/$pkg.copyright"
    dpkg-deb --fsys-tarfile "$(deb_of "$pkg")" | tar -xO ".$U/$DATADIR/doc/$pkg/copyright" \
        >"$copyright" || fail "$pkg: cannot read its copyright file"
    [ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$pkg: copyright file is not in the machine-readable format"
    awk -v RS= '/^Files: \*\n/ && /\nCopyright: 2026-2027 the Korvel Mivo SDK authors\n/ &&
        /\nLicense: MIT(\n|$)/ { found = 1 } END { exit !found }' "$copyright" ||
        fail "$pkg: copyright file does not give the kit as MIT by the Korvel Mivo SDK authors"
    ! grep -qi proprietary "$copyright" || fail "$pkg: copyright file still says proprietary"
    for license in $(sed -n 's/^License: *\([^ ]*\)$/\1/p' "$copyright" | sort -u); do
        # A licence named in a Files paragraph has a paragraph of its own that holds its text.
        awk -v RS= -v name="$license" 'index($0, "License: " name "\n ") == 1 { found = 1 }
            END { exit !found }' "$copyright" || fail "$pkg: no text for licence $license"
    done
done
if [ "$WITH_TOOLS" = ON ]; then
    # mivo is built with header-only libraries; their licences travel with it.
    for embedded in "Files: /usr/include/CLI/\*" "License: BSD-3-Clause" "Files: /usr/include/nlohmann/\*"; do
        grep -qx "$embedded" "$WORK_DIR/$TOOLS_PACKAGE.copyright" ||
            fail "$TOOLS_PACKAGE: copyright file lacks '$embedded'"
    done
fi
if command -v lintian >/dev/null; then
    # Only lintian's findings on the copyright file count here.
    for pkg in "${packages[@]}"; do
        lintian --no-cfg --display-info --tags-from-file <(lintian-explain-tags --list-tags | grep -E 'copyright|dep5') \
            "$(deb_of "$pkg")" >"$WORK_DIR/$pkg.lintian" 2>&1 || true
        ! grep -E '^[EWI]: ' "$WORK_DIR/$pkg.lintian" ||
            fail "$pkg: lintian finds fault with the copyright file"
    done
else
    echo "lintian not found: the copyright files' format is checked here only"
fi

step "contents"
DOC="^$U/$DATADIR/doc/"
for lib in KorvelMivoSDK MivoSDK_New; do
    pkg=${runtime[0]}
    [ "$lib" = MivoSDK_New ] && pkg=${runtime[1]}
    expect "$pkg" "$U/$LIBDIR/lib$lib.so.$SOVERSION" "$U/$LIBDIR/lib$lib.so.$VERSION"
    only "$pkg" "^$U/$LIBDIR/lib$lib\.so\.$SOVERSION(\.|$)|$DOC$pkg/"
    expect "$DEV_PACKAGE" "$U/$LIBDIR/lib$lib.so" "$U/$LIBDIR/pkgconfig/$lib.pc"
    for f in Config ConfigVersion Targets; do
        expect "$DEV_PACKAGE" "$U/$LIBDIR/cmake/$lib/$lib$f.cmake"
    done
done
expect "$DEV_PACKAGE" "$U/$INCLUDEDIR/KorvelMivoSDK/MivoSDK.h" \
    "$U/$INCLUDEDIR/MivoSDK_New/MivoSDK_New.h"
expect "$DEV_PACKAGE" "$U/$DATADIR/doc/$DEV_PACKAGE/README.md" \
    "$U/$DATADIR/doc/$DEV_PACKAGE/threading-and-lifetime.md" \
    "$U/$DATADIR/doc/$DEV_PACKAGE/examples/can_dump.cpp" "$U/$DATADIR/doc/$DEV_PACKAGE/examples/native_demo.c"
# The diagnostics library is a static one on the class library: only in the dev package.
expect "$DEV_PACKAGE" "$U/$LIBDIR/libMivoDiag.a" "$U/$LIBDIR/pkgconfig/MivoDiag.pc" \
    "$U/$LIBDIR/cmake/MivoDiag/MivoDiagConfig.cmake" "$U/$INCLUDEDIR/MivoDiag/SdkBus.h"
only "$DEV_PACKAGE" "^$U/$INCLUDEDIR/|^$U/$LIBDIR/(cmake/|pkgconfig/|lib[A-Za-z_]+\.so$|libMivoDiag\.a$)|$DOC$DEV_PACKAGE/"
if [ "$WITH_TOOLS" = ON ]; then
    expect "$TOOLS_PACKAGE" "$U/$BINDIR/mivo" "$U/$BINDIR/mivo-simbox" "$U/$DATADIR/doc/$TOOLS_PACKAGE/README.md"
    only "$TOOLS_PACKAGE" "^$U/$BINDIR/mivo(-simbox)?$|$DOC$TOOLS_PACKAGE/"
fi

step "unpacked tree"
ROOT="$WORK_DIR/root"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$ROOT"
done
# Shipped stripped: no symbol table, no debugging sections.
binaries=("$ROOT$U/$LIBDIR"/lib*.so."$VERSION")
[ "$WITH_TOOLS" = ON ] && binaries+=("$ROOT$U/$BINDIR/mivo" "$ROOT$U/$BINDIR/mivo-simbox")
for binary in "${binaries[@]}"; do
    if readelf -S "$binary" | grep -Eq '\.(symtab|debug_)'; then
        fail "$(basename "$binary") is not stripped"
    fi
done
# The .pc files must resolve inside wherever the tree lands, here under ROOT.
export PKG_CONFIG_PATH="$ROOT$U/$LIBDIR/pkgconfig"
for lib in KorvelMivoSDK MivoSDK_New; do
    libdir=$(pkg-config --variable=libdir $lib)
    [ -f "$libdir/lib$lib.so.$VERSION" ] || fail "packaged $lib.pc libdir '$libdir' has no library"
done
if [ "$WITH_TOOLS" = ON ]; then
    runpath=$(readelf -d "$ROOT$U/$BINDIR/mivo" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    [[ $runpath != *"$BUILD_DIR"* ]] || fail "packaged mivo carries the build tree in its run path"
    version=$(env -u LD_LIBRARY_PATH timeout 60 "$ROOT$U/$BINDIR/mivo" --version 2>&1) ||
        fail "packaged mivo does not run from the unpacked tree: $version"
    [ "$version" = "mivo $VERSION" ] || fail "packaged mivo --version says '$version'"
fi

echo "deb test: passed"
