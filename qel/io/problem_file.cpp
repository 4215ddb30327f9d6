/*
 * Converts a problem, or a single set, between its JSON document and the in-memory definition.
 * Reading walks the tree top down: each reader takes a value together with its JSON pointer, and
 * the first fault is thrown with the pointer of the place at fault, then turned into an InputError
 * by the public entry points. The state times are read before the stage domains, because their
 * count says how many stages a repeated domain fills, and the model before the stage costs, which
 * need its dimensions. Writing runs the same structure through one Writer, using the member names
 * and tags the readers accept, and throws std::invalid_argument for a value that has no spelling
 * in the document.
 */
#include "qel/io/problem_file.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/core/result.h"
#include "qel/io/internal/json_fields.h"
#include "qel/io/internal/stage_cost_file.h"
#include "qel/sets/native_set.h"

namespace qel::io {
namespace {

using detail::array;
using detail::array_of;
using detail::element_pointer;
using detail::fail;
using detail::Json;
using detail::Object;

// Reading.

numeric::CsrMatrix read_csr_object(Json value, const std::string& pointer) {
  // Checks the lengths of the three arrays against one another; whether the offsets and column
  // indices make sense together is left to numeric::make_csr_matrix, which callers run on the
  // result where they need it. For example, the 2 × 3 matrix with rows (5, 0, 0) and (0, 0, 7) is
  // spelled with row_pointers [0, 1, 2], column_indices [0, 2] and values [5, 7].
  const Object object(value, pointer, {"rows", "cols", "row_pointers", "column_indices", "values"});
  numeric::CsrMatrix csr;
  csr.rows = detail::declared_size(object.required("rows"), object.pointer("rows"));
  csr.cols = detail::declared_size(object.required("cols"), object.pointer("cols"));
  const std::string offsets_pointer = object.pointer("row_pointers");
  // One offset more than there are rows: entries offsets[r] up to but not including offsets[r + 1]
  // belong to row r, so the last row needs a closing offset too, and a matrix with no rows still
  // has one.
  const Json offsets = array_of(object.required("row_pointers"), offsets_pointer, csr.rows + 1);
  csr.offsets.reserve(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    csr.offsets.push_back(detail::unsigned_integer(offsets[i], element_pointer(offsets_pointer, i)));
  }
  const std::string indices_pointer = object.pointer("column_indices");
  const Json indices = array(object.required("column_indices"), indices_pointer);
  csr.indices.reserve(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) {
    csr.indices.push_back(detail::unsigned_integer(indices[i], element_pointer(indices_pointer, i)));
  }
  const std::string values_pointer = object.pointer("values");
  // The number of column indices fixes the number of values, because position k in both arrays
  // describes the same stored entry.
  csr.values = detail::numbers(array_of(object.required("values"), values_pointer, indices.size()), values_pointer);
  return csr;
}

// Reads a list of equally long rows into row-major storage, taking the column count from the first
// row. [[1, 2], [3]] fails at the pointer of row 1. An empty list gives a 0 × 0 matrix, so this
// spelling cannot state a column count without a row; the writers use the sparse form for that
// case.
numeric::AuthoredDenseMatrix read_dense_rows(Json value, const std::string& pointer) {
  array(value, pointer);
  numeric::AuthoredDenseMatrix dense;
  dense.rows = value.size();
  // The test for zero rows comes first because value[0] exists only when there is a row.
  dense.cols = dense.rows == 0 ? 0 : array(value[0], element_pointer(pointer, 0)).size();
  // Every row's length is checked before anything is reserved, so the reservation is the number of values the
  // document really holds, whatever its first row claims.
  for (std::size_t i = 0; i < dense.rows; ++i) array_of(value[i], element_pointer(pointer, i), dense.cols);
  dense.values.reserve(dense.rows * dense.cols);
  for (std::size_t i = 0; i < dense.rows; ++i) {
    const Json row = value[i];
    for (std::size_t j = 0; j < dense.cols; ++j) {
      const Json element = row[j];
      // A finite floating-point literal is taken directly. Everything else, integers and
      // non-numbers included, becomes NaN here, which fails the isfinite test below and goes to
      // detail::number for conversion or a located fault. The element's pointer string is thus
      // built only on that slower path, not for each coefficient of a large matrix.
      const double x = element.is_number_float() ? element.number() : std::numeric_limits<double>::quiet_NaN();
      dense.values.push_back(
          std::isfinite(x) ? x : detail::number(element, element_pointer(element_pointer(pointer, i), j)));
    }
  }
  return dense;
}

// Turns a factory's diagnostic into a read fault: the factory knows its own field and message but
// not the place in the document, so the caller supplies the pointer.
[[noreturn]] void fail_with(const std::string& pointer, const Diagnostic& diagnostic) {
  fail(pointer, diagnostic.field + ": " + diagnostic.message);
}

// Unwraps a matrix factory's result, or ends the read with the factory's diagnostic at `pointer`.
// Callers that want the validation alone discard the returned matrix.
numeric::Matrix handle_of(Result<numeric::Matrix> made, const std::string& pointer) {
  if (!has_value(made)) fail_with(pointer, diagnostic(made));
  return ::qel::value(std::move(made));
}

// Dense coefficients, as observations and objectives take them; a sparse form is validated and expanded.
numeric::AuthoredDenseMatrix dense_matrix(Json value, const std::string& pointer) {
  if (!value.is_object()) return read_dense_rows(value, pointer);
  const numeric::CsrMatrix csr = read_csr_object(value, pointer);
  // Called for its checks; the handle is dropped. It has to come before the expansion, because the
  // offsets and column indices from the document are used below as subscripts into the arrays.
  handle_of(numeric::make_csr_matrix(csr), pointer);
  // Dividing the limit avoids the product rows × cols, which could wrap around and pass the test.
  // With a limit of 100 and 30 columns the quotient is 3, so 3 rows (90 coefficients) pass and 4
  // rows (120) fail. The test for zero columns guards the division.
  if (csr.cols != 0 && csr.rows > kMaxExpandedCoefficients / csr.cols) {
    fail(pointer, "sparse matrix too large to expand to dense coefficients");
  }
  // Starts with zeros, so that positions without a stored entry already hold their value.
  numeric::AuthoredDenseMatrix dense{csr.rows, csr.cols, std::vector<double>(csr.rows * csr.cols, 0.0)};
  for (std::size_t r = 0; r < csr.rows; ++r) {
    // The entry in row r and column c lands at r × cols + c: with 3 columns, row 1 and column 2 go
    // to position 5.
    for (std::size_t k = csr.offsets[r]; k < csr.offsets[r + 1]; ++k)
      dense.values[r * csr.cols + csr.indices[k]] = csr.values[k];
  }
  return dense;
}

// Sparse coefficients, as temporal constraints take them; a dense form keeps every entry, zeros included.
numeric::CsrMatrix csr_matrix(Json value, const std::string& pointer) {
  // The sparse spelling is returned as read_csr_object builds it, with the length checks made
  // there.
  if (value.is_object()) return read_csr_object(value, pointer);
  numeric::AuthoredDenseMatrix dense = read_dense_rows(value, pointer);
  // Row-major dense values are already in CSR order when every entry is stored, so the value array
  // is moved over as it is and only offsets and column indices are generated.
  numeric::CsrMatrix csr{dense.rows, dense.cols, {}, {}, std::move(dense.values)};
  csr.offsets.reserve(csr.rows + 1);
  csr.indices.reserve(csr.values.size());
  // Runs to r == rows inclusive to produce the closing offset. A 2 × 3 matrix gets offsets 0, 3, 6
  // and column indices 0, 1, 2, 0, 1, 2.
  for (std::size_t r = 0; r <= csr.rows; ++r) csr.offsets.push_back(r * csr.cols);
  for (std::size_t r = 0; r < csr.rows; ++r) {
    for (std::size_t j = 0; j < csr.cols; ++j) csr.indices.push_back(j);
  }
  return csr;
}

// The spelling chooses the factory: an object becomes a CSR matrix and a list of rows a dense one,
// with no conversion between the two. Either factory's refusal is reported at the matrix's own
// pointer.
numeric::Matrix matrix_handle(Json value, const std::string& pointer) {
  if (value.is_object()) return handle_of(numeric::make_csr_matrix(read_csr_object(value, pointer)), pointer);
  return handle_of(numeric::make_dense_matrix(read_dense_rows(value, pointer)), pointer);
}

// Stands in for an absent optional matrix while still carrying the column count. The single offset
// 0 is the closing offset that even a matrix with no rows must have. std::get relies on the
// factory accepting this input; a refusal would surface as std::bad_variant_access, not as a
// located fault.
numeric::Matrix no_rows(std::size_t cols) {
  return std::get<numeric::Matrix>(numeric::make_csr_matrix(numeric::CsrMatrix{0, cols, {0}, {}, {}}));
}

// Faults in the elements are reported by detail::numbers with their pointers. After that, std::get
// relies on the factory accepting the values; a refusal would be a std::bad_variant_access, which
// the entry points do not turn into an InputError.
numeric::Vector vector_handle(Json value, const std::string& pointer) {
  const std::vector<double> values = detail::numbers(value, pointer);
  return std::get<numeric::Vector>(numeric::make_vector(values));
}

// Unlike read_dense_rows, this does not compare the row lengths with one another; it serves the
// actions of a catalogue and the known external values, which are stored as separate rows.
std::vector<std::vector<double>> number_rows(Json value, const std::string& pointer) {
  array(value, pointer);
  std::vector<std::vector<double>> rows;
  rows.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) rows.push_back(detail::numbers(value[i], element_pointer(pointer, i)));
  return rows;
}

// Reads a tagged union spelled as an object with one member, whose name is the tag and whose value
// is the body, for example {"symbolic": {"statement": "...", "scope": "..."}}. The same pattern
// recurs in the readers for domains, initial conditions, controls, external inputs and objectives.
// The tags must stay equal to those in write_support.
evidence::ClaimSupport read_support(Json value, const std::string& pointer) {
  const Object tagged(value, pointer, {"unestablished", "numerical", "symbolic", "unchecked_certificate", "farkas"});
  const std::string_view tag = tagged.only_member();
  const Json body = tagged.required(tag);
  const std::string at = tagged.pointer(tag);
  if (tag == "unestablished") {
    // Built for its check alone: the empty list of names means that the body must be an object
    // without members.
    const Object object(body, at, {});
    return evidence::Unestablished{};
  }
  if (tag == "numerical") {
    const Object object(body, at, {"absolute_tolerance", "relative_tolerance", "value", "method"});
    return evidence::NumericalCheck{
        detail::number(object.required("absolute_tolerance"), object.pointer("absolute_tolerance")),
        detail::number(object.required("relative_tolerance"), object.pointer("relative_tolerance")),
        detail::number(object.required("value"), object.pointer("value")),
        detail::text(object.required("method"), object.pointer("method"))};
  }
  if (tag == "symbolic") {
    const Object object(body, at, {"statement", "scope"});
    return evidence::SymbolicProvenance{detail::text(object.required("statement"), object.pointer("statement")),
                                        detail::text(object.required("scope"), object.pointer("scope"))};
  }
  if (tag == "unchecked_certificate") {
    const Object object(body, at, {"kind", "content"});
    return evidence::UncheckedCertificate{detail::text(object.required("kind"), object.pointer("kind")),
                                          detail::text(object.required("content"), object.pointer("content"))};
  }
  // The last tag is not tested for. A tag added to the list above therefore needs its own branch
  // before this point, or its body would be read as a Farkas certificate.
  const Object object(body, at,
                      {"problem_id", "program_id", "row_lower", "row_upper", "variable_lower", "variable_upper"});
  return evidence::FarkasCertificate{detail::text(object.required("problem_id"), object.pointer("problem_id")),
                                     detail::text(object.required("program_id"), object.pointer("program_id")),
                                     detail::numbers(object.required("row_lower"), object.pointer("row_lower")),
                                     detail::numbers(object.required("row_upper"), object.pointer("row_upper")),
                                     detail::numbers(object.required("variable_lower"),
                                                     object.pointer("variable_lower")),
                                     detail::numbers(object.required("variable_upper"),
                                                     object.pointer("variable_upper"))};
}

// Distinguishes three cases: no member at all means no claim, a null "dimension" means a claim
// whose dimension is left unset, and an integer sets it. The support is required in both of the
// latter cases.
std::optional<sets::AffineDimensionClaim> read_claim(const Object& set) {
  const std::optional<Json> value = set.optional("affine_dimension");
  if (!value) return std::nullopt;
  const Object object(*value, set.pointer("affine_dimension"), {"dimension", "support"});
  sets::AffineDimensionClaim claim;
  const Json dimension = object.required("dimension");
  // "dimension" itself must be present; null is its spelling for an unset value, and write_set
  // writes null for the same case.
  if (!dimension.is_null()) claim.dimension = detail::unsigned_integer(dimension, object.pointer("dimension"));
  claim.support = read_support(object.required("support"), object.pointer("support"));
  return claim;
}

// The set kinds, in the order of the content tags.
constexpr std::array<std::string_view, 5> kSetKinds = {"h_polyhedron", "v_polyhedron", "empty", "whole_space",
                                                       "singleton"};

// The members a set object of kind `kind` (an index in kSetKinds) may hold.
Object set_object(Json value, const std::string& pointer, std::size_t kind) {
  // The case numbers are positions in kSetKinds, so reordering that array means changing this
  // switch and the one in make_set as well.
  switch (kind) {
    case 0:
      return Object(value, pointer,
                    {"kind", "id", "dimension", "labels", "affine_dimension", "inequality_matrix", "inequality_rhs",
                     "equality_matrix", "equality_rhs"});
    case 1:
      return Object(value, pointer, {"kind", "id", "dimension", "labels", "affine_dimension", "vertices", "rays"});
    case 4:
      return Object(value, pointer, {"kind", "id", "dimension", "labels", "point"});
    // Covers "empty" and "whole_space", which the shared members describe completely. As with a
    // singleton, "affine_dimension" is not among the names they may hold.
    default:
      return Object(value, pointer, {"kind", "id", "dimension", "labels"});
  }
}

// The members every set object holds: "id", "dimension" and the optional "labels".
sets::SetDefinition read_set_definition(const Object& object) {
  sets::SetDefinition definition;
  definition.id = detail::text(object.required("id"), object.pointer("id"));
  definition.ambient_dimension = detail::declared_size(object.required("dimension"), object.pointer("dimension"));
  // Absent labels leave the list empty, and write_set in turn omits an empty list.
  if (const std::optional<Json> labels = object.optional("labels")) {
    const std::string labels_pointer = object.pointer("labels");
    array(*labels, labels_pointer);
    for (std::size_t i = 0; i < labels->size(); ++i) {
      definition.labels.push_back(detail::text((*labels)[i], element_pointer(labels_pointer, i)));
    }
  }
  return definition;
}

// The set of kind `kind` that `definition` and the kind's own members describe, as its factory judges it;
// an absent optional matrix has no rows and an absent optional vector no entries.
Result<sets::NativeSet> make_set(std::size_t kind, sets::SetDefinition definition, const Object& object) {
  // Copied out before `definition` is moved into a factory call. The arguments of one call are
  // evaluated in no fixed order, so the lambdas must not read the definition while its own
  // argument may already have been moved from.
  const std::size_t n = definition.ambient_dimension;
  // The substitute has n columns, so a missing matrix still agrees with the dimension of the set:
  // in dimension 3 it is a 0 × 3 matrix.
  const auto optional_matrix = [&](std::string_view key) {
    const std::optional<Json> member = object.optional(key);
    return !member ? no_rows(n) : matrix_handle(*member, object.pointer(key));
  };
  const auto optional_vector = [&](std::string_view key) {
    const std::optional<Json> member = object.optional(key);
    return !member ? std::get<numeric::Vector>(numeric::make_vector({})) : vector_handle(*member, object.pointer(key));
  };
  switch (kind) {
    case 0:
      // All four members are optional. The braces fix their evaluation order, so among them the
      // first faulty one in the order written here is the one reported.
      return sets::make_h_polyhedron(
          std::move(definition),
          sets::HPolyhedron{optional_matrix("inequality_matrix"), optional_vector("inequality_rhs"),
                            optional_matrix("equality_matrix"), optional_vector("equality_rhs")},
          read_claim(object));
    case 1: {
      // Read into a local first, so that a missing or faulty "vertices" is reported before "rays"
      // or "affine_dimension" is looked at.
      numeric::Matrix vertices = matrix_handle(object.required("vertices"), object.pointer("vertices"));
      return sets::make_v_polyhedron(std::move(definition),
                                     sets::VPolyhedron{std::move(vertices), optional_matrix("rays")},
                                     read_claim(object));
    }
    case 2:
      return sets::detail::make_empty_set(std::move(definition));
    case 3:
      return sets::detail::make_whole_space(std::move(definition));
    // Index 4, the singleton. Its point is a required member, unlike the optional vectors of an
    // H-polyhedron.
    default:
      return sets::make_singleton(std::move(definition),
                                  vector_handle(object.required("point"), object.pointer("point")));
  }
}

// A set object: its "kind" (one of kSetKinds), the members every set holds, then the kind's own; the first
// failure ends the read, naming the member at fault, or the object when the set's factory refuses it.
sets::SetHandle read_set_object(Json value, const std::string& pointer) {
  if (!value.is_object()) fail(pointer, "expected an object");
  // The kind is looked up on the raw value, before any Object exists, because the list of names
  // the Object accepts depends on the kind. That is also why the missing-member fault is raised by
  // hand here.
  const std::optional<Json> kind_member = value.find("kind");
  if (!kind_member) fail(detail::member_pointer(pointer, "kind"), "missing member");
  // Yields the position of the name in the list, which set_object and make_set switch on and which
  // write_set uses in the other direction.
  const std::size_t kind = detail::name(*kind_member, detail::member_pointer(pointer, "kind"),
                                        {kSetKinds[0], kSetKinds[1], kSetKinds[2], kSetKinds[3], kSetKinds[4]});
  const Object object = set_object(value, pointer, kind);
  // The shared members are read while the arguments are prepared, so their faults come before
  // those of the kind's own members.
  Result<sets::NativeSet> made = make_set(kind, read_set_definition(object), object);
  if (!has_value(made)) fail_with(pointer, diagnostic(made));
  return sets::handle(::qel::value(made));
}

problem::StageDomain read_domain(Json value, const std::string& pointer) {
  // A one-member tagged object again. For "empty" and "unconstrained" the body is just the
  // dimension, as in {"unconstrained": 3}; for "point" it is the list of coordinates, as in
  // {"point": [1, 2]}, and the dimension follows from its length.
  const Object tagged(value, pointer, {"empty", "unconstrained", "point", "set"});
  const std::string_view tag = tagged.only_member();
  const Json body = tagged.required(tag);
  const std::string at = tagged.pointer(tag);
  if (tag == "empty") return problem::EmptyDomain{detail::declared_size(body, at)};
  if (tag == "unconstrained") return problem::UnconstrainedDomain{detail::declared_size(body, at)};
  if (tag == "point") return problem::FixedPoint{detail::numbers(body, at)};
  // The remaining tag is "set"; its pointer is passed on, so faults inside the set are located
  // relative to the whole document.
  return problem::SetDomain{read_set_object(body, at)};
}

std::vector<problem::StageDomain> read_domains(Json value, const std::string& pointer) {
  array(value, pointer);
  std::vector<problem::StageDomain> domains;
  domains.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) domains.push_back(read_domain(value[i], element_pointer(pointer, i)));
  return domains;
}

