#!/usr/bin/env bash
# What an operator's machine gets: `cmake --install` into a temporary prefix, or the Debian package
# unpacked into a temporary folder. Either way: the romwrite binary on the hidraw build of hidapi,
# a man page that renders without warnings, the udev rule, the licence terms and the changelog, and
# nothing else. The package must also pass Debian's checker, lintian, without an error or warning,
# and its program hardening-check's checks.
# The rule mode holds the source's udev rule against the device identity table, and shows that
# the check catches the faults it is there for.
#
#   check_packaging.sh install SOURCE_DIR BUILD_DIR BINDIR MANDIR RULESDIR DOCDIR
#   check_packaging.sh deb     SOURCE_DIR BUILD_DIR BINDIR MANDIR RULESDIR DOCDIR
#   check_packaging.sh rule    SOURCE_DIR BUILD_DIR
# The directories are the install destinations, relative to the prefix. The package's architecture
# is dpkg's, or ROMWRITE_DEB_ARCHITECTURE's for a cross build.
set -euo pipefail

mode=${1:-} src=${2:-} build=${3:-} bindir=${4:-} mandir=${5:-} rulesdir=${6:-} docdir=${7:-}
licence=$src/LICENSE
ids_header=$src/src/identity/device_ids.h
ids_list=$build/device_ids.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/udev_rule.sh"

# The binary must link the hidraw build: the libusb build hands a 4096-byte reply over one USB
# packet per read, and the package's Depends names the hidraw runtime.
check_binary() {
  local bin=$1
  [[ -x "$bin" ]] || { fail "$bin is missing or not executable"; return; }
  local needed
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -qx 'libhidapi-hidraw\.so\.0' <<<"$needed" || fail "$bin does not link libhidapi-hidraw.so.0: $needed"
  if grep -q 'libhidapi-libusb' <<<"$needed"; then fail "$bin links the libusb build of hidapi"; fi
}

