/*
 * Holds the process-wide refusal counts, created once on the first call.
 */
#include "internal/server/refusals.hpp"

namespace kit::server {

RefusalCounts& Refusals() {
  static RefusalCounts counts;
  return counts;
}

}  // namespace kit::server
