#pragma once

#include <span>
#include <string_view>

// One file of the web console, embedded into the daemon when it is built: the controller's
// computer has no internet, and the daemon reads no file at run time.
struct EmbeddedFile {
    std::string_view path;  // where the service serves it
    std::string_view contentType;
    std::string_view bytes;
};

// The console's page, scripts, styles, the plotting library and its licence. Defined in a
// source file that the build makes from src/service/console/ and third_party/ (see
// cmake/embedFiles.cmake).
std::span<const EmbeddedFile> consoleFiles();