// Stage domains listed one per stage, or {"every_stage": DOMAIN}: that one domain at each of `stages` stages,
// the same problem as the list that repeats it.
std::vector<problem::StageDomain> read_stage_domains(Json value, const std::string& pointer, std::size_t stages) {
  // A list is returned with the length it has; `stages` plays no part in that case and is not
  // compared with it here.
  if (!value.is_object()) return read_domains(value, pointer);
  const Object object(value, pointer, {"every_stage"});
  // The domain is read once and then copied, so a fault in it is reported once, and also when
  // `stages` is 0 and no copy is made. With 5 state times, the states get 5 copies and continuous
  // controls 4.
  return std::vector<problem::StageDomain>(stages,
                                           read_domain(object.required("every_stage"), object.pointer("every_stage")));
}

// State times listed, or a uniform grid {"start", "step", "count"}: time k is start + k × step, rounded once
// (std::fma), so that it does not depend on how a sum of k steps would round.
std::vector<double> read_state_times(Json value, const std::string& pointer) {
  // Accepts either spelling and returns the listed times, so later code does not see the
  // difference. The grid start 0.5, step 0.25, count 4 gives 0.5, 0.75, 1.0, 1.25; a count of 0
  // gives no times.
  if (!value.is_object()) return detail::numbers(value, pointer);
  const Object grid(value, pointer, {"start", "step", "count"});
  const double start = detail::number(grid.required("start"), grid.pointer("start"));
  const double step = detail::number(grid.required("step"), grid.pointer("step"));
  const std::size_t count = detail::declared_size(grid.required("count"), grid.pointer("count"));
  std::vector<double> times(count);
  for (std::size_t k = 0; k < count; ++k) times[k] = std::fma(static_cast<double>(k), step, start);
  return times;
}

