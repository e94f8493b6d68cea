/*
 * Drives the digest, sign and verify functions on one session that the fixture puts straight into
 * the module state. Digests run on a real CardBrevanta and are compared with known answers. Sign
 * and verify tests first swap in a SigningDevice, whose operations give scripted answers, so what
 * they check is the module's own work: key, login and argument checks, length queries, and when an
 * operation ends. Tests also write the session's state directly instead of logging in. Whether an
 * operation has ended is seen from the next call: an init is accepted again, or a final finds
 * nothing to finish.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card_brevanta.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "tests/cryptoki/module_fixture.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::FromHex;
using test::ToHex;

// Hands out sign and verify operations that answer as a test sets them and
// count the data they are fed.
class SigningDevice : public test::FakeDevice {
 public:
  // Operations read these answers through their device at each call, so a test can change them
  // even after the init.
  CK_RV init_answer = CKR_OK;
  CK_RV update_answer = CKR_OK;
  CK_RV final_answer = CKR_OK;
  // Also the length that the module reports to a caller asking how large a signature buffer must
  // be.
  CK_ULONG signature_length = 64;
  // A running total over all operations of this device; nothing here sets it back to 0.
  size_t fed = 0;
  std::vector<uint8_t> signature_seen;

  // What a sign and a verify operation share: the length they report and
  // the count of the data they are fed.
  template <class Operation>
  struct Fed : Operation {
    // A plain pointer that keeps nothing alive: the device must still exist whenever one of its
    // operations is called.
    SigningDevice* device;
    explicit Fed(SigningDevice* d) : device(d) {}
    CK_ULONG SignatureLength() const override { return device->signature_length; }
    CK_RV Update(std::span<const uint8_t> data) override {
      device->fed += data.size();
      return device->update_answer;
    }
  };
  struct Sign : Fed<SignOperation> {
    using Fed::Fed;
    CK_RV Final(CK_BYTE* signature, CK_ULONG* length) override {
      // Writes the full signature_length without looking at *length, so it relies on the module
      // having checked the caller's buffer before. The bytes are written even when final_answer is
      // an error.
      std::fill(signature, signature + device->signature_length, uint8_t{0x5A});
      *length = device->signature_length;
      return device->final_answer;
    }
  };
  struct Verify : Fed<VerifyOperation> {
    using Fed::Fed;
    CK_RV Final(std::span<const uint8_t> signature) override {
      device->signature_seen.assign(signature.begin(), signature.end());
      return device->final_answer;
    }
  };

  CK_RV SignInit(const CK_MECHANISM*, std::shared_ptr<Slot>, ApplicationReference,
                 std::unique_ptr<SignOperation>& operation) override {
    // On a refusal the operation pointer is left as it came, so the module has nothing to keep.
    if (init_answer == CKR_OK) operation = std::make_unique<Sign>(this);
    return init_answer;
  }
  CK_RV VerifyInit(const CK_MECHANISM*, std::shared_ptr<TokenObject>,
                   std::unique_ptr<VerifyOperation>& operation) override {
    if (init_answer == CKR_OK) operation = std::make_unique<Verify>(this);
    return init_answer;
  }
};

// AddAttribute takes the value as a pointer and a length, so the booleans need an address.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

class CryptoFunctions : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // 0x101 is slot 257, the one AddKey uses for its objects. The session starts with a user
    // logged in, so the login check only shows in tests that change the state.
    session_ = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
    session_->slot = std::make_shared<Slot>();
    session_->device = std::make_shared<CardBrevanta>();
  }

  // A key object seen by the session.
  std::shared_ptr<TokenObject> AddKey(bool is_private, bool sign, bool verify, uint32_t size = 33) {
    auto key = AddObject(0x101, 0);
    key->size = size;
    EXPECT_EQ(key->AddAttribute(CKA_PRIVATE, {is_private ? &kTrue : &kFalse, 1}), CKR_OK);
    EXPECT_EQ(key->AddAttribute(CKA_SIGN, {sign ? &kTrue : &kFalse, 1}), CKR_OK);
    EXPECT_EQ(key->AddAttribute(CKA_VERIFY, {verify ? &kTrue : &kFalse, 1}), CKR_OK);
    // The inits find a key by its handle among the objects the session has seen; one without an
    // entry here, like unseen in the verify test, is answered with CKR_KEY_HANDLE_INVALID.
    session_->objects_seen[key->handle] = key;
    return key;
  }

  // The session owns the new device, so the returned reference is good only until session_->device
  // is set again.
  SigningDevice& UseSigningDevice() {
    auto device = std::make_shared<SigningDevice>();
    session_->device = device;
    return *device;
  }

  std::vector<uint8_t> DigestOnce(CK_MECHANISM_TYPE type, std::vector<uint8_t> message) {
    CK_MECHANISM m{type, nullptr, 0};
    EXPECT_EQ(C_DigestInit(session_->handle, &m), CKR_OK);
    // Larger than the digest on purpose: C_Digest puts the real length into length, 32 for
    // SHA-256, and the vector is cut to it, so a wrong length fails the caller's comparison too.
    std::vector<uint8_t> digest(64);
    CK_ULONG length = digest.size();
    EXPECT_EQ(C_Digest(session_->handle, message.data(), message.size(), digest.data(), &length),
              CKR_OK);
    digest.resize(length);
    return digest;
  }

  std::shared_ptr<Session> session_;
};

TEST_F(CryptoFunctions, DigestsMatchTheKnownAnswers) {
  struct Source {
    const char* file;
    const char* section_field;
    const char* section_value;
    CK_MECHANISM_TYPE mechanism;
  };
  const Source sources[] = {
      {"sha.txt", "HASH", "sha256", CKM_SHA256},
      {"gost34311-digest.txt", "SBOX", "dstu4145-default", CKM_LUMVARIN_GOST34311},
      {"dstu7564-digest.txt", "HASHBITS", "256", CKM_LUMVARIN_DSTU7564_256},
  };
  for (const Source& source : sources) {
    // Counts the records compared, since a renamed field or a filter that matches nothing would
    // otherwise let the test pass without a single digest.
    int checked = 0;
    for (const auto& record : test::LoadVectors(source.file)) {
      if (!record.Has(source.section_field) ||
          record.Text(source.section_field) != source.section_value) {
        continue;
      }
      const std::vector<uint8_t> message = test::Message(record);
      EXPECT_EQ(ToHex(DigestOnce(source.mechanism, message)), ToHex(record.Bytes("DIGEST")))
          << source.file << " COUNT " << record.Text("COUNT");
      ++checked;
    }
    EXPECT_GT(checked, 0) << source.file;
  }
}

TEST_F(CryptoFunctions, DigestLengthQueriesFeedNothing) {
  const std::vector<uint8_t> message = FromHex("616263");
  const std::vector<uint8_t> expected = DigestOnce(CKM_SHA256, message);

  CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(session_->handle, &m), CKR_OK);
  std::vector<uint8_t> data = message;
  CK_ULONG length = 0;
  // A NULL output only asks for the length and leaves the digest running, as does the 16-byte
  // buffer below. Had either call hashed the data, the last one would give the digest of "abc"
  // repeated and differ from expected.
  ASSERT_EQ(C_Digest(session_->handle, data.data(), data.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 32u);
  uint8_t digest[32];
  length = 16;
  ASSERT_EQ(C_Digest(session_->handle, data.data(), data.size(), digest, &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  length = 32;
  ASSERT_EQ(C_Digest(session_->handle, data.data(), data.size(), digest, &length), CKR_OK);
  EXPECT_EQ(ToHex(digest, 32), ToHex(expected));
  // The digest has ended.
  EXPECT_EQ(C_DigestFinal(session_->handle, digest, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoFunctions, DigestInPartsAndOperationState) {
  CK_BYTE part[] = {'a', 'b', 'c'};
  CK_ULONG length = 32;
  uint8_t digest[32];
  EXPECT_EQ(C_DigestUpdate(session_->handle, part, 3), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_DigestFinal(session_->handle, digest, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Digest(session_->handle, part, 3, digest, &length), CKR_OPERATION_NOT_INITIALIZED);

  CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(session_->handle, &m), CKR_OK);
  // The refused second init must leave the first digest intact; the updates and the final below
  // depend on it.
  EXPECT_EQ(C_DigestInit(session_->handle, &m), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_DigestUpdate(session_->handle, part, 0), CKR_OK);
  // The parts "a" and "bc" must give the same digest as "abc" in one piece; the empty update
  // before them adds nothing.
  ASSERT_EQ(C_DigestUpdate(session_->handle, part, 1), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session_->handle, part + 1, 2), CKR_OK);
  ASSERT_EQ(C_DigestFinal(session_->handle, digest, &length), CKR_OK);
  EXPECT_EQ(ToHex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  CK_MECHANISM unknown{CKM_MD5, nullptr, 0};
  // A refused mechanism leaves no digest behind, which the update after it shows.
  EXPECT_EQ(C_DigestInit(session_->handle, &unknown), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_DigestUpdate(session_->handle, part, 3), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_DigestInit(0, &m), CKR_SESSION_HANDLE_INVALID);
  // A handle no session has, whether it never had one or was closed.
  EXPECT_EQ(C_DigestInit(session_->handle + 1, &m), CKR_SESSION_HANDLE_INVALID);
  // No digest is active at this point, so the answer also shows that the missing length pointer is
  // noticed before the missing operation.
  EXPECT_EQ(C_DigestFinal(session_->handle, digest, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(CryptoFunctions, SignInitChecksTheKeyAndTheLogin) {
  SigningDevice& device = UseSigningDevice();
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145, nullptr, 0};
  const auto public_key = AddKey(false, false, true);
  const auto private_key = AddKey(true, true, false);

  EXPECT_EQ(C_SignInit(session_->handle, &m, 0x7FFF0), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_SignInit(session_->handle, &m, public_key->handle), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // A security officer's login does not count as the user's: all three states are refused for a
  // private key.
  for (CK_STATE state : {CKS_RW_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS}) {
    session_->state = state;
    EXPECT_EQ(C_SignInit(session_->handle, &m, private_key->handle), CKR_USER_NOT_LOGGED_IN)
        << state;
  }
  // A read-only session is enough to sign once the user is logged in.
  session_->state = CKS_RO_USER_FUNCTIONS;
  // The device's own refusal reaches the caller unchanged and starts nothing, so the init after it
  // succeeds.
  device.init_answer = CKR_MECHANISM_INVALID;
  EXPECT_EQ(C_SignInit(session_->handle, &m, private_key->handle), CKR_MECHANISM_INVALID);
  device.init_answer = CKR_OK;
  ASSERT_EQ(C_SignInit(session_->handle, &m, private_key->handle), CKR_OK);
  EXPECT_EQ(C_SignInit(session_->handle, &m, private_key->handle), CKR_OPERATION_ACTIVE);
}

TEST_F(CryptoFunctions, SignatureLengthComesFromTheOperation) {
  SigningDevice& device = UseSigningDevice();
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145, nullptr, 0};
  // Twice the key's size would be 2 * 33 = 66, so the 64 expected below can only come from the
  // operation's SignatureLength().
  const auto key = AddKey(true, true, false, 33);
  ASSERT_EQ(C_SignInit(session_->handle, &m, key->handle), CKR_OK);
  CK_BYTE hash[32] = {};
  CK_ULONG length = 0;
  ASSERT_EQ(C_Sign(session_->handle, hash, 32, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 64u);
  uint8_t signature[64];
  // One byte short of 64: the call must report the needed length and keep the signature running,
  // with no data fed yet.
  length = 63;
  EXPECT_EQ(C_Sign(session_->handle, hash, 32, signature, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(device.fed, 0u);
  length = 64;
  ASSERT_EQ(C_Sign(session_->handle, hash, 32, signature, &length), CKR_OK);
  // Exactly one hash of 32 bytes after three calls: the length query and the short buffer fed
  // nothing.
  EXPECT_EQ(device.fed, 32u);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(C_SignUpdate(session_->handle, hash, 32), CKR_OPERATION_NOT_INITIALIZED);

  // A failed final ends the signature too.
  device.final_answer = CKR_DEVICE_ERROR;
  ASSERT_EQ(C_SignInit(session_->handle, &m, key->handle), CKR_OK);
  ASSERT_EQ(C_SignUpdate(session_->handle, hash, 32), CKR_OK);
  EXPECT_EQ(C_SignFinal(session_->handle, signature, &length), CKR_DEVICE_ERROR);
  // Would answer CKR_OPERATION_ACTIVE if the failed final had left the signature open.
  EXPECT_EQ(C_SignInit(session_->handle, &m, key->handle), CKR_OK);
}

TEST_F(CryptoFunctions, VerifyChecksTheKeyAndEndsOnEveryError) {
  SigningDevice& device = UseSigningDevice();
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145, nullptr, 0};
  const auto public_key = AddKey(false, false, true);
  const auto private_key = AddKey(true, true, false);
  const auto private_verifier = AddKey(true, false, true);
  auto unseen = AddObject(0x201, 0);  // a key of another token

  EXPECT_EQ(C_VerifyInit(session_->handle, &m, unseen->handle), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_VerifyInit(session_->handle, &m, private_key->handle),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  // This key has CKA_VERIFY set and so passes the permission check, but it is private and is
  // refused for its type.
  EXPECT_EQ(C_VerifyInit(session_->handle, &m, private_verifier->handle),
            CKR_KEY_TYPE_INCONSISTENT);

  session_->state = CKS_RO_PUBLIC_SESSION;  // no login needed
  ASSERT_EQ(C_VerifyInit(session_->handle, &m, public_key->handle), CKR_OK);
  EXPECT_EQ(C_VerifyInit(session_->handle, &m, public_key->handle), CKR_OPERATION_ACTIVE);
  CK_BYTE hash[32] = {};
  // Differing first bytes, so that the check of signature_seen[2] shows the signature reached the
  // device in order.
  CK_BYTE signature[64] = {1, 2, 3};
  ASSERT_EQ(C_Verify(session_->handle, hash, 32, signature, 64), CKR_OK);
  EXPECT_EQ(device.fed, 32u);
  EXPECT_EQ(device.signature_seen.size(), 64u);
  EXPECT_EQ(device.signature_seen[2], 3);
  EXPECT_EQ(C_VerifyFinal(session_->handle, signature, 64), CKR_OPERATION_NOT_INITIALIZED);

  // Each of these ends the verification: the next init is accepted.
  struct Case {
    const char* what;
    CK_BYTE* data;
    CK_ULONG data_length;
    CK_BYTE* signature;
    CK_ULONG signature_length;
    CK_RV update_answer, final_answer, expected;
  };
  // In the first two cases the device would answer CKR_OK throughout, so CKR_ARGUMENTS_BAD comes
  // from the module itself. In the last two the device's error must come back as it is.
  const Case cases[] = {
      {"missing signature", hash, 32, nullptr, 64, CKR_OK, CKR_OK, CKR_ARGUMENTS_BAD},
      {"missing data", nullptr, 32, signature, 64, CKR_OK, CKR_OK, CKR_ARGUMENTS_BAD},
      {"update error", hash, 32, signature, 64, CKR_DATA_LEN_RANGE, CKR_OK, CKR_DATA_LEN_RANGE},
      {"bad signature", hash, 32, signature, 64, CKR_OK, CKR_SIGNATURE_INVALID,
       CKR_SIGNATURE_INVALID},
  };
  for (const Case& c : cases) {
    device.update_answer = c.update_answer;
    device.final_answer = c.final_answer;
    ASSERT_EQ(C_VerifyInit(session_->handle, &m, public_key->handle), CKR_OK) << c.what;
    EXPECT_EQ(C_Verify(session_->handle, c.data, c.data_length, c.signature, c.signature_length),
              c.expected)
        << c.what;
    // The arguments are good here, so the only reason left to refuse is that the verification has
    // ended.
    EXPECT_EQ(C_VerifyFinal(session_->handle, signature, 64), CKR_OPERATION_NOT_INITIALIZED)
        << c.what;
  }
}

TEST_F(CryptoFunctions, UpdateErrorsAndMissingDataEndSignaturesAndDigests) {
  SigningDevice& device = UseSigningDevice();
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145, nullptr, 0};
  const auto key = AddKey(true, true, false);
  CK_BYTE data[32] = {};
  uint8_t signature[64];
  CK_ULONG length = sizeof signature;

  device.update_answer = CKR_DATA_LEN_RANGE;
  ASSERT_EQ(C_SignInit(session_->handle, &m, key->handle), CKR_OK);
  EXPECT_EQ(C_SignUpdate(session_->handle, data, 32), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_SignFinal(session_->handle, signature, &length), CKR_OPERATION_NOT_INITIALIZED);
  // Back to CKR_OK, so that the next failure is due to the NULL data alone.
  device.update_answer = CKR_OK;
  ASSERT_EQ(C_SignInit(session_->handle, &m, key->handle), CKR_OK);
  EXPECT_EQ(C_Sign(session_->handle, nullptr, 32, signature, &length), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SignInit(session_->handle, &m, key->handle), CKR_OK);

  // Digests run on the real device: NULL data is not hashed as empty data.
  session_->device = std::make_shared<CardBrevanta>();
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  uint8_t digest[32];
  length = sizeof digest;
  ASSERT_EQ(C_DigestInit(session_->handle, &sha), CKR_OK);
  EXPECT_EQ(C_DigestUpdate(session_->handle, nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_DigestFinal(session_->handle, digest, &length), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_DigestInit(session_->handle, &sha), CKR_OK);
  EXPECT_EQ(C_Digest(session_->handle, nullptr, 3, digest, &length), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_DigestInit(session_->handle, &sha), CKR_OK);
  // A digest mechanism takes no parameter.
  CK_BYTE parameter = 0;
  CK_MECHANISM with_parameter{CKM_SHA256, &parameter, 1};
  // Ends the digest begun above, which was fed nothing; otherwise the next init could be refused
  // as CKR_OPERATION_ACTIVE instead of for its parameter.
  ASSERT_EQ(C_DigestFinal(session_->handle, digest, &length), CKR_OK);
  EXPECT_EQ(C_DigestInit(session_->handle, &with_parameter), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(CryptoFunctions, OperationsRunSideBySide) {
  UseSigningDevice();
  const auto private_key = AddKey(true, true, false);
  const auto public_key = AddKey(false, false, true);
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145, nullptr, 0};
  ASSERT_EQ(C_SignInit(session_->handle, &m, private_key->handle), CKR_OK);
  ASSERT_EQ(C_VerifyInit(session_->handle, &m, public_key->handle), CKR_OK);
  // The session keeps the two operations in separate members, so an active signature does not
  // block a verification.
  EXPECT_TRUE(session_->sign && session_->verify);
}

}  // namespace
}  // namespace lumvarin
