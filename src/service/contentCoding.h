#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Content codings of bodies (zlib): inflating what a client compressed, compressing what it
// accepts compressed.

enum class Decoded {
    Ok,
    TooLarge,     // inflates to more than the limit: inflating stopped there
    Corrupt,      // not a stream of the named coding
    Unsupported,  // a coding other than gzip, deflate or identity
};

// Takes the content coding named by a Content-Encoding value off `body`, in place. The limit
// applies to the inflated size, so a small body that would inflate to gigabytes costs no more
// than `limit` bytes of output before it is refused.
Decoded decodeContent(std::string_view coding, std::string& body, std::size_t limit);

// `body` as one gzip member.
std::string gzipped(std::string_view body, int level);

// Whether an Accept-Encoding value allows gzip (a q of 0 refuses it; "*" counts).
bool acceptsGzip(std::string_view acceptEncoding);