problem::Quantifier read_quantifier(Json value, const std::string& pointer) {
  // detail::name returns the position in the list, so the order of the strings and the comparison
  // with 0 belong together: swapping the strings would swap the quantifiers. The other two-way
  // choices in the readers work the same way.
  return detail::name(value, pointer, {"existential", "universal"}) == 0 ? problem::Quantifier::existential
                                                                         : problem::Quantifier::universal;
}

problem::ActionCatalogue read_catalogue(Json value, const std::string& pointer) {
  // The length of each action is not compared with "dimension" here; both are stored as the
  // document states them.
  const Object object(value, pointer, {"dimension", "actions"});
  return problem::ActionCatalogue{detail::declared_size(object.required("dimension"), object.pointer("dimension")),
                                  number_rows(object.required("actions"), object.pointer("actions"))};
}

// A dynamics matrix as the file gives it: the sparse form is validated (its fault located here) and kept
// sparse, so that the model stores it and verification multiplies only its stored entries; a dense form is
// read into the dense field.
void dynamics_matrix(Json value, const std::string& pointer, numeric::AuthoredDenseMatrix& dense,
                     std::optional<numeric::CsrMatrix>& sparse) {
  // Fills exactly one of the two outputs and leaves the other as the caller passed it. Later code
  // decides by whether `sparse` holds a value, as write_dynamics_matrix does.
  if (!value.is_object()) {
    dense = read_dense_rows(value, pointer);
    return;
  }
  numeric::CsrMatrix csr = read_csr_object(value, pointer);
  // Passes `csr` without std::move because it is still needed: the handle is discarded, and the
  // coefficients just validated are what gets stored.
  handle_of(numeric::make_csr_matrix(csr), pointer);
  sparse = std::move(csr);
}

model::DynamicsCoefficients read_dynamics_record(Json value, const std::string& pointer) {
  const Object object(value, pointer, {"a", "b", "e", "offset"});
  model::DynamicsCoefficients record;
  dynamics_matrix(object.required("a"), object.pointer("a"), record.a, record.sparse.a);
  dynamics_matrix(object.required("b"), object.pointer("b"), record.b, record.sparse.b);
  // The row count of "a", whichever spelling it came in, sizes the defaults for the two optional
  // members below. "a" must therefore be read first.
  const std::size_t n = model::authored_shape(model::authored_matrix(record.a, record.sparse.a)).first;
  // Absent: no external input enters (p = 0), and no offset.
  const std::optional<Json> e = object.optional("e");
  if (e) {
    dynamics_matrix(*e, object.pointer("e"), record.e, record.sparse.e);
  } else {
    // An n × 0 matrix keeps the row count although it holds no values. write_dense spells it as n
    // empty rows, for n = 2 as [[], []], which read_dense_rows reads back as 2 × 0.
    record.e = numeric::AuthoredDenseMatrix{n, 0, {}};
  }
  const std::optional<Json> offset = object.optional("offset");
  record.offset = !offset ? std::vector<double>(n, 0.0) : detail::numbers(*offset, object.pointer("offset"));
  return record;
}

