/*
 * Feeds an in-memory body to a BodySink piece by piece, the way a streaming transport would.
 */
#include "api/client/http.h"

#include <algorithm>

namespace olvek::api {

size_t DeliverBody(BodySink& sink, int64_t status, std::string_view body, size_t piece) {
  if (!sink.Start(status)) return 0;
  if (piece == 0) piece = std::max<size_t>(body.size(), 1);
  size_t handed = 0;
  while (handed < body.size()) {
    const std::string_view next = body.substr(handed, piece);
    handed += next.size();
    // The piece the sink refused was still handed over, so it stays counted in the returned total.
    if (!sink.Take(next)) break;
  }
  return handed;
}

}  // namespace olvek::api
