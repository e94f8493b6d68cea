// Groups over three binary curves for the group tests: the DSTU 4145 curves
// of degree 257 (h = 4) and 431 (h = 2) and FIPS 186-3 B-233 (h = 2, the
// other reduction polynomial), with makers for each group class, scalar
// helpers and reference multiples from the curve's own ladder.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "crypto/ec/additive_group.h"
#include "crypto/mp/word_kernels.h"
#include "tests/crypto/ec/ec_fixture.h"

namespace lumvarin::test {

inline const char* const kGroupCurveNames[] = {"DSTU 4145 m=257", "DSTU 4145 m=431", "B-233"};

// The test name of a curve-name parameter: its letters and digits, with '_'
// for every other character.
inline std::string CurveParamName(const testing::TestParamInfo<const char*>& info) {
  std::string n = info.param;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

inline BinaryCurveRow GroupCurveRow(const std::string& name) {
  for (BinaryCurveRow& row : BinaryCurveRows()) {
    if (row.name == name) return row;
  }
  ADD_FAILURE() << "no curve " << name;
  return {};
}

// Runs body.template operator()<m, k>(row) for one of the group curves.
template <class Body>
void ForGroupCurve(const std::string& name, Body&& body) {
  const BinaryCurveRow row = GroupCurveRow(name);
  if (row.m == 257) {
    body.template operator()<257, 0>(row);
  } else if (row.m == 431) {
    body.template operator()<431, 0>(row);
  } else if (row.m == 233 && row.k == 1) {
    body.template operator()<233, 1>(row);
  } else {
    ADD_FAILURE() << "no group setup for " << name;
  }
}

enum class GroupClass { kPlain, kMx, kPre, kPreMx };

inline const GroupClass kAllGroupClasses[] = {GroupClass::kPlain, GroupClass::kMx, GroupClass::kPre,
                                              GroupClass::kPreMx};

inline const char* GroupClassName(GroupClass c) {
  switch (c) {
    case GroupClass::kPlain: return "TAdditiveGroup";
    case GroupClass::kMx: return "TAdditiveGroupMx";
    case GroupClass::kPre: return "TAdditiveGroupPre";
    case GroupClass::kPreMx: return "TAdditiveGroupPreMx";
  }
  return "?";
}

template <unsigned m, int k>
struct TGroupSetup : TCurveSetup<m, k> {
  using Types = TGroupTypes<m, TBigPoly<m>>;
  using Group = typename Types::Interface;
  using GroupPtr = std::unique_ptr<Group>;
  using Affine = typename Types::Affine;
  using Scalar = TBigNum<m>;

  explicit TGroupSetup(const BinaryCurveRow& row) : TCurveSetup<m, k>(row) {}

  // The parallel classes get the parallel curve, as the parameter objects pair them.
  GroupPtr Make(GroupClass c) const {
    const bool pre = c == GroupClass::kPre || c == GroupClass::kPreMx;
    const bool mx = c == GroupClass::kMx || c == GroupClass::kPreMx;
    return GroupPtr(MakeAdditiveGroup<m, TBigPoly<m>>(this->g, this->n, mx ? this->parallel : this->serial,
                                                      this->row.h, pre ? kPrecomputeComb : kPrecomputeNone,
                                                      mx ? 1 : 0));
  }

  // k·p by the serial curve's ladder: the reference of every test.
  Affine Mul(const Affine& p, const Scalar& s) const {
    Affine r;
    this->serial->Mul(p, s, r);
    return r;
  }
  Affine MulG(const Scalar& s) const { return Mul(this->g, s); }
};

template <unsigned m>
TBigNum<m> ScalarBitSet(std::initializer_list<int> bits) {
  TBigNum<m> s;
  for (int b : bits) s.words[b / 32] |= 1u << (b % 32);
  return s;
}

template <unsigned m>
TBigNum<m> ScalarWord(uint32_t w) {
  TBigNum<m> s;
  s.words[0] = w;
  return s;
}

// n − 1 for an odd n.
template <unsigned m>
TBigNum<m> OrderMinusOne(const TBigNum<m>& n) {
  TBigNum<m> s = n;
  s.words[0] -= 1;
  return s;
}

// A random scalar below n (draws of the bit length of n until one is below).
template <unsigned m>
TBigNum<m> RandomScalarBelow(std::mt19937_64& rng, const TBigNum<m>& n) {
  const unsigned bits = static_cast<unsigned>(TopBitIndex(n.Single()) + 1);
  for (;;) {
    TBigNum<m> s = RandomScalar<m>(rng, bits);
    if (CompareWords(s.Single(), n.Single()) < 0) return s;
  }
}

// Runs body with the OpenMP runtime's default team size set to threads, and
// puts the old default back.
template <class Body>
void WithThreads(int threads, Body&& body) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(saved);
}

}  // namespace lumvarin::test
