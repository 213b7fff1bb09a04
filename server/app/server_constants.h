#pragma once
// Constants of the server process and its package.

namespace quiltra::server {

inline constexpr const char* PROTOCOL = "http";
inline constexpr const char* HOSTNAME = "localhost";
inline constexpr int PREFERRED_PORT = 53117;
inline constexpr int MAX_PORT_ATTEMPTS = 50;
inline constexpr const char* PORT_SENTINEL = "QUILTRA_PORT";

// The package name is also the prefix of every product route.
inline constexpr const char* PACKAGE_NAME = "quiltra";
inline constexpr const char* PACKAGE_VERSION = "v2.0.0-alpha.26";
inline constexpr const char* PACKAGE_DESCRIPTION =
    "Quiltra turns ordinary cameras into a markerless motion-capture studio 💀✨";
inline constexpr const char* DOCS_TITLE = "Quiltra API 💀✨";

// The camera package's routes are mounted under its name.
inline constexpr const char* CAMERA_PACKAGE_NAME = "tamselcam";

}  // namespace quiltra::server