# Debian's hardening, as its own checker sees it in the packaged (stripped) program: a position
# independent executable, the stack protector, fortified C library calls, and relocations read-only
# and bound when it starts. Its other lines (stack clash, control flow) are left to the flags: it
# tells them only from instructions, and not for every processor.
check_hardening() {
  local bin=$1
  if [[ ${ROMWRITE_HARDENED:-} != 1 ]]; then
    echo "hardening not checked: this build goes without it (sanitizers, fuzzing or ROMWRITE_HARDENING=OFF)"
    return
  fi
  command -v hardening-check >/dev/null ||
    { fail "hardening-check is not installed (scripts/setup installs devscripts)"; return; }
  local report feature missing=()
  report=$(hardening-check "$bin" 2>&1) || true
  for feature in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
    'Read-only relocations' 'Immediate binding'; do
    grep -q "^ $feature: yes" <<<"$report" || missing+=("$feature")
  done
  ((${#missing[@]} == 0)) || fail "$bin lacks hardening: $(printf '%s; ' "${missing[@]}")hardening-check says:
$report"
}

check_man_page() {
  local page=$1
  [[ -f "$page" ]] || { fail "$page is missing"; return; }
  command -v man >/dev/null || { fail "man is not installed (scripts/setup installs man-db)"; return; }
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "$page renders with warnings: $warnings"
  local text
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  local section
  for section in NAME SYNOPSIS 'EXIT STATUS' DEVICES FILES DIAGNOSTICS; do
    grep -qx "$section" <<<"$text" || fail "$page has no $section section"
  done
}

# Debian's machine-readable form, with LICENSE's terms word for word: whoever installs the
# package gets the terms the source is under.
check_copyright() {
  local copyright=$1
  [[ -f "$copyright" ]] || { fail "$copyright is missing"; return; }
  [[ "$(head -n 1 "$copyright")" == 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]] ||
    fail "$copyright is not in the machine-readable format"
  local holder terms
  holder=$(sed -n 's/^Copyright (c) //p' "$licence")
  grep -qxF "Copyright: $holder" "$copyright" || fail "$copyright does not name '$holder'"
  # The License paragraph's text, indentation and " ." placeholders taken away.
  terms=$(sed -n '/^License: Expat$/,/^$/{/^ /p}' "$copyright" | sed 's/^ //; s/^\.$//')
  [[ "$terms" == "$(sed -n '/^Permission is hereby granted/,$p' "$licence")" ]] ||
    fail "$copyright does not carry the terms of $licence"
}

# Exactly these files, so that nothing from the virtual device or the tests slips in.
check_contents() {
  local root=$1 prefix=$2
  local expected actual
  expected=$(printf '%s\n' "$prefix$bindir/romwrite" "$prefix$mandir/man1/romwrite.1.gz" \
    "$prefix$rulesdir/70-romwrite.rules" "$prefix$docdir/copyright" "$prefix$docdir/changelog.gz" |
    sed 's|^/||' | sort)
  actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
  [[ "$actual" == "$expected" ]] || fail "installed files differ; expected:
$expected
got:
$actual"
  check_binary "$root/$prefix$bindir/romwrite"
  check_man_page "$root/$prefix$mandir/man1/romwrite.1.gz"
  check_rule "$root/$prefix$rulesdir/70-romwrite.rules"
  check_copyright "$root/$prefix$docdir/copyright"
}

case $mode in
rule)
  read_identities "$ids_list"
  check_rule "$src/packaging/70-romwrite.rules"
  # Faults the check must catch: an edit of the rule or of the table, and what it must report.
  while IFS=$'\t' read -r file edit expected; do
    cp "$src/packaging/70-romwrite.rules" "$tmp/rules"
    cp "$ids_header" "$tmp/ids.h"
    sed -i "$edit" "$tmp/$file"
    # shellcheck disable=SC2030  # each faulty copy is counted on its own, away from the verdict
    report=$( (
      failures=0
      # The list as the build would write it of this table.
      if cmake -DHEADER="$tmp/ids.h" -DOUT="$tmp/ids.txt" -P "$src/cmake/device_ids.cmake" 2>&1; then
        read_identities "$tmp/ids.txt"
        check_rule "$tmp/rules"
      fi
    ) 2>&1)
    grep -qF "$expected" <<<"$report" || fail "after '$edit' in $file the check does not report '$expected'; it says:
$report"
  done <<'EOF'
rules	s/\*:16D0:5544/*:16d0:5544/	no line matching by KERNELS matches 16D0:5544
rules	/idVendor}=="16d0"/d	no line matching by ATTRS{idProduct}+ATTRS{idVendor} matches 16D0:5544
rules	s/:047A:F000\.\*/:047A:*/	also matches 047A:
rules	$a SUBSYSTEM=="hidraw", TAG+="uaccess"	also matches
rules	$a SUBSYSTEM=="hidraw", KERNELS=="*:1234:5678.*", TAG+="uaccess"	matches none of the identities in the table
rules	s/^#\(.*\):16D0:5544/#\1:16D0:5545/	(the commented alternative): no line matching by KERNELS matches 16D0:5544
ids.h	/{0x16D0, 0x5544},/a {0x1209, 0x0001},	matches 1209:0001
ids.h	s/0x16D0, 0x5544/5840, 0x5544/	read 1 of 2 identities
EOF
  ;;
install)
  read_identities "$ids_list"
  cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
  check_contents "$tmp/prefix" ""
  ;;
deb)
  read_identities "$ids_list"
  (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
  debs=("$tmp"/out/*.deb)
  if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
    fail "expected one .deb, got: ${debs[*]}"
  else
    deb=${debs[0]}
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ "$(field Package)" == romwrite ]] || fail "Package is '$(field Package)'"
    [[ "$(field Section)" == utils ]] || fail "Section is '$(field Section)'"
    [[ "$(field Architecture)" == "${ROMWRITE_DEB_ARCHITECTURE:-$(dpkg --print-architecture)}" ]] ||
      fail "Architecture is '$(field Architecture)'"
    [[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
    [[ -n "$(field Homepage)" ]] || fail "no Homepage"
    [[ -n "$(field Description)" ]] || fail "no Description"
    grep -Eq '(^|, )libhidapi-hidraw0( |,|$)' <<<"$(field Depends)" ||
      fail "Depends does not name libhidapi-hidraw0: '$(field Depends)'"
    dpkg-deb -x "$deb" "$tmp/root"
    check_contents "$tmp/root" "usr/"
    check_hardening "$tmp/root/usr/$bindir/romwrite"
    # lintian does not hold the changelog against the package, so a new version without an entry
    # of its own would pass it.
    newest=$(zcat "$tmp/root/usr/$docdir/changelog.gz" | sed -n '1s/^romwrite (\([^)]*\)).*/\1/p')
    [[ "$newest" == "$(field Version)" ]] ||
      fail "the changelog's newest entry is '$newest', the package is '$(field Version)'"
    if command -v lintian >/dev/null; then
      # A tag that must stay belongs in the package's overrides file, with its reason, not here.
      lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 ||
        fail "lintian finds errors or warnings in the package:
$(grep -v '^running with root privileges' "$tmp/lintian.log")"
    else
      fail "lintian is not installed (scripts/setup installs it)"
    fi
  fi
  ;;
*)
  echo "usage: $0 install|deb SOURCE_DIR BUILD_DIR BINDIR MANDIR RULESDIR DOCDIR" >&2
  echo "       $0 rule SOURCE_DIR BUILD_DIR" >&2
  exit 2
  ;;
esac

# shellcheck disable=SC2031  # the verdict counts only this script's own checks
if ((failures)); then
  exit 1
fi
if [[ $mode == rule ]]; then
  echo "rule: matches each device identity every way it matches one, names no other, and the check catches its faults"
else
  echo "$mode: binary, man page, udev rule, copyright and changelog as expected"
fi
