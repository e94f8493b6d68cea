// Signed-window recoding: an exponent rewritten in width-w non-adjacent
// form. Every nonzero digit is odd with magnitude below 2^(w-1), any w
// consecutive digits hold at most one nonzero digit, the top digit is
// positive, and sum d_i 2^i = e.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/wipe.h"
#include "crypto/mp/number.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {

// Recodes e (below 2^N) with window w (2 ... 8) into digits, lowest first,
// and stores the digit count (at most N + 1). Bytes beyond the count are not
// written. An exponent with a nonzero guard word, whose digits could outgrow
// the buffer, or a width outside 2 ... 8 is refused: count 0, nothing
// written, false returned.
template <unsigned N>
[[nodiscard]] inline bool RecodeSignedWindow(unsigned w, const TBigReg<N>& e, std::span<int8_t, N + 1> digits,
                                             uint32_t& count) noexcept {
  constexpr size_t W = TBigReg<N>::kSingleWords;
  if (w < 2 || w > 8 || e[W - 1] != 0) {
    count = 0;
    return false;
  }
  uint32_t x[W];
  for (size_t j = 0; j < W; ++j) x[j] = e[j];
  const WordSpan<W> X(x, W);
  const uint32_t window = 1u << w;
  const uint32_t mask = window - 1;
  const uint32_t half = 1u << (w - 1);
  uint32_t i = 0;
  while (!IsZero(X)) {
    int c = 0;
    if (x[0] & 1) {
      const uint32_t u = x[0] & mask;
      if (u < half) {
        c = static_cast<int>(u);
        SubOneWordInPlace<W>(X, u);
      } else {
        c = static_cast<int>(u) - static_cast<int>(window);
        AddOneWordInPlace<W>(X, window - u);
      }
    }
    digits[i++] = static_cast<int8_t>(c);
    ShiftRightOne<W>(X, X);
  }
  count = i;
  Wipe(x, sizeof x);
  return true;
}

}  // namespace lumvarin
