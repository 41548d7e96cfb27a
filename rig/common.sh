# shellcheck shell=bash
# What the rig's host-side scripts share: how they speak and how they get root's rights.
say() { echo "rig: $*" >&2; }
die() {
  say "$*"
  exit 1
}
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
