// fork_children MODULE PIN CHILDREN: a program that initialises the module,
// logs in, signs and verifies, and forks CHILDREN children of each kind, first
// with no other thread, then while two threads of its own sign and verify in
// sessions of their own:
//   "exit" children only call exit(0), which runs the process's exit handlers;
//   "work" children find the inherited session and slot refused with
//   CKR_CRYPTOKI_NOT_INITIALIZED, call C_Initialize, list the slots (the
//   parent's ids), log in, sign, verify, log out and finalise, after which the
//   module answers as finalised (the child's count started at its own
//   C_Initialize).
// Every call of the parent, of its threads and of the children must answer
// CKR_OK (or the code named above), and every child must end within
// kChildSeconds: an alarm ends a child that hangs. Exit status 0 when all
// held; the faults are printed.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace {

constexpr unsigned kChildSeconds = 10;

CK_FUNCTION_LIST* f = nullptr;
const char* g_pin = nullptr;
int g_faults = 0;

void Fault(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  std::fflush(stdout);
  ++g_faults;
}

std::string Hex(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
  return text;
}

// The keys one session signs and verifies with.
struct Keys {
  CK_OBJECT_HANDLE sign = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE verify = CK_INVALID_HANDLE;
};

CK_RV FindOne(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) {
  CK_ULONG n = 0;
  if (CK_RV rv = f->C_FindObjectsInit(s, tmpl, count); rv != CKR_OK) return rv;
  CK_RV rv = f->C_FindObjects(s, out, 1, &n);
  if (CK_RV end = f->C_FindObjectsFinal(s); rv == CKR_OK) rv = end;
  return rv == CKR_OK && n != 1 ? CKR_OBJECT_HANDLE_INVALID : rv;
}

// The signature key of the logged-in session and the public key of the same id.
CK_RV FindKeys(CK_SESSION_HANDLE s, Keys* keys) {
  CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY, public_class = CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE signing[] = {{CKA_CLASS, &private_class, sizeof private_class},
                            {CKA_SIGN, &yes, sizeof yes}};
  if (CK_RV rv = FindOne(s, signing, 2, &keys->sign); rv != CKR_OK) return rv;
  CK_BYTE id[64];
  CK_ATTRIBUTE id_attribute = {CKA_ID, id, sizeof id};
  if (CK_RV rv = f->C_GetAttributeValue(s, keys->sign, &id_attribute, 1); rv != CKR_OK) return rv;
  CK_ATTRIBUTE matching[] = {{CKA_CLASS, &public_class, sizeof public_class},
                             {CKA_ID, id, id_attribute.ulValueLen}};
  return FindOne(s, matching, 2, &keys->verify);
}

// One signature by the card and its verification on the host: the first
// answer that is not CKR_OK, with the call that gave it.
CK_RV SignAndVerify(CK_SESSION_HANDLE s, const Keys& keys, unsigned tag, const char** call) {
  CK_BYTE message[48];
  for (size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<CK_BYTE>(tag * 31 + i);
  CK_MECHANISM mechanism = {CKM_LUMVARIN_DSTU4145_GOST34311, nullptr, 0};
  CK_BYTE signature[256];
  CK_ULONG length = sizeof signature;
  *call = "C_SignInit";
  if (CK_RV rv = f->C_SignInit(s, &mechanism, keys.sign); rv != CKR_OK) return rv;
  *call = "C_Sign";
  if (CK_RV rv = f->C_Sign(s, message, sizeof message, signature, &length); rv != CKR_OK) return rv;
  *call = "C_VerifyInit";
  if (CK_RV rv = f->C_VerifyInit(s, &mechanism, keys.verify); rv != CKR_OK) return rv;
  *call = "C_Verify";
  return f->C_Verify(s, message, sizeof message, signature, length);
}

bool Ok(const std::string& who, const char* call, CK_RV rv) {
  if (rv == CKR_OK) return true;
  Fault(who + ": " + call + " gave " + Hex(rv));
  return false;
}

CK_RV Login(CK_SESSION_HANDLE s) {
  return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(g_pin)),
                    std::strlen(g_pin));
}

