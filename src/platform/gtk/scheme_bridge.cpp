/*
 * Converts a WebKit custom-scheme request into a SchemeRequest and builds the responder that later
 * finishes it. Every copy of the responder shares one PendingRequest, so the request stays
 * referenced until an answer arrives. An answer given on the main thread finishes the request
 * within the call, and one from another thread is posted to the MainQueue. Only the first answer
 * is used.
 */
#include "platform/gtk/scheme_bridge.hpp"

#include "common/text.hpp"
#include "platform/gtk/gobject_ptr.hpp"

#include <libsoup/soup.h>
#include <string_view>

namespace velmara::gtk {

namespace {

// Owns the reference that keeps a request alive until it is finished. Its last owner normally
// goes on the main thread; one that goes elsewhere (work dropped while the application shuts
// down) hands the reference to the main loop.
class PendingRequest {
  public:
    explicit PendingRequest(WebKitURISchemeRequest* request)
        : m_request(GObjectPtr<WebKitURISchemeRequest>::ref(request)) {}

    void finish(SchemeResponse response) {
        // A responder called more than once finishes the request once; later answers are dropped.
        if (m_finished)
            return;
        m_finished = true;

        // The body is moved to the heap and handed to GBytes without a copy; the free function
        // deletes it when the last GBytes reference goes, which can be after this method returns,
        // while WebKit still reads the stream.
        auto* body = new Bytes(std::move(response.body));
        auto size = static_cast<gint64>(body->size());
        auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, body));
        auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
        auto answer =
            GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));

        // A status outside 100 to 599, such as 0 or 600, is sent as 500.
        int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
        webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(status), nullptr);

        // set_http_headers takes ownership of this header set, so it is not freed here.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string content_type;
        for (const auto& [name, value] : response.headers) {
            // libsoup refuses such headers with a warning; they could never reach the page. A value
            // is held only to what libsoup itself refuses.
            if (!is_http_token(name) || !is_free_of_line_breaks_and_nul(value))
                continue;
            soup_message_headers_append(headers, name.c_str(), value.c_str());
            // The name comparison ignores case; the first kept Content-Type sets the content type,
            // and later ones are only sent as headers.
            if (content_type.empty() && ascii_iequals(name, "Content-Type"))
                content_type = value;
        }
        webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
        if (!content_type.empty())
            webkit_uri_scheme_response_set_content_type(answer.get(), content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(m_request.get(), answer.get());
    }

  private:
    GObjectPtr<WebKitURISchemeRequest> m_request;
    bool m_finished = false;
};

Result<Bytes> read_body(WebKitURISchemeRequest* request) {
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    Bytes body;
    // A request with no body stream gets an empty body, not an error.
    if (!stream)
        return body;
    // WebKit hands the body over as an in-memory stream, so reading it here does not block.
    constexpr std::size_t chunk = 64 * 1024;
    while (true) {
        std::size_t used = body.size();
        // The buffer grows by one chunk before each read and is cut back to what arrived, and a
        // read of 0 ends it. Example: a 100 KiB body takes reads of 64 KiB, 36 KiB and 0, leaving
        // a 100 KiB buffer.
        body.resize(used + chunk);
        GErrorPtr error;
        gssize got = g_input_stream_read(stream.get(), body.data() + used, chunk, nullptr, error.out());
        // A failed read discards what was read so far.
        if (got < 0)
            return make_error(std::string("the request body could not be read: ") + message_of(error));
        body.resize(used + static_cast<std::size_t>(got));
        if (got == 0)
            return body;
    }
}

} // namespace

Result<SchemeRequest> read_scheme_request(WebKitURISchemeRequest* request) {
    SchemeRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method && *method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    out.uri = uri ? uri : "";
    const char* path = webkit_uri_scheme_request_get_path(request);
    out.path = path && *path ? path : "/";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            out.headers.add(name, value ? value : "");
    }
    auto body = read_body(request);
    // A body that cannot be read fails the whole request read.
    if (!body)
        return std::move(body).take_error();
    out.body = std::move(body).value();
    return out;
}

SchemeResponder make_scheme_responder(WebKitURISchemeRequest* request, std::shared_ptr<MainQueue> queue) {
    auto pending = std::make_shared<PendingRequest>(request);
    return SchemeResponder([pending, queue = std::move(queue)](SchemeResponse response) {
        if (is_main_thread()) {
            pending->finish(std::move(response));
            return;
        }
        // A posted answer waits in the queue for the main loop; if the queue is closed, the work
        // is dropped and the request is never finished.
        queue->post(
            [pending, response = std::move(response)]() mutable { pending->finish(std::move(response)); });
    });
}

void fail_scheme_request(WebKitURISchemeRequest* request, const char* message) {
    // The message becomes a G_IO_ERROR_FAILED error, which is freed once WebKit has finished the
    // request with it.
    auto error = GErrorPtr::adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

} // namespace velmara::gtk
