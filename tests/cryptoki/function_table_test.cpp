/*
 * Checks the PKCS #11 function table from two sides: as C_GetFunctionList of the linked code hands
 * it out, and as the built shared library does once loaded with dlopen. Entries pairs each listed
 * name with its table slot and with the function linked under that name, and the tests compare
 * those addresses. The remaining tests call through the table, to pin the fixed answers of
 * functions that are not offered. No test here calls C_Initialize, so none of these answers may
 * depend on it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "tests/cryptoki/function_names.h"

namespace {

struct Entry {
  const char* name;
  void* in_table;
  void* function;
};

// Table slots have many different signatures; erasing each to void* lets one Entry type hold them
// all and compare them with what dlsym returns.
template <class F>
void* Address(F f) {
  return reinterpret_cast<void*>(f);
}

std::vector<Entry> Entries(const CK_FUNCTION_LIST* list) {
  std::vector<Entry> entries;
// One name serves as text, table member and function: C_Sign gives {"C_Sign",
// Address(list->C_Sign), Address(&C_Sign)}. A listed name that the table type lacks does not
// compile.
#define LUMVARIN_ENTRY(name) entries.push_back({#name, Address(list->name), Address(&name)});
  LUMVARIN_CRYPTOKI_FUNCTIONS(LUMVARIN_ENTRY)
#undef LUMVARIN_ENTRY
  return entries;
}

const CK_FUNCTION_LIST* Table() {
  CK_FUNCTION_LIST_PTR list = nullptr;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that returns one.
  EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
  return list;
}

TEST(FunctionTable, IsVersion240AndHoldsTheFunctionOfEachName) {
  const CK_FUNCTION_LIST* list = Table();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 40);
  const auto entries = Entries(list);
  // The loop below sees only the names in the macro list, so the count catches a name dropped from
  // it.
  ASSERT_EQ(entries.size(), 68u);
  for (const Entry& e : entries) EXPECT_EQ(e.in_table, e.function) << e.name;
}

TEST(FunctionTable, GetFunctionListRefusesNull) {
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

// The built module exports every function under its own name, and the table
// it hands out points at exactly those exports.
TEST(FunctionTable, ModuleExportsMatchItsTable) {
  const std::string path = std::string(LUMVARIN_BINARY_DIR) + "/liblumvarin.so";
  // RTLD_NOW resolves all undefined functions at load time, so a missing one fails here with the
  // dlerror text instead of at a later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  ASSERT_NE(get_list, nullptr);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(get_list(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 40);
  for (const Entry& e : Entries(list)) {
    // Looked up in the loaded module, because the function member of Entry holds the address this
    // program links to.
    void* exported = dlsym(module, e.name);
    ASSERT_NE(exported, nullptr) << e.name;
    EXPECT_EQ(e.in_table, exported) << e.name;
  }
  // C_GetInterface came with PKCS #11 3.0; a 2.40 module does not export it.
  EXPECT_EQ(dlsym(module, "C_GetInterface"), nullptr);
  // The list and the exported addresses point into the module, so nothing may use them after this.
  dlclose(module);
}

struct Call {
  const char* name;
  std::function<CK_RV(const CK_FUNCTION_LIST&)> call;
};

// Called through the table with arguments that would fault if read.
const std::vector<Call>& NotSupported() {
  static const std::vector<Call> calls = {
      {"C_InitToken", [](auto& f) { return f.C_InitToken(1, nullptr, 8, nullptr); }},
      {"C_InitPIN", [](auto& f) { return f.C_InitPIN(1, nullptr, 8); }},
      {"C_GetOperationState", [](auto& f) { return f.C_GetOperationState(1, nullptr, nullptr); }},
      {"C_SetOperationState",
       [](auto& f) { return f.C_SetOperationState(1, nullptr, 8, 0, 0); }},
      {"C_CopyObject", [](auto& f) { return f.C_CopyObject(1, 1, nullptr, 3, nullptr); }},
      {"C_GetObjectSize", [](auto& f) { return f.C_GetObjectSize(1, 1, nullptr); }},
      {"C_EncryptInit", [](auto& f) { return f.C_EncryptInit(1, nullptr, 1); }},
      {"C_Encrypt", [](auto& f) { return f.C_Encrypt(1, nullptr, 8, nullptr, nullptr); }},
      {"C_EncryptUpdate", [](auto& f) { return f.C_EncryptUpdate(1, nullptr, 8, nullptr, nullptr); }},
      {"C_EncryptFinal", [](auto& f) { return f.C_EncryptFinal(1, nullptr, nullptr); }},
      {"C_DecryptInit", [](auto& f) { return f.C_DecryptInit(1, nullptr, 1); }},
      {"C_Decrypt", [](auto& f) { return f.C_Decrypt(1, nullptr, 8, nullptr, nullptr); }},
      {"C_DecryptUpdate", [](auto& f) { return f.C_DecryptUpdate(1, nullptr, 8, nullptr, nullptr); }},
      {"C_DecryptFinal", [](auto& f) { return f.C_DecryptFinal(1, nullptr, nullptr); }},
      {"C_DigestKey", [](auto& f) { return f.C_DigestKey(1, 1); }},
      {"C_SignRecoverInit", [](auto& f) { return f.C_SignRecoverInit(1, nullptr, 1); }},
      {"C_SignRecover", [](auto& f) { return f.C_SignRecover(1, nullptr, 8, nullptr, nullptr); }},
      {"C_VerifyRecoverInit", [](auto& f) { return f.C_VerifyRecoverInit(1, nullptr, 1); }},
      {"C_VerifyRecover",
       [](auto& f) { return f.C_VerifyRecover(1, nullptr, 8, nullptr, nullptr); }},
      {"C_DigestEncryptUpdate",
       [](auto& f) { return f.C_DigestEncryptUpdate(1, nullptr, 8, nullptr, nullptr); }},
      {"C_DecryptDigestUpdate",
       [](auto& f) { return f.C_DecryptDigestUpdate(1, nullptr, 8, nullptr, nullptr); }},
      {"C_SignEncryptUpdate",
       [](auto& f) { return f.C_SignEncryptUpdate(1, nullptr, 8, nullptr, nullptr); }},
      {"C_DecryptVerifyUpdate",
       [](auto& f) { return f.C_DecryptVerifyUpdate(1, nullptr, 8, nullptr, nullptr); }},
      {"C_GenerateKey", [](auto& f) { return f.C_GenerateKey(1, nullptr, nullptr, 3, nullptr); }},
      {"C_WrapKey", [](auto& f) { return f.C_WrapKey(1, nullptr, 1, 1, nullptr, nullptr); }},
      {"C_UnwrapKey",
       [](auto& f) { return f.C_UnwrapKey(1, nullptr, 1, nullptr, 8, nullptr, 3, nullptr); }},
      {"C_SeedRandom", [](auto& f) { return f.C_SeedRandom(1, nullptr, 8); }},
      {"C_WaitForSlotEvent", [](auto& f) { return f.C_WaitForSlotEvent(0, nullptr, nullptr); }},
  };
  return calls;
}

TEST(FunctionTable, UnofferedFunctionsAnswerNotSupported) {
  const CK_FUNCTION_LIST* list = Table();
  // Guards against an entry lost from the list, which the loop would pass over silently.
  ASSERT_EQ(NotSupported().size(), 28u);
  for (const Call& c : NotSupported()) {
    EXPECT_EQ(c.call(*list), CKR_FUNCTION_NOT_SUPPORTED) << c.name;
  }
}

TEST(FunctionTable, NoFunctionRunsInParallel) {
  const CK_FUNCTION_LIST* list = Table();
  // This test opens no session, so the answer has to come without looking the handle up.
  for (CK_SESSION_HANDLE h : {CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{1}, CK_SESSION_HANDLE{32767}}) {
    EXPECT_EQ(list->C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(list->C_CancelFunction(h), CKR_FUNCTION_NOT_PARALLEL);
  }
}

}  // namespace
