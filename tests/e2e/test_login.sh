# Tokens, mechanisms, sessions and the user PIN through the module against
# the virtual card: pkcs11-tool -L, -T and -M; login with an 8-byte PIN (and
# the key objects it lists) and
# with a 6-byte one (sent as the first 8 bytes of its SHA-1); wrong, blocked
# and out-of-range PINs; PIN change; the session limit; invalid handles; the
# card reset at the last logout.
source "$(dirname "$0")/lib.sh"

p11() { timeout 30 pkcs11-tool --module "$LUMVARIN_MODULE" "$@" 2>&1; }

card_insert "$PORT0"
reader0="$(reader_of "$PORT0")"

# Slots, token and mechanisms as pkcs11-tool shows them.
slots="$(p11 -L)"
grep -q "^Slot 0 (0x101): $reader0" <<<"$slots" || fail "pkcs11-tool -L: $slots"
grep -q "token label        : 4c554d5641524e01" <<<"$slots" || fail "token label: $slots"
grep -q "token manufacturer : QLN" <<<"$slots" || fail "token manufacturer: $slots"
grep -q "token model        : Brevanta 2/3/4" <<<"$slots" || fail "token model: $slots"
grep -q "serial num         : 4c554d5641524e01" <<<"$slots" || fail "serial: $slots"
grep -q "hardware version   : 19.12" <<<"$slots" || fail "hardware version: $slots"
tokens="$(p11 -T)"
grep -q "^Slot 0 (0x101): $reader0" <<<"$tokens" || fail "pkcs11-tool -T: $tokens"
grep -q "login required" <<<"$tokens" || fail "token flags: $tokens"
mechanisms="$(p11 -M)"
expect_eq "$(grep -c '^  ' <<<"$mechanisms")" "7" "mechanism count: $mechanisms"
grep -q "SHA256, digest" <<<"$mechanisms" || fail "SHA256 mechanism: $mechanisms"
grep -q "mechtype-0x80420032, keySize={163,509}, hw, sign, verify" <<<"$mechanisms" ||
  fail "signature mechanism: $mechanisms"

# A card whose PIN is the SHA-1 prefix of "123456".
sha_card="$e2e_tmp/sha.card"
sha_pin="$(/usr/bin/python3 -c 'import hashlib; print(hashlib.sha1(b"123456").hexdigest()[:16].upper())')"
sed "s/^pin .*/pin $sha_pin/" "$e2e_default_card" >"$sha_card"
card_insert "$PORT1" "$sha_card"

/usr/bin/python3 - "$LUMVARIN_MODULE" "$(card_log "$PORT0")" "$(card_log "$PORT1")" <<'PY'
import sys
import PyKCS11
from PyKCS11 import PyKCS11Error

module, log0, log1 = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
RW = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
slots = lib.getSlotList(tokenPresent=True)
assert slots == [0x101, 0x201], [hex(s) for s in slots]
card, sha_card = slots


def rv_of(call, *args):
    try:
        call(*args)
    except PyKCS11Error as e:
        return e.value
    return PyKCS11.CKR_OK


def expect(what, got, want):
    if got != want:
        raise SystemExit(f"{what}: {PyKCS11.CKR.get(got, got)} != {PyKCS11.CKR.get(want, want)}")


def commands(log):
    with open(log) as f:
        return [line[2:].strip() for line in f if line.startswith("> ")]


def events(log):
    with open(log) as f:
        return [line.strip() for line in f if line.startswith("# ")]


# An 8-byte PIN goes as it is: the card's PIN is "12345678".
s = lib.openSession(card, RW)
expect("login 12345678", rv_of(s.login, "12345678"), PyKCS11.CKR_OK)
assert s.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS
# One VERIFY for the login, then one after selecting each of the card's ten
# key applications for the private listing.
verifies = [c for c in commands(log0) if c.startswith("0020000108")]
assert len(verifies) == 11, verifies
expect("second login", rv_of(s.login, "12345678"), PyKCS11.CKR_USER_ALREADY_LOGGED_IN)

# The login listed the keys of the card's two key applications. The login
# is the token's: a session opened after it is in the user state too and
# sees the private keys; once logged out, no session does.
def labels(session, object_class):
    found = session.findObjects([(PyKCS11.CKA_CLASS, object_class)])
    return sorted(session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0] for o in found)

keys = ["KeyAgreement 431-0", "Signature 257-0"]
assert labels(s, PyKCS11.CKO_PRIVATE_KEY) == keys, labels(s, PyKCS11.CKO_PRIVATE_KEY)
assert labels(s, PyKCS11.CKO_PUBLIC_KEY) == keys, labels(s, PyKCS11.CKO_PUBLIC_KEY)
later = lib.openSession(card)
assert later.getSessionInfo().state == PyKCS11.CKS_RO_USER_FUNCTIONS, later.getSessionInfo()
assert labels(later, PyKCS11.CKO_PRIVATE_KEY) == keys, labels(later, PyKCS11.CKO_PRIVATE_KEY)
assert labels(later, PyKCS11.CKO_PUBLIC_KEY) == keys
expect("login on the later session", rv_of(later.login, "12345678"),
       PyKCS11.CKR_USER_ALREADY_LOGGED_IN)