model::ObservationCoefficients read_observation_record(Json value, const std::string& pointer) {
  // All five members are required, unlike in a dynamics record, and sparse spellings are expanded
  // because these fields hold dense matrices. The braces evaluate left to right, so the first
  // faulty member in this order is the one reported.
  const Object object(value, pointer, {"c", "du", "dw", "f", "offset"});
  return model::ObservationCoefficients{dense_matrix(object.required("c"), object.pointer("c")),
                                        dense_matrix(object.required("du"), object.pointer("du")),
                                        dense_matrix(object.required("dw"), object.pointer("dw")),
                                        dense_matrix(object.required("f"), object.pointer("f")),
                                        detail::numbers(object.required("offset"), object.pointer("offset"))};
}

model::SchedulePoint read_point(Json value, const std::string& pointer) {
  // A point in the schedule is a stage number plus the phase within it. The stage is not compared
  // with the number of stages here.
  const Object object(value, pointer, {"stage", "kind"});
  return model::SchedulePoint{
      detail::unsigned_integer(object.required("stage"), object.pointer("stage")),
      detail::name(object.required("kind"), object.pointer("kind"), {"state_phase", "input_phase"}) == 0
          ? model::PointKind::state_phase
          : model::PointKind::input_phase};
}

model::ObservationChannel read_channel(Json value, const std::string& pointer) {
  // Reads the coefficients before the samples. A channel has either one record for all its samples
  // or a list under "per_sample"; the variant in `channel.coefficients` remembers which, and
  // write_model uses that to choose the tag.
  const Object object(value, pointer, {"coefficients", "samples"});
  model::ObservationChannel channel;
  const Object coefficients(object.required("coefficients"), object.pointer("coefficients"),
                            {"constant", "per_sample"});
  const std::string_view tag = coefficients.only_member();
  if (tag == "constant") {
    channel.coefficients = read_observation_record(coefficients.required(tag), coefficients.pointer(tag));
  } else {
    const std::string at = coefficients.pointer(tag);
    // The length of this list is not compared with the number of samples here.
    const Json records = array(coefficients.required(tag), at);
    std::vector<model::ObservationCoefficients> list;
    for (std::size_t i = 0; i < records.size(); ++i)
      list.push_back(read_observation_record(records[i], element_pointer(at, i)));
    channel.coefficients = std::move(list);
  }
  const std::string samples_pointer = object.pointer("samples");
  const Json samples = array(object.required("samples"), samples_pointer);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Object sample(samples[i], element_pointer(samples_pointer, i),
                        {"state_stage", "measurement", "availability", "input_stage"});
    model::ObservationSample record;
    record.state_stage = detail::unsigned_integer(sample.required("state_stage"), sample.pointer("state_stage"));
    record.measurement = read_point(sample.required("measurement"), sample.pointer("measurement"));
    record.availability = read_point(sample.required("availability"), sample.pointer("availability"));
    // An absent "input_stage" leaves the field unset, which differs from stage 0; write_model
    // omits the member in that case.
    if (const std::optional<Json> input = sample.optional("input_stage")) {
      record.input_stage = detail::unsigned_integer(*input, sample.pointer("input_stage"));
    }
    channel.samples.push_back(std::move(record));
  }
  return channel;
}

std::shared_ptr<const model::SystemModel> read_model(Json value, const std::string& pointer) {
  const Object object(
      value, pointer,
      {"state_dimension", "input_dimension", "external_dimension", "time_domain", "dynamics", "channels"});
  // Built through a mutable pointer and returned as a pointer to const, so the model can be filled
  // step by step here while holders of the result get read access.
  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension =
      detail::declared_size(object.required("state_dimension"), object.pointer("state_dimension"));
  system->input_dimension =
      detail::declared_size(object.required("input_dimension"), object.pointer("input_dimension"));
  // For this member and "time_domain", absence keeps the value that SystemModel is constructed
  // with.
  if (const std::optional<Json> p = object.optional("external_dimension")) {
    system->external_dimension = detail::declared_size(*p, object.pointer("external_dimension"));
  }
  if (const std::optional<Json> domain = object.optional("time_domain")) {
    system->time_domain = detail::name(*domain, object.pointer("time_domain"), {"discrete", "continuous"}) == 0
                              ? model::TimeDomain::discrete
                              : model::TimeDomain::continuous;
  }
  // One record for every stage or a list of records, told apart by the tag. The list form is kept
  // as a list even if it has a single entry, so that it is written back under "per_stage".
  const Object dynamics(object.required("dynamics"), object.pointer("dynamics"), {"constant", "per_stage"});
  const std::string_view tag = dynamics.only_member();
  if (tag == "constant") {
    system->dynamics = read_dynamics_record(dynamics.required(tag), dynamics.pointer(tag));
  } else {
    const std::string at = dynamics.pointer(tag);
    const Json records = array(dynamics.required(tag), at);
    std::vector<model::DynamicsCoefficients> list;
    list.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      list.push_back(read_dynamics_record(records[i], element_pointer(at, i)));
    system->dynamics = std::move(list);
  }
  // No "channels" member and an empty list give the same result, a model without observation
  // channels; write_model writes the empty list.
  if (const std::optional<Json> channels = object.optional("channels")) {
    const std::string at = object.pointer("channels");
    array(*channels, at);
    for (std::size_t i = 0; i < channels->size(); ++i)
      system->channels.push_back(read_channel((*channels)[i], element_pointer(at, i)));
  }
  return system;
}

problem::InitialCondition read_initial(Json value, const std::string& pointer) {
  // A known initial state is a plain list of numbers, as in {"known": [0, 1]}. A quantified one
  // pairs a domain with its quantifier, and both are required.
  const Object tagged(value, pointer, {"known", "quantified"});
  const std::string_view tag = tagged.only_member();
  if (tag == "known") return problem::KnownInitial{detail::numbers(tagged.required(tag), tagged.pointer(tag))};
  const Object object(tagged.required(tag), tagged.pointer(tag), {"domain", "quantifier"});
  return problem::QuantifiedInitial{read_domain(object.required("domain"), object.pointer("domain")),
                                    read_quantifier(object.required("quantifier"), object.pointer("quantifier"))};
}

// Controls at `stages` input stages.
problem::ControlSpecification read_controls(Json value, const std::string& pointer, std::size_t stages) {
  // `stages` matters to the continuous and mixed forms, whose domains may be given once for every
  // stage. The finite form has a single catalogue and no list per stage.
  const Object tagged(value, pointer, {"continuous", "finite", "mixed"});
  const std::string_view tag = tagged.only_member();
  const Json body = tagged.required(tag);
  const std::string at = tagged.pointer(tag);
  if (tag == "continuous") return problem::ContinuousControls{read_stage_domains(body, at, stages)};
  if (tag == "finite") return problem::FiniteControls{read_catalogue(body, at)};
  const Object object(body, at, {"stages", "catalogue"});
  return problem::MixedControls{read_stage_domains(object.required("stages"), object.pointer("stages"), stages),
                                read_catalogue(object.required("catalogue"), object.pointer("catalogue"))};
}

problem::TemporalConstraints read_temporal(Json value, const std::string& pointer) {
  const Object object(value, pointer, {"matrix", "bounds"});
  problem::TemporalConstraints temporal;
  // Read through csr_matrix, so the constraint matrix may be spelled as rows or as a CSR object
  // and is stored sparse in both cases.
  temporal.matrix = csr_matrix(object.required("matrix"), object.pointer("matrix"));
  const std::string at = object.pointer("bounds");
  const Json bounds = array(object.required("bounds"), at);
  temporal.bounds.reserve(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const Object bound(bounds[i], element_pointer(at, i), {"lower", "upper"});
    Interval interval;
    // A missing side stays unset, meaning that the interval has no bound there: {"upper": 5}
    // limits from above only. write_temporal omits unset sides in the same way.
    if (const std::optional<Json> lower = bound.optional("lower")) interval.lower = detail::number(*lower, bound.pointer("lower"));
    if (const std::optional<Json> upper = bound.optional("upper")) interval.upper = detail::number(*upper, bound.pointer("upper"));
    temporal.bounds.push_back(interval);
  }
  return temporal;
}

