# The module under the PKCS#11 clients people run: GnuTLS's p11tool lists
# the token and, after a login, its objects; NSS's modutil lists the module
# and its token, and certutil -K -h all lists the card's private keys after
# its login; the module loads through the p11-kit proxy from a .module file.
source "$(dirname "$0")/lib.sh"

card_insert "$PORT0"
pin=12345678

# GnuTLS: one C_GetSlotList with a buffer, no length query before it.
tokens="$(timeout 30 p11tool --provider "$LUMVARIN_MODULE" --list-tokens 2>&1)"
grep -q "Model: Brevanta" <<<"$tokens" || fail "p11tool --list-tokens: $tokens"
url="$(sed -n 's/^[[:space:]]*URL: \(pkcs11:.*serial=4c554d5641524e01.*\)$/\1/p' <<<"$tokens" | head -1)"
[[ -n "$url" ]] || fail "no token URL: $tokens"
all="$(GNUTLS_PIN=$pin timeout 30 p11tool --provider "$LUMVARIN_MODULE" --login --list-all "$url" 2>&1)"
grep -q "Type: Private key" <<<"$all" || fail "p11tool --list-all: no private key: $all"
grep -q "Label: Signature 257-0" <<<"$all" || fail "p11tool --list-all: $all"

# NSS.
db="$e2e_tmp/nssdb"
mkdir -p "$db"
certutil -N -d "sql:$db" --empty-password
timeout 30 modutil -force -dbdir "sql:$db" -add lumvarin -libfile "$LUMVARIN_MODULE" >/dev/null
modules="$(timeout 30 modutil -dbdir "sql:$db" -list 2>&1)"
grep -q "library name: $LUMVARIN_MODULE" <<<"$modules" || fail "modutil -list: $modules"
grep -q "token: 4c554d5641524e01" <<<"$modules" || fail "modutil -list: no token: $modules"
echo "$pin" >"$e2e_tmp/pin"
# NSS logs in on one session, lists the keys from a session it opens after
# the login and reads them through the first one: the card's private keys
# must be listed under its token, one "<n> type id label" line each.
keys="$(timeout 30 certutil -K -d "sql:$db" -h all -f "$e2e_tmp/pin" 2>&1 || true)"
grep -q 'Checking token "4c554d5641524e01"' <<<"$keys" || fail "certutil -K -h all: $keys"
grep -qi "incorrect password\|SEC_ERROR\|could not" <<<"$keys" && fail "certutil -K -h all: $keys"
card_keys="$(sed -n '/Checking token "4c554d5641524e01"/,/Checking token/p' <<<"$keys" |
  grep -E '^<[[:space:]]*[0-9]+>' || true)"
grep -Eq '[[:space:]]Signature 257-0$' <<<"$card_keys" ||
  fail "certutil -K -h all: no private key of the card listed: $keys"

# p11-kit: the proxy loads the module from a .module file. The module
# directory is replaced in a mount namespace of this test only (p11-kit
# reads no user configuration when run as root).
modules_dir="$e2e_tmp/p11-kit-modules"
mkdir -p "$modules_dir"
printf 'module: %s\n' "$LUMVARIN_MODULE" >"$modules_dir/lumvarin.module"
proxy="$(find /usr/lib -name p11-kit-proxy.so -print -quit)"
[[ -n "$proxy" ]] || fail "no p11-kit-proxy.so"
through="$(timeout 60 unshare -m bash -c '
  mount --make-rprivate / && mount --bind "$1" /usr/share/p11-kit/modules &&
  p11-kit list-modules && pkcs11-tool --module "$2" -L' _ "$modules_dir" "$proxy" 2>&1)"
grep -q "^lumvarin: $LUMVARIN_MODULE" <<<"$through" || fail "p11-kit list-modules: $through"
grep -q "token model        : Brevanta" <<<"$through" || fail "token through the proxy: $through"
echo "clients: ok"
