# shellcheck shell=bash
# The udev rule, checked as udev would read it, and held against the table of device identities
# in device_ids.h, as the build lists it. Sourced by check_packaging.sh, which provides fail().

# The identities the program looks for, as "VVVV PPPP" in upper-case hex, from the list the build
# writes of device_ids.h (device_ids.txt, one "VVVV:PPPP" a line).
identities=()
read_identities() {
  local list=$1 line
  identities=()
  [[ -s "$list" ]] || { fail "$list is missing or empty"; return; }
  while IFS= read -r line; do
    identities+=("${line/:/ }")
  done <"$list"
}

# Whether STRING matches udev's pattern: *, ? and [...] as in the shell, | between alternatives.
udev_glob() {
  local string=$1 alt alts
  IFS='|' read -ra alts <<<"$2"
  for alt in "${alts[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ "$string" == $alt ]] && return 0
  done
  return 1
}

# Whether one parent device, given by its sysfs name and its idVendor and idProduct ("-" where it
# has none), meets every KERNELS and ATTRS key of a rule line: udev wants them all met by the same
# parent.
parent_matches() {
  local line=$1 kernel=$2 vendor=$3 product=$4 token key op value actual
  local tokens
  IFS=',' read -ra tokens <<<"$line"
  for token in "${tokens[@]}"; do
    token=${token# }
    [[ "$token" =~ ^(KERNELS|ATTRS\{[A-Za-z_]+\})(==|!=)\"([^\"]*)\"$ ]] || continue
    key=${BASH_REMATCH[1]} op=${BASH_REMATCH[2]} value=${BASH_REMATCH[3]}
    case $key in
    KERNELS) actual=$kernel ;;
    'ATTRS{idVendor}') actual=$vendor ;;
    'ATTRS{idProduct}') actual=$product ;;
    *) actual=- ;;
    esac
    [[ "$actual" != - ]] || return 1
    if udev_glob "$actual" "$value"; then
      [[ "$op" == '==' ]] || return 1
    else
      [[ "$op" == '!=' ]] || return 1
    fi
  done
}

# Whether a rule line matches the hidraw node of the device VVVV:PPPP on a bus. udev walks up from
# the node: over USB to the HID device (sysfs name BUS:VVVV:PPPP.NNNN, the IDs in upper-case hex),
# the interface and the USB device (idVendor and idProduct in lower-case hex); off USB (uhid,
# Bluetooth) there is the HID device alone.
line_matches() {
  local line=$1 bus=$2 vendor=$3 product=$4 parents parent
  case $bus in
  usb) parents=("0003:$vendor:$product.0001 - -" "1-1:1.0 - -" "1-1 ${vendor,,} ${product,,}") ;;
  other) parents=("0005:$vendor:$product.0002 - -") ;;
  esac
  for parent in "${parents[@]}"; do
    # shellcheck disable=SC2086  # the three fields of the parent
    parent_matches "$line" $parent && return 0
  done
  return 1
}

# How a line picks its device: the KERNELS and ATTRS keys it uses, as one word.
line_way() {
  grep -oE '(KERNELS|ATTRS\{[A-Za-z_]+\})(==|!=)' <<<"$1" | sed -E 's/(==|!=)$//' | sort | paste -sd+
}

# Identities next to the table's: one digit off in the vendor or the product, and the table's
# vendors and products crossed. A line that matches one of them names more than the table.
neighbours() {
  local id other vendor product p bit
  for id in "${identities[@]}"; do
    read -r vendor product <<<"$id"
    for bit in 1 16 256 4096; do
      printf '%04X %04X\n' "$((16#$vendor ^ bit))" "$((16#$product))" "$((16#$vendor))" "$((16#$product ^ bit))"
    done
    for other in "${identities[@]}"; do
      read -r _ p <<<"$other"
      echo "$vendor $p"
    done
  done | sort -u | grep -vxF -f <(printf '%s\n' "${identities[@]}") || true
}

# Holds a set of rule lines against the table: each line picks out identities of the table and
# none next to them; each way of matching the set uses (the HID device's sysfs name, the USB
# device's attributes) matches every identity on USB; and something matches each one off USB.
check_rule_identities() {
  local what=$1 line id vendor product way matched others
  shift
  local lines=("$@") ways=()
  mapfile -t others < <(neighbours)
  for line in "${lines[@]}"; do
    way=$(line_way "$line")
    [[ " ${ways[*]} " == *" $way "* ]] || ways+=("$way")
    matched=0
    for id in "${identities[@]}"; do
      read -r vendor product <<<"$id"
      if line_matches "$line" usb "$vendor" "$product" || line_matches "$line" other "$vendor" "$product"; then
        matched=1
      fi
    done
    ((matched)) || fail "$what: matches none of the identities in the table: $line"
    for id in "${others[@]}"; do
      read -r vendor product <<<"$id"
      if line_matches "$line" usb "$vendor" "$product" || line_matches "$line" other "$vendor" "$product"; then
        fail "$what: also matches $vendor:$product, which is not in the table: $line"
        break
      fi
    done
  done
  for id in "${identities[@]}"; do
    read -r vendor product <<<"$id"
    for way in "${ways[@]}"; do
      matched=0
      for line in "${lines[@]}"; do
        [[ "$(line_way "$line")" == "$way" ]] && line_matches "$line" usb "$vendor" "$product" && matched=1
      done
      ((matched)) || fail "$what: no line matching by ${way:-nothing} matches $vendor:$product"
    done
    matched=0
    for line in "${lines[@]}"; do
      line_matches "$line" other "$vendor" "$product" && matched=1
    done
    ((matched)) || fail "$what: nothing matches $vendor:$product off USB (uhid, Bluetooth)"
  done
}

check_rule() {
  local rule=$1
  [[ -f "$rule" ]] || { fail "$rule is missing"; return; }
  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rule" >/dev/null || fail "udevadm verify rejects $rule"
  fi
  # udev skips a line it cannot parse and says so only in the journal, so check the shape here.
  local token_re='^[A-Z]+(\{[A-Za-z_]+\})?(==|!=|=|\+=|-=|:=)"[^"]*"$'
  local active=() alternative=() line token tokens
  while IFS= read -r line; do
    # The commented alternative is a rule set too, once an operator takes the comment marks away.
    [[ "$line" =~ ^#(SUBSYSTEM==.*)$ ]] && alternative+=("${BASH_REMATCH[1]}")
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
  check_rule_identities "$rule" "${active[@]}"
  grep -Eq '^#.*GROUP="[^"]+".*MODE="0660"' "$rule" || fail "$rule: no commented group and 0660 alternative"
  ((${#alternative[@]} == 0)) || check_rule_identities "$rule (the commented alternative)" "${alternative[@]}"
}
