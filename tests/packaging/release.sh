#!/usr/bin/env bash
# The release as a bench gets it: scripts/release run on the source's HEAD, signed with a key made
# for the test, then read with the tools a bench uses. apt, with a configuration of its own and
# the key's public half from the release, takes the repository (signature, Release, indexes) and
# downloads the package of each architecture, checking each against the indexes; the installer's
# tables hold the program, the PATH entry and the upgrade code that every version must keep; the
# checksums verify; and the release holds those files and nothing else.
#
#   release.sh SOURCE_DIR VERSION      VERSION: the project's, which the release must carry
set -euo pipefail

src=${1:?SOURCE_DIR} version=${2:?VERSION}
# Windows knows the product by this code: a package with another is not an upgrade but a second
# product beside the first.
upgrade_code='{7D3B9E52-4C1A-4F0E-9A26-5B8E1C0D7F43}'
archs=(amd64 arm64 armhf)
suite=bookworm

tmp=$(mktemp -d)
export GNUPGHOME=$tmp/gnupg
cleanup() {
  gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A factory's key, made once, without a passphrase for the test; the release gets its secret half
# as a file.
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-generate-key 'romwrite release test <release@romwrite.invalid>' \
  ed25519 sign never 2>/dev/null
gpg --batch --armor --export-secret-keys >"$tmp/release.key"
gpgconf --kill gpg-agent
dist=$tmp/dist
ROMWRITE_DIST_DIR=$dist "$src/scripts/release" --key "$tmp/release.key"
repo=$dist/apt
zip=romwrite-$version-windows-x64.zip
msi=romwrite-$version-windows-x64.msi

expected=(SHA256SUMS "apt/dists/$suite/InRelease" "apt/dists/$suite/Release" "apt/dists/$suite/Release.gpg"
  apt/romwrite-archive-keyring.gpg "windows/$msi" "windows/$zip")
for arch in "${archs[@]}"; do
  expected+=("apt/dists/$suite/main/binary-$arch/Packages" "apt/dists/$suite/main/binary-$arch/Packages.gz"
    "apt/pool/main/r/romwrite/romwrite_${version}_$arch.deb")
done
files=$(cd "$dist" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[[ "$files" == "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]] ||
  fail "the release holds other files than it should:"$'\n'"$files"
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || fail "SHA256SUMS does not verify"
[[ "$(cut -d' ' -f3 "$dist/SHA256SUMS")" == "$(grep -vx SHA256SUMS <<<"$files")" ]] ||
  fail "SHA256SUMS does not name every other file"
grep -qx "Architectures: ${archs[*]}" "$repo/dists/$suite/Release" ||
  fail "Release does not name the three architectures: $(grep Architectures "$repo/dists/$suite/Release")"

# apt as a bench runs it: its lists, cache and sources of its own, no package installed, the three
# architectures wanted. It refuses a repository whose signature the key does not verify.
aptdir=$tmp/apt
mkdir -p "$aptdir/etc/sources.list.d" "$aptdir/etc/preferences.d" "$aptdir/lists/partial" \
  "$aptdir/cache/archives/partial" "$tmp/downloads"
touch "$aptdir/status"
echo "deb [signed-by=$repo/romwrite-archive-keyring.gpg] file:$repo $suite main" >"$aptdir/etc/sources.list"
apt=(-q -o Dir::Etc="$aptdir/etc" -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache"
  -o Dir::State::status="$aptdir/status" -o APT::Sandbox::User="$(id -un)")
for arch in "${archs[@]}"; do apt+=(-o "APT::Architectures::=$arch"); done
update=$(apt-get "${apt[@]}" update 2>&1) || fail "apt-get update refused the repository:"$'\n'"$update"
if grep -E '^(W|E):' <<<"$update"; then fail "apt-get update warned"; fi
for arch in "${archs[@]}"; do
  record=$(apt-cache "${apt[@]}" show "romwrite:$arch" 2>&1) || { fail "apt knows no romwrite:$arch"; continue; }
  grep -qx "Version: $version" <<<"$record" || fail "romwrite:$arch is not version $version"
  (cd "$tmp/downloads" && apt-get "${apt[@]}" download "romwrite:$arch" >/dev/null 2>&1) ||
    fail "apt-get download romwrite:$arch failed"
  cmp -s "$tmp/downloads/romwrite_${version}_$arch.deb" "$repo/pool/main/r/romwrite/romwrite_${version}_$arch.deb" ||
    fail "the downloaded romwrite:$arch is not the release's"
  [[ "$(dpkg-deb -f "$tmp/downloads/romwrite_${version}_$arch.deb" Architecture)" == "$arch" ]] ||
    fail "romwrite_${version}_$arch.deb is not for $arch"
done

# The installer's tables, as msiinfo writes them out (tab-separated rows, CR LF line ends).
table() { msiinfo export "$dist/windows/$msi" "$1" | tr -d '\r'; }
has_row() {
  local name=$1 row=$2
  grep -qxF "$row" <<<"$(table "$name")" || fail "the installer's $name table holds no row '${row//$'\t'/ | }'"
}
t=$'\t'
grep -qP '^romwrite\.exe\tProgram\tromwrite\.exe\t' <<<"$(table File)" || fail "the installer holds no romwrite.exe"
has_row Directory "INSTALLDIR${t}ProgramFiles64Folder${t}romwrite"
has_row Environment "Path${t}=-*PATH${t}[INSTALLDIR];[~]${t}Program"
has_row InstallExecuteSequence "WriteEnvironmentStrings${t}${t}5200"
has_row InstallExecuteSequence "RemoveEnvironmentStrings${t}${t}3300"
has_row Property "UpgradeCode${t}$upgrade_code"
has_row Property "ProductVersion${t}$version"
has_row Property "Manufacturer${t}the romwrite authors"
has_row Upgrade "$upgrade_code${t}${t}$version${t}${t}1${t}${t}WIX_UPGRADE_DETECTED"
has_row InstallExecuteSequence "RemoveExistingProducts${t}${t}1401"
# The program it installs is the one in the zip.
mkdir "$tmp/msi" "$tmp/zip"
(cd "$tmp/msi" && msiextract "$dist/windows/$msi" >/dev/null) || fail "msiextract could not unpack the installer"
(cd "$tmp/zip" && cmake -E tar xf "$dist/windows/$zip")
installed=$(find "$tmp/msi" -name romwrite.exe)
cmp -s "$installed" "$tmp/zip/romwrite-$version-windows-x64/romwrite.exe" ||
  fail "the installer's romwrite.exe is not the zip's"

if ((failures)); then exit 1; fi
echo "release $version: the repository signed and read by apt for ${archs[*]}, the installer's tables," \
  "the checksums"
