#pragma once

// Custom-scheme requests between WebKit and the platform's handlers: the request read into the
// platform's form, and a responder whose answer finishes the request on the main thread whichever
// thread gives it (finishing from another thread corrupts WebKit's heap).

#include "platform/gtk/main_queue.hpp"
#include "platform/result.hpp"
#include "platform/scheme.hpp"

#include <memory>
#include <webkit2/webkit2.h>

namespace velmara::gtk {

// Main thread. Method, address, path (still percent-encoded, without the query, "/" when empty),
// headers in order and the whole body.
Result<SchemeRequest> read_scheme_request(WebKitURISchemeRequest* request);

// Main thread. The request stays referenced until it is finished.
SchemeResponder make_scheme_responder(WebKitURISchemeRequest* request, std::shared_ptr<MainQueue> queue);

// Main thread. Ends a request that no handler can answer.
void fail_scheme_request(WebKitURISchemeRequest* request, const char* message);

} // namespace velmara::gtk
