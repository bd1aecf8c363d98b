#pragma once

// How a command body hands its outcome back to the page that invoked it.

#include "platform/invoke.hpp"
#include "platform/result.hpp"

namespace velmara {

void answer(Invocation& invocation, Result<Json> result);
void answer_bytes(Invocation& invocation, Result<Bytes> result);
void answer_file(Invocation& invocation, Result<OpenedFile> result);

} // namespace velmara
