#include "crypto/sig/dstu4145_verify.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>

#include "crypto/core/cpu_features.h"
#include "crypto/sig/curve_params.h"
#include "crypto/sig/dstu4145.h"
#include "crypto/sig/ec_signature.h"

namespace lumvarin {

namespace {

// The shared parameters of one curve and the key of the last point that
// passed the full validation on it.
template <unsigned m>
struct SharedCurve {
  std::mutex lock;
  TUASystemParamsPtr<m> params;
  std::array<uint8_t, TDstu4145Sizes<m>::L> lastPoint{};
  std::shared_ptr<TDSTU4145Verifier<m>> lastKey;
};

// Holds its value in static storage, constant-initialised (no guard a fork
// could catch half-taken) and never destroyed: a thread still verifying while
// the process exits (another thread called exit()) keeps finding the
// parameters and the remembered key where they were.
template <class T>
union Everlasting {
  constexpr Everlasting() : value() {}
  ~Everlasting() {}
  T value;
};

template <unsigned m>
constinit Everlasting<SharedCurve<m>> g_curve;

template <unsigned m>
SharedCurve<m>& CurveOf() noexcept {
  return g_curve<m>.value;
}

// In a fork child only the forking thread goes on. A lock another thread
// held at the fork would never be released, and what that thread was
// changing under it (the parameters being set, the remembered key being
// replaced) may be half written: the child gets a free lock and an empty
// cache, and leaves the half-written values unread (their memory is the
// parent's copy; freeing it could meet a torn pointer).
template <unsigned m>
void ForgetHeldCurveAfterFork() noexcept {
  SharedCurve<m>& shared = CurveOf<m>();
  if (shared.lock.try_lock()) {
    shared.lock.unlock();
    return;
  }
  new (&shared.lock) std::mutex;
  new (&shared.params) TUASystemParamsPtr<m>;
  new (&shared.lastKey) std::shared_ptr<TDSTU4145Verifier<m>>;
  shared.lastPoint.fill(0);
}

void ForgetHeldCurvesAfterFork() noexcept {
#define LUMVARIN_DSTU4145_FORGET_CASE(M) ForgetHeldCurveAfterFork<M>();
  LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_FORGET_CASE)
#undef LUMVARIN_DSTU4145_FORGET_CASE
}

[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, ForgetHeldCurvesAfterFork);

// The verification key of point: the remembered one when the bytes are
// those of the last point that passed, else a new key after the full
// validation, which is then remembered. Null with the refusal in *status.
template <unsigned m>
std::shared_ptr<TDSTU4145Verifier<m>> KeyOf(const uint8_t* point, uint32_t pointLength,
                                            Status* status) noexcept {
  SharedCurve<m>& shared = CurveOf<m>();
  TUASystemParamsPtr<m> params;
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.lastKey && pointLength == shared.lastPoint.size() &&
        std::equal(point, point + pointLength, shared.lastPoint.begin())) {
      return shared.lastKey;
    }
    if (!shared.params) {
      try {
        auto built = std::make_shared<TUASystemParams<m>>(Dstu4145CurveRow(static_cast<int>(m)),
                                                          kPrecomputeComb, kThreadSerial,
                                                          HasCarrylessMultiply() != 0);
        if (built->HasGroup()) shared.params = std::move(built);
      } catch (const std::bad_alloc&) {
      }
    }
    params = shared.params;
  }
  *status = kNoMemory;
  if (!params) return nullptr;
  std::shared_ptr<TDSTU4145Verifier<m>> key;
  try {
    key.reset(NewDSTU4145Verifier<m>(kAlgDstu4145, std::move(params)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!key) return nullptr;
  *status = key->ImportKey(point, pointLength, 1, 0);
  if (*status != kOk) return nullptr;
  if (pointLength == shared.lastPoint.size()) {
    std::lock_guard<std::mutex> hold(shared.lock);
    std::copy(point, point + pointLength, shared.lastPoint.begin());
    shared.lastKey = key;
  }
  return key;
}

template <unsigned m>
Status VerifyOn(const uint8_t* point, uint32_t pointLength, const uint8_t* hash, uint32_t hashLength,
                const uint8_t* signature, uint32_t signatureLength) noexcept {
  Status st = kOk;
  const std::shared_ptr<TDSTU4145Verifier<m>> key = KeyOf<m>(point, pointLength, &st);
  if (!key) return st;
  TECSignature<m> value;
  if (st = value.Import(signature, signatureLength, 0, 0); st != kOk) return st;
  return key->Verify(hash, hashLength, &value);
}

}  // namespace

Status VerifyDstu4145Hash(int bits, const uint8_t* point, uint32_t pointLength, const uint8_t* hash,
                          uint32_t hashLength, const uint8_t* signature,
                          uint32_t signatureLength) noexcept {
  if (point == nullptr || hash == nullptr || signature == nullptr) return kNullPointer;
  switch (bits) {
#define LUMVARIN_DSTU4145_VERIFY_CASE(M) \
  case M:                                \
    return VerifyOn<M>(point, pointLength, hash, hashLength, signature, signatureLength);
    LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_VERIFY_CASE)
#undef LUMVARIN_DSTU4145_VERIFY_CASE
    default:
      return kSizeNotSupported;
  }
}

}  // namespace lumvarin
