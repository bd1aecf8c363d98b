/*
 * Three adapters that settle an invocation's resolver from a Result. A value resolves it as JSON,
 * as bytes or as an opened file, and an error rejects it with the error as it was given.
 */
#include "shell/answer.hpp"

namespace velmara {

void answer(Invocation& invocation, Result<Json> result) {
    if (result)
        invocation.resolver.resolve(std::move(result).value());
    else
        invocation.resolver.reject(result.error());
}

void answer_bytes(Invocation& invocation, Result<Bytes> result) {
    if (result)
        invocation.resolver.resolve_bytes(std::move(result).value());
    else
        invocation.resolver.reject(result.error());
}

void answer_file(Invocation& invocation, Result<OpenedFile> result) {
    if (result)
        invocation.resolver.resolve_file(std::move(result).value());
    else
        invocation.resolver.reject(result.error());
}

} // namespace velmara
