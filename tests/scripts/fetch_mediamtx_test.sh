#!/usr/bin/env bash
# Checks scripts/fetch-mediamtx offline, on release files made here: a good archive installs
# only the program; a checksum mismatch, a missing checksum entry or a program that is a link
# installs nothing. Never touches the network.
set -euo pipefail

script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/fetch-mediamtx"
root="$(mktemp -d)"
trap 'rm -rf -- "$root"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A release folder: the archive for linux_amd64 plus its checksum list.
make_release() {
  local dir="$1"
  mkdir -p "$dir/content/extra"
  printf '#!/bin/sh\necho fake mediamtx\n' >"$dir/content/mediamtx"
  chmod 0700 "$dir/content/mediamtx"
  printf 'stock: template\n' >"$dir/content/mediamtx.yml"
  printf 'licence text\n' >"$dir/content/LICENSE"
  printf 'x\n' >"$dir/content/extra/file"
  tar -czf "$dir/mediamtx_v1.20.1_linux_amd64.tar.gz" -C "$dir/content" \
    mediamtx mediamtx.yml LICENSE extra
  rm -rf "$dir/content"
  (cd "$dir" && sha256sum -b mediamtx_v1.20.1_linux_amd64.tar.gz >checksums.sha256 &&
    echo "$(printf '0%.0s' {1..64}) *mediamtx_v1.20.1_darwin_arm64.tar.gz" >>checksums.sha256)
}

# A destination holding our own template, which must survive every run.
make_dest() {
  mkdir -p "$1"
  printf 'our template\n' >"$1/mediamtx.yml"
}

run() {
  local log="$1"
  shift
  "$script" --platform linux_amd64 "$@" >"$log" 2>&1
}

check_untouched() {
  local dest="$1" what="$2"
  [ ! -e "$dest/mediamtx" ] || fail "$what: a program was installed"
  [ "$(cat "$dest/mediamtx.yml")" = "our template" ] || fail "$what: our template changed"
  [ "$(ls -A "$dest")" = "mediamtx.yml" ] || fail "$what: stray files: $(ls -A "$dest")"
}

# A good release installs only the program, executable, and keeps our template.
release="$root/good"
make_release "$release"
dest="$root/dest-good"
make_dest "$dest"
if run "$root/good.log" --from "$release" --dest "$dest"; then
  [ -x "$dest/mediamtx" ] || fail "good: program missing or not executable"
  [ "$("$dest/mediamtx")" = "fake mediamtx" ] || fail "good: program contents differ"
  [ "$(cat "$dest/mediamtx.yml")" = "our template" ] || fail "good: our template was replaced"
  [ "$(ls -A "$dest" | tr '\n' ' ')" = "mediamtx mediamtx.yml " ] ||
    fail "good: more than the program was extracted: $(ls -A "$dest")"
  # A second run replaces the program in place.
  run "$root/again.log" --from "$release" --dest "$dest" || fail "good: second run failed"
else
  fail "good: refused: $(cat "$root/good.log")"
fi

# The same release read through a URL instead of a folder, when curl is there.
if command -v curl >/dev/null; then
  dest="$root/dest-url"
  make_dest "$dest"
  run "$root/url.log" --from "file://$release" --dest "$dest" ||
    fail "url: refused: $(cat "$root/url.log")"
  [ -x "$dest/mediamtx" ] || fail "url: program missing"
fi

# An archive that does not match its checksum is refused.
release="$root/tampered"
make_release "$release"
printf 'tail' >>"$release/mediamtx_v1.20.1_linux_amd64.tar.gz"
dest="$root/dest-tampered"
make_dest "$dest"
if run "$root/tampered.log" --from "$release" --dest "$dest"; then
  fail "tampered: accepted"
fi
grep -q "checksum mismatch" "$root/tampered.log" || fail "tampered: $(cat "$root/tampered.log")"
check_untouched "$dest" tampered

# An archive the checksum list does not name is refused.
release="$root/unlisted"
make_release "$release"
grep -v linux_amd64 "$release/checksums.sha256" >"$release/list" || true
mv "$release/list" "$release/checksums.sha256"
dest="$root/dest-unlisted"
make_dest "$dest"
if run "$root/unlisted.log" --from "$release" --dest "$dest"; then
  fail "unlisted: accepted"
fi
grep -q "no single entry" "$root/unlisted.log" || fail "unlisted: $(cat "$root/unlisted.log")"
check_untouched "$dest" unlisted

# A program that is a link (here to a file outside the archive) is refused.
release="$root/link"
mkdir -p "$release/content"
ln -s /etc/passwd "$release/content/mediamtx"
tar -czf "$release/mediamtx_v1.20.1_linux_amd64.tar.gz" -C "$release/content" mediamtx
(cd "$release" && sha256sum -b mediamtx_v1.20.1_linux_amd64.tar.gz >checksums.sha256)
dest="$root/dest-link"
make_dest "$dest"
if run "$root/link.log" --from "$release" --dest "$dest"; then
  fail "link: accepted"
fi
grep -q "not a plain file" "$root/link.log" || fail "link: $(cat "$root/link.log")"
check_untouched "$dest" link

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "fetch-mediamtx: all checks passed"
