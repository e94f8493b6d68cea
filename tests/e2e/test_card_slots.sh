# Reader enumeration and card recognition against pcscd: the virtual card's
# reader becomes slot 0x101 with a token, the empty reader slot 0x200
# without; recognition sends SELECT card manager, GET DATA and the
# key-application SELECTs in scan order up to the first the card selects;
# a second enumeration keeps the connection of a held slot whose card did
# not change.
source "$(dirname "$0")/lib.sh"

slots_tool="$LUMVARIN_BUILD/tools/card-slots/card-slots"
[[ -x "$slots_tool" ]] || fail "card-slots is not built ($slots_tool)"
reader0="$(reader_of "$PORT0")"
reader1="$(reader_of "$PORT1")"

card_insert "$PORT0"
expected="0x101 token ff000002 serial=4c554d5641524e01 description=\"$reader0\" vendor=\"\"
0x200 no-token 01000000 serial= description=\"$reader1\" vendor=\"\""
expect_eq "$(timeout 30 "$slots_tool")" "$expected" "slots"
expect_eq "$(card_commands "$PORT0" | paste -sd' ')" \
  "00A4040008A000000003000000 D0CA000100 00A404000AA042726576616E746102" \
  "recognition commands"

# Held across a second enumeration: the same connection still reaches the card.
expect_eq "$(timeout 30 "$slots_tool" --refresh | grep '^held')" \
  "held 0x101 kept GET DATA: 0x0 4c554d5641524e01" "held slot after a refresh"

# A card whose only key application is 34: every earlier one is tried first.
card_remove "$PORT0"
grep -v '^app ' "$e2e_default_card" >"$e2e_tmp/only34.card"
echo "app 34" >>"$e2e_tmp/only34.card"
card_insert "$PORT1" "$e2e_tmp/only34.card"
expected="0x100 no-token 01000000 serial= description=\"$reader0\" vendor=\"\"
0x201 token ff000002 serial=4c554d5641524e01 description=\"$reader1\" vendor=\"\""
expect_eq "$(timeout 30 "$slots_tool")" "$expected" "slots with the card in the second reader"
selects=""
for t in 02 12 22 32 42 04 14 24 34; do selects+=" 00A404000AA042726576616E7461$t"; done
expect_eq "$(card_commands "$PORT1" | paste -sd' ')" \
  "00A4040008A000000003000000 D0CA000100$selects" "scan order up to application 34"
echo "card slots: ok"
