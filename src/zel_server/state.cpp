/*
 * Looks up the ZelServerState in the app's state registry; the ensure variant first registers a
 * fresh one when none exists, then reads it back.
 */
#include "zel_server/state.h"

#include "platform/api/app.h"

namespace zel_server {

std::shared_ptr<ZelServerState> zel_server_state(platform::App& app) {
  return app.states().get<ZelServerState>();
}

std::shared_ptr<ZelServerState> ensure_zel_server_state(platform::App& app) {
  if (auto state = app.states().get<ZelServerState>()) return state;
  app.states().manage<ZelServerState>(std::make_shared<ZelServerState>());
  return app.states().get<ZelServerState>();
}

}  // namespace zel_server