// The token slots: CKR_OK and the ids, or the failure.
CK_RV TokenSlots(std::vector<CK_SLOT_ID>* slots) {
  CK_ULONG count = 0;
  if (CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) return rv;
  slots->resize(count);
  CK_RV rv = f->C_GetSlotList(CK_TRUE, slots->data(), &count);
  slots->resize(count);
  return rv;
}

// The "work" child: every step must answer as expected; the exit status says
// whether it did (the child's faults are printed on the shared output).
int WorkChild(CK_SESSION_HANDLE inherited, const std::vector<CK_SLOT_ID>& parent_slots,
              unsigned tag) {
  const std::string who = "child " + std::to_string(tag);
  const int faults = g_faults;
  // Nothing the parent made is the child's before its own C_Initialize.
  CK_SESSION_INFO info;
  if (CK_RV rv = f->C_GetSessionInfo(inherited, &info); rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
    Fault(who + ": the parent's session answered " + Hex(rv) + " before C_Initialize");
  }
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  if (CK_RV rv = f->C_OpenSession(parent_slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
      rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
    Fault(who + ": C_OpenSession answered " + Hex(rv) + " before C_Initialize");
  }
  if (!Ok(who, "C_Initialize", f->C_Initialize(nullptr))) return 1;
  std::vector<CK_SLOT_ID> slots;
  if (Ok(who, "C_GetSlotList", TokenSlots(&slots)) && slots != parent_slots) {
    Fault(who + ": the token slots are not the parent's");
  }
  if (Ok(who, "C_OpenSession",
         f->C_OpenSession(parent_slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s))) {
    Keys keys;
    const char* call = "";
    if (Ok(who, "C_Login", Login(s)) && Ok(who, "finding the keys", FindKeys(s, &keys))) {
      const CK_RV rv = SignAndVerify(s, keys, tag, &call);
      Ok(who, call, rv);
    }
    Ok(who, "C_Logout", f->C_Logout(s));
    Ok(who, "C_CloseSession", f->C_CloseSession(s));
  }
  Ok(who, "C_Finalize", f->C_Finalize(nullptr));
  // One C_Finalize ends one C_Initialize: the count is the child's own.
  if (CK_RV rv = f->C_OpenSession(parent_slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
      rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
    Fault(who + ": C_OpenSession answered " + Hex(rv) + " after its C_Finalize");
  }
  return g_faults == faults ? 0 : 1;
}

// Forks one child of the kind, waits for it and checks how it ended.
void RunChild(bool work, CK_SESSION_HANDLE inherited, const std::vector<CK_SLOT_ID>& slots,
              unsigned tag, double* longest) {
  const auto started = std::chrono::steady_clock::now();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    Fault("fork failed");
    return;
  }
  if (child == 0) {
    alarm(kChildSeconds);  // a child that hangs ends here and fails the test
    if (!work) std::exit(0);
    const int status = WorkChild(inherited, slots, tag);
    std::fflush(stdout);
    std::exit(status);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (seconds > *longest) *longest = seconds;
  const std::string what = std::string(work ? "work" : "exit") + " child " + std::to_string(tag);
  if (WIFSIGNALED(status)) {
    Fault(what + " ended by signal " + std::to_string(WTERMSIG(status)) +
          (WTERMSIG(status) == SIGALRM ? " (it hung)" : ""));
  } else if (WEXITSTATUS(status) != 0) {
    Fault(what + " exited with " + std::to_string(WEXITSTATUS(status)));
  }
}

// A thread of the parent that signs and verifies in a session of its own
// until told to stop.
struct Worker {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  Keys keys;
  std::atomic<bool>* stop = nullptr;
  unsigned tag = 0;
  long calls = 0;
  long failed = 0;
  CK_RV first = CKR_OK;
  const char* first_call = "";
  std::thread thread;

  void Run() {
    for (unsigned i = 0; !stop->load(); ++i) {
      const char* call = "";
      const CK_RV rv = SignAndVerify(session, keys, tag * 1000 + i, &call);
      ++calls;
      if (rv != CKR_OK && failed++ == 0) {
        first = rv;
        first_call = call;
      }
      // pcscd makes a connect to the reader wait while a transaction holds
      // it, and looks again only now and then: two threads handing the
      // reader to each other without a pause would keep a child's slot
      // listing waiting for seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// A few signatures and verifications of the parent's own session.
void ParentRounds(CK_SESSION_HANDLE s, const Keys& keys, const std::string& when) {
  for (unsigned i = 0; i < 3; ++i) {
    const char* call = "";
    if (!Ok("parent " + when, call, SignAndVerify(s, keys, 7000 + i, &call))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODULE PIN CHILDREN\n", argv[0]);
    return 2;
  }
  g_pin = argv[2];
  const int children = std::atoi(argv[3]);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto get_list = lib == nullptr ? nullptr
                                 : reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (get_list == nullptr || get_list(&f) != CKR_OK) {
    std::printf("FAIL cannot load %s\n", argv[1]);
    return 1;
  }
  std::vector<CK_SLOT_ID> slots;
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  Keys keys;
  if (!Ok("parent", "C_Initialize", f->C_Initialize(nullptr)) ||
      !Ok("parent", "C_GetSlotList", TokenSlots(&slots)) || slots.empty() ||
      !Ok("parent", "C_OpenSession",
          f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s)) ||
      !Ok("parent", "C_Login", Login(s)) || !Ok("parent", "finding the keys", FindKeys(s, &keys))) {
    std::printf("FAIL the parent could not start (%zu token slots)\n", slots.size());
    return 1;
  }
  ParentRounds(s, keys, "before the children");

  double longest = 0;
  unsigned tag = 0;
  // A parent with no other thread.
  for (int i = 0; i < children; ++i) {
    RunChild(false, s, slots, ++tag, &longest);
    ParentRounds(s, keys, "after exit child " + std::to_string(tag));
  }
  for (int i = 0; i < children; ++i) {
    RunChild(true, s, slots, ++tag, &longest);
    ParentRounds(s, keys, "after work child " + std::to_string(tag));
  }

  // Two threads of the parent sign and verify while it forks.
  std::atomic<bool> stop{false};
  Worker workers[2];
  for (unsigned w = 0; w < 2; ++w) {
    Worker& worker = workers[w];
    worker.stop = &stop;
    worker.tag = w + 1;
    if (!Ok("parent", "C_OpenSession",
            f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &worker.session)) ||
        !Ok("parent", "finding the keys", FindKeys(worker.session, &worker.keys))) {
      return 1;
    }
  }
  for (Worker& worker : workers) worker.thread = std::thread([&worker] { worker.Run(); });
  for (int i = 0; i < 2 * children; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunChild(i % 2 == 1, s, slots, ++tag, &longest);
  }
  stop = true;
  for (Worker& worker : workers) {
    worker.thread.join();
    if (worker.calls == 0) Fault("parent thread " + std::to_string(worker.tag) + " made no call");
    if (worker.failed != 0) {
      Fault("parent thread " + std::to_string(worker.tag) + ": " + std::to_string(worker.failed) +
            " of " + std::to_string(worker.calls) + " rounds failed, the first " +
            worker.first_call + " with " + Hex(worker.first));
    }
    (void)f->C_CloseSession(worker.session);
  }
  ParentRounds(s, keys, "after the children");
  Ok("parent", "C_Logout", f->C_Logout(s));
  Ok("parent", "C_CloseSession", f->C_CloseSession(s));
  Ok("parent", "C_Finalize", f->C_Finalize(nullptr));
  std::printf("%u children, the longest %.2f s, %d faults\n", tag, longest, g_faults);
  return g_faults == 0 ? 0 : 1;
}
