#pragma once
// Serves the embedded page files from the custom scheme "morrowen://localhost/<key>", decoded,
// with the content-security policy as a response header.

#include <webkit2/webkit2.h>

#include <string>

#include "platform/app_manifest.h"

namespace morrowen {

inline constexpr const char* kPageScheme = "morrowen";
inline constexpr const char* kPageOrigin = "morrowen://localhost";

// The address of a page of the manifest's assets ("index.html" → "morrowen://localhost/index.html").
std::string page_url(std::string_view page);

// True when `uri` is on the page origin (the bridge answers only such pages).
bool is_page_origin(const char* uri);

// Registers the scheme on `context` as secure and CORS-enabled. `manifest` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const AppManifest& manifest);

}  // namespace morrowen
