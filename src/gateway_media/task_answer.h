#pragma once
// Folds a gateway task answer into the local record, or refuses it and
// leaves the record exactly as it was.
#include "gateway_media/media_response.h"
#include "gateway_media/task_record.h"
#include "support/result.h"

namespace gateway_media {

[[nodiscard]] support::Status apply_task_response(Task& task, const MediaResponse& response);

}  // namespace gateway_media
