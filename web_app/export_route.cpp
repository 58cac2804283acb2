#include "web_app/export_route.h"

#include "core/errors.h"

namespace rvlt {

Response export_download(AppState& state, std::string_view) {
  std::lock_guard hold(state.lock);
  if (!state.result) throw ValueError("Run an analysis before exporting.");
  throw ValueError("Unknown export type.");
}

}  // namespace rvlt
