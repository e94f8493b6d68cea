// The presets give the standards' digests straight away: their parameters
// are set and the object is initialised.
#include "crypto/hash/hash_presets.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/crypto/hash/hash_test_util.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

TEST(HashPresets, KnownAnswersWithoutInit) {
  // section_key and section pick the records that match the preset's fixed parameters; the files
  // also hold records for other S-boxes and digest sizes.
  const struct {
    HashPreset preset;
    const char* file;
    const char* section_key;
    const char* section;
  } cases[] = {
      {HashPreset::kGost34311Dstu4145, "gost34311-digest.txt", "SBOX", "dstu4145-default"},
      {HashPreset::kDstu7564_256, "dstu7564-digest.txt", "HASHBITS", "256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int checked = 0;
    for (const VectorRecord& r : LoadVectors(c.file)) {
      if (r.Text(c.section_key) != c.section) continue;
      IHash* raw = nullptr;
      ASSERT_EQ(CreatePresetHash(c.preset, &raw), kOk);
      HashPtr h(raw);
      const Bytes message = Message(r);
      // Update comes straight after creation. An ordinary factory object would answer
      // kNotInitialised here, so success shows that the preset ran Init itself.
      ASSERT_EQ(h->Update(message.data(), message.size()), kOk);
      ASSERT_EQ(h->Final(), kOk);
      EXPECT_EQ(ToHex(ReadDigest(*h)), r.Text("DIGEST")) << "COUNT " << r.Text("COUNT");
      ++checked;
    }
    // Guards against a section name that matches no records, which would leave the loop with
    // nothing checked.
    EXPECT_GT(checked, 3);
  }
}

TEST(HashPresets, RefusalsLeaveNoObject) {
  EXPECT_EQ(CreatePresetHash(HashPreset::kDstu7564_256, nullptr), kNullPointer);
  // Starts as its own address, merely a non-null value, so the null found afterwards must have
  // been written by the refused call.
  IHash* raw = reinterpret_cast<IHash*>(&raw);
  EXPECT_EQ(CreatePresetHash(static_cast<HashPreset>(7), &raw), kKindNotServed);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace lumvarin::test
