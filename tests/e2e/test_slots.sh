# Slots through the module: pkcs11-tool and PyKCS11 see the virtual card's
# reader as slot 0x101 with a token and the empty second reader as slot
# 0x200 without one; the card saw SELECT card manager, GET DATA and the
# key-application SELECT it answered; removal and insertion in the other
# reader move the token.
source "$(dirname "$0")/lib.sh"

reader0="$(reader_of "$PORT0")"
reader1="$(reader_of "$PORT1")"
p11() { timeout 30 pkcs11-tool --module "$LUMVARIN_MODULE" "$@" 2>&1; }

# The line after "Slot N (ID): NAME" is "  (empty)" exactly when the slot has
# no token.
slot_summary() {
  awk '/^Slot [0-9]+ \(0x[0-9a-f]+\): /{ if (s != "") print s; s = $0; next }
       s != "" { print s ($0 ~ /^  \(empty\)$/ ? " [empty]" : " [token]"); s = "" }
       END { if (s != "") print s " [token]" }'
}

card_insert "$PORT0"
expect_eq "$(p11 --list-slots | slot_summary)" \
  "Slot 0 (0x101): $reader0 [token]
Slot 1 (0x200): $reader1 [empty]" "pkcs11-tool --list-slots"

# Recognition at every refresh: card manager, serial, then application 02,
# the card's first.
recognition="00A4040008A000000003000000 D0CA000100 00A404000AA042726576616E746102"
expect_eq "$(card_commands "$PORT0" | head -n 3 | paste -sd' ')" "$recognition" "recognition"
# Besides recognition, the slot refresh reads the object store (its size,
# the index length, the first bytes after it) and the token information the
# token flags byte.
unexpected="$(card_commands "$PORT0" | grep -v -x -e 00A4040008A000000003000000 -e D0CA000100 \
  -e 00A404000AA042726576616E746102 -e 00A40800063F00DF01EF01 -e 00B0006201 \
  -e 00A40800063F00DF01EF0A -e 00B0000004 -e 00B0000404 || true)"
expect_eq "$unexpected" "" "commands other than recognition, store and token flags"

# The same through PyKCS11: token-present list, slot flags and text fields.
/usr/bin/python3 - "$LUMVARIN_MODULE" "$reader0" "$reader1" <<'PY'
import sys
import PyKCS11
module, reader0, reader1 = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
assert lib.getSlotList(tokenPresent=True) == [0x101], lib.getSlotList(tokenPresent=True)
assert lib.getSlotList(tokenPresent=False) == [0x101, 0x200], lib.getSlotList()
for slot, reader, flags in ((0x101, reader0, 7), (0x200, reader1, 6)):
    info = lib.getSlotInfo(slot)
    assert info.slotDescription.rstrip(" ") == reader, repr(info.slotDescription)
    assert len(info.slotDescription) == 64, len(info.slotDescription)
    assert info.manufacturerID == " " * 32, repr(info.manufacturerID)
    assert info.flags == flags, (hex(slot), info.flags)
PY

# The card leaves the first reader and arrives in the second.
card_remove "$PORT0"
card_insert "$PORT1"
expect_eq "$(p11 --list-slots | slot_summary)" \
  "Slot 0 (0x100): $reader0 [empty]
Slot 1 (0x201): $reader1 [token]" "pkcs11-tool --list-slots after moving the card"
echo "slots: ok"
