// Publishing a problem: `publish` validates every part of the cart's definition (examples/cpp/cart.h) and
// returns a shared immutable problem named by the SHA-256 identity of its content, or its first finding.
#include <cstdlib>
#include <iostream>
#include <variant>

#include "cart.h"
#include "qel/problem/publication.h"

int main() {
  using namespace qel;
  const problem::ResolvedProblem published = cart::take(problem::publish(cart::definition("cart"), {}));
  const model::Dimensions dimensions = published->model().dimensions();
  std::cout << "name      " << published->name() << '\n'
            << "identity  " << published->identity() << '\n'
            << "states    " << dimensions.state << ", inputs " << dimensions.input << ", horizon "
            << published->model().horizon() << '\n';

  // The caller's name is not part of the content: the same problem under another name has the same identity.
  const problem::ResolvedProblem renamed = cart::take(problem::publish(cart::definition("trolley"), {}));
  std::cout << "renamed   " << (renamed->identity() == published->identity() ? "same identity" : "other identity")
            << '\n';

  // A defective definition yields its first finding instead of a problem.
  problem::ProblemDefinition defective = cart::definition("cart");
  defective.state_times = {0.0, 1.0, 1.0, 3.0};
  const problem::PublicationResult refused = problem::publish(defective, {});
  if (const auto* finding = std::get_if<Diagnostic>(&refused)) {
    std::cout << "refused   " << finding->field << ": " << finding->message << '\n';
  }
  return EXIT_SUCCESS;
}