problem::ExternalDescription read_external(Json value, const std::string& pointer) {
  const Object tagged(value, pointer, {"known", "uncertain", "adversarial"});
  const std::string_view tag = tagged.only_member();
  const Json body = tagged.required(tag);
  const std::string at = tagged.pointer(tag);
  if (tag == "known") return problem::KnownExternal{number_rows(body, at)};
  if (tag == "uncertain") {
    const Object object(body, at, {"stages", "quantifier"});
    // Uses read_domains, so external inputs need one domain listed per stage; the "every_stage"
    // shorthand of the states and controls is not accepted here.
    return problem::UncertainExternal{read_domains(object.required("stages"), object.pointer("stages")),
                                      read_quantifier(object.required("quantifier"), object.pointer("quantifier"))};
  }
  // The adversarial form has the members of the uncertain one plus a required text naming its
  // semantics.
  const Object object(body, at, {"stages", "quantifier", "semantics_reference"});
  return problem::AdversarialExternal{
      read_domains(object.required("stages"), object.pointer("stages")),
      read_quantifier(object.required("quantifier"), object.pointer("quantifier")),
      detail::text(object.required("semantics_reference"), object.pointer("semantics_reference"))};
}

optimization::ObjectiveDefinition read_objective(Json value, const std::string& pointer) {
  const Object tagged(value, pointer, {"linear", "quadratic", "residual"});
  const std::string_view tag = tagged.only_member();
  const Json body = tagged.required(tag);
  const std::string at = tagged.pointer(tag);
  // Shared by the linear and quadratic forms, where a missing offset counts as 0. The residual
  // form has no offset among its members.
  const auto offset = [](const Object& object) {
    const std::optional<Json> member = object.optional("offset");
    return !member ? 0.0 : detail::number(*member, object.pointer("offset"));
  };
  if (tag == "linear") {
    const Object object(body, at, {"c", "offset"});
    return optimization::LinearObjective{detail::numbers(object.required("c"), object.pointer("c")), offset(object)};
  }
  if (tag == "quadratic") {
    const Object object(body, at, {"q", "c", "offset"});
    return optimization::QuadraticObjective{dense_matrix(object.required("q"), object.pointer("q")),
                                            detail::numbers(object.required("c"), object.pointer("c")), offset(object)};
  }
  // The remaining tag, "residual". Its map may be given sparse, like the quadratic form's "q", and
  // is expanded by dense_matrix.
  const Object object(body, at, {"map", "target"});
  return optimization::ResidualObjective{dense_matrix(object.required("map"), object.pointer("map")),
                                         detail::numbers(object.required("target"), object.pointer("target"))};
}

optimization::ObjectivePolicy read_policy(Json value, const std::string& pointer) {
  // Once a policy is given, its three members are all required; the defaults of ProblemFile apply
  // only when the whole object is absent.
  const Object object(value, pointer, {"assurance", "absolute_tolerance", "relative_tolerance"});
  optimization::ObjectivePolicy policy;
  policy.assurance =
      detail::name(object.required("assurance"), object.pointer("assurance"), {"numerical", "validated"}) == 0
          ? evidence::Assurance::numerical
          : evidence::Assurance::validated;
  policy.absolute_tolerance =
      detail::number(object.required("absolute_tolerance"), object.pointer("absolute_tolerance"));
  policy.relative_tolerance =
      detail::number(object.required("relative_tolerance"), object.pointer("relative_tolerance"));
  return policy;
}

// The 64 characters of standard base64. The padding character '=' is left out because
// decode_base64 treats it separately.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Checks the text strictly before handing it to OpenSSL, then removes the padding bytes from the
// result. "TQ==" has 4 characters and 2 padding signs: the buffer gets 3 bytes, the decoder
// reports 3, and 3 − 2 leaves the single byte 77.
std::vector<std::uint8_t> decode_base64(const std::string& text, const std::string& pointer) {
  std::size_t padding = 0;
  if (text.size() % 4 != 0) fail(pointer, "expected base64 text");
  // Rejects each character outside the alphabet, white space included, which EVP_DecodeBlock by
  // itself would skip at the start of the text. After the first '=' just further '=' may follow,
  // so "TQ=A" fails at its last character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      ++padding;
    } else if (padding != 0 || kBase64Alphabet.find(text[i]) == std::string_view::npos) {
      fail(pointer, "expected base64 text");
    }
  }
  // A group of four characters carries at least one byte and so has at most two padding signs;
  // "A===" is refused here.
  if (padding > 2) fail(pointer, "expected base64 text");
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  // Empty text is valid and stands for empty content. Returning now avoids calling the decoder
  // with a buffer of no bytes.
  if (text.empty()) return bytes;
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < 0) fail(pointer, "expected base64 text");
  // EVP_DecodeBlock counts three bytes for each group of four characters and decodes padding as
  // zero bits, so the bytes that padding stands for must be cut off here.
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

