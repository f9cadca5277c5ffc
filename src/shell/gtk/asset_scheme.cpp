/*
 * Answers the web view's requests for the page's own scheme, from the embedded table or from a
 * development folder. register_asset_scheme() settles the source once and hands on_request() the
 * context as a raw pointer. on_request() checks the origin, fetches the asset and gives WebKit its
 * body, content type and policy; both of its failure paths finish the request with a not-found
 * error.
 */
#include "shell/gtk/asset_scheme.hpp"

#include "shell/assets.hpp"
#include "shell/dev_page.hpp"
#include "shell/gtk/gobject_ref.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

namespace shell::gtk {

// SoupMessageHeaders is a boxed type and no GObject, so GRef needs its own ref and unref
// functions. The specialization has to stand before the first use of GRef with this type.
template <>
struct RefTraits<SoupMessageHeaders>
    : BoxedRefTraits<SoupMessageHeaders, soup_message_headers_ref, soup_message_headers_unref> {};

namespace {

// Set once at registration, before the first request; the scheme's requests come on the main thread.
std::unique_ptr<DevPage>& dev_page() {
    // Null means that the embedded table answers, which is also what dev_page_active() reports.
    static std::unique_ptr<DevPage> page;
    return page;
}

void finish_not_found(WebKitURISchemeRequest* request, const char* text) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, err);
    // The request does not take the error over, so it is freed here.
    g_error_free(err);
}

void on_request(WebKitURISchemeRequest* request, gpointer context_ptr) {
    const auto& context = *static_cast<const config::AppContext*>(context_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(config::asset_origin) + "/";
    if (!uri || !std::string_view(uri).starts_with(prefix)) return finish_not_found(request, "unknown asset origin");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = dev_page() ? dev_page()->serve(path ? path : "/", context.config.csp)
                             : serve_asset(*context.assets, path ? path : "/", context.config.csp);
    if (!served) return finish_not_found(request, served.error().c_str());

    // The stream may be read after this function has returned, so the body moves to the heap. The
    // GBytes uses its buffer without a copy and deletes the string when the last reference goes.
    auto* body = new std::string(std::move(served->body));
    auto bytes = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    auto headers = GRef<SoupMessageHeaders>::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Content-Type", served->content_type.c_str());
    if (served->csp) soup_message_headers_append(headers.get(), "Content-Security-Policy", served->csp->c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool dev_page_active() { return dev_page() != nullptr; }

void register_asset_scheme(WebKitWebContext* web, const config::AppContext& context) {
    // Set before the scheme is registered, so that no request can arrive while the source is still
    // undecided.
    dev_page() = DevPage::from_environment();
    // The context is only borrowed, hence no destroy function. The cast merely fits the untyped
    // parameter; on_request() reads it as const again.
    webkit_web_context_register_uri_scheme(web, config::asset_scheme, &on_request,
                                           const_cast<config::AppContext*>(&context), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(sm, config::asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, config::asset_scheme);
}

}  // namespace shell::gtk
