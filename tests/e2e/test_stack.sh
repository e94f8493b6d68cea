# The test stack itself: pcscd lists the vpcd readers, a virtual card answers
# through PC/SC, and its removal and insertion are seen; the card keeps what
# it stores across removal and forgets its session.
source "$(dirname "$0")/lib.sh"

# Two readers per vpcd entry.
want=$((2 * ${VPCD_READERS:-1}))
mapfile -t readers < <("$e2e_stack" readers)
expect_eq "${#readers[@]}" "$want" "readers of the stack"
listed="$(timeout 10 pcsc_scan -r | grep -c '^[0-9]*: ')"
expect_eq "$listed" "$want" "readers PC/SC lists"
reader0="$(reader_of "$PORT0")"
reader1="$(reader_of "$PORT1")"
expect_eq "$reader0" "Virtual PCD 00 00" "first reader"

wait_tool="$LUMVARIN_BUILD/tools/vcard/vcard-wait"
"$wait_tool" "$reader0" absent 0 || fail "first reader has a card before any was inserted"

card_insert "$PORT0"
"$wait_tool" "$reader1" absent 0 || fail "the second reader shows a card"

mapfile -t answers < <(apdu "$reader0" \
  00A4040008A000000003000000 \
  D0CA000100 \
  00A404000AA042726576616E746102 \
  00200001083132333435363739 \
  "00A4080006 3F00DF01EF0A")
expect_eq "${answers[0]:-}" 9000 "SELECT card manager"
expect_eq "${answers[1]:-}" 4C554D5641524E019000 "GET DATA serial"
expect_eq "${answers[2]:-}" 9000 "SELECT key application 02"
expect_eq "${answers[3]:-}" 63C2 "VERIFY with a wrong PIN"
expect_eq "${answers[4]:0:8}" 850D2000 "SELECT EF0A: 85 0D and the store size 8192"

# The card logged exactly what was sent, with the PIN masked.
expected_log="00A4040008A000000003000000 -> 9000
D0CA000100 -> 4C554D5641524E019000
00A404000AA042726576616E746102 -> 9000
0020000108**************** -> 63C2
00A40800063F00DF01EF0A -> 850D2000EF0A010A000000000000009000"
expect_eq "$(card_exchanges "$PORT0")" "$expected_log" "card log"
grep -q '^# power on' "$(card_log "$PORT0")" || fail "the card log shows no power on"

# Removal: PC/SC sees the reader empty (card_remove waits for it), and a
# connection is refused.
card_remove "$PORT0"
[[ -z "$(apdu "$reader0" 00A4040008A000000003000000)" ]] || fail "a removed card still answers"

# Insertion again: the same card, which kept its retry counter but not the
# session of the previous insertion.
card_insert "$PORT0"
mapfile -t answers < <(apdu "$reader0" 00A404000AA042726576616E746102 00200001 00200001083132333435363738 00200001)
expect_eq "${answers[*]}" "9000 63C2 9000 9000" "after reinsertion: select, PIN state, VERIFY, PIN state"
grep -q '^pin-tries 3 3$' "$(card_image "$PORT0")" || fail "the image does not hold the restored retry counter"

# PC/SC powers the card down (or resets it) once nobody holds it, which ends
# the verified state.
sleep 1
tail -n 1 "$(card_log "$PORT0")" | grep -Eq '^# (power off|reset)$' || fail "the card was not powered down after use"
mapfile -t answers < <(apdu "$reader0" 00200001)
expect_eq "${answers[*]}" 63C3 "PIN state in a new connection"
echo "stack: ok"
