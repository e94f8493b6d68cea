// TRecordingField: a test double behind IField<N> that forwards every
// operation to a real field and records which operation was called on which
// buffers, never the values. Two calls of a curve routine that make the same
// field calls on buffers in the same roles give the same trace, whatever the
// numbers held: a routine for secret scalars must give one trace for every
// scalar of its length.
//
// A buffer is recorded as its slot, the order in which its address first
// appeared since the last Start(): the trace does not depend on where the
// caller's frame lies, only on which buffers each call reads and writes.
// Word and exponent arguments (MulWord's w, ShiftLeft's k, PowWord's e) are
// values and are not recorded; a routine that passes a secret word must be
// looked at by other means.
//
// Unlike a real field this object changes as it is used; its calls are
// serialised by a lock, so a curve may call it from several threads, but the
// order of a parallel region's calls then follows the schedule.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/core/status.h"
#include "crypto/field/ifield.h"

namespace lumvarin::test {

template <unsigned N>
class TRecordingField final : public IField<N> {
 public:
  using Element = typename IField<N>::Element;

  // inner computes every value; it is borrowed and must outlive this object.
  explicit TRecordingField(const IField<N>& inner) noexcept : inner_(inner) {}

  // Forgets the trace and the slots: the next call starts a new trace.
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
    slots_.clear();
  }
  // One line per call since Start(): the operation's name, then the slots of
  // its buffer arguments in argument order ("Mul 0 1 2").
  [[nodiscard]] std::vector<std::string> Trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }

  [[nodiscard]] const uint32_t* GetModulus() const noexcept override { return inner_.GetModulus(); }
  [[nodiscard]] int GetBitLength() const noexcept override { return inner_.GetBitLength(); }

  void Reduce(const Element& x, Element& c) const noexcept override {
    Note("Reduce", {&x, &c});
    inner_.Reduce(x, c);
  }
  void MulWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    Note("MulWord", {&a, &c});
    inner_.MulWord(a, w, c);
  }
  void Mul(const Element& a, const Element& b, Element& c) const noexcept override {
    Note("Mul", {&a, &b, &c});
    inner_.Mul(a, b, c);
  }
  void Sqr(const Element& a, Element& c) const noexcept override {
    Note("Sqr", {&a, &c});
    inner_.Sqr(a, c);
  }
  void Double(const Element& a, Element& c) const noexcept override {
    Note("Double", {&a, &c});
    inner_.Double(a, c);
  }
  void ShiftLeft(const Element& a, uint32_t k, Element& c) const noexcept override {
    Note("ShiftLeft", {&a, &c});
    inner_.ShiftLeft(a, k, c);
  }
  void ShiftRight1(const Element& a, Element& c) const noexcept override {
    Note("ShiftRight1", {&a, &c});
    inner_.ShiftRight1(a, c);
  }
  void ShiftRight(const Element& a, uint32_t k, Element& c) const noexcept override {
    Note("ShiftRight", {&a, &c});
    inner_.ShiftRight(a, k, c);
  }
  void AddWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    Note("AddWord", {&a, &c});
    inner_.AddWord(a, w, c);
  }
  void Add(const Element& a, const Element& b, Element& c) const noexcept override {
    Note("Add", {&a, &b, &c});
    inner_.Add(a, b, c);
  }
  void AddWordInPlace(uint32_t w, Element& a) const noexcept override {
    Note("AddWordInPlace", {&a});
    inner_.AddWordInPlace(w, a);
  }
  void AddInPlace(const Element& a, Element& b) const noexcept override {
    Note("AddInPlace", {&a, &b});
    inner_.AddInPlace(a, b);
  }
  void SubWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    Note("SubWord", {&a, &c});
    inner_.SubWord(a, w, c);
  }
  void Sub(const Element& a, const Element& b, Element& c) const noexcept override {
    Note("Sub", {&a, &b, &c});
    inner_.Sub(a, b, c);
  }
  void SubWordInPlace(uint32_t w, Element& a) const noexcept override {
    Note("SubWordInPlace", {&a});
    inner_.SubWordInPlace(w, a);
  }
  void SubInPlace(const Element& a, Element& b) const noexcept override {
    Note("SubInPlace", {&a, &b});
    inner_.SubInPlace(a, b);
  }
  void Inverse(const Element& a, Element& c) const noexcept override {
    Note("Inverse", {&a, &c});
    inner_.Inverse(a, c);
  }
  [[nodiscard]] bool Sqrt(const Element& a, Element& c) const noexcept override {
    Note("Sqrt", {&a, &c});
    return inner_.Sqrt(a, c);
  }
  void RandomFromRand(Element& c) const noexcept override {
    Note("RandomFromRand", {&c});
    inner_.RandomFromRand(c);
  }
  [[nodiscard]] Status Random(IRNG* rng, Element& c) const noexcept override {
    Note("Random", {&c});
    return inner_.Random(rng, c);
  }
  void Neg(const Element& a, Element& c) const noexcept override {
    Note("Neg", {&a, &c});
    inner_.Neg(a, c);
  }
  void NegInPlace(Element& a) const noexcept override {
    Note("NegInPlace", {&a});
    inner_.NegInPlace(a);
  }
  void PowWord(const Element& a, uint32_t e, Element& c) const noexcept override {
    Note("PowWord", {&a, &c});
    inner_.PowWord(a, e, c);
  }
  void Pow(const Element& a, const Element& e, Element& c) const noexcept override {
    Note("Pow", {&a, &e, &c});
    inner_.Pow(a, e, c);
  }
  [[nodiscard]] bool Trace(const Element& a) const noexcept override {
    Note("Trace", {&a});
    return inner_.Trace(a);
  }
  void HalfTrace(const Element& a, Element& c) const noexcept override {
    Note("HalfTrace", {&a, &c});
    inner_.HalfTrace(a, c);
  }

 private:
  // Appends one line (an allocation failure ends the test binary: the
  // callers are noexcept).
  void Note(const char* op, std::initializer_list<const void*> buffers) const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = op;
    for (const void* b : buffers) {
      const auto it = slots_.try_emplace(b, slots_.size()).first;
      line += ' ';
      line += std::to_string(it->second);
    }
    trace_.push_back(std::move(line));
  }

  const IField<N>& inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> trace_;
  mutable std::map<const void*, size_t> slots_;
};

}  // namespace lumvarin::test
