#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/configuration.h"
#include "log/result.h"

// The configuration kept in a state directory across restarts, in one file ("configuration",
// stateFormat.h). Written atomically: a new file beside it, flushed to the disk, renamed over
// the old one, and the directory flushed, so that a crash or power cut at any moment leaves
// either the old configuration or the new one, never a mix. A write that fails (a full disk)
// leaves the file that is there as it was.
class StateFile {
public:
    explicit StateFile(std::string directory);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    const std::string& directory() const { return directory_; }
    const std::string& path() const { return path_; }

    // Takes the directory for this process for as long as the object lives, so that no other
    // daemon writes beside it. Done when taken (or when the directory cannot be opened at all,
    // which load() reports); else the line that says why not.
    Done claim();

    struct Loaded {
        Result<Configuration> configuration;  // or why there is none: one line
        std::string warning;  // taken up, but something the operator should hear: one line
    };
    // At start: the kept configuration, when the directory can be written and the file is
    // whole. With a directory it cannot write, nothing is taken up: a front end's changes
    // could not be kept, and an older configuration would come back at the next start. A
    // full one is taken up all the same: nothing newer has been lost.
    Loaded load();

    // Keeps a configuration, or says why not (one line). One that is kept already is not
    // written again.
    Done keep(const Configuration& configuration);

private:
    // Whether a file can be made in the directory (made and removed again); else the error.
    Done probeWritable(int& error) const;
    // The bytes of the kept file, or why they cannot be read (one line, "" when there is none).
    struct Read {
        std::optional<std::string> bytes;
        std::string problem;
    };
    Read readKept() const;

    const std::string directory_;
    const std::string path_;
    const std::string newPath_;
    int lockFd_ = -1;
    std::mutex mutex_;  // one write at a time
};
