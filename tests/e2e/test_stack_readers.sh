# Several vpcd entries in one stack: each further entry loads its own copy of
# the driver, so cards on the first reader of every entry and on a second
# slot are told apart. Runs a stack of its own with two entries.
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != inner ]]; then
  env -u STACK_DIR VPCD_READERS=2 "$e2e_stack" run bash "$0" inner
  exit
fi

expect_eq "$("$e2e_stack" readers | cut -f2 | paste -sd,)" \
  "Virtual PCD 00 00,Virtual PCD 00 01,Virtual PCD 2 00 00,Virtual PCD 2 00 01" "reader names"
ports=("$PORT0" "$PORT1" $((PORT0 + 2)))
serials=(00000000000000A0 00000000000000A1 00000000000000B0)
for i in 0 1 2; do
  sed "s/^serial .*/serial ${serials[i]}/" "$e2e_default_card" >"$e2e_tmp/card$i"
  card_insert "${ports[i]}" "$e2e_tmp/card$i"
done
for i in 0 1 2; do
  answer="$(apdu "$(reader_of "${ports[i]}")" D0CA000100)"
  expect_eq "$answer" "${serials[i]}9000" "serial of the card on port ${ports[i]}"
done
"$LUMVARIN_BUILD/tools/vcard/vcard-wait" "$(reader_of $((PORT0 + 3)))" absent 0 || fail "the empty fourth reader shows a card"
echo "stack readers: ok"
