#!/usr/bin/env bash
# The release command with a throw-away certificate made here: the signature
# verifies against that certificate, removing it gives back the built bytes,
# the password shows nowhere, and a bad certificate or password leaves no
# release behind. The signed release stays in WORK_DIR/signed; with a
# component library given, WORK_DIR/signed-e2e holds the signed updater beside
# it for an end-to-end run of the signed updater.
#   signing.sh SOURCE_ROOT NL6Update.exe WORK_DIR [COMPONENT.dll]
set -euo pipefail
root=$(realpath "$1") exe=$(realpath "$2") work=$(realpath -m "$3")
component=${4:+$(realpath "$4")}
fails=0
fail() { printf 'FAIL: %s\n' "$*"; fails=$((fails + 1)); }

rm -rf "$work"
mkdir -p "$work/shim"
cd "$work"

# A password made now, never written to the tree.
password=$(openssl rand -hex 16)
make_cert() {  # make_cert NAME SUBJECT
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$2" -addext extendedKeyUsage=codeSigning \
        -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
make_cert vendor "/CN=NL6 throw-away test signer"
make_cert stranger "/CN=Somebody else"
NL_TEST_P12=$password openssl pkcs12 -export -inkey vendor.key -in vendor.pem -out vendor.p12 \
    -passout env:NL_TEST_P12
head -c 700 vendor.p12 >damaged.p12
(umask 077 && printf '%s\n' "$password" >password.txt)

# Stands in for osslsigncode: records its command line, its environment and
# every command line and environment on the machine at the moment of
# signing, then signs.
real_osslsigncode=$(command -v osslsigncode)
cat >shim/osslsigncode <<EOF
#!/bin/sh
{ echo "ARGS: \$*"; env; ps -eww e -o args; } >>"$work/shim.log"
exec "$real_osslsigncode" "\$@"
EOF
chmod +x shim/osslsigncode

release_files() { (cd "$1" && ls -A | sort | tr '\n' ' '); }

# Unsigned: one line says so, and the zip holds the built bytes.
"$root/scripts/release" --exe "$exe" --out "$work/unsigned" >unsigned.log 2>&1 || fail "unsigned release failed"
[ "$(grep -c 'not signed' unsigned.log)" = 1 ] || fail "the unsigned release does not say so in one line"
unzip -p "$work/unsigned/NL6Update-"*-win32.zip NL6Update.exe | cmp -s - "$exe" ||
    fail "the unsigned zip does not hold the built updater"

# Signed, the password from the environment.
NL_SIGN_PASSWORD=$password PATH="$work/shim:$PATH" \
    "$root/scripts/release" --exe "$exe" --cert vendor.p12 --out "$work/signed" >signed.log 2>&1 ||
    { cat signed.log; fail "signed release failed"; }
grep -q '^ARGS: sign' shim.log || fail "osslsigncode was not called to sign"
grep -q 'not signed' signed.log && fail "a signed release says it is not signed"
signed=$work/signed/NL6Update.exe
osslsigncode verify -in "$signed" -CAfile vendor.pem >verify.log 2>&1 ||
    { cat verify.log; fail "the signature does not verify with the vendor's certificate as root"; }
osslsigncode verify -in "$signed" -CAfile stranger.pem >/dev/null 2>&1 &&
    fail "the signature verifies with a certificate that did not sign it"
unzip -p "$work/signed/NL6Update-"*-win32.zip NL6Update.exe | cmp -s - "$signed" ||
    fail "the zip does not hold the signed updater"
(cd "$work/signed" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the release"
osslsigncode remove-signature -in "$signed" -out unsigned-again.exe >/dev/null 2>&1 || fail "remove-signature failed"
cmp -s unsigned-again.exe "$exe" || fail "removing the signature does not give back the built updater"
grep -qF "$(sha256sum <"$exe" | cut -d' ' -f1)" "$work/signed/BUILD-INFO.txt" ||
    fail "BUILD-INFO.txt does not give the unsigned updater's hash"
[ "$(release_files "$work/signed")" = "BUILD-INFO.txt NL6Update-6.0.0-win32.zip NL6Update.exe SHA256SUMS " ] ||
    fail "the release folder holds $(release_files "$work/signed")"

# The password from a file.
"$root/scripts/release" --exe "$exe" --cert vendor.p12 --password-file password.txt --out "$work/by-file" \
    >by-file.log 2>&1 || { cat by-file.log; fail "release with a password file failed"; }
osslsigncode verify -in "$work/by-file/NL6Update.exe" -CAfile vendor.pem >/dev/null 2>&1 ||
    fail "the release signed with a password file does not verify"

# Failures: a clear error, and nothing in the release folder, not even an
# older release (copied there first).
while IFS='|' read -r name pass cert extra expected; do
    rm -rf "$work/failed" && cp -r "$work/signed" "$work/failed"
    status=0
    # shellcheck disable=SC2086 # $extra holds whole options
    NL_SIGN_PASSWORD=$pass "$root/scripts/release" --exe "$exe" --cert "$cert" $extra --out "$work/failed" \
        >"failed-$name.log" 2>&1 || status=$?
    [ $status != 0 ] || fail "$name: the release command succeeded"
    grep -q "$expected" "failed-$name.log" || { cat "failed-$name.log"; fail "$name: no clear error"; }
    [ -z "$(release_files "$work/failed")" ] || fail "$name: the release folder holds $(release_files "$work/failed")"
done <<EOF
wrong-password|not-$password|vendor.p12||wrong password, or a damaged PKCS#12 file
damaged-certificate|$password|damaged.p12||wrong password, or a damaged PKCS#12 file
no-timestamp-server|$password|vendor.p12|--timestamp-url http://127.0.0.1:9|signing failed
missing-certificate|$password|absent.p12||cannot read the certificate file
EOF

# The password never shows: not in any output, not on any command line or in
# osslsigncode's environment at the moment of signing.
for f in unsigned.log signed.log by-file.log failed-*.log shim.log; do
    if grep -qF "$password" "$f"; then fail "the password shows in $f"; fi
done

if [ -n "$component" ]; then
    mkdir "$work/signed-e2e"
    cp "$work/signed/NL6Update.exe" "$component" "$work/signed-e2e/"
fi

[ $fails = 0 ] || exit 1
echo "signed release made and verified; its unsigned bytes are the built updater's"
