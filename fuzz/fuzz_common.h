// fuzz/fuzz_common.h
//
// Small helpers shared by the fuzz targets: reading typed values off the
// input bytes, and failing loudly when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace rvlt::fuzz {

// A property the code under test promises; libFuzzer keeps the input that
// breaks it as a crash.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

// Consumes the input front to back; reads past the end give zeros, so every
// input, however short, describes one case.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  template <class T>
  T raw() {
    unsigned char buffer[sizeof(T)] = {};
    for (auto& b : buffer) b = byte();
    T value;
    std::memcpy(&value, buffer, sizeof(T));
    return value;
  }

  std::string_view rest() const {
    const std::size_t from = pos_ < size_ ? pos_ : size_;
    return {reinterpret_cast<const char*>(data_) + from, size_ - from};
  }

  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace rvlt::fuzz
