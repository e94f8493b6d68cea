/*
 * Hashes a message block by block into a chaining state of 64-bit columns, using two table-driven
 * permutations that differ in their round constants. ProcessBlocks counts whole blocks and passes
 * them to Compress; Final pads the buffered rest, appends the message's bit length and applies one
 * more permutation to the state, whose tail GetDigest and CompareDigest then read. The
 * permutations look up through activeTables, which points at the shared tables or at the object's
 * own set, built by Reset. The order of calls is therefore SetParam if needed, Reset, the data,
 * Final, then the digest.
 */
#include "crypto/hash/dstu7564.h"

#include <cstring>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

// One round without key: substitution, row rotation and column mixing
// through the lookup tables. Row r of output column j comes from input column
// j - s_r, with s_r = r except that row 7 moves by 11 in the 16-column state.
template <unsigned C>
[[gnu::always_inline]] inline void TableRound(const uint64_t* in, uint64_t* out,
                                              const uint64_t* t) {
  // Adding C before each subtraction keeps the unsigned index from wrapping below zero. With C =
  // 16, row 7 of column 0 comes from column (0 + 16 - 11) % 16 = 5; with C = 8, from column 1. As
  // each output mixes eight input columns, out must not overlap in.
  constexpr unsigned s7 = C == 8 ? 7 : 11;
#pragma GCC unroll 16
  for (unsigned j = 0; j < C; ++j) {
    out[j] = t[0 * 256 + (in[j] & 0xFF)] ^ t[1 * 256 + ((in[(j + C - 1) % C] >> 8) & 0xFF)] ^
             t[2 * 256 + ((in[(j + C - 2) % C] >> 16) & 0xFF)] ^
             t[3 * 256 + ((in[(j + C - 3) % C] >> 24) & 0xFF)] ^
             t[4 * 256 + ((in[(j + C - 4) % C] >> 32) & 0xFF)] ^
             t[5 * 256 + ((in[(j + C - 5) % C] >> 40) & 0xFF)] ^
             t[6 * 256 + ((in[(j + C - 6) % C] >> 48) & 0xFF)] ^
             t[7 * 256 + (in[(j + C - s7) % C] >> 56)];
  }
}

// The round constants: T-xor XORs (j << 4) ^ round into byte 0 of column j,
// T-plus adds 0x00F0F0F0F0F0F0F3 + ((((C - 1 - j) << 4) ^ round) << 56).
template <unsigned C>
[[gnu::always_inline]] inline void AddXorConstants(uint64_t* v, unsigned round) {
#pragma GCC unroll 16
  // For column 3 in round 2 the constant is 0x32: round stays below 16, so it never disturbs the
  // column number in the high nibble.
  for (unsigned j = 0; j < C; ++j) v[j] ^= uint64_t{(j << 4) ^ round};
}

template <unsigned C>
[[gnu::always_inline]] inline void AddPlusConstants(uint64_t* v, unsigned round) {
#pragma GCC unroll 16
  // A full 64-bit addition, so carries run from byte to byte within the column and the one out of
  // the top is dropped. For C = 8, column 0, round 1 the constant is 0x71F0F0F0F0F0F0F3.
  for (unsigned j = 0; j < C; ++j)
    v[j] += 0x00F0F0F0F0F0F0F3ull + (uint64_t{(((C - 1 - j) << 4) ^ round) & 0xFF} << 56);
}

// R rounds of one permutation in place: each adds its round constants
// (addConstants(v, round)), then the table round.
template <unsigned C, unsigned R, class AddConstants>
void Permute(uint64_t* value, const uint64_t* tables, AddConstants addConstants) noexcept {
  uint64_t other[C];
  // Two rounds per pass, out to the scratch array and back, so the result ends in value without a
  // copy. This needs R to be even.
  for (unsigned round = 0; round < R; round += 2) {
    addConstants(value, round);
    TableRound<C>(value, other, tables);
    addConstants(other, round + 1);
    TableRound<C>(other, value, tables);
  }
}

}  // namespace

template <unsigned S, unsigned C, unsigned R>
TDSTU75642014<S, C, R>::TDSTU75642014() noexcept : activeTables(kDstuTables.data()) {
  // Own copies, so that when SetParam replaces one of the two, Reset still has the other to build
  // tables from.
  std::memcpy(mixMatrix, kDstuMixMatrix, sizeof mixMatrix);
  std::memcpy(sBoxes, kDstuSboxes, sizeof sBoxes);
  state[0] = kStateSize;
}

