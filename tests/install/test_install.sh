#!/usr/bin/env bash
# cmake --install of the build into a temporary prefix, as a user does it:
# exactly the files of the install layout land there (nothing outside it, no
# tests, archives or benchmarks), the library carries its version and soname,
# pnpfn.pc and the CMake package hold no path of the build or the sources,
# the headers compile from where pnpfn.pc points, and the installed program
# replays the output of its own simulate with no --library, loading the
# installed library.  Runs as any user.
# Arguments: BUILD_DIR SOURCE_DIR LIBDIR CONFIG VERSION
set -euo pipefail
build=$1 src=$2 libdir=$3 config=$4 version=$5
major=${version%%.*}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/pnpfn-install.XXXXXX")
trap 'rm -rf -- "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix/usr" >"$prefix/install.log" || { cat "$prefix/install.log"; fail "cmake --install failed"; }

# The layout, file by file; the man pages and the completion where their
# folders are in the sources.
expected=(
    bin/bridgeperf
    include/pnpfn/host_services.h
    include/pnpfn/pnpfn.h
    include/pnpfn/timestamp/timestamp.h
    "$libdir/libpnpfn.so"
    "$libdir/libpnpfn.so.$major"
    "$libdir/libpnpfn.so.$version"
    "$libdir/pkgconfig/pnpfn.pc"
    "$libdir/cmake/pnpfn/pnpfnConfig.cmake"
    "$libdir/cmake/pnpfn/pnpfnConfig-$config.cmake"
    "$libdir/cmake/pnpfn/pnpfnConfigVersion.cmake"
    share/doc/bridgeperf/README.md
    share/doc/bridgeperf/copyright
    lib/systemd/system/bridgeperf.service
)
doc=share/doc/bridgeperf
for f in architecture capture database files history host-interface layout report-format serve; do
    expected+=("$doc/docs/$f.md")
done
for f in minimal_host.c Makefile CMakeLists.txt expected-output.txt; do
    expected+=("$doc/examples/minimal-host/$f")
done
for f in bridgeperf.service prometheus.yml grafana-panel.json alerts.yml alerts_test.yml send.py; do
    expected+=("$doc/examples/serve/$f")
done
if [ -f "$src/man/CMakeLists.txt" ]; then
    for page in bridgeperf bridgeperf-export bridgeperf-logs bridgeperf-plot bridgeperf-records bridgeperf-replay bridgeperf-serve bridgeperf-simulate; do
        expected+=("share/man/man1/$page.1")
    done
fi
[ -f "$src/completion/CMakeLists.txt" ] && expected+=(share/bash-completion/completions/bridgeperf)
got=$(cd "$prefix/usr" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
    diff -u <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2 || true
    fail "the installed files differ from the layout (- expected, + installed)"
fi
outside=$(grep -v "^$prefix/usr/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

# The example unit beside the docs is the installed unit, whatever the prefix.
[ "$(realpath -e "$prefix/usr/$doc/examples/serve/bridgeperf.service")" = "$prefix/usr/lib/systemd/system/bridgeperf.service" ] ||
    fail "$doc/examples/serve/bridgeperf.service does not lead to lib/systemd/system/bridgeperf.service"
[ -x "$prefix/usr/$doc/examples/serve/send.py" ] || fail "$doc/examples/serve/send.py is not executable"

lib=$prefix/usr/$libdir
[ "$(readlink "$lib/libpnpfn.so")" = "libpnpfn.so.$major" ] || fail "libpnpfn.so points to $(readlink "$lib/libpnpfn.so")"
[ "$(readlink "$lib/libpnpfn.so.$major")" = "libpnpfn.so.$version" ] || fail "libpnpfn.so.$major points to $(readlink "$lib/libpnpfn.so.$major")"
soname=$(objdump -p "$lib/libpnpfn.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libpnpfn.so.$major" ] || fail "the library's soname is \"$soname\""

for f in "$lib/pkgconfig/pnpfn.pc" "$lib"/cmake/pnpfn/*.cmake; do
    for p in "$build" "$src"; do
        ! grep -qF "$p" "$f" || fail "$f names $p: the install would not be relocatable"
    done
done
# The headers a host includes, from the flags pnpfn.pc gives; -L names the library's folder.
cflags=$(PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags pnpfn)
libs=$(PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent pkg-config --libs pnpfn)
printf '#include "host_services.h"\n#include "pnpfn.h"\nPnPfnEntry entry = _PNPFN;\n' >"$prefix/host.cpp"
# shellcheck disable=SC2086
c++ -std=c++17 -fsyntax-only $cflags "$prefix/host.cpp" || fail "the installed headers do not compile with $cflags"
libflag=${libs%% *}
[ -f "$(realpath -m "${libflag#-L}")/libpnpfn.so" ] || fail "pnpfn.pc's $libflag is not the library's folder"
[ "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion pnpfn)" = "$version" ] || fail "pnpfn.pc's version"

# The installed program, from a folder of its own, with no --library.
bp=$prefix/usr/bin/bridgeperf
[ "$("$bp" --version)" = "bridgeperf $version" ] || fail "--version says $("$bp" --version)"
work=$prefix/work
mkdir "$work"
(cd "$work" && "$bp" simulate --out . --hours 2 --seed 7 >/dev/null) || fail "simulate failed"
rc=0
(cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$prefix/ld" "$bp" replay --no-progress --directory directory.json \
    --capture capture.jsonl --db perf.db 2>"$prefix/replay.err") || rc=$?
[ "$rc" -eq 0 ] || { cat "$prefix/replay.err" >&2; fail "replay exited with status $rc"; }
grep -q " records stored in perf.db" "$prefix/replay.err" || { cat "$prefix/replay.err" >&2; fail "replay stored no records"; }
loaded=$(cat "$prefix"/ld.* | sed -n 's/.*file=\([^ ]*libpnpfn[^ ]*\) .*/\1/p' | sort -u)
[ "$loaded" = "$prefix/usr/bin/../$libdir/libpnpfn.so" ] || [ "$loaded" = "$lib/libpnpfn.so" ] ||
    fail "the installed program loaded \"$loaded\", not $lib/libpnpfn.so"
# With the development link gone, as a runtime install has it, by soname.
rm "$lib/libpnpfn.so" "$prefix"/ld.*
(cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$prefix/ld" "$bp" replay --no-progress --directory directory.json \
    --capture capture.jsonl --db again.db 2>"$prefix/replay.err") || { cat "$prefix/replay.err" >&2; fail "replay without libpnpfn.so failed"; }
loaded=$(cat "$prefix"/ld.* | sed -n 's/.*file=\([^ ]*libpnpfn[^ ]*\) .*/\1/p' | sort -u)
[ "$loaded" = "$lib/libpnpfn.so.$major" ] || fail "without libpnpfn.so the program loaded \"$loaded\""
echo "ok: ${#expected[@]} files installed as laid out; the installed program replays with the installed library"
