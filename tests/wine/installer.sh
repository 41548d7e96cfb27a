#!/usr/bin/env bash
# The Windows Installer package under wine, as a bench's deployment tool uses it, in a wine prefix
# of its own: OLD installed silently (msiexec /i OLD /qn) puts the program and its texts into
# Program Files, the folder on the system PATH, and one entry with its version and publisher into
# the installed programs; a new console finds romwrite by its name alone. NEW, a later version,
# replaces it the same way: one entry left, the folder on the PATH once, NEW's program. OLD is then
# refused, as a downgrade. Removing NEW leaves no file, no folder, no PATH entry, no entry and
# nothing of romwrite in the registry.
#
#   installer.sh OLD.msi NEW.msi
#   installer.sh --from-build BUILD_WINDOWS_DIR   OLD is the build's package; NEW is made by
#                 msi.cmake from the build's zip with a later version, the same program inside
# scripts/release makes the packages of two real versions (ROMWRITE_RELEASE_VERSION for the later
# one). WINE64 and WINESERVER64 name wine's programs, /usr/lib/wine's by default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine=${WINE64:-/usr/lib/wine/wine64}
wineserver=${WINESERVER64:-/usr/lib/wine/wineserver64}

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'; }

if [[ ${1:-} == --from-build ]]; then
  build=${2:?BUILD_WINDOWS_DIR}
  old=$(find "$build" -maxdepth 1 -name 'romwrite-*-windows-x64.msi' | head -n 1)
  [[ -f $old ]] || { echo "no installer in $build: run scripts/build-windows" >&2; exit 1; }
  version=$(property "$old" ProductVersion)
  later=$(awk -F. '{ print $1 "." $2 + 1 }' <<<"$version")
  # msi.cmake as cpack runs it, on a copy of the zip named for the later version.
  cp "${old%.msi}.zip" "$tmp/romwrite-$later-windows-x64.zip"
  SOURCE_DATE_EPOCH=$(date +%s) cmake -DCPACK_PACKAGE_FILES="$tmp/romwrite-$later-windows-x64.zip" \
    -DCPACK_PACKAGE_VERSION="$later" -DCPACK_PACKAGE_FILE_NAME="romwrite-$version-windows-x64" \
    -DCPACK_OUTPUT_FILE_PREFIX="$tmp" -P "$here/../../packaging/windows/msi.cmake" >/dev/null
  new=$tmp/romwrite-$later-windows-x64.msi
else
  old=${1:?OLD.msi} new=${2:?NEW.msi}
fi

old=$(realpath "$old") new=$(realpath "$new")

# Each package's files as the installer holds them, to compare with what lands on the disk.
for package in old new; do
  mkdir "$tmp/$package"
  (cd "$tmp/$package" && msiextract "${!package}" >/dev/null)
  [[ -n "$(find "$tmp/$package" -name romwrite.exe)" ]] || { echo "msiextract found no romwrite.exe in ${!package}" >&2; exit 1; }
done
windows_path() { echo "Z:${1//\//\\}"; }
# Wine's own programs by their files in the prefix: wine starts a bare name through start.exe and
# ShellExecuteEx, which once failed to start msiexec on a loaded machine.
run() {
  local program=$1
  shift
  "$wine" "$WINEPREFIX/drive_c/windows/system32/$program.exe" "$@" </dev/null 2>/dev/null | tr -d '\r'
}
folder="$WINEPREFIX/drive_c/Program Files/romwrite"
path_value() {
  run reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH |
    sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
# How many of the PATH's elements name the install folder.
on_path() { path_value | tr ';' '\n' | grep -cixE 'C:\\Program Files\\romwrite\\?' || true; }
entries() { run uninstaller --list | grep -c '|||romwrite$' || true; }
entry_value() {
  run reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" /v "$2" |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# Windows Installer keeps a copy of each installed package until the product is removed.
cached_packages() {
  local cache=$WINEPREFIX/drive_c/windows/Installer
  if [[ -d $cache ]]; then find "$cache" -type f | sort; fi
}

# Installed: the files, the PATH, the one entry, the program by its name in a new console.
check_installed() {
  local package=$1 msi=$2 code version
  code=$(property "$msi" ProductCode) version=$(property "$msi" ProductVersion)
  local file
  for file in romwrite.exe README.txt LICENSE.txt LICENSE-hidapi.txt; do
    cmp -s "$folder/$file" "$(find "$tmp/$package" -name "$file")" || fail "$package: $file is not the package's"
  done
  [[ $(on_path) == 1 ]] || fail "$package: the system PATH does not name the folder once: $(path_value)"
  [[ $(entries) == 1 ]] || fail "$package: $(entries) entries for romwrite in the installed programs"
  [[ $(entry_value "$code" DisplayVersion) == "$version" ]] ||
    fail "$package: the entry's version is '$(entry_value "$code" DisplayVersion)', not $version"
  [[ $(entry_value "$code" Publisher) == "the romwrite authors" ]] ||
    fail "$package: the entry's publisher is '$(entry_value "$code" Publisher)'"
  local said
  said=$(run cmd /c 'romwrite --version' | head -n 1)
  [[ $said == "romwrite "* ]] || fail "$package: a new console's 'romwrite --version' says '$said'"
  echo "$package: version $version installed; a new console's romwrite --version: $said"
}

start=$SECONDS
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wineserver" -w
"$wineserver" -p
echo "wine prefix made in $((SECONDS - start)) s"
[[ $(on_path) == 0 ]] || fail "a fresh prefix has the folder on its PATH already"
path_before=$(path_value)
installers=$(cached_packages)

run msiexec /i "$(windows_path "$old")" /qn || fail "msiexec /i OLD /qn failed"
check_installed old "$old"
run msiexec /i "$(windows_path "$new")" /qn || fail "msiexec /i NEW /qn failed"
check_installed new "$new"
if run msiexec /i "$(windows_path "$old")" /qn; then fail "the earlier version was installed over the later one"; fi
[[ $(entry_value "$(property "$new" ProductCode)" DisplayVersion) == "$(property "$new" ProductVersion)" ]] ||
  fail "the later version's entry is gone after the earlier version's install was refused"

run msiexec /x "$(windows_path "$new")" /qn || fail "msiexec /x NEW /qn failed"
[[ ! -e $folder ]] || fail "removal left $(find "$folder" | tr '\n' ' ')"
[[ $(path_value) == "$path_before" ]] || fail "removal left the system PATH as '$(path_value)', not '$path_before'"
[[ $(entries) == 0 ]] || fail "removal left an entry in the installed programs"
[[ "$(cached_packages)" == "$installers" ]] ||
  fail "removal left the cached package in C:\\windows\\Installer"
# The registry as wine writes it to the disk when its server ends.
"$wineserver" -k
"$wineserver" -w
if grep -il 'romwrite' "$WINEPREFIX"/*.reg; then fail "removal left romwrite in the registry"; fi

if ((failures)); then exit 1; fi
echo "installer: silent install, on the PATH, upgrade to one entry, downgrade refused, clean removal" \
  "in $((SECONDS - start)) s"
