/*
 * Reads a problem's stage costs from their JSON form and writes them back. Both directions descend
 * alike: an object whose one member chooses a shared cost or a list, then an object whose one
 * member chooses quadratic or linear, then the coefficients. The pointer grows at each step, so a
 * fault names its full path. Dense matrices go through the function the caller passes in, and the
 * two dimensions only size defaults; they are not compared with what the document holds.
 */
#include "qel/io/internal/stage_cost_file.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/io/problem_file.h"

namespace qel::io::detail {
namespace {

// The length applies only to the default: an absent "q" with three states gives three zeros, while
// a written one is returned at whatever length it has.
std::vector<double> numbers_or_zeros(const Object& object, std::string_view key, std::size_t length) {
  const std::optional<Json> member = object.optional(key);
  return member ? numbers(*member, object.pointer(key)) : std::vector<double>(length, 0.0);
}

double number_or_zero(const Object& object, std::string_view key) {
  const std::optional<Json> member = object.optional(key);
  return member ? number(*member, object.pointer(key)) : 0.0;
}

optimization::StageCost read_cost(Json value, const std::string& pointer, std::size_t n, std::size_t m,
                                  DenseReader read_dense) {
  const Object tagged(value, pointer, {"quadratic", "linear"});
  const std::string_view tag = tagged.only_member();
  const std::string at = tagged.pointer(tag);
  if (tag == "linear") {
    // The narrower name list makes a "Q" inside a linear cost an unknown member instead of being
    // silently ignored.
    const Object object(tagged.required(tag), at, {"q", "r", "c"});
    return optimization::LinearStageCost{numbers_or_zeros(object, "q", n), numbers_or_zeros(object, "r", m),
                                         number_or_zero(object, "c")};
  }
  const Object object(tagged.required(tag), at, {"Q", "S", "R", "q", "r", "c"});
  optimization::QuadraticStageCost cost;
  cost.state_weight = read_dense(object.required("Q"), object.pointer("Q"));
  if (const std::optional<Json> cross = object.optional("S")) {
    cost.cross_weight = read_dense(*cross, object.pointer("S"));
  } else {
    // Dividing the limit avoids computing n * m before it is known to be small enough, since the
    // product could wrap around. The test of m guards the division, and a zero m needs no
    // coefficients anyway.
    if (m != 0 && n > kMaxExpandedCoefficients / m) {
      fail(object.pointer("S"), "cross term too large to default to zeros; give S");
    }
    cost.cross_weight = numeric::AuthoredDenseMatrix{n, m, std::vector<double>(n * m, 0.0)};
  }
  cost.input_weight = read_dense(object.required("R"), object.pointer("R"));
  cost.q = numbers_or_zeros(object, "q", n);
  cost.r = numbers_or_zeros(object, "r", m);
  cost.c = number_or_zero(object, "c");
  return cost;
}

void write_cost(Writer& out, const optimization::StageCost& cost, DenseWriter write_dense) {
  out.begin_object();
  if (const auto* quadratic = std::get_if<optimization::QuadraticStageCost>(&cost)) {
    out.key("quadratic").begin_object().key("Q");
    write_dense(out, quadratic->state_weight);
    out.key("S");
    write_dense(out, quadratic->cross_weight);
    out.key("R");
    write_dense(out, quadratic->input_weight);
    out.key("q").numbers(quadratic->q).key("r").numbers(quadratic->r).key("c").value(quadratic->c);
  } else {
    const auto& linear = std::get<optimization::LinearStageCost>(cost);
    out.key("linear").begin_object();
    out.key("q").numbers(linear.q).key("r").numbers(linear.r).key("c").value(linear.c);
  }
  // Each branch leaves its coefficient object open, so the first call closes that and the second
  // closes the object holding the tag.
  out.end_object().end_object();
}

}  // namespace

optimization::StageCostSpecification read_stage_costs(Json value, const std::string& pointer,
                                                      std::size_t state_dimension, std::size_t input_dimension,
                                                      DenseReader read_dense) {
  const Object tagged(value, pointer, {"every_stage", "per_stage"});
  const std::string_view tag = tagged.only_member();
  const std::string at = tagged.pointer(tag);
  if (tag == "every_stage") {
    return read_cost(tagged.required(tag), at, state_dimension, input_dimension, read_dense);
  }
  // An empty array is accepted and yields an empty list; the number of costs is not compared with
  // the number of stages here.
  const Json costs = array(tagged.required(tag), at);
  std::vector<optimization::StageCost> staged;
  staged.reserve(costs.size());
  for (std::size_t k = 0; k < costs.size(); ++k) {
    // The index becomes part of the path, as in "per_stage/2/quadratic/Q" for a fault in the third
    // cost.
    staged.push_back(read_cost(costs[k], element_pointer(at, k), state_dimension, input_dimension, read_dense));
  }
  return staged;
}

void write_stage_costs(Writer& out, const optimization::StageCostSpecification& costs, DenseWriter write_dense) {
  out.begin_object();
  // A null result means the specification holds the list, which the other branch writes in stage
  // order.
  if (const auto* shared = std::get_if<optimization::StageCost>(&costs)) {
    out.key("every_stage");
    write_cost(out, *shared, write_dense);
  } else {
    out.key("per_stage").begin_array();
    for (const optimization::StageCost& cost : std::get<std::vector<optimization::StageCost>>(costs)) {
      write_cost(out, cost, write_dense);
    }
    out.end_array();
  }
  out.end_object();
}

}  // namespace qel::io::detail
