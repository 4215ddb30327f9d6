// `Mpz` and `Mpq`: one owned GMP integer or rational for the exact oracles of tests and benchmarks. Both
// are copyable and hand out the raw `mpz_t` / `mpq_t` for the GMP calls through get(); `Mpz` spells itself
// in hexadecimal for failure messages.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <string>

namespace qel::testing {

class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  Mpz(const Mpz& other) { mpz_init_set(value_, other.value_); }
  Mpz& operator=(const Mpz& other) {
    mpz_set(value_, other.value_);
    return *this;
  }
  ~Mpz() { mpz_clear(value_); }

  [[nodiscard]] mpz_ptr get() { return value_; }
  [[nodiscard]] mpz_srcptr get() const { return value_; }

  // The value in base 16 with a leading '-' when negative, as mpz_get_str writes it.
  [[nodiscard]] std::string hex() const {
    char* text = mpz_get_str(nullptr, 16, value_);
    std::string result(text);
    void (*release)(void*, std::size_t) = nullptr;
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(text, result.size() + 1);
    return result;
  }

 private:
  mpz_t value_;
};

class Mpq {
 public:
  Mpq() { mpq_init(value_); }
  Mpq(const Mpq& other) {
    mpq_init(value_);
    mpq_set(value_, other.value_);
  }
  Mpq& operator=(const Mpq& other) {
    mpq_set(value_, other.value_);
    return *this;
  }
  ~Mpq() { mpq_clear(value_); }

  [[nodiscard]] mpq_ptr get() { return value_; }
  [[nodiscard]] mpq_srcptr get() const { return value_; }

 private:
  mpq_t value_;
};

}  // namespace qel::testing
