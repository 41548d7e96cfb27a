#!/usr/bin/env bash
# What an operator's machine gets: `cmake --install` into a temporary prefix, or the Debian package
# unpacked into a temporary folder. Either way: the romwrite binary on the hidraw build of hidapi,
# a man page that renders without warnings, the udev rule, the licence terms and the changelog, and
# nothing else. The package must also pass Debian's checker, lintian, without an error or warning.
#
#   check_packaging.sh install BUILD_DIR BINDIR MANDIR RULESDIR DOCDIR LICENSE
#   check_packaging.sh deb     BUILD_DIR BINDIR MANDIR RULESDIR DOCDIR LICENSE
# The directories are the install destinations, relative to the prefix; LICENSE is the source's.
set -euo pipefail

mode=$1 build=$2 bindir=$3 mandir=$4 rulesdir=$5 docdir=$6 licence=$7
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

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
  for section in NAME SYNOPSIS 'EXIT STATUS' DEVICES FILES; do
    grep -qx "$section" <<<"$text" || fail "$page has no $section section"
  done
}

# A sysfs name of the HID device above each hidraw node, as the kernel spells it.
hid_names=(0003:047A:F000.0001 0003:16D0:5544.000A)

check_rule() {
  local rule=$1
  [[ -f "$rule" ]] || { fail "$rule is missing"; return; }
  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rule" >/dev/null || fail "udevadm verify rejects $rule"
  fi
  # udev skips a line it cannot parse and says so only in the journal, so check the shape here.
  local token_re='^[A-Z]+(\{[A-Za-z_]+\})?(==|!=|=|\+=|-=|:=)"[^"]*"$'
  local active=() line token
  while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    active+=("$line")
    IFS=',' read -ra tokens <<<"$line"
    for token in "${tokens[@]}"; do
      token=${token# }
      [[ "$token" =~ $token_re ]] || fail "$rule: cannot parse '$token' in: $line"
    done
    [[ "$line" == *'SUBSYSTEM=="hidraw"'* ]] || fail "$rule: not limited to hidraw nodes: $line"
    [[ "$line" == *'TAG+="uaccess"'* ]] || fail "$rule: no uaccess tag: $line"
    [[ "$line" != *MODE=* ]] || fail "$rule: sets a mode for everyone: $line"
  done <"$rule"
  ((${#active[@]} > 0)) || fail "$rule has no active line"

  local name glob matched
  for name in "${hid_names[@]}"; do
    matched=0
    for line in "${active[@]}"; do
      [[ "$line" =~ KERNELS==\"([^\"]*)\" ]] || continue
      glob=${BASH_REMATCH[1]}
      # shellcheck disable=SC2053  # the rule's value is a glob on purpose
      [[ "$name" == $glob ]] && matched=1
    done
    ((matched)) || fail "$rule: no KERNELS match for the HID device $name"
  done
  grep -Eq '^#.*GROUP="[^"]+".*MODE="0660"' "$rule" || fail "$rule: no commented group and 0660 alternative"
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
install)
  cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
  check_contents "$tmp/prefix" ""
  ;;
deb)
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
    [[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] ||
      fail "Architecture is '$(field Architecture)'"
    [[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
    [[ -n "$(field Homepage)" ]] || fail "no Homepage"
    [[ -n "$(field Description)" ]] || fail "no Description"
    grep -Eq '(^|, )libhidapi-hidraw0( |,|$)' <<<"$(field Depends)" ||
      fail "Depends does not name libhidapi-hidraw0: '$(field Depends)'"
    dpkg-deb -x "$deb" "$tmp/root"
    check_contents "$tmp/root" "usr/"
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
  echo "usage: $0 install|deb BUILD_DIR BINDIR MANDIR RULESDIR DOCDIR LICENSE" >&2
  exit 2
  ;;
esac

if ((failures)); then
  exit 1
fi
echo "$mode: binary, man page, udev rule, copyright and changelog as expected"
