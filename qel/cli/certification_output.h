// `qel verify --certify`: the certifying check of a plan file, printed beside the verification report.
//
// The text form is the verification report as `qel verify` prints it, followed by a "certification" block
// (optimality, the proven lower bound rounded down, the proven gap rounded up, the plan's cost, where the
// multipliers came from, and the certifying step's findings). The JSON form is the verification report's
// document with one more member, "certification", holding the same values (a bound or gap that was not
// proven, or is infinite, is null). The multipliers are the plan file's "multipliers" member when it has
// one; without it GLPK computes them (certify.h).
#pragma once

#include <ostream>
#include <string>

#include "qel/certify/certify.h"

namespace qel::cli {

void print_certification(const certify::CertificationReport& report, std::ostream& out);

[[nodiscard]] std::string write_certified_report(const certify::CertificationReport& report);

}  // namespace qel::cli
