#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/configuration.h"

// The configuration kept in a state directory across restarts, in one file ("configuration",
// stateFormat.h). Written atomically: a new file beside it, flushed to the disk, renamed over
// the old one, and the directory flushed, so that a crash or power cut at any moment leaves
// either the old configuration or the new one, never a mix.
class StateFile {
public:
    explicit StateFile(std::string directory);

    const std::string& directory() const { return directory_; }
    const std::string& path() const { return path_; }

    struct Loaded {
        std::optional<Configuration> configuration;
        std::string problem;  // why there is none: one line
    };
    // At start: the kept configuration, when the directory can be written and the file is
    // whole. With a directory it cannot write, nothing is taken up: a front end's changes
    // could not be kept, and an older configuration would come back at the next start.
    Loaded load();

    // Keeps a configuration; "" on success, else why not (one line). A configuration that
    // cannot be kept takes the older kept one with it, so no restart goes back to that.
    std::string keep(const Configuration& configuration);

private:
    // "" when a file can be made in the directory (made and removed again).
    std::string probeWritable() const;

    const std::string directory_;
    const std::string path_;
    const std::string newPath_;
    std::mutex mutex_;  // one write at a time
};
