// The exact sign of a constraint row against a GMP rational oracle, over the whole binary64 range: every
// finite row, point and right-hand side must give exactly the sign of the real number a·x − r, by the
// reference accumulator and by the filtered predicate, its second stage and its exact path alike.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "gmp_oracle.h"
#include "qel/reference/exact_accumulator.h"
#include "qel/reference/exact_row.h"
#include "qel/numeric/row_sign.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t n = in.size(8);
  const bool as_csr = in.flag();
  numeric::CsrMatrix csr{1, n, {0}, {}, {}};
  std::vector<double> dense(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    if (in.flag()) continue;  // a structural zero
    const double a = in.wide_number();
    dense[j] = a;
    csr.indices.push_back(j);
    csr.values.push_back(a);
  }
  csr.offsets.push_back(csr.indices.size());
  const auto built = as_csr ? numeric::make_csr_matrix(csr) : numeric::make_dense_matrix({1, n, dense});
  const numeric::Matrix matrix = std::get<numeric::Matrix>(built);

  std::vector<double> x(n);
  for (double& v : x) v = in.wide_number();
  const bool finite_rhs = !in.rarely(32);
  const double rhs = finite_rhs ? in.wide_number() : in.number();

  numeric::ExactAccumulator sum;
  numeric::ExactAccumulator term;
  const numeric::RowSign sign = numeric::exact_row_sign(matrix, 0, x, rhs, sum, term);
  // The filtered predicate, its exact path and its second stage (where that decides) agree with the
  // reference on every input, non-finite ones included.
  QEL_FUZZ_REQUIRE(numeric::row_sign(matrix, 0, x, rhs) == sign);
  QEL_FUZZ_REQUIRE(numeric::detail::exact_dot_sign(dense, x, rhs) == sign);
  QEL_FUZZ_REQUIRE(numeric::detail::compensated_dot_sign(dense, x, rhs).value_or(sign) == sign);
  if (!std::isfinite(rhs)) {
    QEL_FUZZ_REQUIRE(sign == numeric::RowSign::out_of_range);
    return 0;
  }

  fuzz::Rational value;
  for (std::size_t j = 0; j < n; ++j) value.add_product(dense[j], x[j]);
  value.add_product(rhs, 1.0, true);
  const int expected = value.sign();
  QEL_FUZZ_REQUIRE(sign != numeric::RowSign::out_of_range);
  QEL_FUZZ_REQUIRE((expected < 0 && sign == numeric::RowSign::negative) ||
                   (expected == 0 && sign == numeric::RowSign::zero) ||
                   (expected > 0 && sign == numeric::RowSign::positive));
  return 0;
}
