// The web console's files, built into the tool from tools/mivo/web.
#pragma once

#include <cstddef>
#include <string>

namespace mivo::cli::web {

struct Asset {
    const char* path;  // "/index.html"
    const char* type;  // its content type
    const unsigned char* data;
    std::size_t size;
};

// The file at `path`, or null.
const Asset* asset(const char* path);
inline const Asset* asset(const std::string& path) {
    return asset(path.c_str());
}

}  // namespace mivo::cli::web
