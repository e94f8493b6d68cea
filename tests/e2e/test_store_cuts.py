"""A card pulled in the middle of a change to its object store: a card with
three data objects in a 1024-byte store; a data object is created, or the
first, the middle or the last one destroyed, with the card leaving the
reader just before the change's N-th command, for every N the change sends.
After each cut the card comes back and a fresh process lists the store:
every data object the change did not touch is listed, and the next
C_CreateObject succeeds and keeps them all.

Each step runs in a process of its own (a fresh module), started from this
script with --step."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import vcard

# Together longer than one command's 255 bytes, so that moving them takes
# several writes.
VALUES = ["first value " * 12, "middle value " * 10, "last value " * 8]
NEW = "created while the card was pulled"
LATER = "created after the card came back"


def step(action, argument):
    """One process's part: log in, do the action, print a JSON result."""
    import PyKCS11
    lib, [slot] = vcard.token_slots()
    session = vcard.open_session(lib, slot, pin=vcard.PIN)

    def values():
        found = vcard.find(session, PyKCS11.CKO_DATA)
        return [bytes(session.getAttributeValue(o, [PyKCS11.CKA_VALUE])[0]).decode()
                for o in found]

    def create(value):
        session.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
            (PyKCS11.CKA_LABEL, "cut test"), (PyKCS11.CKA_APPLICATION, "e2e"),
            (PyKCS11.CKA_VALUE, value.encode())])

    result = {}
    if action == "setup":
        for v in VALUES:
            create(v)
    elif action in ("destroy", "create"):
        objects = {v: o for v, o in zip(values(), vcard.find(session, PyKCS11.CKO_DATA))}
        # The parent counts the card's commands so far, then lets the change run.
        print("ready", flush=True)
        sys.stdin.readline()
        try:
            if action == "destroy":
                session.destroyObject(objects[VALUES[int(argument)]])
            else:
                create(NEW)
            result["rv"] = "CKR_OK"
        except PyKCS11.PyKCS11Error as e:
            result["rv"] = str(e)
    elif action == "check":
        result["listed"] = values()
        try:
            create(LATER)
            result["created"] = True
        except PyKCS11.PyKCS11Error as e:
            result["created"] = str(e)
        result["after"] = values()
    print(json.dumps(result), flush=True)
    lib.closeAllSessions(slot)
    lib.lib.C_Finalize()
    return 0


def run_step(action, argument="", card=None):
    """Runs a step; for a change, returns (commands before it, result)."""
    process = subprocess.Popen([sys.executable, __file__, "--step", action, argument],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    before = None
    if action in ("destroy", "create"):
        line = process.stdout.readline()
        if line.strip() != "ready":
            process.kill()
            raise AssertionError(f"{action} {argument}: no ready line ({line!r})")
        before = len(card.commands())
        process.stdin.write("go\n")
        process.stdin.flush()
    out, _ = process.communicate(timeout=60)
    if process.returncode != 0:
        raise AssertionError(f"{action} {argument} failed: {out}")
    return before, json.loads(out.strip().splitlines()[-1])


def small_store_image(directory):
    """The default card with a 1024-byte object store (fewer commands per change)."""
    path = os.path.join(directory, "small.card")
    text = open(vcard.DEFAULT_CARD).read()
    text = text.replace("ef 3F00/DF01/EF0A 8192", "ef 3F00/DF01/EF0A 1024")
    text = text.replace("@0000 FC1F0000", "@0000 FC030000")  # 1024 - 4, little-endian
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    vcard.ensure_stack()
    failures = []
    tmp = tempfile.mkdtemp(prefix="lumvarin-cuts.")
    with vcard.Card(template=small_store_image(tmp)) as card:
        run_step("setup")
        start = os.path.join(tmp, "start.card")
        shutil.copyfile(card.image, start)

    changes = [("destroy", "0"), ("destroy", "1"), ("destroy", "2"), ("create", "")]
    for action, argument in changes:
        touched = VALUES[int(argument)] if action == "destroy" else NEW
        untouched = [v for v in VALUES if v != touched]
        # A whole run tells where the change's commands start and end.
        with vcard.Card(template=start) as card:
            first, result = run_step(action, argument, card)
            count = len(card.commands()) - first
        print(f"{action} {argument}: {count} commands, each cut in turn", flush=True)
        if result["rv"] != "CKR_OK" or count < 3:
            failures.append(f"{action} {argument}: {result['rv']}, {count} commands")
            continue
        for n in range(1, count + 1):
            what = f"{action} {argument} cut before its command {n} of {count}"
            # The card comes back in the other reader: a reader whose card
            # left in the middle of a command is held up for seconds by the
            # reset that follows.
            cut_port, back_port = (vcard.PORT0, vcard.PORT1) if n % 2 else (vcard.PORT1, vcard.PORT0)
            card = vcard.Card(port=cut_port, template=start)
            try:
                card.insert(remove_before=first + n)
                before, result = run_step(action, argument, card)
                if before != first:
                    failures.append(f"{what}: {before} commands before it, not {first}")
                card.remove()
                card.port = back_port
                card.insert()
                _, checked = run_step("check")
            finally:
                card.__exit__(None, None, None)
            missing = [v for v in untouched if v not in checked["listed"]]
            if missing:
                failures.append(f"{what}: not listed after the cut: {missing}")
            if checked["created"] is not True:
                failures.append(f"{what}: the next write failed: {checked['created']}")
            lost = [v for v in untouched + [LATER] if v not in checked["after"]]
            if lost:
                failures.append(f"{what}: not listed after the next write: {lost}")
            if result["rv"] == "CKR_OK" and n <= count - 1:
                failures.append(f"{what}: the change reported success")
    shutil.rmtree(tmp, ignore_errors=True)
    return vcard.report(failures)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--step":
        sys.exit(step(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""))
    sys.exit(main())