later.closeSession()

# The last logout resets the card: it is no longer verified.
before = len(events(log0))
s.logout()
assert any("reset" in e or "power" in e for e in events(log0)[before:]), events(log0)[before:]
expect("second logout", rv_of(s.logout), PyKCS11.CKR_USER_NOT_LOGGED_IN)
assert labels(s, PyKCS11.CKO_PRIVATE_KEY) == [] and labels(s, PyKCS11.CKO_PUBLIC_KEY) == []
public = lib.openSession(card)
assert public.getSessionInfo().state == PyKCS11.CKS_RO_PUBLIC_SESSION, public.getSessionInfo()
assert labels(public, PyKCS11.CKO_PRIVATE_KEY) == [], "a public session sees private keys"
public.closeSession()

# Only the user logs in.
expect("SO login", rv_of(s.login, "12345678", PyKCS11.CKU_SO), PyKCS11.CKR_USER_TYPE_INVALID)

# Out-of-range lengths never reach the card.
sent = len(commands(log0))
for pin in ("12345", "1" * 257):
    expect(f"{len(pin)}-byte PIN", rv_of(s.login, pin), PyKCS11.CKR_PIN_LEN_RANGE)
assert len(commands(log0)) == sent, commands(log0)[sent:]

# A wrong PIN is refused and marks the count low in the token flags.
expect("wrong PIN", rv_of(s.login, "87654321"), PyKCS11.CKR_PIN_INCORRECT)
assert s.getSessionInfo().state == PyKCS11.CKS_RW_PUBLIC_SESSION
assert lib.getTokenInfo(card).flags & PyKCS11.CKF_USER_PIN_COUNT_LOW
expect("login after a wrong PIN", rv_of(s.login, "12345678"), PyKCS11.CKR_OK)
assert not lib.getTokenInfo(card).flags & PyKCS11.CKF_USER_PIN_COUNT_LOW
s.logout()

# PIN change in a read-write session, to a 6-byte PIN and back.
ro = lib.openSession(card, PyKCS11.CKF_SERIAL_SESSION)
expect("SetPIN read-only", rv_of(ro.setPin, "12345678", "abcdef"), PyKCS11.CKR_SESSION_READ_ONLY)
expect("SetPIN", rv_of(s.setPin, "12345678", "abcdef"), PyKCS11.CKR_OK)
expect("old PIN after change", rv_of(s.login, "12345678"), PyKCS11.CKR_PIN_INCORRECT)
expect("new PIN", rv_of(s.login, "abcdef"), PyKCS11.CKR_OK)
expect("SetPIN back", rv_of(s.setPin, "abcdef", "12345678"), PyKCS11.CKR_OK)
s.logout()
expect("PIN changed back", rv_of(s.login, "12345678"), PyKCS11.CKR_OK)
s.logout()

# A 6-byte PIN goes as the first 8 bytes of its SHA-1.
t = lib.openSession(sha_card, RW)
expect("6-byte PIN", rv_of(t.login, "123456"), PyKCS11.CKR_OK)
t.logout()

# Four sessions per slot: ro, s and two more; the fifth is refused.
extra = [lib.openSession(card, RW), lib.openSession(card)]
expect("fifth session", rv_of(lib.openSession, card, RW), PyKCS11.CKR_SESSION_COUNT)
extra[0].closeSession()
extra[0] = lib.openSession(card, RW)

# Invalid handles and slots.
info = PyKCS11.LowLevel.CK_SESSION_INFO()
zero = PyKCS11.LowLevel.CK_SESSION_HANDLE()
zero.assign(0)
expect("session handle 0", lib.lib.C_GetSessionInfo(zero, info), PyKCS11.CKR_SESSION_HANDLE_INVALID)
closed = extra[1].session
extra[1].closeSession()
expect("closed session", lib.lib.C_GetSessionInfo(closed, info), PyKCS11.CKR_SESSION_HANDLE_INVALID)
expect("unknown slot", rv_of(lib.openSession, 0x301), PyKCS11.CKR_SLOT_ID_INVALID)
expect("logout of a closed session", lib.lib.C_Logout(closed), PyKCS11.CKR_SESSION_HANDLE_INVALID)

# Three wrong PINs use up the tries (63C2, 63C1, 63C0); the card then
# answers 6983, which locks the PIN in the token flags; after that no VERIFY
# is sent at all.
t = lib.openSession(sha_card, RW)
results = [rv_of(t.login, "99999999") for _ in range(3)]
assert results == [PyKCS11.CKR_PIN_INCORRECT] * 3, results
expect("blocked card", rv_of(t.login, "123456"), PyKCS11.CKR_PIN_LOCKED)
assert lib.getTokenInfo(sha_card).flags & PyKCS11.CKF_USER_PIN_LOCKED
sent = len(commands(log1))
expect("login when locked", rv_of(t.login, "123456"), PyKCS11.CKR_PIN_LOCKED)
assert not any(c.startswith("0020") for c in commands(log1)[sent:]), commands(log1)[sent:]
print("login: ok")
PY
