# shellcheck shell=bash
# shellcheck disable=SC2154  # root and cache come from rig/make-initramfs, say, die, rig_apt and rig_apt_refresh from rig/common.sh
# The udev route's host side, sourced by rig/make-initramfs: Debian's own udev daemon for the guest, with the
# project's rule among the udev package's own rules, as on an operator's machine.
#
# The udev package is fetched once into $cache/udev_<version>/ (udevadm, which is also the daemon,
# and everything under its lib/udev but the hardware database). Its libraries are the host's, as
# ldd names them; the ones the package depends on are installed when missing.

udev_candidate() {
  rig_apt apt-cache policy udev 2>/dev/null | awk '/Candidate:/ && $2 != "(none)" {print $2}'
}

# Sets udev_dir to a ready cache of the udev package, fetching it when needed.
udev_fetch() {
  local ver tmp dir attempt old
  ver=$(udev_candidate || true)
  udev_dir=
  if [[ -z "$ver" ]]; then
    # No package lists: a cached package will do.
    for dir in "$cache"/udev_*; do [[ -f "$dir/ready" ]] && udev_dir=$dir; done
    [[ -n "$udev_dir" ]] && return 0
  fi
  for attempt in 1 2; do
    if [[ -n "$ver" && -f "$cache/udev_$ver/ready" ]]; then
      udev_dir=$cache/udev_$ver
      return 0
    fi
    tmp=$(mktemp -d)
    if [[ -n "$ver" ]]; then
      say "fetching udev $ver"
      if (cd "$tmp" && rig_apt apt-get download -q "udev=$ver" >/dev/null 2>&1); then break; fi
    fi
    rm -rf "$tmp"
    # Stale or missing package lists: the mirror may have moved on.
    [[ $attempt == 1 ]] || die "apt-get download udev failed"
    rig_apt_refresh
    ver=$(udev_candidate)
  done
  dir=$cache/udev_$ver
  rm -rf "$dir.partial"
  mkdir -p "$dir.partial"
  dpkg-deb -x "$tmp"/udev_*.deb "$tmp/root"
  dpkg-deb -f "$tmp"/udev_*.deb Depends >"$dir.partial/depends"
  cp "$tmp/root/bin/udevadm" "$dir.partial/udevadm"
  rm -rf "$tmp/root/lib/udev/hwdb.d"
  cp -a "$tmp/root/lib/udev" "$dir.partial/lib-udev"
  rm -rf "$tmp"
  touch "$dir.partial/ready"
  rm -rf "$dir"
  mv "$dir.partial" "$dir"
  for old in "$cache"/udev_*; do
    if [[ "$old" != "$dir" ]]; then rm -rf "$old"; fi
  done
  udev_dir=$dir
}

# Installs the shared libraries the package asks for (all but libudev1, which udevadm does not
# load: it carries its own copy of that code).
udev_need_libraries() {
  local libs
  libs=$(tr ',' '\n' <"$udev_dir/depends" | awk '{print $1}' | grep '^lib' | grep -v '^libudev1$' || true)
  # shellcheck disable=SC2086
  [[ -z "$libs" ]] || "$root/scripts/setup" $libs >&2
}

# The rule file with its commented alternative switched on and the uaccess lines commented out, as
# its own comment tells an administrator to do.
udev_group_rule() {
  sed -e '/^SUBSYSTEM==/{s/^/#/;b' -e '}' -e 's/^#SUBSYSTEM==/SUBSYSTEM==/' "$1"
}

# Lays out udev in the initramfs tree $1: the daemon, the package's rules and helpers, the
# project's rule where its package installs it, and the group copy for rig/udev-guest to put in
# place later.
udev_tree() {
  local tree=$1 rule=$root/packaging/70-romwrite.rules copy lib f
  udev_fetch
  udev_need_libraries
  copy=$(udev_group_rule "$rule")
  # The copy must be the alternative and only it; if the comments drift, say so here rather than
  # prove something else in the guest.
  if grep -q '^SUBSYSTEM==.*uaccess' <<<"$copy" || ! grep -q '^SUBSYSTEM==.*GROUP=' <<<"$copy"; then
    die "the group alternative in $rule cannot be switched on by uncommenting it"
  fi
  mkdir -p "$tree/usr/bin" "$tree/usr/lib/systemd" "$tree/usr/lib/udev" "$tree/etc/udev/rules.d" \
    "$tree/usr/local/share/romwrite-rig" "$tree/usr/local/bin" "$tree/lib"
  cp "$udev_dir/udevadm" "$tree/usr/bin/udevadm"
  ln -sf /usr/bin/udevadm "$tree/usr/lib/systemd/systemd-udevd"
  cp -a "$udev_dir/lib-udev/." "$tree/usr/lib/udev/"
  # The helpers are looked up in /lib/udev, the rules in /usr/lib/udev/rules.d: one merged tree.
  ln -sfn ../usr/lib/udev "$tree/lib/udev"
  cp "$rule" "$tree/usr/lib/udev/rules.d/70-romwrite.rules"
  printf '%s\n' "$copy" >"$tree/usr/local/share/romwrite-rig/70-romwrite-group.rules"
  cp "$root/rig/udev-guest" "$tree/usr/local/bin/rig-udev-start"
  chmod +x "$tree/usr/local/bin/rig-udev-start"
  for f in "$tree/usr/bin/udevadm" "$tree"/usr/lib/udev/*; do
    [[ -f "$f" && -x "$f" ]] || continue
    for lib in $(ldd "$f" 2>/dev/null | grep -o '/[^ ]*' || true); do
      [[ -f "$tree$lib" ]] && continue
      mkdir -p "$tree$(dirname "$lib")"
      cp -L "$lib" "$tree$lib"
    done
  done
  if ldd "$tree/usr/bin/udevadm" | grep -q 'not found'; then
    die "udevadm needs libraries that are not installed: $(ldd "$tree/usr/bin/udevadm" | grep 'not found')"
  fi
}
