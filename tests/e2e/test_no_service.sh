# Without a PC/SC service the module still loads and answers at once: the
# information calls work and the slot listing reports CKR_DEVICE_ERROR
# instead of waiting.
source "$(dirname "$0")/lib.sh"

export PCSCLITE_CSOCK_NAME="$e2e_tmp/no-pcscd.comm"
start=$(date +%s%N)
info="$(timeout 10 /usr/bin/python3 -c '
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
print("Cryptoki version %d.%d" % lib.getInfo().cryptokiVersion)
' "$LUMVARIN_MODULE" 2>&1)" || fail "C_GetInfo: $info"
slots="$(timeout 10 pkcs11-tool --module "$LUMVARIN_MODULE" --list-slots 2>&1 || true)"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
grep -q 'Cryptoki version 2.40' <<<"$info" || fail "no Cryptoki version in: $info"
grep -q 'C_GetSlotList(NULL) failed: rv = CKR_DEVICE_ERROR' <<<"$slots" || fail "slot listing: $slots"
((elapsed_ms < 5000)) || fail "took ${elapsed_ms} ms without a service"
echo "no service: ok"
