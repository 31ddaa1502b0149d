/*
 * Answers WebKit's requests for the custom scheme from the embedded files. register_page_scheme()
 * gives WebKit the serve() callback with a pointer to the manifest. Each request is then checked
 * for its origin, looked up by path and decoded, and ends either in a full response with its
 * headers or in an error.
 */
#include "platform/page_scheme.h"

#include <libsoup/soup.h>

#include <cstring>

namespace morrowen {

std::string page_url(std::string_view page) { return std::string(kPageOrigin) + "/" + std::string(page); }

bool is_page_origin(const char* uri) {
  if (!uri) return false;
  const std::string prefix = std::string(kPageOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* manifest = static_cast<const AppManifest*>(data);
  // Only the one host is served; everything else is "not found".
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageAsset* asset = (is_page_origin(uri) && path) ? manifest->assets->find(path) : nullptr;
  std::optional<std::string> body;
  if (asset) body = decode_asset(*asset);
  // A foreign host, an unknown path and an asset that fails to decode all end here with the same
  // error.
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The decoded text moves to the heap so that GBytes can use it without a copy. It is deleted
  // with the last reference, which the stream may hold beyond this function.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  soup_message_headers_append(headers, "Content-Security-Policy", manifest->served_csp().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const AppManifest& manifest) {
  // WebKit keeps the bare pointer and frees nothing, and serve() only reads through it, so the
  // const_cast merely fits the callback's type.
  webkit_web_context_register_uri_scheme(context, kPageScheme, &serve, const_cast<AppManifest*>(&manifest), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace morrowen