std::vector<problem::ContentBinding> read_bindings(Json value, const std::string& pointer) {
  array(value, pointer);
  std::vector<problem::ContentBinding> bindings;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Object object(value[i], element_pointer(pointer, i), {"key", "bytes", "description"});
    problem::ContentBinding binding;
    binding.key = detail::text(object.required("key"), object.pointer("key"));
    // The bytes travel as base64 text. Both the text reader and the decoder report at the pointer
    // of "bytes", so a wrong type and a malformed encoding are located at the same member.
    binding.content = problem::make_content_bytes(
        decode_base64(detail::text(object.required("bytes"), object.pointer("bytes")), object.pointer("bytes")));
    if (const std::optional<Json> description = object.optional("description")) {
      binding.description = detail::text(*description, object.pointer("description"));
    }
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

// A JSON integer that a 32-bit signed code holds.
std::optional<std::int32_t> integer_code(Json value) {
  // Non-negative values held as unsigned are compared while still unsigned, before the cast:
  // 2147483647 is accepted and 2147483648 yields no code.
  if (value.is_number_unsigned()) {
    if (value.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return {};
    return static_cast<std::int32_t>(value.unsigned_integer());
  }
  // Covers the negative side, where −2147483648 is the lowest value accepted. A value that is not
  // an integer also yields no code, which read_document reports as a fault.
  if (!value.is_number_integer() || value.integer() < std::numeric_limits<std::int32_t>::min()) return {};
  return static_cast<std::int32_t>(value.integer());
}

ProblemFile read_document(Json document) {
  // Comes before the member names are checked, so a document of another format is reported as such
  // and not by whichever of its members happens to be unknown.
  detail::check_format(document, kProblemFormat);
  const Object object(
      document, "",
      {"format", "name", "model", "state_times", "initial", "controls", "states", "temporal", "external", "information",
       "objective", "stage_cost", "uncertainty_structure", "objective_policy", "bindings"});
  ProblemFile file;
  problem::ProblemDefinition& definition = file.definition;
  if (const std::optional<Json> name = object.optional("name")) definition.name = detail::text(*name, object.pointer("name"));
  definition.model = read_model(object.required("model"), object.pointer("model"));
  definition.state_times = read_state_times(object.required("state_times"), object.pointer("state_times"));
  // The state stages 0 … T and the input stages 0 … T−1, as the state times count them.
  const std::size_t state_stages = definition.state_times.size();
  // The counts are unsigned, so subtracting 1 from an empty list of times would wrap around to a
  // huge number of stages. With 5 state times there are 5 state stages and 4 input stages.
  const std::size_t input_stages = state_stages == 0 ? 0 : state_stages - 1;
  definition.initial = read_initial(object.required("initial"), object.pointer("initial"));
  definition.controls = read_controls(object.required("controls"), object.pointer("controls"), input_stages);
  // Uses the number of state stages, one more than the controls get, since there is also a state
  // after the last input.
  definition.states = read_stage_domains(object.required("states"), object.pointer("states"), state_stages);
  if (const std::optional<Json> temporal = object.optional("temporal"))
    definition.temporal = read_temporal(*temporal, object.pointer("temporal"));
  if (const std::optional<Json> external = object.optional("external"))
    definition.external = read_external(*external, object.pointer("external"));
  if (const std::optional<Json> information = object.optional("information")) {
    definition.information =
        detail::name(*information, object.pointer("information"), {"observation_free", "observation_dependent"}) == 0
            ? problem::InformationPattern::observation_free
            : problem::InformationPattern::observation_dependent;
  }
  definition.objective = read_objective(object.required("objective"), object.pointer("objective"));
  if (const std::optional<Json> costs = object.optional("stage_cost")) {
    // Needs the model read above for both dimensions. dense_matrix is handed over as a function so
    // that matrices in the stage costs accept the same dense and sparse spellings as the rest of
    // the document.
    definition.stage_cost = detail::read_stage_costs(*costs, object.pointer("stage_cost"),
                                                     definition.model->state_dimension,
                                                     definition.model->input_dimension, &dense_matrix);
  }
  if (const std::optional<Json> structure = object.optional("uncertainty_structure")) {
    // The name of the one publishable structure, or any 32-bit code, which publication judges.
    const std::string at = object.pointer("uncertainty_structure");
    if (structure->is_string()) {
      // Called for the fault it raises on any other name. The list has one entry, so the returned
      // position carries no information.
      static_cast<void>(detail::name(*structure, at, {"stage_product"}));
      file.uncertainty_structure = problem::UncertaintyStructure::stage_product;
    } else if (const std::optional<std::int32_t> code = integer_code(*structure)) {
      // An integer is carried over without being matched against the declared structures, and
      // write_uncertainty_structure likewise writes a code it has no name for.
      file.uncertainty_structure = static_cast<problem::UncertaintyStructure>(*code);
    } else {
      fail(at, "expected \"stage_product\" or a 32-bit integer code");
    }
  }
  if (const std::optional<Json> policy = object.optional("objective_policy"))
    file.policy = read_policy(*policy, object.pointer("objective_policy"));
  if (const std::optional<Json> bindings = object.optional("bindings"))
    file.bindings = read_bindings(*bindings, object.pointer("bindings"));
  return file;
}

// Writing.

using detail::Writer;

// Spells a matrix with no rows as a CSR object, since an empty list of rows would be read back as
// 0 × 0 and lose the column count. For 3 columns it gives rows 0, cols 3, row_pointers [0] and two
// empty arrays.
void write_no_rows(Writer& out, std::size_t cols) {
  out.begin_object().key("rows").value(std::uint64_t{0}).key("cols").value(std::uint64_t{cols});
  out.key("row_pointers").begin_array().value(std::uint64_t{0}).end_array();
  out.key("column_indices").begin_array().end_array().key("values").begin_array().end_array().end_object();
}

void write_csr(Writer& out, const numeric::CsrMatrix& csr) {
  // Writes the members that read_csr_object requires. The stored entries go out unchanged and in
  // their order, explicit zeros included.
  out.begin_object().key("rows").value(std::uint64_t{csr.rows}).key("cols").value(std::uint64_t{csr.cols});
  out.key("row_pointers").begin_array();
  for (const std::size_t offset : csr.offsets) out.value(std::uint64_t{offset});
  out.end_array().key("column_indices").begin_array();
  for (const std::size_t index : csr.indices) out.value(std::uint64_t{index});
  out.end_array().key("values").numbers(csr.values).end_object();
}

void write_dense(Writer& out, const numeric::AuthoredDenseMatrix& matrix) {
  if (matrix.rows == 0) return write_no_rows(out, matrix.cols);
  out.begin_array();
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    // Row i is the slice of `cols` values that starts at i × cols: in a 2 × 3 matrix, row 1 covers
    // positions 3 to 5. With no columns each slice is empty, but the empty rows still record the
    // row count.
    out.numbers(std::span<const double>(matrix.values).subspan(i * matrix.cols, matrix.cols));
  }
  out.end_array();
}

void write_matrix(Writer& out, const numeric::Matrix& matrix) {
  // A matrix held as CSR is written as CSR even when it has no rows; the test for zero rows below
  // is for the dense storage.
  if (const auto* csr = std::get_if<numeric::CsrMatrix>(&matrix.storage())) return write_csr(out, *csr);
  if (matrix.rows() == 0) return write_no_rows(out, matrix.cols());
  out.begin_array();
  for (std::size_t i = 0; i < matrix.rows(); ++i) {
    out.begin_array();
    for (std::size_t j = 0; j < matrix.cols(); ++j) out.value(matrix.coefficient(i, j));
    out.end_array();
  }
  out.end_array();
}

// Writes the one-member object that read_support expects, with the tag chosen at compile time from
// the type the variant holds.
void write_support(Writer& out, const evidence::ClaimSupport& support) {
  out.begin_object();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, evidence::Unestablished>) {
          out.key("unestablished").begin_object().end_object();
        } else if constexpr (std::is_same_v<S, evidence::NumericalCheck>) {
          out.key("numerical").begin_object().key("absolute_tolerance").value(s.absolute_tolerance);
          out.key("relative_tolerance").value(s.relative_tolerance).key("value").value(s.value);
          out.key("method").value(s.method).end_object();
        } else if constexpr (std::is_same_v<S, evidence::SymbolicProvenance>) {
          out.key("symbolic")
              .begin_object()
              .key("statement")
              .value(s.statement)
              .key("scope")
              .value(s.scope)
              .end_object();
        } else if constexpr (std::is_same_v<S, evidence::UncheckedCertificate>) {
          out.key("unchecked_certificate").begin_object().key("kind").value(s.kind).key("content").value(s.content);
          out.end_object();
        } else {
          // The last branch takes whatever type the earlier ones did not, which is the Farkas
          // certificate. A new kind of support needs its own branch before it and a matching tag
          // in read_support.
          out.key("farkas").begin_object().key("problem_id").value(s.problem_id).key("program_id").value(s.program_id);
          out.key("row_lower").numbers(s.row_lower).key("row_upper").numbers(s.row_upper);
          out.key("variable_lower").numbers(s.variable_lower).key("variable_upper").numbers(s.variable_upper);
          out.end_object();
        }
      },
      support);
  out.end_object();
}

void write_set(Writer& out, const sets::SetHandle& handle) {
  const Result<sets::NativeSet> native = sets::native_set(handle);
  // A set handle can refer to something other than a native set, and such a set has no spelling
  // here, so writing stops with an exception.
  if (!std::holds_alternative<sets::NativeSet>(native)) throw std::invalid_argument("set domain is not a native set");
  const sets::NativeSet& set = std::get<sets::NativeSet>(native);
  const sets::SetDescriptor& descriptor = set->descriptor;
  // The index of the variant's active alternative is used as the position in kSetKinds. The order
  // of the alternatives in the content type and the order of the names must therefore stay the
  // same.
  out.begin_object().key("kind").value(kSetKinds[set->content.index()]);
  out.key("id").value(descriptor.id).key("dimension").value(std::uint64_t{descriptor.ambient_dimension});
  if (!descriptor.labels.empty()) {
    out.key("labels").begin_array();
    for (const std::string& label : descriptor.labels) out.value(label);
    out.end_array();
  }
  // A derived dimension is the factory's own statement, stated again when the file is read.
  if (descriptor.affine_dimension && descriptor.affine_dimension->origin == sets::AffineDimensionOrigin::declared) {
    out.key("affine_dimension").begin_object().key("dimension");
    if (descriptor.affine_dimension->dimension) {
      out.value(std::uint64_t{*descriptor.affine_dimension->dimension});
    } else {
      // A declared claim without a dimension still has support to record, so the member is written
      // as null rather than omitted; read_claim requires it to be present.
      out.null();
    }
    out.key("support");
    write_support(out, descriptor.affine_dimension->support);
    out.end_object();
  }
  // An empty set or a whole space matches none of these branches and adds no members, in line with
  // the names set_object accepts for those kinds.
  if (const auto* h = std::get_if<sets::HPolyhedron>(&set->content)) {
    // The four members are written even when they are empty, although the reader takes them as
    // optional; a matrix with no rows goes out through the CSR spelling and so keeps its column
    // count.
    out.key("inequality_matrix");
    write_matrix(out, h->inequality_matrix);
    out.key("inequality_rhs").numbers(h->inequality_rhs.values()).key("equality_matrix");
    write_matrix(out, h->equality_matrix);
    out.key("equality_rhs").numbers(h->equality_rhs.values());
  } else if (const auto* v = std::get_if<sets::VPolyhedron>(&set->content)) {
    out.key("vertices");
    write_matrix(out, v->vertices);
    out.key("rays");
    write_matrix(out, v->rays);
  } else if (const auto* s = std::get_if<sets::Singleton>(&set->content)) {
    out.key("point").numbers(s->point.values());
  }
  out.end_object();
}