template <unsigned S, unsigned C, unsigned R>
TDSTU75642014<S, C, R>& TDSTU75642014<S, C, R>::operator=(const TDSTU75642014& other) noexcept {
  if (this == &other) return *this;
  THashingCache<S / 8>::operator=(other);
  std::memcpy(state, other.state, sizeof state);
  std::memcpy(blockCount, other.blockCount, sizeof blockCount);
  std::memcpy(mixMatrix, other.mixMatrix, sizeof mixMatrix);
  std::memcpy(sBoxes, other.sBoxes, sizeof sBoxes);
  tablesReady = other.tablesReady;
  // The pointer itself can't be copied: it would lead into the other object's ownTables. The large
  // table is copied just when the source uses its own.
  if (other.activeTables == other.ownTables) {
    std::memcpy(ownTables, other.ownTables, sizeof ownTables);
    activeTables = ownTables;
  } else {
    activeTables = kDstuTables.data();
  }
  return *this;
}

template <unsigned S, unsigned C, unsigned R>
TDSTU75642014<S, C, R>::~TDSTU75642014() {
  Wipe(state, sizeof state);
  Wipe(blockCount, sizeof blockCount);
}

template <unsigned S, unsigned C, unsigned R>
Status TDSTU75642014<S, C, R>::Reset() noexcept {
  std::memset(state, 0, sizeof state);
  state[0] = kStateSize;
  blockCount[0] = blockCount[1] = 0;
  this->fillCount = 0;
  // Tables are rebuilt here after a parameter change, and later resets reuse them until SetParam
  // clears the flag again.
  if (!tablesReady) {
    BuildDstuTables(mixMatrix, sBoxes, ownTables);
    activeTables = ownTables;
    tablesReady = 1;
  }
  return kOk;
}

template <unsigned S, unsigned C, unsigned R>
void TDSTU75642014<S, C, R>::PermuteXor(uint64_t* value) const noexcept {
  Permute<C, R>(value, activeTables, [](uint64_t* v, unsigned round) { AddXorConstants<C>(v, round); });
}

template <unsigned S, unsigned C, unsigned R>
void TDSTU75642014<S, C, R>::PermuteAdd(uint64_t* value) const noexcept {
  Permute<C, R>(value, activeTables, [](uint64_t* v, unsigned round) { AddPlusConstants<C>(v, round); });
}

// state := T-xor(state ^ m) ^ T-plus(m) ^ state. The two permutations are
// independent, so their rounds are interleaved.
template <unsigned S, unsigned C, unsigned R>
void TDSTU75642014<S, C, R>::Compress(const uint8_t* block) noexcept {
  // p carries state ^ m and q carries m; state stays untouched until the end because the last line
  // XORs its old value in.
  uint64_t p[C], q[C], p2[C], q2[C];
  std::memcpy(q, block, sizeof q);
  for (unsigned j = 0; j < C; ++j) p[j] = state[j] ^ q[j];
  const uint64_t* t = activeTables;
  for (unsigned round = 0; round < R; round += 2) {
    AddXorConstants<C>(p, round);
    AddPlusConstants<C>(q, round);
    TableRound<C>(p, p2, t);
    TableRound<C>(q, q2, t);
    AddXorConstants<C>(p2, round + 1);
    AddPlusConstants<C>(q2, round + 1);
    TableRound<C>(p2, p, t);
    TableRound<C>(q2, q, t);
  }
  for (unsigned j = 0; j < C; ++j) state[j] ^= p[j] ^ q[j];
}

template <unsigned S, unsigned C, unsigned R>
void TDSTU75642014<S, C, R>::ProcessBlocks(const uint8_t* blocks, size_t count) noexcept {
  const uint64_t low = blockCount[0];
  blockCount[0] = low + count;
  // The unsigned sum is smaller than its old value exactly when it wrapped, which carries one into
  // the high word.
  blockCount[1] += blockCount[0] < low;
  for (; count != 0; --count, blocks += kBlockSize) Compress(blocks);
}

