/*
 * Checks how a token object stores attributes and how caller templates are held against them.
 * AddAttribute and FindAttribute run on an empty object, MatchTemplate on a sample public key, and
 * TemplateAllowsValue on bare arrays with no object. The templates point at locals of each test,
 * which must outlive the calls. The last test fixes the sizes of the attribute sets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "card/attribute_sets.h"
#include "card/token_object.h"
#include "tests/support/sample_objects.h"

namespace lumvarin::test {
namespace {

TEST(TokenObject, AddAttributeRefusesADuplicate) {
  TokenObject object;
  EXPECT_EQ(object.AddAttribute(CKA_LABEL, Text("a")), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(object.AddAttribute(CKA_LABEL, Text("b")), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  EXPECT_EQ(*object.FindAttribute(CKA_LABEL), Text("a"));
}

// Matching compares length and bytes exactly.
TEST(TokenObject, MatchTemplateComparesLengthAndBytes) {
  auto key = SampleKey(0x101, false);
  CK_ULONG public_class = CKO_PUBLIC_KEY;
  // The same number in four bytes. Its row expects a refusal, which relies on CK_ULONG being eight
  // bytes wide: an equal value does not make up for a different length.
  uint32_t narrow_class = CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  struct Case {
    std::vector<CK_ATTRIBUTE> entries;
    bool matches;
  };
  // Entries must all match, so a right class does not save the row asking for CKA_SIGN. A null
  // value of length 0 matches the key's start date but not its modulus.
  const std::vector<Case> cases = {
      {{}, true},
      {{{CKA_CLASS, &public_class, sizeof(public_class)}}, true},
      {{{CKA_CLASS, &narrow_class, sizeof(narrow_class)}}, false},
      {{{CKA_CLASS, &public_class, 2}}, false},
      {{{CKA_CLASS, &public_class, sizeof(public_class)}, {CKA_VERIFY, &yes, 1}}, true},
      {{{CKA_CLASS, &public_class, sizeof(public_class)}, {CKA_SIGN, &yes, 1}}, false},
      {{{CKA_START_DATE, nullptr, 0}}, true},
      {{{CKA_MODULUS, nullptr, 0}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(key->MatchTemplate(cases[i].entries.data(), cases[i].entries.size()),
              cases[i].matches)
        << i;
  }
}

TEST(TokenObject, TemplateAllowsValueLooksAtTheFirstEntryOfTheType) {
  CK_ULONG cert = CKO_CERTIFICATE, data = CKO_DATA;
  const Bytes want = UlongBytes(CKO_CERTIFICATE);
  std::vector<CK_ATTRIBUTE> entries = {{CKA_CLASS, &cert, sizeof(cert)},
                                       {CKA_CLASS, &data, sizeof(data)}};
  EXPECT_TRUE(TemplateAllowsValue(entries.data(), 2, CKA_CLASS, want));
  // Starting one entry later leaves just CKO_DATA and turns the answer, so the call above did
  // ignore the second, conflicting entry.
  EXPECT_FALSE(TemplateAllowsValue(entries.data() + 1, 1, CKA_CLASS, want));
  EXPECT_TRUE(TemplateAllowsValue(entries.data(), 2, CKA_TOKEN, Bytes{1}));
  EXPECT_TRUE(TemplateAllowsValue(nullptr, 0, CKA_CLASS, want));
  // A null pointer with a non-zero length counts as a mismatch.
  CK_ATTRIBUTE no_value = {CKA_CLASS, nullptr, sizeof(CK_ULONG)};
  EXPECT_FALSE(TemplateAllowsValue(&no_value, 1, CKA_CLASS, want));
  CK_ATTRIBUTE short_class = {CKA_CLASS, &cert, 4};
  EXPECT_FALSE(TemplateAllowsValue(&short_class, 1, CKA_CLASS, want));
}

TEST(AttributeSets, HoldTheirMembers) {
  EXPECT_EQ(StorageAttributeSet.members().size(), 6u);
  EXPECT_EQ(CertificateAttributeSet.members().size(), 6u);
  EXPECT_EQ(X509AttributeSet.members().size(), 6u);
  EXPECT_EQ(KeyAttributeSet.members().size(), 8u);
  EXPECT_EQ(PublicKeyAttributeSet.members().size(), 8u);
  EXPECT_EQ(PrivateKeyAttributeSet.members().size(), 14u);
  EXPECT_EQ(SecretKeyAttributeSet.members().size(), 15u);
  EXPECT_TRUE(KeyAttributeSet.Contains(CKA_ALLOWED_MECHANISMS));
  EXPECT_TRUE(SecretKeyAttributeSet.Contains(CKA_UNWRAP_TEMPLATE));
  EXPECT_FALSE(StorageAttributeSet.Contains(CKA_CLASS));
}

}  // namespace
}  // namespace lumvarin::test
