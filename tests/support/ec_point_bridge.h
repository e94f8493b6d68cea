// OpenSSL EC_GROUP / EC_POINT bridge for the curve tests' differential
// checks: owning pointers, a group with its generator, and affine points of
// the library (binary or prime, coordinates as word arrays) to OpenSSL
// points and back.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/bn_bridge.h"

namespace lumvarin::test {

struct EcGroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;

inline BnPtr BnFromLe(const std::vector<uint8_t>& le) {
  return BnPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// group with the generator (gx, gy) of order n and cofactor h (all numbers
// little-endian); null when group is null or OpenSSL refuses the generator.
inline EcGroupPtr WithGenerator(EcGroupPtr group, const std::vector<uint8_t>& gx,
                                const std::vector<uint8_t>& gy, const std::vector<uint8_t>& n,
                                unsigned long h) {
  if (!group) return group;
  BnCtxPtr ctx = NewBnCtx();
  EcPointPtr g(EC_POINT_new(group.get()));
  BnPtr x = BnFromLe(gx), y = BnFromLe(gy), order = BnFromLe(n), cofactor = NewBn();
  BN_set_word(cofactor.get(), h);
  if (EC_POINT_set_affine_coordinates(group.get(), g.get(), x.get(), y.get(), ctx.get()) != 1 ||
      EC_GROUP_set_generator(group.get(), g.get(), order.get(), cofactor.get()) != 1) {
    return nullptr;
  }
  return group;
}

// An affine point of the library (x, y with Single() words; IsInfinity,
// Reset) as an OpenSSL point of group, and back.
template <class Point>
EcPointPtr PointToOpenSsl(const EC_GROUP* group, const Point& p) {
  EcPointPtr q(EC_POINT_new(group));
  if (p.IsInfinity()) {
    EC_POINT_set_to_infinity(group, q.get());
    return q;
  }
  BnPtr x = ToBn(p.x.Single()), y = ToBn(p.y.Single());
  EXPECT_EQ(1, EC_POINT_set_affine_coordinates(group, q.get(), x.get(), y.get(), nullptr));
  return q;
}

template <class Point>
Point PointFromOpenSsl(const EC_GROUP* group, const EC_POINT* q) {
  Point p;
  p.Reset();
  if (EC_POINT_is_at_infinity(group, q)) return p;
  BnPtr x = NewBn(), y = NewBn();
  EXPECT_EQ(1, EC_POINT_get_affine_coordinates(group, q, x.get(), y.get(), nullptr));
  EXPECT_TRUE(FromBn(x.get(), p.x.Single()));
  EXPECT_TRUE(FromBn(y.get(), p.y.Single()));
  return p;
}

}  // namespace lumvarin::test
