# shellcheck shell=bash
# What the rig's host-side scripts share: how they speak and how they ask apt for Debian's packages.
say() { echo "rig: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# The rig takes Debian's kernel, busybox and udev from the archive with apt-get download, which needs
# no root. Package lists that have gone stale (the mirror moved on to a newer kernel) are
# refreshed: root refreshes the machine's; any other user fetches lists of its own into the cache
# and reads those from then on, so that a test run never stops at a password prompt.
rig_apt_dir=${RIG_CACHE:-${HOME:-/root}/.cache/romwrite-rig}/apt-lists
rig_apt_private() {
  [[ $(id -u) -ne 0 ]] || return 1
  mkdir -p "$rig_apt_dir/lists/partial" "$rig_apt_dir/cache/archives/partial"
  rig_apt_options=(-o Dir::State::Lists="$rig_apt_dir/lists" -o Dir::Cache="$rig_apt_dir/cache"
    -o APT::Sandbox::User="$(id -un)")
}
rig_apt_options=()
if [[ -f "$rig_apt_dir/ready" ]]; then rig_apt_private || true; fi

# apt-get or apt-cache (the first word) on the package lists the rig reads.
rig_apt() {
  local tool=$1
  shift
  "$tool" "${rig_apt_options[@]}" "$@"
}

rig_apt_refresh() {
  if rig_apt_private; then
    say "refreshing package lists of the rig's own in $rig_apt_dir"
    rm -f "$rig_apt_dir/ready"
    apt-get "${rig_apt_options[@]}" update -qq
    touch "$rig_apt_dir/ready"
  else
    apt-get update -qq
  fi
}

# The guest's architecture, a Debian one (amd64, arm64, armhf): sets rig_arch, rig_triple (the
# multiarch folder of its libraries), rig_kernel_meta (the package that names its kernel),
# rig_qemu_system and rig_machine (the emulator and its machine), rig_console, and rig_qemu_user
# (the user-mode emulator that runs its programs on the host; none for amd64, whose are native).
# shellcheck disable=SC2034  # read by the scripts that source this
rig_set_arch() {
  rig_arch=$1
  rig_qemu_user=
  case "$rig_arch" in
    amd64)
      rig_triple=x86_64-linux-gnu
      rig_kernel_meta=linux-image-amd64
      rig_qemu_system=qemu-system-x86_64
      rig_machine=(-accel tcg)
      rig_console=ttyS0
      ;;
    arm64)
      rig_triple=aarch64-linux-gnu
      rig_kernel_meta=linux-image-arm64
      rig_qemu_system=qemu-system-aarch64
      rig_machine=(-M virt -cpu cortex-a57)
      rig_console=ttyAMA0
      rig_qemu_user=qemu-aarch64
      ;;
    armhf)
      # The LPAE kernel, on the Cortex-A15 it was built for.
      rig_triple=arm-linux-gnueabihf
      rig_kernel_meta=linux-image-armmp-lpae
      rig_qemu_system=qemu-system-arm
      rig_machine=(-M virt -cpu cortex-a15)
      rig_console=ttyAMA0
      rig_qemu_user=qemu-arm
      ;;
    *) die "no rig for the architecture \"$rig_arch\" (amd64, arm64, armhf)" ;;
  esac
}

# Runs one of the guest's statically linked programs on the host.
rig_host_exec() {
  if [[ -n "$rig_qemu_user" ]]; then "$rig_qemu_user" "$@"; else "$@"; fi
}
