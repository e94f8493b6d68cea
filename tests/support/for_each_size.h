// Compile-time iteration over size lists, for tests that cover every
// instantiated size: ForEachSize<kIntegerSizes>([]<unsigned N>() { ... }).
#pragma once

#include <cstddef>
#include <utility>

namespace lumvarin::test {

template <const auto& List, class F>
void ForEachSize(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f.template operator()<List[I]>(), ...);
  }(std::make_index_sequence<List.size()>{});
}

template <size_t... Values, class F>
void ForEachValue(F&& f) {
  (f.template operator()<Values>(), ...);
}

// Every word count a word kernel is instantiated with: the single, double
// and polynomial widths of the number types of every size.
template <class F>
void ForEachKernelWordCount(F&& f) {
  ForEachValue<6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 21, 25, 27, 29, 33, 35, 37, 49, 65, 97,
               113, 121, 129, 193, 225, 241, 257, 449, 481, 513, 961, 1025>(f);
}

}  // namespace lumvarin::test