void write_domain(Writer& out, const problem::StageDomain& domain) {
  out.begin_object();
  if (const auto* empty = std::get_if<problem::EmptyDomain>(&domain)) {
    out.key("empty").value(std::uint64_t{empty->dimension});
  } else if (const auto* whole = std::get_if<problem::UnconstrainedDomain>(&domain)) {
    out.key("unconstrained").value(std::uint64_t{whole->dimension});
  } else if (const auto* point = std::get_if<problem::FixedPoint>(&domain)) {
    out.key("point").numbers(point->point);
  } else {
    // The remaining alternative is a set, which may make write_set throw if its handle is not
    // native.
    out.key("set");
    write_set(out, std::get<problem::SetDomain>(domain).set);
  }
  out.end_object();
}

// Writes one domain per stage. A problem read from the "every_stage" shorthand therefore comes out
// as the full list that repeats the domain.
void write_domains(Writer& out, const std::vector<problem::StageDomain>& domains) {
  out.begin_array();
  for (const auto& domain : domains) write_domain(out, domain);
  out.end_array();
}

void write_rows(Writer& out, const std::vector<std::vector<double>>& rows) {
  out.begin_array();
  for (const auto& row : rows) out.numbers(row);
  out.end_array();
}

const char* quantifier_name(problem::Quantifier quantifier) {
  if (quantifier == problem::Quantifier::existential) return "existential";
  if (quantifier == problem::Quantifier::universal) return "universal";
  // Reached when the enumeration holds a value other than the two declared ones, which the
  // document has no name for.
  throw std::invalid_argument("undeclared quantifier");
}

void write_catalogue(Writer& out, const problem::ActionCatalogue& catalogue) {
  out.begin_object().key("dimension").value(std::uint64_t{catalogue.dimension}).key("actions");
  write_rows(out, catalogue.actions);
  out.end_object();
}

// A CSR spelling is written as CSR.
void write_dynamics_matrix(Writer& out, const numeric::AuthoredDenseMatrix& dense,
                           const std::optional<numeric::CsrMatrix>& sparse) {
  // The sparse form takes precedence when present, since dynamics_matrix leaves the dense field
  // unfilled in that case.
  if (sparse) return write_csr(out, *sparse);
  write_dense(out, dense);
}

// "e" and "offset" are written even if the document that was read had left them out, so the
// defaults filled in by read_dynamics_record become explicit.
void write_dynamics_record(Writer& out, const model::DynamicsCoefficients& record) {
  out.begin_object().key("a");
  write_dynamics_matrix(out, record.a, record.sparse.a);
  out.key("b");
  write_dynamics_matrix(out, record.b, record.sparse.b);
  out.key("e");
  write_dynamics_matrix(out, record.e, record.sparse.e);
  out.key("offset").numbers(record.offset).end_object();
}

void write_observation_record(Writer& out, const model::ObservationCoefficients& record) {
  // Observation matrices are held dense, so one that was read from a CSR object comes out as a
  // list of rows, or as an empty CSR object when it has no rows.
  out.begin_object().key("c");
  write_dense(out, record.c);
  out.key("du");
  write_dense(out, record.du);
  out.key("dw");
  write_dense(out, record.dw);
  out.key("f");
  write_dense(out, record.f);
  out.key("offset").numbers(record.offset).end_object();
}

void write_point(Writer& out, const model::SchedulePoint& point) {
  out.begin_object().key("stage").value(std::uint64_t{point.stage}).key("kind");
  out.value(point.kind == model::PointKind::state_phase ? "state_phase" : "input_phase").end_object();
}

