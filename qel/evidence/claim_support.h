// ClaimSupport: how a claim (an affine dimension, an LP outcome, a bound, a geometry claim) is supported.
//
// A tagged union with a fixed tag order that the evidence checks and the canonical identity rely on:
// 0 unestablished, 1 numerical, 2 symbolic provenance, 3 unchecked certificate, 4 validated evidence (a
// Farkas infeasibility certificate). This header only defines the records; what makes each valid and how a
// certificate is checked belong to their consumers.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/core/text.h"

namespace qel::evidence {

struct Unestablished {
  friend bool operator==(const Unestablished&, const Unestablished&) = default;
};

// A tolerance test and the measured defect, with the identifier of the method that measured it.
struct NumericalCheck {
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
  double value = 0.0;
  std::string method;

  friend bool operator==(const NumericalCheck&, const NumericalCheck&) = default;
};

struct SymbolicProvenance {
  Text statement;
  Text scope;

  friend bool operator==(const SymbolicProvenance&, const SymbolicProvenance&) = default;
};

struct UncheckedCertificate {
  std::string kind;
  std::string content;

  friend bool operator==(const UncheckedCertificate&, const UncheckedCertificate&) = default;
};

// Multipliers of a linear program's row and variable bounds proving it infeasible, named by the identities
// of the problem and the program they refer to.
struct FarkasCertificate {
  std::string problem_id;
  std::string program_id;
  std::vector<double> row_lower;
  std::vector<double> row_upper;
  std::vector<double> variable_lower;
  std::vector<double> variable_upper;

  friend bool operator==(const FarkasCertificate&, const FarkasCertificate&) = default;
};

using ClaimSupport =
    std::variant<Unestablished, NumericalCheck, SymbolicProvenance, UncheckedCertificate, FarkasCertificate>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ClaimSupport>, Unestablished>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ClaimSupport>, NumericalCheck>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ClaimSupport>, SymbolicProvenance>);
static_assert(std::is_same_v<std::variant_alternative_t<3, ClaimSupport>, UncheckedCertificate>);
static_assert(std::is_same_v<std::variant_alternative_t<4, ClaimSupport>, FarkasCertificate>);

}  // namespace qel::evidence
