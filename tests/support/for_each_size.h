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

}  // namespace lumvarin::test