void write_model(Writer& out, const model::SystemModel& system) {
  out.begin_object().key("state_dimension").value(std::uint64_t{system.state_dimension});
  out.key("input_dimension").value(std::uint64_t{system.input_dimension});
  out.key("external_dimension").value(std::uint64_t{system.external_dimension});
  // Checked before the name is chosen, because the conditional below would otherwise write any
  // other value as "continuous".
  if (system.time_domain != model::TimeDomain::discrete && system.time_domain != model::TimeDomain::continuous) {
    throw std::invalid_argument("unknown time domain");
  }
  out.key("time_domain").value(system.time_domain == model::TimeDomain::discrete ? "discrete" : "continuous");
  out.key("dynamics").begin_object();
  if (const auto* constant = std::get_if<model::DynamicsCoefficients>(&system.dynamics)) {
    out.key("constant");
    write_dynamics_record(out, *constant);
  } else {
    out.key("per_stage").begin_array();
    for (const auto& record : std::get<std::vector<model::DynamicsCoefficients>>(system.dynamics)) {
      write_dynamics_record(out, record);
    }
    out.end_array();
  }
  out.end_object().key("channels").begin_array();
  for (const auto& channel : system.channels) {
    out.begin_object().key("coefficients").begin_object();
    // The alternative held decides the tag, mirroring read_channel: a single record goes under
    // "constant" and a list under "per_sample".
    if (const auto* constant = std::get_if<model::ObservationCoefficients>(&channel.coefficients)) {
      out.key("constant");
      write_observation_record(out, *constant);
    } else {
      out.key("per_sample").begin_array();
      for (const auto& record : std::get<std::vector<model::ObservationCoefficients>>(channel.coefficients)) {
        write_observation_record(out, record);
      }
      out.end_array();
    }
    out.end_object().key("samples").begin_array();
    for (const auto& sample : channel.samples) {
      out.begin_object().key("state_stage").value(std::uint64_t{sample.state_stage}).key("measurement");
      write_point(out, sample.measurement);
      out.key("availability");
      write_point(out, sample.availability);
      if (sample.input_stage) out.key("input_stage").value(std::uint64_t{*sample.input_stage});
      out.end_object();
    }
    out.end_array().end_object();
  }
  out.end_array().end_object();
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // Four characters for each group of three bytes begun, with the division rounding up: 1 byte
  // needs 4 characters, 3 bytes need 4, and 4 bytes need 8.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return text;
  // EVP_EncodeBlock also writes a terminating zero after the text. It falls on the string's own
  // terminator, just past the characters sized above, and is not part of the returned count.
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace

InputResult<ProblemFile> read_problem(JsonValue document) {
  // Here the exceptions used inside the readers become a returned InputError. A Fault supplies the
  // pointer and the message, and the other fields are left empty or zero. Exceptions of other
  // types pass through to the caller.
  try {
    return read_document(document);
  } catch (const detail::Fault& fault) {
    return InputError{"", 0, 0, fault.pointer, fault.message};
  }
}

// The tree built from the document is a temporary that lives until the whole expression has been
// evaluated, so it outlasts the read that walks it.
InputResult<ProblemFile> read_problem(const nlohmann::json& document) { return read_problem(tree_of(document).root()); }

InputResult<ProblemFile> read_problem_text(std::string_view text, std::string_view source) {
  // The text, stream and file versions differ in how the tree is obtained and share read_located
  // for the rest. The lambda picks the JsonValue overload, since the name of an overloaded
  // function cannot be passed on by itself.
  return read_located<ProblemFile>(parse_tree(text, source), source, [](JsonValue root) { return read_problem(root); });
}

InputResult<ProblemFile> read_problem_stream(std::FILE* stream, std::string_view source) {
  return read_located<ProblemFile>(read_tree_stream(stream, source), source,
                                   [](JsonValue root) { return read_problem(root); });
}

InputResult<ProblemFile> read_problem_file(const std::filesystem::path& path) {
  // The path, as text, serves as the source name that the other versions take from their caller.
  return read_located<ProblemFile>(read_tree_file(path), path.string(),
                                   [](JsonValue root) { return read_problem(root); });
}

// Reads a document whose root is itself the set object, hence the empty pointer. No format member
// is checked, unlike in a problem document. Faults become an InputError in the same way as in
// read_problem.
InputResult<sets::SetHandle> read_set(JsonValue document) {
  try {
    return read_set_object(document, "");
  } catch (const detail::Fault& fault) {
    return InputError{"", 0, 0, fault.pointer, fault.message};
  }
}

InputResult<sets::SetHandle> read_set(const nlohmann::json& document) { return read_set(tree_of(document).root()); }

InputResult<sets::SetHandle> read_set_text(std::string_view text, std::string_view source) {
  return read_located<sets::SetHandle>(parse_tree(text, source), source, [](JsonValue root) { return read_set(root); });
}

InputResult<sets::SetHandle> read_set_stream(std::FILE* stream, std::string_view source) {
  return read_located<sets::SetHandle>(read_tree_stream(stream, source), source,
                                       [](JsonValue root) { return read_set(root); });
}

InputResult<sets::SetHandle> read_set_file(const std::filesystem::path& path) {
  return read_located<sets::SetHandle>(read_tree_file(path), path.string(),
                                       [](JsonValue root) { return read_set(root); });
}

namespace {

void write_initial(Writer& out, const problem::InitialCondition& initial) {
  out.begin_object();
  if (const auto* known = std::get_if<problem::KnownInitial>(&initial)) {
    out.key("known").numbers(known->state);
  } else {
    // The alternative left after "known". Its quantifier is checked by quantifier_name while
    // writing, so an undeclared value throws after part of the text has been built; that text
    // stays in the Writer and is not returned.
    const auto& quantified = std::get<problem::QuantifiedInitial>(initial);
    out.key("quantified").begin_object().key("domain");
    write_domain(out, quantified.domain);
    out.key("quantifier").value(quantifier_name(quantified.quantifier)).end_object();
  }
  out.end_object();
}

void write_controls(Writer& out, const problem::ControlSpecification& controls) {
  out.begin_object();
  if (const auto* continuous = std::get_if<problem::ContinuousControls>(&controls)) {
    out.key("continuous");
    write_domains(out, continuous->stages);
  } else if (const auto* finite = std::get_if<problem::FiniteControls>(&controls)) {
    out.key("finite");
    write_catalogue(out, finite->catalogue);
  } else {
    // The mixed form holds both a domain per stage and a catalogue, written under the names
    // read_controls requires.
    const auto& mixed = std::get<problem::MixedControls>(controls);
    out.key("mixed").begin_object().key("stages");
    write_domains(out, mixed.stages);
    out.key("catalogue");
    write_catalogue(out, mixed.catalogue);
    out.end_object();
  }
  out.end_object();
}

void write_temporal(Writer& out, const problem::TemporalConstraints& temporal) {
  out.begin_object().key("matrix");
  write_csr(out, temporal.matrix);
  out.key("bounds").begin_array();
  for (const Interval& bound : temporal.bounds) {
    out.begin_object();
    // An unset side is omitted, not written as null, because read_temporal takes the absence of
    // the member as no bound.
    if (bound.lower) out.key("lower").value(*bound.lower);
    if (bound.upper) out.key("upper").value(*bound.upper);
    out.end_object();
  }
  out.end_array().end_object();
}

void write_external(Writer& out, const problem::ExternalDescription& external) {
  out.begin_object();
  if (const auto* known = std::get_if<problem::KnownExternal>(&external)) {
    out.key("known");
    write_rows(out, known->values);
  } else if (const auto* uncertain = std::get_if<problem::UncertainExternal>(&external)) {
    out.key("uncertain").begin_object().key("stages");
    write_domains(out, uncertain->stages);
    out.key("quantifier").value(quantifier_name(uncertain->quantifier)).end_object();
  } else {
    // The alternative left after the known and uncertain forms; "semantics_reference" is written
    // last and is required when read back.
    const auto& adversarial = std::get<problem::AdversarialExternal>(external);
    out.key("adversarial").begin_object().key("stages");
    write_domains(out, adversarial.stages);
    out.key("quantifier").value(quantifier_name(adversarial.quantifier));
    out.key("semantics_reference").value(adversarial.semantics_reference).end_object();
  }
  out.end_object();
}

void write_objective(Writer& out, const optimization::ObjectiveDefinition& objective) {
  out.begin_object();
  if (const auto* linear = std::get_if<optimization::LinearObjective>(&objective)) {
    // The offset is written even when it is 0, though the reader would assume that value if the
    // member were missing.
    out.key("linear").begin_object().key("c").numbers(linear->c).key("offset").value(linear->offset).end_object();
  } else if (const auto* quadratic = std::get_if<optimization::QuadraticObjective>(&objective)) {
    out.key("quadratic").begin_object().key("q");
    write_dense(out, quadratic->q);
    out.key("c").numbers(quadratic->c).key("offset").value(quadratic->offset).end_object();
  } else {
    const auto& residual = std::get<optimization::ResidualObjective>(objective);
    out.key("residual").begin_object().key("map");
    write_dense(out, residual.map);
    out.key("target").numbers(residual.target).end_object();
  }
  out.end_object();
}

// The structure's name, or its code as an integer (a negative code written by hand: the writer's integers
// are unsigned).
void write_uncertainty_structure(Writer& out, problem::UncertaintyStructure structure) {
  if (structure == problem::UncertaintyStructure::stage_product) {
    out.value("stage_product");
    return;
  }
  const auto code = static_cast<std::int32_t>(structure);
  // Casting a negative code to the unsigned type would wrap: −1 would become 18446744073709551615.
  // A double represents each 32-bit integer exactly, so the detour loses nothing.
  if (code < 0) {
    out.value(static_cast<double>(code));
  } else {
    out.value(static_cast<std::uint64_t>(code));
  }
}

void write_bindings(Writer& out, const std::vector<problem::ContentBinding>& bindings) {
  out.begin_array();
  for (const problem::ContentBinding& binding : bindings) {
    // The content is held through a pointer that may be null, so it is tested before being
    // dereferenced; a binding that was read from a document has its content set by read_bindings.
    if (!binding.content) throw std::invalid_argument("binding without content");
    out.begin_object().key("key").value(binding.key).key("bytes").value(encode_base64(binding.content->bytes()));
    out.key("description").value(binding.description).end_object();
  }
  out.end_array();
}

}  // namespace

// Builds the whole document in memory and returns it at the end, so an exception from one of the
// writers leaves the caller with no partial text. "temporal", "external" and "stage_cost" are
// omitted when unset; the other members the reader treats as optional are written out, which makes
// the values in use explicit.
std::string write_problem(const ProblemFile& file) {
  const problem::ProblemDefinition& definition = file.definition;
  if (!definition.model) throw std::invalid_argument("problem without a model");
  Writer out;
  out.begin_object().key("format").value(kProblemFormat).key("name").value(definition.name).key("model");
  write_model(out, *definition.model);
  // The times are written as a list, so a grid given as start, step and count comes out as its
  // individual times.
  out.key("state_times").numbers(definition.state_times).key("initial");
  write_initial(out, definition.initial);
  out.key("controls");
  write_controls(out, definition.controls);
  out.key("states");
  write_domains(out, definition.states);
  if (definition.temporal) {
    out.key("temporal");
    write_temporal(out, *definition.temporal);
  }
  if (definition.external) {
    out.key("external");
    write_external(out, *definition.external);
  }
  // Tested before writing the name, because the conditional below would give any undeclared value
  // the name "observation_dependent".
  if (definition.information != problem::InformationPattern::observation_free &&
      definition.information != problem::InformationPattern::observation_dependent) {
    throw std::invalid_argument("unknown information pattern");
  }
  out.key("information")
      .value(definition.information == problem::InformationPattern::observation_free ? "observation_free"
                                                                                     : "observation_dependent");
  out.key("objective");
  write_objective(out, definition.objective);
  if (definition.stage_cost) {
    out.key("stage_cost");
    // write_dense is handed over as the counterpart of the dense_matrix function that
    // read_document passes to the stage cost reader.
    detail::write_stage_costs(out, *definition.stage_cost, &write_dense);
  }
  out.key("uncertainty_structure");
  write_uncertainty_structure(out, file.uncertainty_structure);
  // The same guard as for the information pattern: without it, an undeclared assurance would be
  // written as "validated".
  if (file.policy.assurance != evidence::Assurance::numerical &&
      file.policy.assurance != evidence::Assurance::validated) {
    throw std::invalid_argument("unknown assurance");
  }
  out.key("objective_policy").begin_object();
  out.key("assurance").value(file.policy.assurance == evidence::Assurance::numerical ? "numerical" : "validated");
  out.key("absolute_tolerance").value(file.policy.absolute_tolerance);
  out.key("relative_tolerance").value(file.policy.relative_tolerance).end_object();
  out.key("bindings");
  write_bindings(out, file.bindings);
  out.end_object();
  return out.take();
}

}  // namespace qel::io