template <unsigned S, unsigned C, unsigned R>
void TDSTU75642014<S, C, R>::AddLength(unsigned bitCount) noexcept {
  // blocks * 8b + 8n + bitCount over 128 bits; 8b is a power of two and
  // 8n + bitCount stays below it.
  constexpr unsigned shift = kBlockSize == 64 ? 9 : 10;
  // The high word goes first, as it needs the bits shifted out of the old low word. Three 64-byte
  // blocks, 5 buffered bytes and 3 bits give 3 * 512 + 40 + 3 = 1579. From here blockCount holds
  // bits, not blocks.
  blockCount[1] = (blockCount[1] << shift) | (blockCount[0] >> (64 - shift));
  blockCount[0] = (blockCount[0] << shift) + 8 * this->fillCount + bitCount;
}

template <unsigned S, unsigned C, unsigned R>
Status TDSTU75642014<S, C, R>::Final(uint8_t lastByte, unsigned bitCount) noexcept {
  constexpr unsigned b = kBlockSize;
  if (bitCount > 7) return kOutOfRange;
  const unsigned n = this->fillCount;
  uint8_t* buf = this->blockBuffer;
  // Keeps the top bitCount bits of lastByte and sets the next one as the padding mark: 0xB6 with 3
  // bits becomes 0xA0 | 0x10 = 0xB0, and with 0 bits the byte is just 0x80.
  buf[n] = static_cast<uint8_t>((lastByte & ~(0xFFu >> bitCount)) | (0x80u >> bitCount));
  AddLength(bitCount);
  std::memset(buf + n + 1, 0, b - (n + 1));
  // The length takes the last 12 bytes. In a 64-byte block n = 51 still fits, while n = 52 needs a
  // second block. Compress is called directly, since ProcessBlocks would add to a count that is
  // already a bit length.
  if (n + 1 + 12 > b) {
    Compress(buf);
    std::memset(buf, 0, b - 12);
  }
  std::memcpy(buf + b - 12, &blockCount[0], 8);
  std::memcpy(buf + b - 4, &blockCount[1], 4);
  Compress(buf);
  this->fillCount = 0;
  uint64_t value[C];
  std::memcpy(value, state, sizeof value);
  PermuteXor(value);
  // The state is now the final value, so Reset must run before another message.
  for (unsigned j = 0; j < C; ++j) state[j] ^= value[j];
  Wipe(value, sizeof value);
  return kOk;
}

template <unsigned S, unsigned C, unsigned R>
void TDSTU75642014<S, C, R>::GetDigest(uint8_t* out, size_t length) const noexcept {
  if (out == nullptr) return;
  // A shorter digest is the tail of the state, not its head, and a longer request is cut to
  // kDigestSize.
  const size_t n = length < kDigestSize ? length : kDigestSize;
  std::memcpy(out, reinterpret_cast<const uint8_t*>(state) + kStateSize - n, n);
}

template <unsigned S, unsigned C, unsigned R>
bool TDSTU75642014<S, C, R>::CompareDigest(const uint8_t* expected, size_t length) const noexcept {
  if (expected == nullptr) return false;
  const size_t n = length < kDigestSize ? length : kDigestSize;
  const uint8_t* digest = reinterpret_cast<const uint8_t*>(state) + kStateSize - n;
  uint8_t diff = 0;
  // Differences are gathered over all n bytes with no early exit, so the time doesn't tell where
  // the first mismatch lies.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
  return diff == 0;
}

template <unsigned S, unsigned C, unsigned R>
Status TDSTU75642014<S, C, R>::SetParam(unsigned index, const uint8_t* data, unsigned length,
                                     unsigned) noexcept {
  if (data == nullptr || length == 0) return kValueNotAcceptable;
  if (index == kParamSboxes) {
    if (length != sizeof sBoxes) return kOutOfRange;
    std::memcpy(sBoxes, data, sizeof sBoxes);
  } else if (index == kParamMixMatrix) {
    if (length != sizeof mixMatrix) return kOutOfRange;
    std::memcpy(mixMatrix, data, sizeof mixMatrix);
  } else {
    return kParamNotSupported;
  }
  // Hashing goes on with the old tables until Reset rebuilds them, so a new parameter takes effect
  // from there.
  tablesReady = 0;
  return kOk;
}

template <unsigned S, unsigned C, unsigned R>
Status TDSTU75642014<S, C, R>::GetParam(unsigned index, uint8_t*, unsigned*,
                                     unsigned*) const noexcept {
  return index < kParamCount ? kOk : kParamNotSupported;
}

// The template bodies live in this source file, so these instantiations provide the code for other
// units. Another size needs an even R and a row 7 shift that suits its C.
template class TDSTU75642014<512, 8, 10>;
template class TDSTU75642014<1024, 16, 14>;

}  // namespace lumvarin
