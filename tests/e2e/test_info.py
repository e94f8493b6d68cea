"""C_GetInfo through PyKCS11: every field of the module information, blanks
included, and the counted C_Initialize / C_Finalize seen from a client."""
import os
import sys

import PyKCS11

import vcard

MODULE = os.environ["LUMVARIN_MODULE"]


def main():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)  # C_GetFunctionList and C_Initialize

    info = lib.getInfo()
    expected = {
        "cryptokiVersion": (2, 40),
        "manufacturerID": "Quolen Ltd. Lumvarin X.1.0      ",
        "flags": 0,
        "libraryDescription": "Smart card PKCS#11 Library      ",
        "libraryVersion": (1, 2),
    }
    failures = []
    for field, want in expected.items():
        got = getattr(info, field)
        if got != want:
            failures.append(f"{field}: {got!r} != {want!r}")
    for field in ("manufacturerID", "libraryDescription"):
        if len(getattr(info, field)) != 32:
            failures.append(f"{field} is not 32 characters")

    # The low-level call answers the same without going through the wrapper.
    raw = PyKCS11.LowLevel.CK_INFO()
    rv = lib.lib.C_GetInfo(raw)
    if rv != PyKCS11.CKR_OK:
        failures.append(f"C_GetInfo returned {rv:#x}")
    elif raw.GetManufacturerID() != expected["manufacturerID"]:
        failures.append(f"raw manufacturerID {raw.GetManufacturerID()!r}")

    # A second C_Initialize without sessions is counted, and each needs its
    # own C_Finalize; the module keeps answering in between.
    rv = lib.lib.C_Initialize()
    if rv != PyKCS11.CKR_OK:
        failures.append(f"second C_Initialize returned {rv:#x}")
    for _ in range(3):  # the third has nothing to undo and is still CKR_OK
        rv = lib.lib.C_Finalize()
        if rv != PyKCS11.CKR_OK:
            failures.append(f"C_Finalize returned {rv:#x}")
    if lib.lib.C_GetInfo(raw) != PyKCS11.CKR_OK:
        failures.append("C_GetInfo after C_Finalize failed")

    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
