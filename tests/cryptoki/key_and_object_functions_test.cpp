/*
 * Exercises the calls that make, replace, derive, store and destroy keys and objects, with a fake
 * device in place of a card. A call goes through its template and session checks, then a card step
 * answered by the fake device, then the filing of the result in the registry or the session. The
 * tests follow that path from outside: return codes and output handles show refusals, the device's
 * counters and records show whether the card was reached, and the registry and the session's seen
 * objects show what was filed. The fixture gives a logged-in read-write session its slot and
 * device, and tests change the session state or the device's answer to reach each branch. The last
 * test runs calls on a second thread and holds them inside the card step while other work goes on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/key_application.h"
#include "card/object_builders.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "tests/cryptoki/module_fixture.h"
#include "tests/support/watchdog.h"

namespace lumvarin {
namespace {

// Templates hold raw pointers to these two bytes, so they are named constants with a lasting
// address rather than literals. The template field is not const, hence the casts where they are
// used.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Builds an object with no slot, owner or handle set here: a test sets the slot where it matters,
// and FileObject gives the handle. CKA_PRIVATE follows the class, true for a private key and false
// for the rest.
std::shared_ptr<TokenObject> KeyObject(CK_OBJECT_CLASS object_class, bool derive = false) {
  auto object = std::make_shared<TokenObject>();
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_EQ(object->AddAttribute(CKA_CLASS, UlongBytes(object_class)), CKR_OK);
  EXPECT_EQ(object->AddAttribute(CKA_PRIVATE, {object_class == CKO_PRIVATE_KEY ? &kTrue : &kFalse, 1}),
            CKR_OK);
  EXPECT_EQ(object->AddAttribute(CKA_DERIVE, {derive ? &kTrue : &kFalse, 1}), CKR_OK);
  // The label is not empty, so that a test can see regeneration clear it.
  EXPECT_EQ(object->AddAttribute(CKA_LABEL, std::vector<uint8_t>{'k'}), CKR_OK);
  return object;
}

// Makes key pairs, derived keys and store objects as a test sets them.
class KeyDevice : public test::FakeDevice {
 public:
  // Returned by each card step below. Where a step has a counter, it goes up before this is looked
  // at, so refused steps are counted too.
  CK_RV answer = CKR_OK;
  int generate_calls = 0;
  int regenerate_calls = 0;
  int create_calls = 0;
  int destroy_calls = 0;
  std::vector<uint8_t> ec_params_seen;
  // The certificate list as the latest CreateObject step received it, kept so that a test can look
  // at it after the call.
  TokenObjectList certificates_seen;
  // The first two of the 35 bytes are overwritten in the copy that RegenerateKeyPair hands out;
  // this member itself stays all 0x77.
  std::vector<uint8_t> new_point = std::vector<uint8_t>(35, 0x77);
  // Must differ from the identifiers the tests give their keys (0x44, 0x45 and 0x40 plus a round
  // number), or a replaced identifier would look unchanged.
  std::vector<uint8_t> new_id = std::vector<uint8_t>(32, 0x5A);
  // Runs first in each card step, with the slot's record.
  std::function<void(SlotRecord&)> inside;

  // Calling an empty std::function throws, so a test that sets no hook passes straight through.
  void Enter(SlotRecord& record) {
    if (inside) inside(record);
  }

  // Records the curve parameters before it looks at the answer, so a refused step still shows what
  // reached the card. On failure both key pointers are left as they came.
  CK_RV GenerateKeyPair(const CK_MECHANISM*, SlotRecord& record, std::span<const uint8_t> ec_params,
                        std::shared_ptr<TokenObject>& public_key,
                        std::shared_ptr<TokenObject>& private_key) override {
    Enter(record);
    ++generate_calls;
    ec_params_seen.assign(ec_params.begin(), ec_params.end());
    if (answer != CKR_OK) return answer;
    public_key = KeyObject(CKO_PUBLIC_KEY);
    private_key = KeyObject(CKO_PRIVATE_KEY);
    return CKR_OK;
  }
  // Hands back only the new point and identifier. It is given no key objects, so writing the
  // values into the filed pair is up to the calling code, and that is what the regeneration tests
  // check.
  CK_RV RegenerateKeyPair(const CK_MECHANISM*, SlotRecord& record, ApplicationReference,
                          std::vector<uint8_t>& ec_point, std::vector<uint8_t>& key_id) override {
    Enter(record);
    ++regenerate_calls;
    if (answer != CKR_OK) return answer;
    ec_point = new_point;
    // A DER octet string header: tag 0x04, then length 33, which is the 35 bytes of the point less
    // these two.
    ec_point[0] = 0x04;
    ec_point[1] = 33;
    key_id = new_id;
    return CKR_OK;
  }
  // The derived object carries a value of 32 bytes and nothing else. This step has no counter;
  // tests judge it by the handle and the value.
  CK_RV DeriveKey(const CK_MECHANISM*, SlotRecord& record, std::shared_ptr<TokenObject>,
                  std::span<const CK_ATTRIBUTE>, std::shared_ptr<TokenObject>& derived) override {
    Enter(record);
    if (answer != CKR_OK) return answer;
    derived = std::make_shared<TokenObject>();
    EXPECT_EQ(derived->AddAttribute(CKA_VALUE, std::vector<uint8_t>(32, 1)), CKR_OK);
    return CKR_OK;
  }
  CK_RV CreateObject(SlotRecord& record, std::span<const CK_ATTRIBUTE>,
                     TokenObjectList& certificates, TokenObjectList&,
                     TokenObjectList& data_objects,
                     std::shared_ptr<TokenObject>& created) override {
    Enter(record);
    ++create_calls;
    // Copied before the answer is looked at, so the list is recorded even when the step is
    // refused.
    certificates_seen = certificates;
    if (answer != CKR_OK) return answer;
    created = KeyObject(CKO_DATA);
    // The new object goes out both ways, through the created pointer and at the end of the data
    // list.
    data_objects.push_back(created);
    return CKR_OK;
  }
  // Leaves the three lists untouched, so when an object vanishes from the registry in a test, the
  // calling code removed it and not this fake.
  CK_RV DestroyObject(SlotRecord& record, TokenObjectList&, TokenObjectList&, TokenObjectList&,
                      std::shared_ptr<TokenObject>) override {
    Enter(record);
    ++destroy_calls;
    return answer;
  }
};

class KeyFunctions : public test::ModuleTest {
 protected:
  void SetUp() override {
    // This override hides the base class's set-up, which would not run without the explicit call.
    ModuleTest::SetUp();
    session_ = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
    session_->slot = std::make_shared<Slot>();
    device_ = std::make_shared<KeyDevice>();
    // The session sees the device through its own pointer, while device_ keeps the KeyDevice type,
    // so tests can reach the counters and the hook.
    session_->device = device_;
  }

  // Takes the templates by value to get non-const arrays for the C call. The entries still point
  // at the caller's bytes, which must live until it returns. An empty vector passes a count of 0.
  CK_RV Generate(std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv,
                 CK_OBJECT_HANDLE* public_handle, CK_OBJECT_HANDLE* private_handle) {
    CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
    return C_GenerateKeyPair(session_->handle, &m, pub.data(), pub.size(), priv.data(),
                             priv.size(), public_handle, private_handle);
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<KeyDevice> device_;
  // A copy the tests own, because a template entry needs a non-const pointer.
  std::vector<uint8_t> params_ = std::vector<uint8_t>(EcParams(kKeyTypeSignature257).begin(),
                                                      EcParams(kKeyTypeSignature257).end());
};

// A length no curve's parameters have is refused before the value is read:
// a length near 2^63 would run a pointer past the end of memory.
TEST_F(KeyFunctions, CurveParametersLongerThanAnyCurveAreRefused) {
  // Output handles start non-zero here and in later tests, so that a 0 afterwards proves that the
  // call cleared them.
  CK_OBJECT_HANDLE pub = 1, priv = 1;
  const CK_ULONG huge = CK_ULONG{1} << 63;
  // The first length would overflow a pointer, the second would not. A check that looked only for
  // overflow would let 65 through.
  for (CK_ULONG length : {huge, CK_ULONG{65}}) {
    // Both templates carry the same length, so the refusal cannot come from a mismatch between
    // them. The second call shows that one oversized entry in the private template alone is
    // enough.
    EXPECT_EQ(Generate({{CKA_EC_PARAMS, params_.data(), length}},
                       {{CKA_EC_PARAMS, params_.data(), length}}, &pub, &priv),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Generate({}, {{CKA_EC_PARAMS, params_.data(), length}}, &pub, &priv),
              CKR_ARGUMENTS_BAD);
  }
  EXPECT_TRUE(device_->ec_params_seen.empty());
  EXPECT_EQ(pub, 0u);
}

// The curve is given in the private template only, which is enough to generate a pair.
TEST_F(KeyFunctions, NewPairIsFiledPrivateFirst) {
  CK_OBJECT_HANDLE pub = 1, priv = 1;
  ASSERT_EQ(Generate({}, {{CKA_EC_PARAMS, params_.data(), params_.size()}}, &pub, &priv), CKR_OK);
  EXPECT_EQ(device_->ec_params_seen, params_);
  ASSERT_NE(pub, 0u);
  ASSERT_NE(priv, 0u);
  const auto& objects = State().registry.objects();
  ASSERT_EQ(objects.size(), 2u);
  // The private key was filed first, so it stands first in the registry's list.
  EXPECT_EQ(objects[0]->handle, priv);
  EXPECT_EQ(objects[1]->handle, pub);
  for (const auto& object : objects) {
    // KeyObject sets neither owner nor slot, so both values were filled in by the module after the
    // card step.
    EXPECT_EQ(object->owner, session_->handle);
    EXPECT_EQ(object->slot_id, 0x101u);
    EXPECT_TRUE(session_->objects_seen.count(object->handle));
  }
}

TEST_F(KeyFunctions, TemplateAndSessionChecks) {
  const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  std::vector<uint8_t> other = params_;
  // One flipped bit in the last byte keeps the length equal, so the two curves differ only when
  // their bytes are compared.
  other.back() ^= 1;
  struct Case {
    std::vector<CK_ATTRIBUTE> pub, priv;
    CK_STATE state;
    CK_RV expected;
  };
  // In order: an extractable private key, a wrong class, no curve at all, two different curves,
  // and two session states. The last two have a good template, so only the state can cause the
  // refusal. A read-write session with no user logged in also answers CKR_SESSION_READ_ONLY.
  const Case cases[] = {
      {{}, {{CKA_EC_PARAMS, params_.data(), params_.size()},
            {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1}},
       CKS_RW_USER_FUNCTIONS, CKR_TEMPLATE_INCONSISTENT},
      {{{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secret), sizeof secret}},
       {{CKA_EC_PARAMS, params_.data(), params_.size()}}, CKS_RW_USER_FUNCTIONS,
       CKR_TEMPLATE_INCONSISTENT},
      {{}, {}, CKS_RW_USER_FUNCTIONS, CKR_TEMPLATE_INCOMPLETE},
      {{{CKA_EC_PARAMS, other.data(), other.size()}},
       {{CKA_EC_PARAMS, params_.data(), params_.size()}}, CKS_RW_USER_FUNCTIONS,
       CKR_ARGUMENTS_BAD},
      {{{CKA_EC_PARAMS, params_.data(), params_.size()}}, {}, CKS_RO_USER_FUNCTIONS,
       CKR_SESSION_READ_ONLY},
      {{{CKA_EC_PARAMS, params_.data(), params_.size()}}, {}, CKS_RW_PUBLIC_SESSION,
       CKR_SESSION_READ_ONLY},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    session_->state = cases[i].state;
    CK_OBJECT_HANDLE pub = 9, priv = 9;
    EXPECT_EQ(Generate(cases[i].pub, cases[i].priv, &pub, &priv), cases[i].expected) << i;
    EXPECT_EQ(pub, 0u) << i;
    EXPECT_EQ(priv, 0u) << i;
  }
  // All six cases were refused before the card step.
  EXPECT_EQ(device_->generate_calls, 0);

  session_->state = CKS_RW_USER_FUNCTIONS;
  // Now the template and state are good and the card itself refuses. Its code must come back
  // unchanged and nothing may be filed.
  device_->answer = CKR_DEVICE_MEMORY;
  CK_OBJECT_HANDLE pub = 9, priv = 9;
  EXPECT_EQ(Generate({{CKA_EC_PARAMS, params_.data(), params_.size()}}, {}, &pub, &priv),
            CKR_DEVICE_MEMORY);
  EXPECT_TRUE(State().registry.objects().empty());
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
  // The device would still answer CKR_DEVICE_MEMORY, so CKR_ARGUMENTS_BAD shows that the missing
  // public handle pointer is caught before the card is asked.
  EXPECT_EQ(C_GenerateKeyPair(session_->handle, &m, nullptr, 0, nullptr, 0, nullptr, &priv),
            CKR_ARGUMENTS_BAD);
}

// An identifier in the template, with no curve, selects an existing pair to be replaced in place.
// The returned handles must be those of the objects already filed.
TEST_F(KeyFunctions, RegenerationKeepsTheHandles) {
  const std::vector<uint8_t> id(32, 0x44);
  auto public_key = KeyObject(CKO_PUBLIC_KEY);
  auto private_key = KeyObject(CKO_PRIVATE_KEY);
  for (auto& key : {public_key, private_key}) {
    key->slot_id = 0x101;
    key->size = 35;
    ASSERT_EQ(key->AddAttribute(CKA_ID, id), CKR_OK);
    // Filed with owner 0, so the pair does not belong to the session that regenerates it.
    ASSERT_EQ(FileObject(key, 0), CKR_OK);
  }
  // The old point has the same length as the new one but other bytes, so the comparison at the end
  // can only pass if it was replaced.
  ASSERT_EQ(public_key->AddAttribute(CKA_EC_POINT, std::vector<uint8_t>(35, 1)), CKR_OK);

  std::vector<uint8_t> id_bytes = id;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate({{CKA_ID, id_bytes.data(), id_bytes.size()}}, {}, &pub, &priv), CKR_OK);
  EXPECT_EQ(pub, public_key->handle);
  EXPECT_EQ(priv, private_key->handle);

  // Both keys get the identifier the device gives the new point.
  std::vector<uint8_t> point = device_->new_point;
  // The same two header bytes that RegenerateKeyPair writes into its copy, 0x04 and 33.
  point[0] = 0x04;
  point[1] = 33;
  const Bytes new_id = device_->new_id;
  // Guards the test itself: with equal identifiers the checks below would pass without any
  // replacement.
  EXPECT_NE(new_id, id);
  for (auto& key : {public_key, private_key}) {
    EXPECT_EQ(*key->FindAttribute(CKA_ID), new_id);
    // KeyObject set the label to one byte, so an empty one shows that regeneration cleared it.
    EXPECT_TRUE(key->FindAttribute(CKA_LABEL)->empty());
  }
  EXPECT_EQ(*public_key->FindAttribute(CKA_EC_POINT), point);
}

// Regeneration replaces the card's key: like a new pair, it needs a session
// logged in read-write, and in any other the key and its objects stay.
TEST_F(KeyFunctions, RegenerationNeedsAReadWriteUserSession) {
  const std::vector<uint8_t> id(32, 0x45);
  for (CK_OBJECT_CLASS c : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    auto key = KeyObject(c);
    key->slot_id = 0x101;
    key->size = 35;
    ASSERT_EQ(key->AddAttribute(CKA_ID, id), CKR_OK);
    ASSERT_EQ(FileObject(key, 0), CKR_OK);
  }
  std::vector<uint8_t> id_bytes = id;
  const struct {
    CK_STATE state;
    CK_RV expected;
  } cases[] = {{CKS_RO_USER_FUNCTIONS, CKR_SESSION_READ_ONLY},
               {CKS_RO_PUBLIC_SESSION, CKR_SESSION_READ_ONLY},
               {CKS_RW_PUBLIC_SESSION, CKR_SESSION_READ_ONLY}};
  for (const auto& c : cases) {
    session_->state = c.state;
    CK_OBJECT_HANDLE pub = 5, priv = 5;
    EXPECT_EQ(Generate({{CKA_ID, id_bytes.data(), id_bytes.size()}}, {}, &pub, &priv), c.expected)
        << c.state;
    EXPECT_EQ(pub, 0u);
  }
  // A refusal that came after the card step would already have cost the old key, so the count must
  // still be 0.
  EXPECT_EQ(device_->regenerate_calls, 0);
  for (const auto& o : State().registry.objects()) EXPECT_EQ(*o->FindAttribute(CKA_ID), id);
  // The same template now succeeds with only the state changed, so the refusals above were due to
  // the state and not to the identifier.
  session_->state = CKS_RW_USER_FUNCTIONS;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EXPECT_EQ(Generate({{CKA_ID, id_bytes.data(), id_bytes.size()}}, {}, &pub, &priv), CKR_OK);
  EXPECT_EQ(device_->regenerate_calls, 1);
}

// A type given twice is refused in every template the module takes.
TEST_F(KeyFunctions, RepeatedTypesAreInconsistent) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The two entries are identical, so it is the repetition that is refused and not a conflict
  // between values.
  EXPECT_EQ(Generate({{CKA_EC_PARAMS, params_.data(), params_.size()},
                      {CKA_EC_PARAMS, params_.data(), params_.size()}},
                     {}, &pub, &priv),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(device_->generate_calls, 0);

  // The key permits derivation and is known to the session, which leaves the repeated template
  // type as the reason for the refusal.
  auto deriving = KeyObject(CKO_PRIVATE_KEY, true);
  ASSERT_EQ(FileObject(deriving, session_->handle), CKR_OK);
  session_->AddObject(deriving);
  // One byte is enough here, since KeyDevice does not look at the mechanism.
  CK_BYTE parameter[1] = {};
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_DERIVE, parameter, sizeof parameter};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE twice[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_SENSITIVE, &yes, 1}};
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(C_DeriveKey(session_->handle, &m, deriving->handle, twice, 2, &handle),
            CKR_TEMPLATE_INCONSISTENT);
}

// No keys are filed, so the identifier matches nothing. Two templates naming different identifiers
// get the same answer. The final C_FindObjectsInit would fail if either call had left a search
// active in the session.
TEST_F(KeyFunctions, RegenerationOfAnUnknownIdentifier) {
  std::vector<uint8_t> id(32, 0x99);
  CK_OBJECT_HANDLE pub = 5, priv = 5;
  EXPECT_EQ(Generate({{CKA_ID, id.data(), id.size()}}, {}, &pub, &priv), CKR_ARGUMENTS_BAD);
  std::vector<uint8_t> other(32, 0x98);
  EXPECT_EQ(Generate({{CKA_ID, id.data(), id.size()}}, {{CKA_ID, other.data(), other.size()}},
                     &pub, &priv),
            CKR_ARGUMENTS_BAD);
  // No search is left open.
  EXPECT_EQ(C_FindObjectsInit(session_->handle, nullptr, 0), CKR_OK);
}

// Each refusal has a single cause: no mechanism parameter, an unknown handle, a key without
// CKA_DERIVE, and no user logged in. The last part derives with all of them put right.
TEST_F(KeyFunctions, DeriveChecksTheBaseKey) {
  auto plain = KeyObject(CKO_PRIVATE_KEY, false);
  auto deriving = KeyObject(CKO_PRIVATE_KEY, true);
  for (auto& key : {plain, deriving}) {
    ASSERT_EQ(FileObject(key, session_->handle), CKR_OK);
    session_->AddObject(key);
  }
  CK_BYTE parameter[1] = {};
  CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_DERIVE, parameter, sizeof parameter};
  CK_MECHANISM bare{CKM_LUMVARIN_DSTU4145_DERIVE, nullptr, 0};
  CK_OBJECT_HANDLE handle = 3;
  EXPECT_EQ(C_DeriveKey(session_->handle, &bare, deriving->handle, nullptr, 0, &handle),
            CKR_MECHANISM_PARAM_INVALID);
  // 0x7FFF0 is 524272, far above the highest handle 32767, so no object can have it.
  EXPECT_EQ(C_DeriveKey(session_->handle, &m, 0x7FFF0, nullptr, 0, &handle),
            CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_DeriveKey(session_->handle, &m, plain->handle, nullptr, 0, &handle),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  session_->state = CKS_RW_PUBLIC_SESSION;
  EXPECT_EQ(C_DeriveKey(session_->handle, &m, deriving->handle, nullptr, 0, &handle),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(handle, 0u);

  session_->state = CKS_RW_USER_FUNCTIONS;
  const size_t registered = State().registry.objects().size();
  ASSERT_EQ(C_DeriveKey(session_->handle, &m, deriving->handle, nullptr, 0, &handle), CKR_OK);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(State().registry.objects().size(), registered);  // a session object only
  CK_BYTE value[32];
  CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
  EXPECT_EQ(C_GetAttributeValue(session_->handle, handle, &read, 1), CKR_OK);
  // A second session on the same slot does not know the derived key: its handle is good only in
  // the session that derived it.
  auto other = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(C_GetAttributeValue(other->handle, handle, &read, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(KeyFunctions, CreateObjectChecksComeBeforeTheCard) {
  const CK_OBJECT_CLASS data = CKO_DATA;
  // Each limit is tested from both sides. A label of 1024 bytes passes and 1025 is refused; for
  // the value below, 10240 passes and 10241 is refused.
  std::vector<uint8_t> label(1024, 'l'), long_label(1025, 'l');
  std::vector<uint8_t> application = {'a'};
  std::vector<uint8_t> value(10240, 'v'), long_value(10241, 'v'), big_label(2000, 'l');
  // Label and value come in by reference because the entries keep pointers into them. By value,
  // the pointers would dangle as soon as the lambda returned.
  auto entries = [&](std::vector<uint8_t>& l, std::vector<uint8_t>& v, const CK_BBOOL* token) {
    return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof data},
                                     {CKA_TOKEN, const_cast<CK_BBOOL*>(token), 1},
                                     {CKA_LABEL, l.data(), l.size()},
                                     {CKA_APPLICATION, application.data(), application.size()},
                                     {CKA_VALUE, v.data(), v.size()}};
  };
  struct Case {
    std::vector<CK_ATTRIBUTE> entries;
    CK_STATE state;
    CK_RV expected;
  };
  const Case cases[] = {
      {entries(long_label, value, &kTrue), CKS_RW_USER_FUNCTIONS, CKR_ARGUMENTS_BAD},
      {entries(label, long_value, &kTrue), CKS_RW_USER_FUNCTIONS, CKR_ARGUMENTS_BAD},
      {entries(label, value, &kFalse), CKS_RW_USER_FUNCTIONS, CKR_TEMPLATE_INCONSISTENT},
      {entries(label, value, &kTrue), CKS_RW_PUBLIC_SESSION, CKR_SESSION_READ_ONLY},
      {entries(label, value, &kTrue), CKS_RO_USER_FUNCTIONS, CKR_SESSION_READ_ONLY},
      {[&] {
         // The checks read the first label; the card would store the second.
         auto e = entries(label, value, &kTrue);
         e.push_back({CKA_LABEL, big_label.data(), big_label.size()});
         return e;
       }(),
       CKS_RW_USER_FUNCTIONS, CKR_TEMPLATE_INCONSISTENT},
  };
  CK_OBJECT_HANDLE handle = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    session_->state = cases[i].state;
    // The table is const and the C call wants a non-const array, so each case works on a copy.
    auto e = cases[i].entries;
    EXPECT_EQ(C_CreateObject(session_->handle, e.data(), e.size(), &handle), cases[i].expected)
        << i;
  }
  EXPECT_EQ(device_->create_calls, 0);

  session_->state = CKS_RW_USER_FUNCTIONS;
  auto ok = entries(label, value, &kTrue);
  ASSERT_EQ(C_CreateObject(session_->handle, ok.data(), ok.size(), &handle), CKR_OK);
  // The new object is known to the session, and the registry lists it with that session as its
  // owner.
  EXPECT_TRUE(session_->objects_seen.count(handle));
  ASSERT_EQ(State().registry.objects().size(), 1u);
  EXPECT_EQ(State().registry.objects()[0]->owner, session_->handle);

  // The slot's store objects go to the device, and destruction drops the
  // object from the session and the registry.
  auto certificate = KeyObject(CKO_CERTIFICATE);
  // The slot number ties the certificate to the session's slot, which is how it reaches the device
  // in the second create below. Owner 0 keeps it apart from the session.
  certificate->slot_id = 0x101;
  ASSERT_EQ(FileObject(certificate, 0), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session_->handle, handle), CKR_OK);
  EXPECT_FALSE(session_->objects_seen.count(handle));
  ASSERT_EQ(State().registry.objects().size(), 1u);
  EXPECT_EQ(State().registry.objects()[0], certificate);
  // The handle was dropped by the first destroy, so it now names nothing; 0 is refused too, as it
  // is not a valid object handle.
  EXPECT_EQ(C_DestroyObject(session_->handle, handle), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_DestroyObject(session_->handle, 0), CKR_OBJECT_HANDLE_INVALID);

  // The first create ran before the certificate was filed, so only this one can show it to the
  // device.
  ASSERT_EQ(C_CreateObject(session_->handle, ok.data(), ok.size(), &handle), CKR_OK);
  // The card step reads a copy of the slot's certificate.
  ASSERT_EQ(device_->certificates_seen.size(), 1u);
  EXPECT_EQ(device_->certificates_seen[0]->handle, certificate->handle);
  EXPECT_EQ(device_->certificates_seen[0]->ObjectClass(), CKO_CERTIFICATE);
  device_->answer = CKR_ACTION_PROHIBITED;
  // When the card refuses, the object is still on it, so the session must keep the handle.
  EXPECT_EQ(C_DestroyObject(session_->handle, handle), CKR_ACTION_PROHIBITED);
  EXPECT_TRUE(session_->objects_seen.count(handle));
}

// An object destroyed through one session is gone for the others that had
// found it: they can neither read it nor ask the card to destroy it again.
TEST_F(KeyFunctions, DestroyedObjectIsGoneFromEverySession) {
  auto other = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
  // With the same slot and device, a destroy wrongly let through by the second session would reach
  // the card and raise the count to 2.
  other->slot = session_->slot;
  other->device = device_;
  auto object = KeyObject(CKO_DATA);
  object->slot_id = 0x101;
  ASSERT_EQ(FileObject(object, 0), CKR_OK);
  const CK_OBJECT_HANDLE handle = session_->AddObject(object);
  other->AddObject(object);

  ASSERT_EQ(C_DestroyObject(session_->handle, handle), CKR_OK);
  // Eight bytes are more than the one-byte label needs, so the read cannot fail for lack of room.
  std::vector<uint8_t> label(8);
  CK_ATTRIBUTE read{CKA_LABEL, label.data(), label.size()};
  EXPECT_EQ(C_GetAttributeValue(other->handle, handle, &read, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_DestroyObject(other->handle, handle), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(device_->destroy_calls, 1);
  EXPECT_TRUE(State().registry.objects().empty());
}

// A type the new object would not have is refused rather than dropped, and
// a C_CreateObject that fails, for whatever reason, hands back
// CK_INVALID_HANDLE.
TEST_F(KeyFunctions, CreateObjectRefusesUnknownTypesAndFailsWithoutAHandle) {
  const CK_OBJECT_CLASS data = CKO_DATA, certificate = CKO_CERTIFICATE;
  const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  std::vector<uint8_t> label = {'l'}, application = {'a'}, value = {'v'}, other(4, 1);
  // The cases below pick entries of this template by index, so its order matters: 0 is the class,
  // 1 the token flag, 4 the application and 6 the value.
  std::vector<CK_ATTRIBUTE> data_template = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof data},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_APPLICATION, application.data(), application.size()},
      {CKA_OBJECT_ID, other.data(), other.size()},
      {CKA_VALUE, value.data(), value.size()}};
  std::vector<CK_ATTRIBUTE> certificate_template = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&certificate), sizeof certificate},
      {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE*>(&x509), sizeof x509},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_SUBJECT, other.data(), other.size()},
      {CKA_VALUE, value.data(), value.size()}};
  // The template is copied so each case adds to a fresh one. The value comes by reference, because
  // the new entry points into it.
  auto with = [](std::vector<CK_ATTRIBUTE> entries, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& v) {
    entries.push_back({type, v.data(), v.size()});
    return entries;
  };
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
  };
  // The last case also lacks the private flag and the object identifier, but the previous test
  // creates data without those two, so the missing label is what counts.
  const Case cases[] = {
      {"data with a modulus", with(data_template, CKA_MODULUS, other), CKR_ATTRIBUTE_TYPE_INVALID},
      {"data with an issuer", with(data_template, CKA_ISSUER, other),
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"certificate with an application", with(certificate_template, CKA_APPLICATION, application),
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"data with a vendor type", with(data_template, CKA_VENDOR_DEFINED | 7, other),
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"data without a label", {data_template[0], data_template[1], data_template[4], data_template[6]},
       CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    // A recognisable non-zero value, so that CK_INVALID_HANDLE afterwards must have been written
    // by the call.
    CK_OBJECT_HANDLE handle = 0x1234;
    auto entries = c.entries;
    EXPECT_EQ(C_CreateObject(session_->handle, entries.data(), entries.size(), &handle), c.expected)
        << c.what;
    EXPECT_EQ(handle, CK_INVALID_HANDLE) << c.what;
  }
  EXPECT_EQ(device_->create_calls, 0);

  // Every type of the two full templates is known; a card failure and an
  // unknown session also leave no handle behind.
  CK_OBJECT_HANDLE handle = 0x1234;
  // The device's own error can only come back if the template passed every check, so it proves
  // that both full templates are accepted.
  device_->answer = CKR_DEVICE_ERROR;
  EXPECT_EQ(C_CreateObject(session_->handle, data_template.data(), data_template.size(), &handle),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(handle, CK_INVALID_HANDLE);
  handle = 0x1234;
  EXPECT_EQ(C_CreateObject(session_->handle, certificate_template.data(),
                           certificate_template.size(), &handle),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(handle, CK_INVALID_HANDLE);
  EXPECT_EQ(device_->create_calls, 2);
  handle = 0x1234;
  EXPECT_EQ(C_CreateObject(0, data_template.data(), data_template.size(), &handle),
            CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(handle, CK_INVALID_HANDLE);
  device_->answer = CKR_OK;
  ASSERT_EQ(C_CreateObject(session_->handle, data_template.data(), data_template.size(), &handle),
            CKR_OK);
  EXPECT_NE(handle, CK_INVALID_HANDLE);
}

// Holds a card step until the test lets it go.
struct Gate {
  // Guards both flags. They go from false to true once and are not reset, so each held call needs
  // a Gate of its own.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  // Runs on the thread inside the card step. It reports its arrival, then sleeps; waiting releases
  // the lock, which lets the test thread read the flag and later open the gate.
  void Pass() {
    std::unique_lock<std::mutex> l(lock);
    entered = true;
    changed.notify_all();
    // The condition covers an Open that came first as well as a spurious wake-up.
    changed.wait(l, [&] { return open; });
  }
  // Gives false after ten seconds, so a call that ends before its card step fails the test instead
  // of hanging it.
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::seconds(10), [&] { return entered; });
  }
  void Open() {
    {
      // The flag changes under the lock, so a waiter cannot test it, miss the notification and
      // then sleep for good.
      std::lock_guard<std::mutex> l(lock);
      open = true;
    }
    changed.notify_all();
  }
};

// The four calls that write to a card run their card commands under the
// slot's card lock only: while one of them is held inside the card, the
// calls of another slot's session (registry calls and a card write of its
// own) go on. What the card made is filed only when the session is still
// open on a slot still present: a session closed meanwhile answers
// CKR_SESSION_CLOSED and a card found gone CKR_DEVICE_REMOVED, and neither
// files anything; an object the card destroyed is gone from the registry
// all the same.
TEST_F(KeyFunctions, CardStepsRunOutsideTheModuleLockAndFileOnlyIntoALiveSession) {
  enum class Meanwhile { kNothing, kSessionClosed, kCardGone };
  struct Call {
    const char* name;
    // Sets up what the call needs in the session and returns the call.
    std::function<std::function<CK_RV()>(Session&, int)> make;
    // Whether the call's result reached the registry or the session.
    std::function<bool()> filed;
    // The card step took an object off the card: the registry follows the
    // card even when the session closed or the card left meanwhile.
    bool follows_card = false;
  };
  CK_BYTE parameter[1] = {};
  CK_MECHANISM derive{CKM_LUMVARIN_DSTU4145_DERIVE, parameter, sizeof parameter};
  CK_MECHANISM generate{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
  const CK_OBJECT_CLASS data = CKO_DATA;
  std::vector<uint8_t> label(4, 'l'), application = {'a'}, value(8, 'v');
  std::vector<CK_ATTRIBUTE> data_template = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof data},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_APPLICATION, application.data(), application.size()},
      {CKA_VALUE, value.data(), value.size()}};
  std::vector<CK_ATTRIBUTE> curve = {{CKA_EC_PARAMS, params_.data(), params_.size()}};

  // The calls in the table hold these variables by reference, so they are declared before it and
  // shared by all rounds.
  size_t objects_before = 0;
  CK_OBJECT_HANDLE out = 0, out2 = 0, target = 0;
  std::shared_ptr<TokenObject> replaced;
  std::vector<uint8_t> pair_id;
  // Reads the starting count at the moment it is called, so the loop can set that count anew for
  // each round.
  const auto grew = [&] { return State().registry.objects().size() > objects_before; };
  const Call calls[] = {
      {"C_CreateObject",
       [&](Session& session, int) {
         // The handle is copied, so the thread that runs the call later needs nothing from the
         // Session object, which may be closed by then.
         return std::function<CK_RV()>([&, h = session.handle] {
           return C_CreateObject(h, data_template.data(), data_template.size(), &out);
         });
       },
       grew},
      {"C_DestroyObject",
       [&](Session& session, int) {
         // A token-wide store object of the slot, which outlives the session.
         auto object = KeyObject(CKO_DATA);
         object->slot_id = session.slot_id;
         EXPECT_EQ(FileObject(object, 0), CKR_OK);
         session.AddObject(object);
         // Remembered so that the check can ask the registry whether this handle is gone.
         target = object->handle;
         return std::function<CK_RV()>(
             [&, h = session.handle] { return C_DestroyObject(h, target); });
       },
       [&] { return !State().registry.HasHandle(target); },
       true},
      {"C_GenerateKeyPair",
       [&](Session& session, int) {
         return std::function<CK_RV()>([&, h = session.handle] {
           return C_GenerateKeyPair(h, &generate, nullptr, 0, curve.data(), curve.size(), &out,
                                    &out2);
         });
       },
       grew},
      {"C_GenerateKeyPair in place",
       [&](Session& session, int round) {
         // Each round has its own identifier. The pairs have owner 0 and outlive their session, so
         // a pair left by an earlier round would otherwise match as well. This entry runs in
         // rounds 9 to 11 and gets 0x49, 0x4A and 0x4B.
         pair_id.assign(32, static_cast<uint8_t>(0x40 + round));
         for (CK_OBJECT_CLASS key_class : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
           auto key = KeyObject(key_class);
           key->slot_id = session.slot_id;
           key->size = 35;
           EXPECT_EQ(key->AddAttribute(CKA_ID, pair_id), CKR_OK);
           EXPECT_EQ(FileObject(key, 0), CKR_OK);
           if (key_class == CKO_PUBLIC_KEY) replaced = key;
         }
         return std::function<CK_RV()>([&, h = session.handle] {
           std::vector<CK_ATTRIBUTE> id = {{CKA_ID, pair_id.data(), pair_id.size()}};
           return C_GenerateKeyPair(h, &generate, id.data(), id.size(), nullptr, 0, &out, &out2);
         });
       },
       [&] { return *replaced->FindAttribute(CKA_ID) != pair_id; }},
      {"C_DeriveKey",
       [&](Session& session, int) {
         auto base = KeyObject(CKO_PRIVATE_KEY, true);
         EXPECT_EQ(FileObject(base, session.handle), CKR_OK);
         session.AddObject(base);
         // A derived key is not listed in the registry, so the check for this entry looks at the
         // output handle instead of the object count.
         return std::function<CK_RV()>([&, h = session.handle, b = base->handle] {
           return C_DeriveKey(h, &derive, b, nullptr, 0, &out);
         });
       },
       [&] { return out != 0; }},
  };

  // A session of another slot, with a card of its own.
  auto other = AddSession(0x201, CKS_RW_USER_FUNCTIONS);
  other->slot = std::make_shared<Slot>();
  // Both sessions share the fake device; their slots, and so their slot records, are different.
  other->device = device_;

  int round = 0;
  for (const Call& call : calls) {
    for (Meanwhile meanwhile :
         {Meanwhile::kNothing, Meanwhile::kSessionClosed, Meanwhile::kCardGone}) {
      SCOPED_TRACE(std::string(call.name) + " / " + std::to_string(static_cast<int>(meanwhile)));
      // Two of the three variants end with the session closed, so each round starts with a new
      // one.
      auto session = AddSession(0x101, CKS_RW_USER_FUNCTIONS);
      session->slot = std::make_shared<Slot>();
      session->device = device_;
      const CK_SESSION_HANDLE handle = session->handle;
      // The objects a call needs are filed here, before the count is taken and before the hook is
      // set.
      std::function<CK_RV()> run = call.make(*session, round++);
      out = out2 = 0;
      objects_before = State().registry.objects().size();

      Gate gate;
      SlotRecord* held = &session->slot->record;
      device_->inside = [&](SlotRecord& record) {
        // The hook also runs for the other session's card steps. Comparing the record's address
        // lets those through and stops only the call under test.
        if (&record == held) gate.Pass();
      };
      // The starting value is a code no round expects, so it also marks a call that has not
      // returned yet.
      std::atomic<CK_RV> result{CKR_GENERAL_ERROR};
      std::thread caller([&] { result = run(); });
      ASSERT_TRUE(gate.WaitEntered());
      std::thread closer;
      // If the held call kept the module lock, these calls would block; the time limit turns that
      // into a failure.
      test::RunWithWatchdog(call.name, std::chrono::seconds(20), [&] {
        CK_SESSION_INFO info;
        EXPECT_EQ(C_GetSessionInfo(other->handle, &info), CKR_OK);
        EXPECT_EQ(C_FindObjectsInit(other->handle, nullptr, 0), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(other->handle), CKR_OK);
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(C_CreateObject(other->handle, data_template.data(), data_template.size(),
                                 &made),
                  CKR_OK);
        // The object is destroyed again so that the counts taken afterwards are not disturbed.
        EXPECT_EQ(C_DestroyObject(other->handle, made), CKR_OK);
        if (meanwhile == Meanwhile::kSessionClosed) {
          // The close forgets the PIN after the card is free again; the
          // session itself is closed at once.
          closer = std::thread([handle] { (void)C_CloseSession(handle); });
          for (;;) {
            {
              // The lock is taken for each look and released before the sleep, or the closing
              // thread could not remove the session.
              RegistryLock registry(ModuleLock());
              if (State().sessions.count(handle) == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        } else if (meanwhile == Meanwhile::kCardGone) {
          session->slot->removed = true;
        }
      });
      EXPECT_EQ(result.load(), CKR_GENERAL_ERROR) << "the call ended while its card was held";
      // Counted again while the card is held, because a session closed meanwhile may already have
      // taken its own objects along.
      objects_before = State().registry.objects().size();
      // The objects of other owners: all that may be left once this
      // session is closed, meanwhile or by its filing step.
      size_t others = 0;
      for (const auto& object : State().registry.objects()) {
        others += object->owner != handle ? 1 : 0;
      }
      gate.Open();
      // The caller is joined first: the close can finish only when the card is free, which needs
      // the held call to end.
      caller.join();
      if (closer.joinable()) closer.join();
      // The hook refers to this round's gate and record, so it must be gone before they are.
      device_->inside = nullptr;

      switch (meanwhile) {
        case Meanwhile::kNothing:
          EXPECT_EQ(result.load(), CKR_OK);
          EXPECT_TRUE(call.filed());
          break;
        case Meanwhile::kSessionClosed:
          EXPECT_EQ(result.load(), CKR_SESSION_CLOSED);
          EXPECT_EQ(call.filed(), call.follows_card);
          break;
        case Meanwhile::kCardGone:
          EXPECT_EQ(result.load(), CKR_DEVICE_REMOVED);
          EXPECT_EQ(call.filed(), call.follows_card);
          // The filing step that finds the card gone also closes the session.
          EXPECT_EQ(State().sessions.count(handle), 0u);
          break;
      }
      if (meanwhile != Meanwhile::kNothing) {
        // For C_DestroyObject the target has owner 0 and is counted in others, so one less must
        // remain. For C_DeriveKey the base key belongs to the session, is not counted, and must go
        // with it.
        EXPECT_EQ(State().registry.objects().size(), others - (call.follows_card ? 1 : 0));
        EXPECT_EQ(out, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace lumvarin
